import QtQuick

// The line icons of the home screen, drawn on a 24 x 24 grid in one colour: "chat", "nearby",
// "folder", "settings", "search", "groupAdd", "wifiOff", "bell", "bellOff", "pin", "pinFilled",
// "network", "chevron".
Canvas {
    id: icon

    property string name
    property color tint: Theme.text

    implicitWidth: 24
    implicitHeight: 24
    // Repainted when it changes, not on every frame.
    renderStrategy: Canvas.Cooperative
    onNameChanged: requestPaint()
    onTintChanged: requestPaint()
    onWidthChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const s = Math.min(width, height) / 24;
        ctx.scale(s, s);
        ctx.strokeStyle = tint;
        ctx.fillStyle = tint;
        ctx.lineWidth = 2;
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        const circle = (x, y, r) => { ctx.beginPath(); ctx.arc(x, y, r, 0, 2 * Math.PI); };
        const line = (x1, y1, x2, y2) => { ctx.beginPath(); ctx.moveTo(x1, y1); ctx.lineTo(x2, y2); ctx.stroke(); };
        const bell = () => {
            ctx.beginPath();
            ctx.moveTo(5, 17);
            ctx.lineTo(19, 17);
            ctx.lineTo(17.5, 14.5);
            ctx.lineTo(17.5, 10);
            ctx.arc(12, 10, 5.5, 0, Math.PI, true);
            ctx.lineTo(6.5, 14.5);
            ctx.closePath();
            ctx.stroke();
            line(10, 20.5, 14, 20.5);
        };
        const pin = () => {
            ctx.beginPath();
            ctx.moveTo(9, 3.5);
            ctx.lineTo(15, 3.5);
            ctx.lineTo(14, 10);
            ctx.lineTo(17, 14);
            ctx.lineTo(7, 14);
            ctx.lineTo(10, 10);
            ctx.closePath();
        };
        switch (name) {
        case "chat":
            ctx.beginPath();
            ctx.moveTo(7, 18);
            ctx.lineTo(4, 21);
            ctx.lineTo(4, 7);
            ctx.arcTo(4, 4, 7, 4, 3);
            ctx.lineTo(17, 4);
            ctx.arcTo(20, 4, 20, 7, 3);
            ctx.lineTo(20, 15);
            ctx.arcTo(20, 18, 17, 18, 3);
            ctx.closePath();
            ctx.stroke();
            break;
        case "nearby":
            circle(12, 12, 2);
            ctx.fill();
            for (const r of [5.5, 9]) {
                ctx.beginPath();
                ctx.arc(12, 12, r, -Math.PI / 4, Math.PI / 4);
                ctx.stroke();
                ctx.beginPath();
                ctx.arc(12, 12, r, 3 * Math.PI / 4, 5 * Math.PI / 4);
                ctx.stroke();
            }
            break;
        case "folder":
            ctx.beginPath();
            ctx.moveTo(3, 6);
            ctx.lineTo(3, 18);
            ctx.lineTo(21, 18);
            ctx.lineTo(21, 8);
            ctx.lineTo(12, 8);
            ctx.lineTo(10, 5.5);
            ctx.lineTo(3.5, 5.5);
            ctx.closePath();
            ctx.stroke();
            break;
        case "settings":
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4;
                line(12 + Math.cos(a) * 6.5, 12 + Math.sin(a) * 6.5,
                     12 + Math.cos(a) * 9.5, 12 + Math.sin(a) * 9.5);
            }
            circle(12, 12, 6);
            ctx.stroke();
            circle(12, 12, 2.5);
            ctx.stroke();
            break;
        case "search":
            circle(10.5, 10.5, 6);
            ctx.stroke();
            line(15, 15, 20, 20);
            break;
        case "groupAdd":
            circle(8.5, 8, 3.2);
            ctx.stroke();
            ctx.beginPath();
            ctx.arc(8.5, 19.5, 5.5, Math.PI, 2 * Math.PI);
            ctx.stroke();
            line(19, 6, 19, 12);
            line(16, 9, 22, 9);
            ctx.beginPath();
            ctx.arc(15.5, 19.5, 4, 1.35 * Math.PI, 2 * Math.PI);
            ctx.stroke();
            break;
        case "wifiOff":
            for (const r of [4, 8.5]) {
                ctx.beginPath();
                ctx.arc(12, 19, r * 1.1, 1.25 * Math.PI, 1.75 * Math.PI);
                ctx.stroke();
            }
            circle(12, 19, 1.4);
            ctx.fill();
            line(4, 4, 20, 20);
            break;
        case "bell":
            bell();
            break;
        case "bellOff":
            bell();
            line(4, 4, 20, 20);
            break;
        case "pin":
            pin();
            ctx.stroke();
            line(12, 14, 12, 20.5);
            break;
        case "pinFilled":
            pin();
            ctx.fill();
            ctx.stroke();
            line(12, 14, 12, 20.5);
            break;
        case "network":
            ctx.strokeRect(9, 3, 6, 5);
            ctx.strokeRect(3, 16, 6, 5);
            ctx.strokeRect(15, 16, 6, 5);
            line(12, 8, 12, 12);
            line(6, 12, 18, 12);
            line(6, 12, 6, 16);
            line(18, 12, 18, 16);
            break;
        case "chevron":
            ctx.beginPath();
            ctx.moveTo(9.5, 6);
            ctx.lineTo(15.5, 12);
            ctx.lineTo(9.5, 18);
            ctx.stroke();
            break;
        }
    }
}
