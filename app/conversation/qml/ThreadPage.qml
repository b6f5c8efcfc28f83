import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// One conversation's items, newest at the bottom. Reading only: writing and the actions on items
// come with the chat screen.
Page {
    id: page

    required property AppController controller
    required property string conversationId

    background: Rectangle { color: Theme.surface }

    header: TopBar {
        title: page.controller.titleFor(page.conversationId)
        leading: IconButton {
            objectName: "backButton"
            glyph: "‹"
            text: "Back"
            onClicked: page.StackView.view.pop()
        }
    }

    ListView {
        id: list
        objectName: "threadList"
        anchors.fill: parent
        anchors.leftMargin: Theme.readable(page.width, 12)
        anchors.rightMargin: Theme.readable(page.width, 12)
        verticalLayoutDirection: ListView.BottomToTop
        spacing: 6
        clip: true
        model: ThreadModel {
            controller: page.controller
            conversationId: page.conversationId
        }
        delegate: Item {
            id: item
            required property string text
            required property string kind
            required property string fileName
            required property bool outgoing
            required property bool deleted
            required property string senderName
            width: ListView.view.width
            height: bubble.height

            Rectangle {
                id: bubble
                anchors.right: item.outgoing ? parent.right : undefined
                anchors.left: item.outgoing ? undefined : parent.left
                width: Math.min(item.width * 0.75, body.implicitWidth + 24)
                height: body.implicitHeight + 16
                radius: 16
                color: item.outgoing ? Theme.signalSet.bubbleOut : Theme.signalSet.bubbleIn

                Label {
                    id: body
                    anchors.fill: parent
                    anchors.margins: 8
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    text: item.deleted ? "Message deleted"
                                       : item.kind === "file" ? item.fileName : item.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.italic: item.deleted
                    color: item.outgoing ? Theme.signalSet.bubbleOutContent : Theme.surfaceContent
                }
            }
        }
    }
}
