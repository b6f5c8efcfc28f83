import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// A pushed page of the settings: a top bar with a back button, the title and optional actions,
// over a scrolling column kept at a readable width in the middle of the window.
Page {
    id: page

    // The top bar's title; empty for none.
    property string pageTitle
    property alias actions: bar.actions
    default property alias content: body.data
    readonly property alias scroller: scroller
    // The app root when the page is shown in it, for its short messages. Not typed: the root's
    // type holds the screens that hold this one.
    readonly property var _root: ApplicationWindow.window
    readonly property MessageHost messages: _root && _root.messages ? _root.messages : null

    function say(text: string) {
        if (messages !== null)
            messages.show(text, "", null);
    }
    function back() {
        if (page.StackView.view)
            page.StackView.view.pop();
    }

    background: Rectangle { color: Theme.surface }

    header: TopBar {
        id: bar
        title: page.pageTitle
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: page.back()
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: body.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            x: Theme.readable(scroller.width, 16)
            y: 8
            width: scroller.width - 2 * x
            spacing: 12
        }
    }
}
