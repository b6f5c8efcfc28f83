import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// A video read from a network address (a remote share's loopback stream), dark on black: it
// plays once it is prepared, with the viewer's controls.
Page {
    id: screen
    objectName: "streamPlayer"

    // `title` is the page's own: the name of what is shown.
    required property url address
    readonly property VideoPage videoPage: video

    background: Rectangle { color: "black" }

    VideoPage {
        id: video
        anchors.fill: parent
        source: screen.address
        active: true
    }

    OverlayBar {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: screen.title
        onBack: if (screen.StackView.view) screen.StackView.view.pop()
    }
}
