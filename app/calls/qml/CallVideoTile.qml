import QtQuick
import Tolvia.Conversation
import Tolvia.Calls

// One person of the video grid: their video, scaled to cover, or without it a faint tile with
// their picture and how far their link is; at the bottom left their name, with a mute mark
// while their microphone is off.
Item {
    id: tile

    property string avatarId
    property string name
    property string caption
    property QtObject renderer: null
    property bool muted: false
    property bool mirror: false
    property string status
    // What lies behind the tile: its corners are cut in this colour.
    property color behind: "#FF07090A"
    property bool captionShown: true

    readonly property bool showsVideo: renderer !== null

    Rectangle {
        anchors.fill: parent
        radius: 18
        color: Qt.rgba(1, 1, 1, 0.06)
        visible: !tile.showsVideo
    }
    Loader {
        anchors.fill: parent
        active: tile.showsVideo
        sourceComponent: CallVideo {
            renderer: tile.renderer
            mirror: tile.mirror
        }
    }
    // No effects in this Qt: the rounded corners of a picture are drawn over it.
    Rectangle {
        visible: tile.showsVideo
        anchors.fill: parent
        anchors.margins: -12
        radius: 18 + 12
        color: "transparent"
        border.width: 12
        border.color: tile.behind
    }

    Column {
        visible: !tile.showsVideo
        anchors.centerIn: parent
        spacing: 8
        Avatar {
            anchors.horizontalCenter: parent.horizontalCenter
            avatarId: tile.avatarId
            name: tile.name
            radius: 32
        }
        Text {
            visible: tile.status.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            text: tile.status
            textFormat: Text.PlainText
            font: Theme.bodySmall
            color: Qt.rgba(1, 1, 1, 0.7)
        }
    }

    Rectangle {
        objectName: "tileCaption"
        visible: tile.captionShown
        x: 8
        y: tile.height - height - 8
        height: 26
        radius: 13
        width: Math.min(tile.width - 16, captionRow.implicitWidth + 20)
        color: Qt.rgba(0, 0, 0, 0.55)
        Row {
            id: captionRow
            anchors.verticalCenter: parent.verticalCenter
            x: 10
            width: parent.width - 20
            spacing: 4
            MaterialIcon {
                visible: tile.muted
                anchors.verticalCenter: parent.verticalCenter
                name: "mic_off"
                size: 14
                tint: "#FFFFFFFF"
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - (tile.muted ? 18 : 0)
                text: tile.caption
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.labelMedium
                color: "#FFFFFFFF"
            }
        }
    }
}
