import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// What the app has been doing, newest first, for troubleshooting. Lines added while it is open
// show at the top at once. "Copy all" copies the log in its own order, oldest first.
Page {
    id: screen
    objectName: "logScreen"

    required property AppController controller
    readonly property LogModel log: lines
    readonly property ListView list: list
    // The app root when the page is shown in it, for its short messages.
    readonly property var _root: ApplicationWindow.window

    function copyAll() {
        Clipboard.setText(lines.allText());
        if (_root && _root.messages)
            _root.messages.show("Log copied", "", null);
    }

    background: Rectangle { color: Theme.surface }

    LogModel {
        id: lines
        controller: screen.controller
        newestFirst: true
    }

    header: TopBar {
        title: "Activity log"
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: {
                if (screen.StackView.view)
                    screen.StackView.view.pop();
            }
        }
        actions: IconButton {
            objectName: "copyAll"
            iconName: "copy_all"
            text: "Copy all"
            onClicked: screen.copyAll()
        }
    }

    ListView {
        id: list
        objectName: "logList"
        anchors.fill: parent
        anchors.leftMargin: Theme.readable(screen.width, 16)
        anchors.rightMargin: Theme.readable(screen.width, 16)
        topMargin: 8
        bottomMargin: 24
        spacing: 6
        clip: true
        model: lines
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        delegate: TextEdit {
            required property string line
            width: ListView.view ? ListView.view.width : 0
            text: line
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.family: "monospace"
            font.pixelSize: Theme.bodySmall.pixelSize
            color: Theme.text
            selectionColor: Theme.selection
            selectedTextColor: Theme.text
        }
    }
}
