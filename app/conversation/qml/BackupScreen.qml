import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// Making a backup of this device, and restoring one from another. Without a controller (the
// first run) only restoring is offered. One operation runs at a time; leaving the screen lets
// it finish unseen.
Page {
    id: screen
    objectName: "backupScreen"

    property AppController controller: null
    readonly property BackupView backup: view

    background: Rectangle { color: Theme.surface }

    BackupView {
        id: view
        controller: screen.controller
        onNotABackup: screen._say("That isn't a Tolvia backup")
        onPicked: confirmRestore.open()
        onStaged: almostDone.open()
    }

    function _say(text: string) {
        const root = ApplicationWindow.window as CorvaneApp;
        if (root !== null)
            root.messages.show(text, "", null);
    }

    // Asks for the passphrase; making a backup asks for it twice.
    function askPassphrase(confirm: bool) {
        passphrase.confirm = confirm;
        passphrase.open();
    }

    function chooseFile() {
        view.expectAway();
        picker.choose();
    }

    component Muted: Label {
        wrapMode: Text.Wrap
        font: Theme.bodyMedium
        color: Theme.signalSet.mutedText
        Layout.fillWidth: true
    }

    component CardTitle: RowLayout {
        id: cardTitle
        property string icon
        property string title
        spacing: 12
        Layout.fillWidth: true
        IconTile {
            icon: cardTitle.icon
        }
        Label {
            text: cardTitle.title
            font: Theme.titleMedium
            color: Theme.surfaceContent
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    header: TopBar {
        title: "Backup and move"
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: {
                if (screen.StackView.view)
                    screen.StackView.view.pop();
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "backupContent"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: Theme.readable(scroller.width, 16)
            y: 8
            width: scroller.width - 2 * x
            spacing: 16

            Muted {
                text: "A backup is one encrypted file with your identity, chats, contacts and settings, and if you like your photos and files. Keep it somewhere safe, or restore it on a new phone or computer to carry on as you, with the same chats."
            }

            Card {
                objectName: "createCard"
                visible: screen.controller !== null
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    CardTitle { icon: "backup"; title: "Create a backup" }
                    RowLayout {
                        spacing: 12
                        Layout.fillWidth: true
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Label {
                                text: "Include photos and files"
                                font: Theme.bodyLarge
                                color: Theme.surfaceContent
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                            Muted {
                                objectName: "filesSize"
                                text: view.filesSize < 0 ? "Working out the size…"
                                                         : "About " + Format.formatBytes(view.filesSize)
                            }
                        }
                        AppSwitch {
                            objectName: "includeFiles"
                            checked: view.includeFiles
                            enabled: !view.busy
                            onToggled: view.includeFiles = checked
                        }
                    }
                    FilledButton {
                        objectName: "createBackup"
                        text: "Create backup"
                        iconName: "save"
                        enabled: !view.busy
                        onClicked: screen.askPassphrase(true)
                    }
                    Muted {
                        text: "Saved in Downloads/Tolvia. Send it to your new device any way you like; it can only be opened with your passphrase."
                    }
                }
            }

            Card {
                objectName: "restoreCard"
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 12
                    CardTitle { icon: "restore"; title: "Restore from a backup" }
                    Muted {
                        text: "Brings a backup onto this device. Everything here is replaced by what is in the backup."
                    }
                    OutlinedButton {
                        objectName: "chooseBackup"
                        text: "Choose a backup file"
                        iconName: "restore"
                        enabled: !view.busy
                        onClicked: screen.chooseFile()
                    }
                }
            }

            ColumnLayout {
                visible: view.status.length > 0
                spacing: 8
                Layout.fillWidth: true
                Label {
                    objectName: "status"
                    text: view.status
                    textFormat: Text.PlainText
                    font: Theme.bodyLarge
                    color: Theme.surfaceContent
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                AppProgress {
                    objectName: "progress"
                    visible: view.busy
                    value: Math.max(0, view.progress)
                    Layout.fillWidth: true
                }
                TextEdit {
                    objectName: "savedPath"
                    visible: view.savedPath.length > 0
                    text: view.savedPath
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                    selectionColor: Theme.selection
                    selectedTextColor: Theme.text
                    Layout.fillWidth: true
                }
            }
        }
    }

    FileChooser {
        id: picker
        objectName: "backupChooser"
        controller: screen.controller
        title: "Choose a Tolvia backup"
        nameFilters: ["Tolvia backups (*.tolvia)", "All files (*)"]
        onChosen: (files) => {
            if (files.length > 0)
                view.pick(files[0]);
        }
    }

    AppDialog {
        id: passphrase
        objectName: "passphraseDialog"

        property bool confirm
        property string error

        title: confirm ? "Choose a passphrase" : "Backup passphrase"
        width: 420

        onAboutToShow: {
            first.text = "";
            again.text = "";
            error = "";
        }
        onOpened: first.forceActiveFocus()

        // The dialog's answer; an empty text while it stays open.
        function check(): string {
            if (confirm && first.text.length < 8)
                return "Use at least 8 characters";
            if (confirm && first.text !== again.text)
                return "They don't match";
            if (first.text.length === 0)
                return "Enter the passphrase";
            return "";
        }

        ColumnLayout {
            width: parent.width
            spacing: 12
            Muted {
                visible: passphrase.confirm
                text: "At least 8 characters. Without it the backup cannot be opened, by anyone, including you."
            }
            FilledField {
                id: first
                objectName: "passphrase"
                placeholderText: "Passphrase"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                Layout.fillWidth: true
            }
            FilledField {
                id: again
                objectName: "passphraseAgain"
                visible: passphrase.confirm
                placeholderText: "Again"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                Layout.fillWidth: true
            }
            Label {
                objectName: "passphraseError"
                text: passphrase.error
                visible: text.length > 0
                color: Theme.error
                font: Theme.bodyMedium
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        footer: DialogButtons {
            TextButton {
                objectName: "passphraseCancel"
                text: "Cancel"
                onClicked: passphrase.close()
            }
            FilledButton {
                objectName: "passphraseOk"
                text: "OK"
                onClicked: {
                    passphrase.error = passphrase.check();
                    if (passphrase.error.length > 0)
                        return;
                    const typed = first.text;
                    passphrase.close();
                    if (passphrase.confirm)
                        view.create(typed);
                    else
                        view.restore(typed);
                }
            }
        }
    }

    AppDialog {
        id: confirmRestore
        objectName: "confirmRestore"
        title: view.restoreTitle
        width: 480

        Label {
            width: parent.width
            text: view.restoreText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.surfaceContent
        }

        footer: DialogButtons {
            TextButton {
                objectName: "restoreCancel"
                text: "Cancel"
                onClicked: confirmRestore.close()
            }
            FilledButton {
                objectName: "restoreConfirm"
                text: "Restore"
                onClicked: {
                    confirmRestore.close();
                    screen.askPassphrase(false);
                }
            }
        }
    }

    AppDialog {
        id: almostDone
        objectName: "almostDone"
        title: "Almost done"
        closePolicy: Popup.NoAutoClose
        width: 420

        Label {
            width: parent.width
            text: "Tolvia will close now. Open it again to finish restoring."
            wrapMode: Text.Wrap
            color: Theme.surfaceContent
        }

        footer: DialogButtons {
            FilledButton {
                objectName: "closeTolvia"
                text: "Close Tolvia"
                onClicked: view.closeApp()
            }
        }
    }
}
