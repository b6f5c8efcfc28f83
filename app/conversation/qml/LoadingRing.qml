import QtQuick

// A spinning ring: filled to `value` (0 to 1) when it is known, else a turning arc.
Item {
    id: ring

    property real value: -1
    property color colour: "white"
    readonly property bool determinate: value >= 0

    implicitWidth: 48
    implicitHeight: 48

    Canvas {
        id: canvas
        anchors.fill: parent
        rotation: ring.determinate ? -90 : turn.angle
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const r = Math.min(width, height) / 2 - 3;
            ctx.lineWidth = 4;
            ctx.lineCap = "round";
            ctx.strokeStyle = Theme.alpha(ring.colour, 0.2);
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI);
            ctx.stroke();
            ctx.strokeStyle = ring.colour;
            ctx.beginPath();
            const sweep = ring.determinate ? Math.max(0.02, Math.min(1, ring.value)) * 2 * Math.PI
                                           : Math.PI / 2;
            ctx.arc(width / 2, height / 2, r, 0, sweep);
            ctx.stroke();
        }
        Connections {
            target: ring
            function onValueChanged() { canvas.requestPaint(); }
            function onColourChanged() { canvas.requestPaint(); }
        }
    }

    QtObject {
        id: turn
        property real angle: 0
    }
    NumberAnimation {
        target: turn
        property: "angle"
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
        running: ring.visible && !ring.determinate
    }
}
