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
    // The backdrop the tile lies on, whose colours cut its corners; none over another picture.
    property CallBackdrop ground: null
    property bool captionShown: true
    property real radius: 18
    // A thin light edge, for a tile that lies over other pictures.
    property bool framed: false

    readonly property bool showsVideo: renderer !== null
    // Over another picture the frames are painted into the rounded shape; on the backdrop the
    // video is drawn whole and its corners are cut in the backdrop's colours.
    readonly property bool _painted: ground === null
    // Where the tile lies on the backdrop; the arguments are what moves it.
    readonly property point _onBackdrop: ground === null ? Qt.point(0, 0)
                                         : _place(x, y, ground.width, ground.height)
    function _place(_x: real, _y: real, _width: real, _height: real): point {
        return mapToItem(ground, 0, 0);
    }

    Rectangle {
        anchors.fill: parent
        radius: tile.radius
        color: Theme.mediaTile
        visible: !tile.showsVideo
    }
    // qmllint disable unqualified
    Loader {
        anchors.fill: parent
        active: tile.showsVideo
        sourceComponent: tile._painted ? paintedVideo : wholeVideo
    }
    Component {
        id: wholeVideo
        CallVideo {
            renderer: tile.renderer
            mirror: tile.mirror
        }
    }
    Component {
        id: paintedVideo
        RoundedVideo {
            objectName: "roundedVideo"
            renderer: tile.renderer
            mirror: tile.mirror
            radius: tile.radius
        }
    }
    // qmllint enable unqualified
    // No effects in this Qt: the rounded corners of a picture are cut by drawing over each of
    // them the colour the backdrop has there, inside the tile only.
    // qmllint disable unqualified
    Repeater {
        model: tile.showsVideo && !tile._painted ? 4 : 0
        delegate: Item {
            id: corner
            required property int index
            objectName: "tileCorner"
            x: index % 2 === 1 ? tile.width - tile.radius : 0
            y: index >= 2 ? tile.height - tile.radius : 0
            width: tile.radius
            height: tile.radius
            clip: true
            Rectangle {
                x: -corner.x - 12
                y: -corner.y - 12
                width: tile.width + 24
                height: tile.height + 24
                radius: tile.radius + 12
                color: "transparent"
                border.width: 12
                border.color: tile.ground === null ? "transparent"
                              : tile.ground.colourAt(tile._onBackdrop.x + corner.x + corner.width / 2,
                                                       tile._onBackdrop.y + corner.y + corner.height / 2)
            }
        }
    }
    // qmllint enable unqualified
    Rectangle {
        visible: tile.showsVideo && tile.framed
        anchors.fill: parent
        radius: tile.radius
        color: "transparent"
        border.width: 1.5
        border.color: Theme.mediaFrame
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
            color: Theme.onMediaSoft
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
        color: Theme.mediaShade
        MaterialIcon {
            visible: tile.muted
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            name: "mic_off"
            size: 14
            tint: Theme.onMedia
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
            color: Theme.onMedia
        }
    }
}
