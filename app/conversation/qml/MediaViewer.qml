import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// The full-screen viewer over a fixed list of photos and videos (oldest first): a sideways
// pager whose pages are made as they come into view and dropped as they leave it, a bar over
// the picture that a tap shows or hides, and arrow keys that step through the list.
FocusScope {
    id: viewer
    objectName: "mediaViewer"

    required property AppController controller
    // Opened from a bubble with the conversation and the message: the conversation's media as
    // they are now, at that message.
    property string conversationId
    property string messageId
    property var items: conversationId.length > 0 ? Media.chatMedia(controller, conversationId) : []
    property int startIndex: Math.max(0, items.findIndex(item => item.messageId === messageId))
    // The item on screen.
    property int index: startIndex
    property bool barShown: true
    readonly property var current: index >= 0 && index < items.length ? items[index] : null
    readonly property ListView pager: pages

    focus: true
    opacity: 0
    Component.onCompleted: {
        forceActiveFocus();
        fadeIn.start();
    }

    NumberAnimation { id: fadeIn; target: viewer; property: "opacity"; to: 1; duration: 180; easing.type: Easing.OutCubic }
    SequentialAnimation {
        id: fadeOut
        NumberAnimation { target: viewer; property: "opacity"; to: 0; duration: 150; easing.type: Easing.InCubic }
        ScriptAction { script: viewer._pop() }
    }

    function subtitle(): string {
        if (current === null)
            return "";
        return Format.formatFullTime(current.ts) + " \u00B7 " + (index + 1) + " of " + items.length;
    }

    // Steps by `step` when that stays inside the list; at either end nothing happens.
    function go(step: int) {
        const next = index + step;
        if (next < 0 || next >= items.length)
            return;
        pages.currentIndex = next;
    }

    function close() {
        if (!fadeOut.running)
            fadeOut.start();
    }
    function _pop() {
        const view = viewer.StackView.view;
        if (view && view.currentItem === viewer)
            view.pop(StackView.Immediate);
    }

    Keys.onRightPressed: go(1)
    Keys.onLeftPressed: go(-1)
    Keys.onEscapePressed: close()
    Keys.onBackPressed: close()

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    ListView {
        id: pages
        objectName: "pager"
        anchors.fill: parent
        orientation: ListView.Horizontal
        snapMode: ListView.SnapOneItem
        highlightRangeMode: ListView.StrictlyEnforceRange
        boundsBehavior: Flickable.StopAtBounds
        highlightMoveDuration: 220
        highlightMoveVelocity: -1
        // Only the pages in view exist; the one that comes next is made as it slides in.
        cacheBuffer: 0
        reuseItems: false
        model: viewer.items.length
        currentIndex: viewer.startIndex
        onCurrentIndexChanged: viewer.index = currentIndex
        Component.onCompleted: positionViewAtIndex(viewer.startIndex, ListView.Beginning)

        delegate: Item {
            id: page
            required property int index
            readonly property var item: viewer.items[index] // qmllint disable unqualified
            readonly property bool isVideo: item.video === true
            objectName: "page" + index
            width: pages.width // qmllint disable unqualified
            height: pages.height // qmllint disable unqualified
            clip: true

            TapHandler {
                onTapped: viewer.barShown = !viewer.barShown // qmllint disable unqualified
            }

            Loader {
                anchors.fill: parent
                sourceComponent: page.isVideo ? videoPage : photoPage
            }

            Component {
                id: photoPage
                Item {
                    objectName: "photoPage"
                    readonly property bool broken: picture.status === Image.Error
                    Image {
                        id: picture
                        objectName: "photo"
                        anchors.centerIn: parent
                        width: parent.width
                        height: parent.height
                        source: page.item.url // qmllint disable unqualified
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        autoTransform: true
                        smooth: true
                        mipmap: true
                        visible: status === Image.Ready
                        // Up to five times, by pinch or wheel; the picture stays within reach.
                        PinchHandler {
                            minimumScale: 1
                            maximumScale: 5
                        }
                        WheelHandler {
                            onWheel: (event) => {
                                const factor = event.angleDelta.y > 0 ? 1.15 : 1 / 1.15;
                                picture.scale = Math.max(1, Math.min(5, picture.scale * factor));
                                if (picture.scale === 1) {
                                    picture.x = (picture.parent.width - picture.width) / 2;
                                    picture.y = (picture.parent.height - picture.height) / 2;
                                }
                            }
                        }
                    }
                    MaterialIcon {
                        objectName: "brokenPhoto"
                        anchors.centerIn: parent
                        visible: parent.broken
                        name: "broken_image"
                        size: 96
                        tint: Theme.alpha(Theme.onMedia, 0.5)
                    }
                }
            }
            Component {
                id: videoPage
                VideoPage {
                    source: page.item.url // qmllint disable unqualified
                    active: page.index === viewer.index // qmllint disable unqualified
                }
            }
        }
    }

    // What is shown as a photo or a video was called one by its sender; it is asked about like
    // any file before another application opens it.
    OpenFileDialog {
        id: opener
        onFailed: (viewer.ApplicationWindow.window as CorvaneApp)?.messages.show("Tolvia could not open this file", "", null)
    }
    readonly property OpenFileDialog opener: opener

    OverlayBar {
        objectName: "viewerBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: viewer.barShown
        title: viewer.current ? viewer.current.sender : ""
        subtitle: viewer.subtitle()
        onBack: viewer.close()
        actions: IconButton {
            objectName: "openElsewhere"
            iconName: "open_in_new"
            text: "Open in another app"
            content: "white"
            focusPolicy: Qt.NoFocus
            onClicked: if (viewer.current) opener.request(viewer.current.path)
        }
    }
}
