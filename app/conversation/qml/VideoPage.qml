import QtQuick
import QtMultimedia
import Tolvia.Conversation

// One video, from a local file or a network address: the page owns its player for as long as
// it exists. A video that is ready while its page is the active one starts by itself; one that
// became ready elsewhere waits for Play. Leaving the page pauses it.
Item {
    id: page
    objectName: "videoPage"

    property url source
    property bool active: false
    // Whether `source` is a network address, for which the player cannot tell what it holds.
    readonly property bool remote: String(source).length > 0 && !String(source).startsWith("file:")
    readonly property MediaPlayer player: player
    property bool prepared: false
    property string error: ""

    onActiveChanged: {
        if (!active && player.playbackState === MediaPlayer.PlayingState)
            player.pause();
    }
    Component.onDestruction: player.stop()

    MediaPlayer {
        id: player
        source: page.source
        videoOutput: view.output
        audioOutput: AudioOutput {}
        onMediaStatusChanged: {
            if (page.prepared || page.error.length > 0)
                return;
            if (mediaStatus === MediaPlayer.InvalidMedia) {
                page.error = errorString.length > 0 ? errorString : "invalid media";
            } else if (mediaStatus === MediaPlayer.LoadedMedia || mediaStatus === MediaPlayer.BufferedMedia) {
                page.prepared = true;
                if (page.active)
                    play();
            }
        }
        onErrorOccurred: (code, text) => {
            if (!page.prepared)
                page.error = text.length > 0 ? text : "error " + code;
        }
    }

    VideoView {
        id: view
        anchors.fill: parent
        player: player
        remote: page.remote
        visible: page.prepared && page.error.length === 0
    }

    LoadingRing {
        objectName: "videoLoading"
        anchors.centerIn: parent
        visible: !page.prepared && page.error.length === 0
    }

    Text {
        objectName: "videoError"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: page.error.length > 0
        text: "This video can't be played here. Use Open in another app."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: Theme.bodyLarge
        color: Theme.onMediaSoft
    }
}
