import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// The chats list, or why Tolvia could not start.
Page {
    id: page

    required property AppController controller

    signal open(string conversationId)
    // Until there is a settings screen, the relay settings open from here.
    signal openRelay()

    background: Rectangle { color: Theme.surface }

    header: TopBar {
        title: "Chats"
        actions: TextButton {
            objectName: "relayButton"
            visible: page.controller.ready
            text: "Relay"
            onClicked: page.openRelay()
        }
    }

    ColumnLayout {
        objectName: "startError"
        visible: page.controller.failed
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        spacing: 8

        Label {
            text: "Tolvia could not start:"
            font: Theme.titleMedium
            color: Theme.error
        }
        Label {
            objectName: "startErrorText"
            text: page.controller.startError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.surfaceContent
            Layout.fillWidth: true
        }
    }

    Label {
        visible: !page.controller.failed && chats.count === 0
        anchors.centerIn: parent
        text: "No chats yet"
        color: Theme.surfaceVariantContent
    }

    ListView {
        id: list
        objectName: "chatsList"
        visible: !page.controller.failed
        anchors.fill: parent
        anchors.leftMargin: Theme.readable(page.width, 12)
        anchors.rightMargin: Theme.readable(page.width, 12)
        clip: true
        model: ChatsModel {
            id: chats
            controller: page.controller
        }
        delegate: ItemDelegate {
            id: row
            required property string conversationId
            required property string title
            required property string lastText
            required property string lastFileName
            required property string lastKind
            required property int unread
            width: ListView.view.width
            height: 68
            // Qt 6.4 has no bound components, so a delegate reaches its page unqualified.
            onClicked: page.open(conversationId) // qmllint disable unqualified

            contentItem: RowLayout {
                spacing: 12
                IconTile {
                    icon: row.title.length > 0 ? row.title.charAt(0).toUpperCase() : "?"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        text: row.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.titleMedium
                        color: Theme.surfaceContent
                        Layout.fillWidth: true
                    }
                    Label {
                        text: row.lastKind === "file" ? row.lastFileName : row.lastText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: Theme.bodyMedium
                        color: Theme.surfaceVariantContent
                        Layout.fillWidth: true
                    }
                }
                Badge {
                    visible: row.unread > 0
                    count: row.unread
                }
            }
        }
    }
}
