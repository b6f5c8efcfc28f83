import QtQuick

// A check mark, or a dash for a partial choice, drawn in `stroke`; nothing when unchecked.
Canvas {
    id: mark

    property color stroke
    property int checkState: Qt.Unchecked

    onStrokeChanged: requestPaint()
    onCheckStateChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        if (checkState === Qt.Unchecked)
            return;
        const w = width;
        const h = height;
        ctx.strokeStyle = stroke;
        ctx.lineWidth = Math.max(2, w / 9);
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        ctx.beginPath();
        if (checkState === Qt.PartiallyChecked) {
            ctx.moveTo(w * 0.25, h * 0.5);
            ctx.lineTo(w * 0.75, h * 0.5);
        } else {
            ctx.moveTo(w * 0.22, h * 0.52);
            ctx.lineTo(w * 0.42, h * 0.72);
            ctx.lineTo(w * 0.78, h * 0.3);
        }
        ctx.stroke();
    }
}
