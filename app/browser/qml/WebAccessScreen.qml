import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Browser

// Using Tolvia from a web browser: the switch, the addresses to open, the browsers that ask to
// connect and those that have access. Nothing is kept here; every row shows the device's browser
// access as it is and calls its operations.
Page {
    id: screen
    objectName: "webAccessScreen"

    required property AppController controller
    // The root opens this screen as it opens a conversation, by the id "web-access".
    property string conversationId
    property MessageHost messages: null
    readonly property WebAccessView access: view

    background: Rectangle { color: Theme.surface }

    WebAccessView {
        id: view
        controller: screen.controller
    }

    function copyAddress(address: string) {
        Clipboard.setText(address);
        if (messages !== null)
            messages.show("Copied " + address);
    }

    // The app lock holds off while the dialog is open; nothing happens when it is cancelled.
    function pickForBrowsers() {
        view.expectAway();
        browserFiles.choose();
    }

    function renameSession(session) {
        renameDialog.tokenHash = session.tokenHash;
        renameDialog.currentName = session.name;
        renameDialog.kind = session.kind;
        renameDialog.open();
    }

    component Muted: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.bodyMedium
        color: Theme.signalSet.mutedText
        Layout.fillWidth: true
    }
    component Small: Muted {
        font: Theme.bodySmall
    }

    header: TopBar {
        title: "Use from a browser"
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
        objectName: "webAccessContent"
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
            spacing: 12

            Muted {
                objectName: "intro"
                text: "Open Tolvia in a web browser on a computer on this Wi-Fi, without installing anything there. Chat through this device, send files to it, and download what it shares."
            }

            Panel {
                Layout.fillWidth: true
                Layout.topMargin: 4
                Item {
                    width: parent ? parent.width : 0
                    implicitHeight: Math.max(72, switchRow.implicitHeight + 24)
                    RowLayout {
                        id: switchRow
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 12
                        spacing: 10
                        IconTile { icon: "language" }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Text {
                                text: "Allow browsers to connect"
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: Theme.titleMedium
                                color: Theme.text
                                Layout.fillWidth: true
                            }
                            Muted { text: "Each new browser still needs your OK here" }
                        }
                        AppSwitch {
                            objectName: "accessSwitch"
                            checked: view.enabled
                            onToggled: {
                                view.setEnabled(checked);
                                // The access decides what shows, not the last tap.
                                checked = Qt.binding(() => view.enabled);
                            }
                        }
                    }
                }
            }

            ColumnLayout {
                objectName: "whileOn"
                visible: view.enabled
                spacing: 12
                Layout.fillWidth: true

                SectionLabel { label: "Open this in the browser"; Layout.topMargin: 8 }
                Muted {
                    objectName: "noNetwork"
                    visible: view.urls.length === 0
                    text: "Not connected to a network."
                }
                Panel {
                    visible: view.urls.length > 0
                    Layout.fillWidth: true
                    // Qt 6.4 has no bound components: the rows reach the screen unqualified.
                    // qmllint disable unqualified
                    Repeater {
                        model: view.urls
                        delegate: ItemDelegate {
                            id: address
                            required property string modelData
                            objectName: "address_" + modelData
                            width: parent ? parent.width : 0
                            height: 56
                            onClicked: screen.copyAddress(modelData)
                            background: StateLayer { control: address }
                            contentItem: RowLayout {
                                spacing: 10
                                TextEdit {
                                    text: address.modelData
                                    textFormat: TextEdit.PlainText
                                    readOnly: true
                                    selectByMouse: true
                                    font: Theme.titleMedium
                                    color: Theme.text
                                    selectionColor: Theme.primaryContainer
                                    selectedTextColor: Theme.primaryContainerContent
                                    Layout.leftMargin: 6
                                    Layout.fillWidth: true
                                }
                                MaterialIcon {
                                    name: "content_copy"
                                    size: 20
                                    tint: Theme.rowIcon
                                }
                            }
                        }
                    }
                }
                // qmllint enable unqualified
                Small { text: "The browser shows a 6-digit code; allow it here when the same code appears." }

                SectionLabel { label: "Send to the browser"; Layout.topMargin: 8 }
                Panel {
                    objectName: "outboxPanel"
                    Layout.fillWidth: true
                    ItemDelegate {
                        id: chooseRow
                        objectName: "chooseForBrowsers"
                        width: parent ? parent.width : 0
                        implicitHeight: Math.max(64, implicitContentHeight + 20)
                        onClicked: screen.pickForBrowsers()
                        background: StateLayer { control: chooseRow }
                        contentItem: RowLayout {
                            spacing: 10
                            IconTile { icon: "upload" }
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Text {
                                    text: "Choose files"
                                    textFormat: Text.PlainText
                                    font: Theme.titleMedium
                                    color: Theme.text
                                    Layout.fillWidth: true
                                }
                                Muted { text: "Every browser with access sees them under Files, for 24 hours. To pick one browser, open the file with Tolvia (\u201cOpen with\u201d in the file manager)." }
                            }
                        }
                    }
                    // qmllint disable unqualified
                    Repeater {
                        model: view.outbox
                        delegate: Item {
                            id: offered
                            required property var modelData
                            objectName: "outbox_" + modelData.name
                            width: parent ? parent.width : 0
                            implicitHeight: Math.max(64, offeredRow.implicitHeight + 20)
                            RowLayout {
                                id: offeredRow
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 8
                                spacing: 10
                                IconTile { icon: "insert_drive_file" }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Text {
                                        text: Format.shownName(offered.modelData.name)
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        font: Theme.titleMedium
                                        color: Theme.text
                                        Layout.fillWidth: true
                                    }
                                    Muted {
                                        objectName: "outboxLine"
                                        text: view.revision >= 0 ? view.outboxLine(offered.modelData) : ""
                                    }
                                }
                                TextButton {
                                    objectName: "removeOffered"
                                    text: "Remove"
                                    onClicked: view.removeFromOutbox(offered.modelData.id)
                                }
                            }
                        }
                    }
                    // qmllint enable unqualified
                }

                SectionLabel {
                    visible: view.waiting.length > 0
                    label: "Asking to connect"
                    Layout.topMargin: 8
                }
                // qmllint disable unqualified
                Repeater {
                    model: view.waiting
                    delegate: WebPairingCard {
                        required property var modelData
                        controller: screen.controller
                        pairing: modelData
                        floating: false
                        Layout.fillWidth: true
                    }
                }
                // qmllint enable unqualified

                SectionLabel {
                    objectName: "sessionsLabel"
                    label: "Browsers with access (" + view.sessions.length + ")"
                    Layout.topMargin: 8
                }
                Panel {
                    Layout.fillWidth: true
                    Item {
                        visible: view.sessions.length === 0
                        width: parent ? parent.width : 0
                        height: 56
                        Muted {
                            objectName: "noSessions"
                            anchors.verticalCenter: parent.verticalCenter
                            x: 16
                            width: parent.width - 32
                            text: "None yet"
                        }
                    }
                    // qmllint disable unqualified
                    Repeater {
                        model: view.sessions
                        delegate: ItemDelegate {
                            id: browser
                            required property var modelData
                            objectName: "session_" + modelData.name
                            width: parent ? parent.width : 0
                            // Grown by its content, not set from it: the content is laid out to
                            // the row's height, and a height read back from it loops.
                            implicitHeight: Math.max(64, implicitContentHeight + 20)
                            onClicked: screen.renameSession(modelData)
                            background: StateLayer { control: browser }
                            contentItem: RowLayout {
                                spacing: 10
                                IconTile { icon: "computer" }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Text {
                                        objectName: "sessionName"
                                        text: Format.shownName(browser.modelData.name)
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        font: Theme.titleMedium
                                        color: Theme.text
                                        Layout.fillWidth: true
                                    }
                                    Muted {
                                        objectName: "sessionLine"
                                        text: view.revision >= 0 ? view.sessionLine(browser.modelData) : ""
                                    }
                                }
                                IconButton {
                                    objectName: "rename"
                                    iconName: "edit"
                                    text: "Rename"
                                    onClicked: screen.renameSession(browser.modelData)
                                }
                                TextButton {
                                    objectName: "remove"
                                    text: "Remove"
                                    onClicked: view.remove(browser.modelData.tokenHash)
                                }
                            }
                        }
                    }
                    // qmllint enable unqualified
                }
            }

            Small {
                objectName: "closing"
                Layout.topMargin: 8
                text: "A browser with access can read and send messages and files as you, through this device, while it is on this network. The link to the browser is protected by your Wi-Fi, not by Tolvia's end-to-end encryption, so use it on networks you trust. Access ends after 30 days without use, or when you remove it."
            }
        }
    }

    FileChooser {
        id: browserFiles
        objectName: "browserFiles"
        controller: screen.controller
        title: "Send to the browser"
        multiple: true
        onChosen: (files) => view.sendToBrowsers(files)
    }
    readonly property FileChooser chooser: browserFiles

    WebRenameDialog {
        id: renameDialog
        property string tokenHash
        onEntered: (text) => view.rename(tokenHash, text)
    }
}
