import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// The bottom of a chat that can send: a banner while replying to or editing a message, the
// quick actions while the field is empty, and the row of the attach button, the text field and
// the send button. It holds the compose mode (the message replied to or edited) and tells the
// peers whether the user is typing. Enter sends, Shift+Enter breaks the line, and an Enter
// while an input method composes belongs to the input method.
Rectangle {
    id: composer

    required property AppController controller
    required property string conversationId
    // Shared with the chat's actions when the screen gives one.
    property ChatTools tools: ChatTools {
        controller: composer.controller
        conversationId: composer.conversationId
    }

    // Where short messages show; the chat screen gives the app's.
    property MessageHost messages: null

    // The message replied to or edited, by id; at most one of the two is set.
    property string replyTo: ""
    property string editing: ""
    readonly property string mode: editing.length > 0 ? "editing"
                                   : replyTo.length > 0 ? "replying" : "plain"
    readonly property alias text: field.text
    readonly property bool blank: field.text.trim().length === 0
    readonly property TextArea field: field
    // Where photos and videos, and other files, are chosen to be sent.
    readonly property FileChooser mediaChooser: mediaDialog
    readonly property FileChooser fileChooser: fileDialog
    // While true the recording bar stands in place of everything else; the reply and edit
    // targets stay as they were.
    property bool recording: false
    // The chat's person lets this device drop in: the quick actions offer it.
    property bool canDropIn: false

    signal walkieRequested()
    signal dropInRequested()

    function startReply(messageId: string) {
        if (editing.length > 0)
            field.clear();
        editing = "";
        replyTo = messageId;
        field.forceActiveFocus();
    }

    function startEdit(messageId: string) {
        replyTo = "";
        editing = messageId;
        // The edit starts from the text as shown, with the cursor at its end.
        field.text = tools.editableText(messageId);
        field.cursorPosition = field.length;
        field.forceActiveFocus();
    }

    function cancelCompose() {
        if (editing.length > 0)
            field.clear();
        editing = "";
        replyTo = "";
    }

    // Sends the text as typed (the controller trims it) or saves the edit.
    function send() {
        const text = field.text;
        if (text.trim().length === 0)
            return;
        const edited = editing;
        const reply = replyTo;
        editing = "";
        replyTo = "";
        field.clear();
        tools.setTyping(false);
        if (edited.length > 0)
            tools.editMessage(edited, text);
        else
            tools.sendText(text, reply);
    }

    // A finished recording goes as a reply to the message replied to, which is then let go.
    function sendVoice(path: string, ms: real, wave: var) {
        const reply = replyTo;
        recording = false;
        replyTo = "";
        tools.sendVoice(path, ms, wave, reply);
    }

    // "media", "file", or nothing for the attach sheet that asks which.
    function attach(kind: string) {
        if (kind === "media")
            mediaDialog.choose();
        else if (kind === "file")
            fileDialog.choose();
        else
            attachSheet.open();
    }

    // Sends what a picker gave, in its order, all replying to the message replied to when it
    // was picked; a pick of nothing keeps the reply. Large photos go smaller.
    function sendPicked(files, photos: bool) {
        if (files.length === 0)
            return;
        const reply = replyTo;
        replyTo = "";
        tools.sendFiles(files, reply, photos);
    }

    color: Theme.surface
    implicitHeight: (recording ? recorderBar.implicitHeight : column.implicitHeight) + 16

    Connections {
        target: composer.tools
        function onSendFailed(text: string) {
            if (composer.messages)
                composer.messages.show(text);
        }
    }

    Loader {
        id: recorderBar
        objectName: "voiceRecorderArea"
        active: composer.recording
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        // In the column the messages keep to.
        anchors.leftMargin: Theme.readable(composer.width, 12)
        anchors.rightMargin: Theme.readable(composer.width, 12)
        anchors.bottomMargin: 8
        // qmllint disable unqualified
        sourceComponent: VoiceRecorderBar {
            controller: composer.controller
            onSend: (path, ms, wave) => composer.sendVoice(path, ms, wave)
            onCancel: composer.recording = false
        }
        // qmllint enable unqualified
    }

    ColumnLayout {
        id: column
        visible: !composer.recording
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        // In the column the messages keep to.
        anchors.leftMargin: Theme.readable(composer.width, 12)
        anchors.rightMargin: Theme.readable(composer.width, 12)
        anchors.bottomMargin: 8
        spacing: 8

        // Replying or editing: what the message is, and how to stop.
        Rectangle {
            id: banner
            objectName: "composeBanner"
            visible: composer.mode !== "plain"
            Layout.fillWidth: true
            implicitHeight: bannerRow.implicitHeight + 12
            radius: 12
            color: Theme.surfaceContainerHigh
            clip: true

            readonly property string target: composer.editing.length > 0 ? composer.editing
                                                                          : composer.replyTo

            Rectangle {
                width: 3
                height: parent.height
                color: Theme.primary
            }

            RowLayout {
                id: bannerRow
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 14
                anchors.rightMargin: 4
                spacing: 10

                MaterialIcon {
                    name: composer.mode === "editing" ? "edit" : "reply"
                    size: 20
                    tint: Theme.primary
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "bannerTitle"
                        Layout.fillWidth: true
                        text: {
                            composer.tools.revision;
                            return composer.mode === "editing"
                                    ? "Editing message"
                                    : "Replying to " + composer.tools.authorOf(composer.replyTo);
                        }
                        textFormat: Text.PlainText
                        font: Theme.titleSmall
                        color: Theme.text
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "bannerSnippet"
                        Layout.fillWidth: true
                        text: {
                            composer.tools.revision;
                            return Format.snippetOf(composer.controller, banner.target);
                        }
                        textFormat: Text.PlainText
                        font: Theme.bodyMedium
                        color: Theme.surfaceVariantContent
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                IconButton {
                    objectName: "cancelCompose"
                    iconName: "close"
                    iconSize: 16
                    text: composer.mode === "editing" ? "Cancel edit" : "Cancel reply"
                    onClicked: composer.cancelCompose()
                }
            }
        }

        // Quick ways to share, while there is nothing typed and no reply or edit under way.
        Flickable {
            id: quick
            objectName: "quickActions"
            visible: composer.blank && composer.mode === "plain"
            Layout.fillWidth: true
            implicitHeight: 38
            contentWidth: chips.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Row {
                id: chips
                spacing: 8
                Repeater {
                    model: [
                        { name: "walkie", icon: "settings_voice", label: "Walkie-talkie",
                          kind: "walkie", accent: true },
                        { name: "dropIn", icon: "sensors", label: "Drop in", kind: "dropIn",
                          accent: true },
                        { name: "photos", icon: "photo_library", label: "Photos", kind: "media",
                          accent: false },
                        { name: "files", icon: "attach_file", label: "Files", kind: "file",
                          accent: false }
                    ]
                    delegate: T.Button {
                        id: chip
                        required property var modelData
                        objectName: "chip_" + modelData.name
                        visible: modelData.kind !== "dropIn" || composer.canDropIn
                        implicitHeight: 38
                        implicitWidth: implicitContentWidth + leftPadding + rightPadding
                        leftPadding: 14
                        rightPadding: 14
                        Accessible.name: modelData.label
                        onClicked: {
                            const kind = chip.modelData.kind;
                            if (kind === "walkie")
                                composer.walkieRequested();
                            else if (kind === "dropIn")
                                composer.dropInRequested();
                            else
                                composer.attach(kind); // qmllint disable unqualified
                        }
                        contentItem: Row {
                            spacing: 6
                            MaterialIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                name: chip.modelData.icon
                                size: 17
                                tint: chip.modelData.accent ? Theme.signalSet.accent
                                                            : Theme.signalSet.mutedText
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: chip.modelData.label
                                textFormat: Text.PlainText
                                font: Theme.labelMedium
                                color: Theme.text
                            }
                        }
                        background: Rectangle {
                            radius: height / 2
                            color: Theme.signalSet.card
                            border.width: 1
                            border.color: Theme.signalSet.line
                            StateLayer {
                                control: chip
                                tint: Theme.text
                                radius: parent.radius
                            }
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            T.Button {
                id: attachButton
                objectName: "attachButton"
                Layout.alignment: Qt.AlignBottom
                implicitWidth: 50
                implicitHeight: 50
                text: "Attach"
                Accessible.name: text
                ToolTip.visible: hovered
                ToolTip.text: text
                ToolTip.delay: 500
                onClicked: composer.attach("")
                contentItem: MaterialIcon {
                    name: "add"
                    size: 26
                    tint: Theme.text
                }
                background: Rectangle {
                    radius: 25
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.outline
                    StateLayer {
                        control: attachButton
                        tint: Theme.text
                        radius: parent.radius
                    }
                }
            }

            // The field grows with its lines up to five, then scrolls.
            Rectangle {
                id: fieldBox
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                readonly property real lineHeight: fontMetrics.lineSpacing
                implicitHeight: Math.max(50, Math.min(field.implicitHeight,
                                                      fieldBox.lineHeight * 5 + field.topPadding
                                                      + field.bottomPadding))
                radius: 25
                color: Theme.raised
                border.width: field.activeFocus ? Theme.fieldFocusBorder : Theme.fieldBorder
                border.color: field.activeFocus ? Theme.primary : Theme.outlineVariant

                FontMetrics {
                    id: fontMetrics
                    font: Theme.bodyLarge
                }

                Flickable {
                    id: fieldFlick
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true

                    TextArea.flickable: TextArea {
                        id: field
                        objectName: "composerField"
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font: Theme.bodyLarge
                        color: Theme.text
                        placeholderText: "Message " + composer.tools.title
                        placeholderTextColor: Theme.surfaceVariantContent
                        selectionColor: Theme.selection
                        selectedTextColor: Theme.text
                        inputMethodHints: Qt.ImhMultiLine
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 14
                        bottomPadding: 14
                        background: null
                        Accessible.name: placeholderText

                        onTextChanged: {
                            if (composer.editing.length === 0)
                                composer.tools.setTyping(!composer.blank);
                        }

                        Keys.onPressed: (event) => {
                            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                                return;
                            // An input method that composes takes the key for itself.
                            if (field.preeditText.length > 0)
                                return;
                            event.accepted = true;
                            if (event.modifiers & Qt.ShiftModifier) {
                                field.remove(field.selectionStart, field.selectionEnd);
                                field.insert(field.cursorPosition, "\n");
                                return;
                            }
                            composer.send();
                        }
                    }
                }
            }

            T.Button {
                id: sendButton
                objectName: "sendButton"
                Layout.alignment: Qt.AlignBottom
                implicitWidth: 50
                implicitHeight: 50
                text: composer.blank ? "Record a voice message"
                      : composer.mode === "editing" ? "Save edit" : "Send"
                readonly property string face: composer.blank ? "mic"
                                               : composer.mode === "editing" ? "check" : "arrow_upward"
                Accessible.name: text
                ToolTip.visible: hovered
                ToolTip.text: text
                ToolTip.delay: 500
                onClicked: composer.blank ? composer.recording = true : composer.send()
                // A change of face pops the button.
                onFaceChanged: pop.restart()
                SequentialAnimation {
                    id: pop
                    NumberAnimation { target: sendButton; property: "scale"; to: 0.6; duration: 75 }
                    NumberAnimation { target: sendButton; property: "scale"; to: 1; duration: 75 }
                }
                contentItem: MaterialIcon {
                    name: sendButton.face
                    size: 24
                    tint: Theme.signalSet.ink
                }
                background: Rectangle {
                    radius: 25
                    color: Theme.signalSet.lime
                    opacity: sendButton.enabled ? 1 : Theme.disabledOpacity
                    StateLayer {
                        control: sendButton
                        tint: Theme.signalSet.ink
                        radius: parent.radius
                    }
                }
            }
        }
    }

    // How to attach, when the attach button does not say.
    Sheet {
        id: attachSheet
        objectName: "attachSheet"
        ColumnLayout {
            width: parent.width
            spacing: 0
            Repeater {
                model: [
                    { name: "attachMedia", icon: "photo_library", label: "Photo or video", kind: "media" },
                    { name: "attachFile", icon: "attach_file", label: "File", kind: "file" }
                ]
                delegate: T.ItemDelegate {
                    id: entry
                    required property var modelData
                    objectName: modelData.name
                    Layout.fillWidth: true
                    implicitHeight: 52
                    text: modelData.label
                    onClicked: {
                        attachSheet.close(); // qmllint disable unqualified
                        composer.attach(modelData.kind);
                    }
                    contentItem: RowLayout {
                        spacing: 16
                        MaterialIcon {
                            Layout.leftMargin: 8
                            name: entry.modelData.icon
                            size: 24
                            tint: Theme.primary
                        }
                        Text {
                            Layout.fillWidth: true
                            text: entry.text
                            textFormat: Text.PlainText
                            font: Theme.bodyLarge
                            color: Theme.text
                        }
                    }
                    background: Rectangle {
                        radius: 12
                        color: "transparent"
                        StateLayer {
                            control: entry
                            tint: Theme.text
                            radius: parent.radius
                        }
                    }
                }
            }
        }
    }

    FileChooser {
        id: mediaDialog
        objectName: "mediaChooser"
        controller: composer.controller
        title: "Photos and videos"
        multiple: true
        nameFilters: ["Photos and videos (*.jpg *.jpeg *.png *.gif *.webp *.heic *.bmp *.mp4 *.mov *.webm *.mkv *.m4v)"]
        onChosen: (files) => composer.sendPicked(files, true)
    }

    FileChooser {
        id: fileDialog
        objectName: "fileChooser"
        controller: composer.controller
        title: "Files"
        multiple: true
        onChosen: (files) => composer.sendPicked(files, false)
    }
}
