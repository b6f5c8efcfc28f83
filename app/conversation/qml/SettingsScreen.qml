import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Browser

// The settings tab: who this device is, and the state of every setting. The simple ones flip in
// place, each through its owner's operation at once; every other row opens the screen of its
// setting. It keeps nothing of its own: it follows the controller, its relay and browser access
// and the app lock.
Flickable {
    id: tab

    required property AppController controller
    // Where its screens open and where it says short things; the home screen gives them.
    property StackView navigator: null
    property MessageHost messages: null

    // The three screens the home screen opens itself (the root gives it their components).
    signal openRelay()
    signal openLock()
    signal openBackup()

    readonly property SettingsView settings: view
    readonly property string lockSummary: !lockState.enabled ? "Off"
                                          : lockState.useBiometrics ? "On \u00B7 PIN, fingerprint or face"
                                                                    : "On \u00B7 PIN"

    objectName: "settingsTab"
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 32
    boundsBehavior: Flickable.StopAtBounds
    // The scroll bar stands in this room on the right of the cards, not over their edge; the
    // home screen widens the tab by as much into its margin, so the cards keep to the column.
    readonly property real barRoom: bar.width
    ScrollBar.vertical: ScrollBar { id: bar }

    SettingsView {
        id: view
        controller: tab.controller
    }
    LockView { id: lockState }
    WebAccessView {
        id: webAccess
        controller: tab.controller
    }

    // Pushes a screen of this tab; `dialog` slides it up from the bottom as a full-screen dialog.
    function _push(component: Component, properties, dialog: bool) {
        if (navigator === null)
            return null;
        const props = properties ? properties : {};
        if (!dialog)
            return navigator.push(component, props);
        return navigator.push(component, props, StackView.Immediate);
    }

    function openProfile() { return _push(profilePage, { controller: controller }, false); }
    function openPrivacy() { return _push(privacyPage, { controller: controller }, false); }
    function openStorage() { return _push(storagePage, { controller: controller }, false); }
    function openHelp() { return _push(helpPage, { controller: controller }, false); }
    function openFaq() { return _push(faqPage, { controller: controller }, false); }
    function openLog() { return _push(logPage, { controller: controller }, false); }
    function openAbout() { return _push(aboutPage, { controller: controller }, false); }
    function openBrowserAccess() {
        return _push(browserAccessPage, { controller: controller, messages: messages }, false);
    }
    function openTour() { return _push(tourPage, {}, true); }

    function copyAddress() {
        const first = view.firstAddress;
        if (first.length === 0)
            return;
        Clipboard.setText(first);
        if (messages !== null)
            messages.show("Copied " + first, "", null);
    }

    Component { id: profilePage; ProfileScreen {} }
    Component { id: privacyPage; PrivacyScreen {} }
    Component { id: storagePage; StorageScreen {} }
    Component { id: helpPage; HelpScreen {} }
    Component { id: faqPage; FaqScreen {} }
    Component { id: logPage; LogScreen {} }
    Component { id: aboutPage; AboutScreen {} }
    Component { id: tourPage; TourScreen {} }
    Component { id: browserAccessPage; WebAccessScreen {} }

    ColumnLayout {
        id: column
        objectName: "settingsColumn"
        width: tab.width - tab.barRoom
        spacing: 12

        Text {
            text: "Settings"
            textFormat: Text.PlainText
            font: Theme.headlineMedium
            color: Theme.text
            Accessible.role: Accessible.Heading
            Layout.topMargin: 16
            Layout.bottomMargin: 4
        }

        // The profile card.
        Panel {
            Layout.fillWidth: true
            ProfileCard {
                objectName: "profileCard"
                controller: tab.controller
                onClicked: tab.openProfile()
            }
        }

        SectionLabel { label: "Privacy and security"; Layout.topMargin: 8 }
        Panel {
            Layout.fillWidth: true
            SettingsRow {
                objectName: "privacyRow"
                iconName: "shield"
                title: "How Tolvia keeps things private"
                subtitle: "What is stored, sent and seen"
                onActivated: tab.openPrivacy()
            }
            SettingsRow {
                objectName: "receiptsRow"
                iconName: "done_all"
                title: "Read receipts"
                subtitle: "Let people see when you have read their messages"
                switchable: true
                on: view.readReceipts
                onFlipped: (value) => view.setReadReceipts(value)
            }
            SettingsRow {
                objectName: "lockButton"
                iconName: "lock"
                title: "App lock"
                subtitle: tab.lockSummary
                onActivated: tab.openLock()
            }
        }

        SectionLabel { label: "Chats and calls"; Layout.topMargin: 8 }
        Panel {
            Layout.fillWidth: true
            SettingsRow {
                objectName: "walkieRow"
                iconName: "settings_voice"
                title: "Walkie-talkie"
                subtitle: "Contacts and group members can talk to you instantly. Your microphone stays off until you hold Talk."
                switchable: true
                on: view.walkieEnabled
                onFlipped: (value) => view.setWalkieEnabled(value)
            }
        }

        SectionLabel { label: "Appearance"; Layout.topMargin: 8 }
        ThemePicker {
            objectName: "themePicker"
            mode: tab.controller.themeMode.mode
            Layout.fillWidth: true
            onChanged: (mode) => view.setThemeMode(mode)
        }

        SectionLabel { label: "Network"; Layout.topMargin: 8 }
        Panel {
            Layout.fillWidth: true
            SettingsRow {
                objectName: "browserRow"
                iconName: "language"
                title: "Use from a browser"
                subtitle: !webAccess.enabled ? "Off"
                          : webAccess.urls.length > 0 ? "On \u00B7 " + webAccess.urls[0] : "On"
                onActivated: tab.openBrowserAccess()
            }
            SettingsRow {
                objectName: "relayButton"
                iconName: "hub"
                title: "Relay for people who are away"
                subtitle: view.relaySummary
                onActivated: tab.openRelay()
            }
            SettingsRow {
                objectName: "addressRow"
                iconName: "lan"
                title: "This device\u2019s address"
                subtitle: view.addressText
                selectable: view.addresses.length > 0
                chevron: false
                hoverEnabled: false
                focusPolicy: Qt.NoFocus
                IconButton {
                    objectName: view.addresses.length === 0 ? "refreshAddress" : "copyAddress"
                    // The row takes no hover, and a control hands that on to the controls in it:
                    // the button still lights and names itself under the pointer.
                    hoverEnabled: true
                    iconName: view.addresses.length === 0 ? "refresh" : "content_copy"
                    text: view.addresses.length === 0 ? "Check again" : "Copy address"
                    onClicked: {
                        if (view.addresses.length === 0)
                            view.refreshAddresses();
                        else
                            tab.copyAddress();
                    }
                }
            }
        }

        SectionLabel { label: "Storage and backup"; Layout.topMargin: 8 }
        Panel {
            Layout.fillWidth: true
            SettingsRow {
                objectName: "backupButton"
                iconName: "settings_backup_restore"
                title: "Backup and move"
                subtitle: "An encrypted file with everything, for safekeeping or a new device"
                onActivated: tab.openBackup()
            }
            SettingsRow {
                objectName: "storageRow"
                iconName: "pie_chart"
                title: "Storage"
                subtitle: "Photos, videos and files kept on this device"
                onActivated: tab.openStorage()
            }
        }

        SectionLabel { label: "Help and about"; Layout.topMargin: 8 }
        Panel {
            Layout.fillWidth: true
            SettingsRow {
                objectName: "helpRow"
                iconName: "help_outline"
                title: "Help"
                subtitle: "How things work, and fixing problems"
                onActivated: tab.openHelp()
            }
            SettingsRow {
                objectName: "faqRow"
                iconName: "quiz"
                title: "Questions and answers"
                onActivated: tab.openFaq()
            }
            SettingsRow {
                objectName: "tourRow"
                iconName: "auto_awesome"
                title: "Take the tour"
                subtitle: "What Tolvia can do, in five pages"
                onActivated: tab.openTour()
            }
            SettingsRow {
                objectName: "logRow"
                iconName: "receipt_long"
                title: "Activity log"
                subtitle: "Connections and deliveries, for troubleshooting"
                onActivated: tab.openLog()
            }
            SettingsRow {
                objectName: "aboutRow"
                iconName: "info"
                title: "About Tolvia"
                subtitle: "Version 1.0.0"
                onActivated: tab.openAbout()
            }
        }
    }

    // The own picture in a lime ring, the name and whether people nearby can see this device.
    component ProfileCard: T.AbstractButton {
        id: card
        required property AppController controller
        width: parent ? parent.width : implicitWidth
        implicitHeight: cardRow.implicitHeight + 28
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: "Profile, " + card.controller.selfName

        background: Rectangle {
            color: Theme.text
            opacity: card.down ? 0.12 : card.visualFocus ? 0.12 : card.hovered ? 0.06 : 0
            Behavior on opacity { NumberAnimation { duration: 100 } }
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }

        RowLayout {
            id: cardRow
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 12
            spacing: 14
            Rectangle {
                implicitWidth: 64
                implicitHeight: 64
                radius: 32
                color: "transparent"
                border.width: 2
                border.color: Theme.signalSet.lime
                Avatar {
                    anchors.centerIn: parent
                    avatarId: card.controller.selfId
                    name: card.controller.selfName
                    radius: 28
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    objectName: "profileName"
                    text: card.controller.selfName
                    textFormat: Text.PlainText
                    font: Theme.titleLarge
                    color: Theme.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.fillWidth: true
                }
                StatusPill {
                    objectName: "profilePill"
                    shown: card.controller.visible
                }
            }
            MaterialIcon {
                name: "chevron_right"
                tint: Theme.signalSet.mutedText
            }
        }
    }
}
