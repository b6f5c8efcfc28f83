import QtQuick

// A horizontal hairline in `line`, 1 px thick, in the middle of its 16 px of space.
Item {
    implicitWidth: 1
    implicitHeight: 16

    Rectangle {
        objectName: "dividerLine"
        width: parent.width
        height: 1
        anchors.verticalCenter: parent.verticalCenter
        color: Theme.outlineVariant
    }
}
