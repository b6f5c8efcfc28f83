import QtQuick

// The call screen's own backdrop, dark in either theme: near black, lit from above the middle.
Canvas {
    id: backdrop

    readonly property color base: "#FF07090A"

    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        ctx.fillStyle = base;
        ctx.fillRect(0, 0, width, height);
        const r = Math.max(width, height) * 0.75;
        const g = ctx.createRadialGradient(width / 2, height * 0.32, 0, width / 2, height * 0.32, r);
        g.addColorStop(0, "#FF1D2A26");
        g.addColorStop(0.55, "#FF0E1513");
        g.addColorStop(1, "#FF07090A");
        ctx.fillStyle = g;
        ctx.fillRect(0, 0, width, height);
    }
}
