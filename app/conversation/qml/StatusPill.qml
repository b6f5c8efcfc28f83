import QtQuick

// Whether this device is visible to people nearby.
Rectangle {
    id: pill

    property bool shown

    implicitWidth: content.implicitWidth + 24
    implicitHeight: content.implicitHeight + 12
    radius: 20
    color: shown ? Theme.primaryContainer : Theme.raised
    Behavior on color { ColorAnimation { duration: 200 } }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 8

        Rectangle {
            visible: pill.shown
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: Theme.signalSet.accent
        }

        // An outlined eye, crossed out.
        Canvas {
            id: eye
            visible: !pill.shown
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            property color stroke: Theme.surfaceVariantContent
            onStrokeChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                ctx.strokeStyle = stroke;
                ctx.lineWidth = 1.4;
                ctx.beginPath();
                ctx.moveTo(1, 7);
                ctx.quadraticCurveTo(7, 0, 13, 7);
                ctx.quadraticCurveTo(7, 14, 1, 7);
                ctx.stroke();
                ctx.beginPath();
                ctx.arc(7, 7, 2.2, 0, 2 * Math.PI);
                ctx.stroke();
                ctx.beginPath();
                ctx.moveTo(2, 12);
                ctx.lineTo(12, 2);
                ctx.stroke();
            }
        }

        Text {
            objectName: "pillText"
            text: pill.shown ? "Visible to people nearby" : "Hidden from Nearby"
            font: Theme.labelLarge
            color: pill.shown ? Theme.primaryContainerContent : Theme.surfaceVariantContent
        }
    }
}
