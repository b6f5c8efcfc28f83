import QtQuick

// A group event or a change of the disappearing timer: small centred text in a rounded box in
// the middle of the list.
Item {
    id: line

    property string text

    implicitHeight: box.height + 8

    Rectangle {
        id: box
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        width: Math.min(label.implicitWidth + 24, line.width)
        height: label.implicitHeight + 10
        radius: height / 2 > 14 ? 14 : height / 2
        color: Theme.surfaceContainerHigh
        Text {
            id: label
            objectName: "eventText"
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignHCenter
            text: line.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodySmall
            color: Theme.surfaceVariantContent
        }
    }
}
