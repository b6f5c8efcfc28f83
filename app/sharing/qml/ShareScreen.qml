import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Sharing

// Files and text shared into the app ("Open with" Tolvia, or a second start with files): the
// items, an optional message, and every place they can go (chats, people nearby, folders that
// others let this device add to, paired browsers), all sent with one press. A send that failed
// part-way sends, when pressed again, only what has not gone out yet.
Page {
    id: screen
    objectName: "shareScreen"

    required property AppController controller
    // What was shared, as the app root got it.
    required property var payload
    // Called once the screen has closed after a successful send, with the chosen chats in the
    // order they were chosen.
    property var done: null
    // Where the result is said once the screen has gone.
    property MessageHost messages: null

    readonly property ShareScreenView view: view
    readonly property TextArea noteField: note
    readonly property Item sendButton: sendButton
    readonly property Flickable list: flick

    background: Rectangle { color: Theme.surface }

    function close() {
        const stack = screen.StackView.view;
        if (stack && stack.currentItem === screen)
            stack.pop();
    }

    function send() {
        view.send(note.text);
    }

    ShareScreenView {
        id: view
        controller: screen.controller
        payload: screen.payload
        onFinished: (chats, message) => {
            const host = screen.messages;
            const done = screen.done;
            screen.close();
            if (host && message.length > 0)
                host.show(message, "", null);
            if (typeof done === "function")
                done(chats);
        }
    }

    header: TopBar {
        title: view.title
        leading: IconButton {
            objectName: "close"
            iconName: "close"
            text: "Close"
            onClicked: screen.close()
        }
    }

    Flickable {
        id: flick
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: footer.top
        contentHeight: column.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Theme.readable(screen.width, 16)
            width: screen.width - 2 * x
            spacing: 0

            // The items, one card each.
            ListView {
                id: strip
                objectName: "filesStrip"
                visible: view.hasItems
                orientation: ListView.Horizontal
                spacing: 10
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: view.items
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.preferredHeight: 128
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    objectName: "itemCard"
                    width: 132
                    height: 128
                    radius: 16
                    color: Theme.surfaceContainer
                    border.width: 1
                    border.color: Theme.outlineVariant

                    Rectangle {
                        x: 12
                        y: 12
                        width: 44
                        height: 44
                        radius: 12
                        color: Theme.surfaceContainerHighest
                        MaterialIcon {
                            anchors.centerIn: parent
                            name: card.modelData.kind === "image" ? "image"
                                : card.modelData.kind === "video" ? "movie" : "insert_drive_file"
                            size: 26
                            tint: Theme.rowIcon
                        }
                    }
                    // Where its local copy stands.
                    Item {
                        objectName: "badge"
                        readonly property string state: card.modelData.badge
                        x: card.width - width - 10
                        y: 10
                        width: 22
                        height: 22
                        Rectangle {
                            anchors.fill: parent
                            radius: 11
                            visible: parent.state !== "copying"
                            color: parent.state === "failed" ? Theme.error : Theme.buttonFill
                            MaterialIcon {
                                anchors.centerIn: parent
                                name: card.modelData.badge === "failed" ? "priority_high" : "check"
                                size: 16
                                tint: card.modelData.badge === "failed" ? Theme.errorContent
                                                                        : Theme.buttonContent
                            }
                        }
                        LoadingRing {
                            anchors.fill: parent
                            visible: parent.state === "copying"
                            colour: Theme.primary
                        }
                    }
                    Text {
                        objectName: "itemName"
                        x: 12
                        y: 68
                        width: card.width - 24
                        text: card.modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: Theme.titleSmall
                        color: Theme.surfaceContent
                    }
                    Text {
                        x: 12
                        y: 90
                        width: card.width - 24
                        visible: card.modelData.size.length > 0
                        text: card.modelData.size
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.bodySmall
                        color: Theme.surfaceVariantContent
                    }
                }
            }
            Text {
                objectName: "filesSummary"
                visible: text.length > 0
                text: view.summary
                textFormat: Text.PlainText
                font: Theme.bodySmall
                color: Theme.surfaceVariantContent
                Layout.topMargin: 8
                Layout.leftMargin: 4
            }
            Text {
                objectName: "shareError"
                visible: text.length > 0
                text: view.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.error
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.leftMargin: 4
            }

            // The message: one to four lines.
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.preferredHeight: Math.min(note.implicitHeight, note.topPadding + note.bottomPadding
                                                 + 4 * noteMetrics.lineSpacing)
                radius: Theme.fieldRadius
                color: Theme.raised
                border.width: note.activeFocus ? Theme.fieldFocusBorder : Theme.fieldBorder
                border.color: note.activeFocus ? Theme.primary : Theme.outlineVariant
                FontMetrics {
                    id: noteMetrics
                    font: Theme.bodyLarge
                }
                Flickable {
                    anchors.fill: parent
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    TextArea.flickable: TextArea {
                        id: note
                        objectName: "noteField"
                        text: view.text
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font: Theme.bodyLarge
                        color: Theme.text
                        placeholderText: view.hint
                        placeholderTextColor: Theme.surfaceVariantContent
                        selectionColor: Theme.selection
                        selectedTextColor: Theme.text
                        inputMethodHints: Qt.ImhMultiLine
                        leftPadding: 18
                        rightPadding: 18
                        topPadding: 15
                        bottomPadding: 15
                        background: null
                        Accessible.name: placeholderText
                    }
                }
            }

            // The targets, section by section.
            Repeater {
                model: view.targets
                delegate: ColumnLayout {
                    id: entry
                    required property string key
                    required property string section
                    required property bool firstOfSection
                    required property string kind
                    required property string targetId
                    required property string title
                    required property string subtitle
                    required property bool chosen
                    required property string sendState
                    spacing: 0
                    Layout.fillWidth: true

                    SectionLabel {
                        visible: entry.firstOfSection
                        label: entry.section
                        Layout.topMargin: 24
                    }
                    ItemDelegate {
                        id: row
                        objectName: "target_" + entry.key
                        Layout.fillWidth: true
                        implicitHeight: 64
                        leftPadding: 4
                        rightPadding: 0
                        onClicked: view.toggle(entry.key, !entry.chosen) // qmllint disable unqualified
                        background: Rectangle {
                            radius: 12
                            color: row.down ? Theme.surfaceContainerHigh
                                 : row.hovered ? Theme.surfaceContainerLow : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 16
                            Avatar {
                                visible: entry.kind === "chat" || entry.kind === "group"
                                         || entry.kind === "person"
                                avatarId: entry.targetId
                                name: entry.title
                                icon: entry.kind === "group" ? "group" : ""
                                radius: 20
                            }
                            Rectangle {
                                visible: entry.kind === "folder" || entry.kind === "browser"
                                implicitWidth: 40
                                implicitHeight: 40
                                radius: 20
                                color: Theme.surfaceContainerHighest
                                MaterialIcon {
                                    anchors.centerIn: parent
                                    name: entry.kind === "folder" ? "folder" : "language"
                                    size: 22
                                    tint: Theme.rowIcon
                                }
                            }
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Text {
                                    text: entry.title
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    font: Theme.titleMedium
                                    color: Theme.surfaceContent
                                    Layout.fillWidth: true
                                }
                                Text {
                                    objectName: "subtitle"
                                    text: entry.sendState === "sending" ? "Sending…"
                                        : entry.sendState === "sent" ? "Sent"
                                        : entry.sendState === "failed" ? "Not sent · " + entry.subtitle
                                        : entry.subtitle
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    font: Theme.bodySmall
                                    color: entry.sendState === "failed" ? Theme.error
                                                                        : Theme.surfaceVariantContent
                                    Layout.fillWidth: true
                                }
                            }
                            Item {
                                implicitWidth: 22
                                implicitHeight: 22
                                visible: entry.sendState.length > 0
                                LoadingRing {
                                    anchors.fill: parent
                                    visible: entry.sendState === "sending"
                                    colour: Theme.primary
                                }
                                MaterialIcon {
                                    anchors.centerIn: parent
                                    visible: entry.sendState !== "sending"
                                    name: entry.sendState === "sent" ? "check_circle" : "error"
                                    size: 22
                                    tint: entry.sendState === "sent" ? Theme.primary : Theme.error
                                }
                            }
                            AppCheckBox {
                                objectName: "check"
                                checked: entry.chosen
                                focusPolicy: Qt.NoFocus
                                onToggled: {
                                    view.toggle(entry.key, checked); // qmllint disable unqualified
                                    // The view's choice draws the box, not the click.
                                    checked = Qt.binding(() => entry.chosen);
                                }
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "nobody"
                visible: view.nobody
                text: "Nobody to send to yet. Open Tolvia on another device on this Wi-Fi."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font: Theme.bodyMedium
                color: Theme.surfaceVariantContent
                Layout.fillWidth: true
                Layout.topMargin: 40
                Layout.leftMargin: 24
                Layout.rightMargin: 24
            }
        }
    }

    // The one Send, full width under the list.
    Rectangle {
        id: footer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: sendButton.implicitHeight + 32
        color: Theme.surface

        // Where the list runs on under the button.
        Rectangle {
            visible: !flick.atYEnd
            width: parent.width
            height: 1
            color: Theme.outlineVariant
        }

        FilledButton {
            id: sendButton
            objectName: "sendButton"
            x: Theme.readable(screen.width, 16)
            width: screen.width - 2 * x
            anchors.verticalCenter: parent.verticalCenter
            minHeight: 52
            enabled: view.canSend
            text: view.buttonLabel
            iconName: view.sending ? "" : "send"
            onClicked: screen.send()

            // In the send arrow's place while sending, before the label.
            TextMetrics {
                id: labelWidth
                font: sendButton.font
                text: sendButton.text
            }
            LoadingRing {
                visible: view.sending
                width: 18
                height: 18
                x: Math.max(sendButton.leftPadding, (sendButton.width - labelWidth.advanceWidth) / 2 - 26)
                anchors.verticalCenter: parent.verticalCenter
                colour: Theme.surfaceVariantContent
            }
        }
    }
}
