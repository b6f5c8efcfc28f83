import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// Searches what this device holds while the user types: chat names, and the texts and file
// names of messages. A chat opens the conversation, a message opens it at that message; the
// query stays for the way back.
Page {
    id: screen
    objectName: "searchScreen"

    required property AppController controller
    readonly property alias query: field.text
    readonly property string trimmed: field.text.trim()
    readonly property SearchModel results: results
    readonly property TextInput field: field

    background: Rectangle { color: Theme.surface }

    SearchModel {
        id: results
        controller: screen.controller
        query: screen.trimmed
    }

    Component.onCompleted: field.forceActiveFocus()

    // Pushes the chat, at the message when one is given; this screen stays below it.
    function open(conversationId: string, messageId: string) {
        const view = screen.StackView.view;
        if (!view)
            return;
        const target = screen._chatScreen();
        if (target === null)
            return;
        const props = { controller: screen.controller, conversationId: conversationId };
        if (messageId.length > 0)
            props.messageId = messageId;
        view.push(target, props);
    }
    // The chat page: the root's slot for it unless one is given.
    property Component chatScreen: null
    function _chatScreen(): Component {
        if (chatScreen !== null)
            return chatScreen;
        const root = screen.Window.window;
        const slot = root ? root["chatScreen"] : null; // qmllint disable
        return slot ? slot : null;
    }

    function label(count: int): string {
        return count >= results.limit ? "Messages (first " + results.limit + ")"
                                      : "Messages (" + count + ")";
    }

    // The bar holds the query field in place of a title.
    header: Rectangle {
        implicitHeight: 72
        color: Theme.background

        // The bar, the headings and the results keep to the content column.
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.readable(screen.width, 4)
            anchors.rightMargin: Theme.readable(screen.width, 4)
            spacing: 4

            IconButton {
                objectName: "back"
                iconName: "arrow_back"
                text: "Back"
                onClicked: if (screen.StackView.view) screen.StackView.view.pop()
            }
            // The app's one text field, with the way to empty it at its end.
            FilledField {
                id: field
                objectName: "searchField"
                Layout.fillWidth: true
                rightPadding: clear.visible ? clear.width + 8 : 20
                placeholderText: "Search messages and chats"
                inputMethodHints: Qt.ImhNoPredictiveText
                EnterKey.type: Qt.EnterKeySearch

                IconButton {
                    id: clear
                    objectName: "clear"
                    anchors.right: parent.right
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    visible: screen.trimmed.length > 0
                    iconName: "close"
                    text: "Clear"
                    onClicked: {
                        field.clear();
                        field.forceActiveFocus();
                    }
                }
            }
        }
    }

    component SectionHeading: SectionLabel {
        leftPadding: 16
        topPadding: 16
    }

    Text {
        objectName: "searchHint"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: screen.trimmed.length === 0
        text: "Search everything on this device: messages, file names and chat names."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: Theme.bodyLarge
        color: Theme.surfaceVariantContent
    }

    Text {
        objectName: "nothingMatches"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: screen.trimmed.length > 0 && results.count === 0 && results.chats.length === 0
        text: "Nothing matches \"" + screen.trimmed + "\""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: Theme.bodyLarge
        color: Theme.surfaceVariantContent
    }

    ListView {
        id: list
        objectName: "searchResults"
        anchors.fill: parent
        anchors.leftMargin: Theme.readable(screen.width, 0)
        anchors.rightMargin: Theme.readable(screen.width, 0)
        visible: screen.trimmed.length > 0 && (results.count > 0 || results.chats.length > 0)
        clip: true
        model: results

        header: Column {
            width: list.width // qmllint disable unqualified
            SectionHeading {
                objectName: "chatsHeading"
                visible: results.chats.length > 0 // qmllint disable unqualified
                text: "Chats"
            }
            Repeater {
                model: results.chats // qmllint disable unqualified
                delegate: ItemDelegate {
                    id: chatRow
                    required property var modelData
                    objectName: "chat_" + modelData.title
                    width: list.width // qmllint disable unqualified
                    height: 64
                    onClicked: screen.open(modelData.conversationId, "") // qmllint disable unqualified
                    background: Rectangle { color: chatRow.down ? Theme.surfaceContainerHigh : "transparent" }
                    contentItem: RowLayout {
                        spacing: 16
                        Avatar {
                            avatarId: chatRow.modelData.conversationId
                            name: chatRow.modelData.title
                            radius: 20
                            icon: chatRow.modelData.group ? "group" : ""
                        }
                        Text {
                            objectName: "chatTitle"
                            text: results.marked(chatRow.modelData.title, screen.trimmed, Theme.primary) // qmllint disable unqualified
                            textFormat: Text.StyledText
                            font: Theme.titleMedium
                            color: Theme.surfaceContent
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            Layout.fillWidth: true
                        }
                    }
                }
            }
            SectionHeading {
                objectName: "messagesHeading"
                visible: results.count > 0 // qmllint disable unqualified
                text: screen.label(results.count) // qmllint disable unqualified
            }
        }

        delegate: ItemDelegate {
            id: hit
            required property string messageId
            required property string conversationId
            required property string who
            required property string snippet
            required property string avatarName
            required property bool group
            required property double ts
            required property int index
            objectName: "hit" + index
            width: list.width // qmllint disable unqualified
            onClicked: screen.open(conversationId, messageId) // qmllint disable unqualified
            background: Rectangle { color: hit.down ? Theme.surfaceContainerHigh : "transparent" }
            topPadding: 10
            bottomPadding: 10
            contentItem: RowLayout {
                spacing: 16
                Avatar {
                    avatarId: hit.conversationId
                    name: hit.avatarName
                    radius: 20
                    icon: hit.group ? "group" : ""
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "who"
                        text: hit.who
                        textFormat: Text.PlainText
                        font: Theme.titleSmall
                        color: Theme.surfaceContent
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Layout.fillWidth: true
                    }
                    Text {
                        objectName: "snippet"
                        text: results.marked(hit.snippet, screen.trimmed, Theme.primary) // qmllint disable unqualified
                        textFormat: Text.StyledText
                        font: Theme.bodyMedium
                        color: Theme.surfaceVariantContent
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        maximumLineCount: 2
                        Layout.fillWidth: true
                    }
                }
                Text {
                    text: Format.formatTime(hit.ts)
                    textFormat: Text.PlainText
                    font: Theme.bodySmall
                    color: Theme.surfaceVariantContent
                    Layout.alignment: Qt.AlignTop
                    Layout.rightMargin: 8
                }
            }
        }
    }
}
