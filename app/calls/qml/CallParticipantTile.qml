import QtQuick
import Tolvia.Conversation

// One person of a group voice call: their picture, faded until their link is connected, a mute
// mark while their microphone is off, their label and how far their link is.
Column {
    id: tile

    property string avatarId
    property string name
    property string label
    property string linkState: "connected"
    property bool muted: false

    width: 96
    spacing: 6

    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 72
        height: 72
        opacity: tile.linkState === "connected" ? 1 : 0.45
        Behavior on opacity { NumberAnimation { duration: 300 } }
        Avatar {
            anchors.fill: parent
            avatarId: tile.avatarId
            name: tile.name
            radius: 36
        }
        Rectangle {
            objectName: "muteMark"
            visible: tile.muted
            width: 24
            height: 24
            radius: 12
            x: parent.width - width + 2
            y: parent.height - height + 2
            color: Theme.onMedia
            MaterialIcon {
                anchors.centerIn: parent
                name: "mic_off"
                size: 16
                tint: Theme.buttonContent
            }
        }
    }
    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: tile.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font: Theme.labelLarge
        color: Theme.onMedia
    }
    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        visible: text.length > 0
        text: tile.linkState === "waiting" ? "Ringing…" : tile.linkState === "connecting" ? "Joining…" : ""
        textFormat: Text.PlainText
        font: Theme.bodySmall
        color: Theme.onMediaSoft
    }
}
