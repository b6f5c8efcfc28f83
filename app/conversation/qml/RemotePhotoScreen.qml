import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// A photo read from a network address over HTTP, dark on black: a ring while it loads (filled
// as the bytes come when the size is announced), then the picture, zoomable up to six times.
Page {
    id: screen
    objectName: "remotePhoto"

    // `title` is the page's own: the name of what is shown.
    required property url address
    readonly property Image picture: photo
    readonly property RemoteFile download: download
    readonly property bool failed: download.status === "failed" || photo.status === Image.Error
    readonly property bool loading: !failed && photo.status !== Image.Ready

    background: Rectangle { color: "black" }

    // Read by the app's own client into a local copy, so that the ring can tell how much came.
    RemoteFile {
        id: download
        address: screen.address
    }

    Item {
        anchors.fill: parent
        clip: true

        Image {
            id: photo
            objectName: "remotePicture"
            width: parent.width
            height: parent.height
            source: download.localUrl
            asynchronous: true
            cache: false
            autoTransform: true
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
            visible: status === Image.Ready
            PinchHandler {
                minimumScale: 1
                maximumScale: 6
            }
            WheelHandler {
                onWheel: (event) => {
                    const factor = event.angleDelta.y > 0 ? 1.15 : 1 / 1.15;
                    photo.scale = Math.max(1, Math.min(6, photo.scale * factor));
                    if (photo.scale === 1) {
                        photo.x = 0;
                        photo.y = 0;
                    }
                }
            }
        }
    }

    // Filled to the share that came when the size was announced; turning otherwise.
    LoadingRing {
        objectName: "photoLoading"
        anchors.centerIn: parent
        visible: screen.loading
        value: download.total > 0 ? download.received / download.total : -1
    }

    Text {
        objectName: "photoError"
        anchors.centerIn: parent
        visible: screen.failed
        text: "Couldn't open this photo"
        textFormat: Text.PlainText
        font: Theme.bodyLarge
        color: Theme.onMediaSoft
    }

    OverlayBar {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: screen.title
        onBack: if (screen.StackView.view) screen.StackView.view.pop()
    }
}
