import QtQuick

// The leading square of a list row; `icon` names a Material icon.
Rectangle {
    property string icon

    implicitWidth: 36
    implicitHeight: 36
    radius: 10
    color: Theme.primaryContainer

    MaterialIcon {
        anchors.centerIn: parent
        name: parent.icon
        size: 20
        tint: Theme.primaryContainerContent
    }
}
