import QtQuick

// A round badge with one letter, for people in the group screens.
Rectangle {
    id: badge

    property string letter

    implicitWidth: 40
    implicitHeight: 40
    radius: width / 2
    color: Theme.primaryContainer

    Text {
        anchors.centerIn: parent
        text: badge.letter
        textFormat: Text.PlainText
        font: Theme.titleMedium
        color: Theme.primaryContainerContent
    }
}
