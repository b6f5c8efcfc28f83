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
    property real radius: 18
    // A thin light edge, for a tile that lies over other pictures.
    property bool framed: false

    readonly property bool showsVideo: renderer !== null

    Rectangle {
        anchors.fill: parent
        radius: tile.radius
        color: Qt.rgba(1, 1, 1, 0.06)
        visible: !tile.showsVideo
    }
    // qmllint disable unqualified
    Loader {
        anchors.fill: parent
        active: tile.showsVideo
        sourceComponent: CallVideo {
            renderer: tile.renderer
            mirror: tile.mirror
        }
    }
    // qmllint enable unqualified
    // No effects in this Qt: the rounded corners of a picture are cut by drawing what lies
    // behind over them, inside the tile only.
    Item {
        visible: tile.showsVideo
        anchors.fill: parent
        clip: true
        Rectangle {
            anchors.fill: parent
            anchors.margins: -12
            radius: tile.radius + 12
            color: "transparent"
            border.width: 12
            border.color: tile.behind
        }
    }
    Rectangle {
        visible: tile.showsVideo && tile.framed
        anchors.fill: parent
        radius: tile.radius
        color: "transparent"
        border.width: 1.5
        border.color: Qt.rgba(1, 1, 1, 0.35)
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
        id: pill
        objectName: "tileCaption"
        visible: tile.captionShown && (tile.caption.length > 0 || tile.muted)
        readonly property real iconRoom: tile.muted ? 18 : 0
        x: 8
        y: tile.height - height - 8
        height: 26
        radius: 13
        width: Math.max(0, Math.min(tile.width - 16, captionText.implicitWidth + iconRoom + 20))
        color: Qt.rgba(0, 0, 0, 0.55)
        MaterialIcon {
            visible: tile.muted
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            name: "mic_off"
            size: 14
            tint: "#FFFFFFFF"
        }
        Text {
            id: captionText
            x: 10 + pill.iconRoom
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, pill.width - 20 - pill.iconRoom)
            text: tile.caption
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: Theme.labelMedium
            color: "#FFFFFFFF"
        }
    }
}
