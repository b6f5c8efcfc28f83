import QtQuick

// The leading square of a list row; `icon` is one glyph.
Rectangle {
    property string icon

    implicitWidth: 36
    implicitHeight: 36
    radius: 10
    color: Theme.primaryContainer

    Text {
        anchors.centerIn: parent
        text: parent.icon
        textFormat: Text.PlainText
        font.pixelSize: 20
        color: Theme.primaryContainerContent
    }
}
