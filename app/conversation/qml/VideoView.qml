import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtMultimedia
import Tolvia.Conversation

// The picture of a prepared player with its controls laid over it: a large Play button while it
// is not playing, and at the bottom play or pause, the position, a bar to seek on and the
// length.
Item {
    id: view

    required property MediaPlayer player
    // A stream: the player of this Qt tells no buffered range of it, so none is drawn; a local
    // file is all there.
    property bool remote: false
    readonly property VideoOutput output: output
    readonly property bool playing: player.playbackState === MediaPlayer.PlayingState

    VideoOutput {
        id: output
        objectName: "videoOutput"
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectFit
    }

    T.Button {
        id: bigPlay
        objectName: "bigPlay"
        anchors.centerIn: parent
        width: 76
        height: 76
        visible: !view.playing
        focusPolicy: Qt.NoFocus
        text: "Play"
        Accessible.name: text
        ToolTip.visible: hovered
        ToolTip.text: text
        ToolTip.delay: 500
        onClicked: view.player.play()
        background: Rectangle {
            radius: width / 2
            color: Theme.signalSet.lime
        }
        contentItem: MaterialIcon {
            name: "play_arrow"
            size: 44
            tint: Theme.signalSet.ink
        }
    }

    Row {
        id: controls
        objectName: "videoControls"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.bottomMargin: 24
        spacing: 8
        height: 48

        IconButton {
            id: toggle
            objectName: "playPause"
            anchors.verticalCenter: parent.verticalCenter
            iconName: view.playing ? "pause" : "play_arrow"
            text: view.playing ? "Pause" : "Play"
            content: "white"
            focusPolicy: Qt.NoFocus
            onClicked: view.playing ? view.player.pause() : view.player.play()
        }
        Text {
            id: positionText
            objectName: "positionText"
            anchors.verticalCenter: parent.verticalCenter
            text: Media.clock(view.player.position) // qmllint disable
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.bodySmall.pixelSize
            color: Theme.onMediaSoft
        }
        T.Slider {
            id: seek
            objectName: "seekBar"
            anchors.verticalCenter: parent.verticalCenter
            width: controls.width - toggle.width - positionText.width - lengthText.width - 3 * controls.spacing
            height: 32
            focusPolicy: Qt.NoFocus
            from: 0
            to: Math.max(1, view.player.duration) // qmllint disable
            enabled: view.player.seekable
            onMoved: view.player.setPosition(value)
            // Follows the player except while the thumb is held.
            Binding on value {
                when: !seek.pressed
                value: view.player.position // qmllint disable
                restoreMode: Binding.RestoreNone
            }
            background: Item {
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 4
                    radius: 2
                    color: Theme.mediaLine
                }
                Rectangle {
                    objectName: "bufferedPart"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !view.remote
                    width: parent.width
                    height: 4
                    radius: 2
                    color: Theme.alpha(Theme.onMedia, 0.3)
                }
                Rectangle {
                    objectName: "playedPart"
                    anchors.verticalCenter: parent.verticalCenter
                    width: seek.visualPosition * parent.width
                    height: 4
                    radius: 2
                    color: Theme.signalSet.lime
                }
            }
            handle: Rectangle {
                x: seek.visualPosition * (seek.availableWidth - width)
                y: (seek.availableHeight - height) / 2
                width: 14
                height: 14
                radius: 7
                color: Theme.signalSet.lime
            }
        }
        Text {
            id: lengthText
            objectName: "lengthText"
            anchors.verticalCenter: parent.verticalCenter
            text: Media.clock(view.player.duration) // qmllint disable
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.bodySmall.pixelSize
            color: Theme.onMediaSoft
        }
    }
}
