import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// The settings this version has: who this device is and where others reach it, the theme, the
// relay, the app lock and backups.
Flickable {
    id: tab

    required property AppController controller

    signal openRelay()
    signal openLock()
    signal openBackup()

    objectName: "settingsTab"

    LockView { id: lockState }
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 32
    boundsBehavior: Flickable.StopAtBounds

    // Where other devices reach this one: each local address with the server's port.
    readonly property string address: {
        const port = controller.port;
        const out = [];
        for (const host of controller.addresses)
            out.push(host.indexOf(":") >= 0 ? "[" + host + "]:" + port : host + ":" + port);
        return out.length > 0 ? out.join("\n") : "No network address";
    }

    ColumnLayout {
        id: column
        width: tab.width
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

        SectionLabel { label: "This device"; Layout.topMargin: 4 }
        HomePanel {
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 12
                Fact { objectName: "ownName"; label: "Name"; value: tab.controller.selfName }
                Fact { objectName: "ownId"; label: "Device id"; value: tab.controller.selfId }
                Fact { objectName: "ownAddress"; label: "Address"; value: tab.address }
            }
        }

        SectionLabel { label: "Theme"; Layout.topMargin: 8 }
        HomePanel {
            Layout.fillWidth: true
            padding: 4
            ColumnLayout {
                width: parent.width
                spacing: 0
                Repeater {
                    model: [
                        { mode: "system", text: "Same as the system" },
                        { mode: "light", text: "Light" },
                        { mode: "dark", text: "Dark" }
                    ]
                    // Qt 6.4 has no bound components, so a choice reaches the tab unqualified.
                    // qmllint disable unqualified
                    delegate: AppRadio {
                        required property var modelData
                        objectName: "theme-" + modelData.mode
                        text: modelData.text
                        checked: tab.controller.themeMode.mode === modelData.mode
                        Layout.fillWidth: true
                        onClicked: tab.controller.setThemeName(modelData.mode)
                    }
                    // qmllint enable unqualified
                }
            }
        }

        SectionLabel { label: "Relay"; Layout.topMargin: 8 }
        HomePanel {
            objectName: "relayButton"
            tappable: true
            Accessible.name: "Relay"
            Layout.fillWidth: true
            onClicked: tab.openRelay()
            RowLayout {
                width: parent.width
                spacing: 14
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: "Relay"
                        textFormat: Text.PlainText
                        font: Theme.titleSmall
                        color: Theme.text
                    }
                    Text {
                        text: "Hold messages for devices that are away"
                        textFormat: Text.PlainText
                        font: Theme.bodyMedium
                        color: Theme.signalSet.mutedText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                MaterialIcon {
                    name: "chevron_right"
                    tint: Theme.signalSet.mutedText
                }
            }
        }

        SectionLabel { label: "App lock"; Layout.topMargin: 8 }
        HomePanel {
            objectName: "lockButton"
            tappable: true
            Accessible.name: "App lock"
            Layout.fillWidth: true
            onClicked: tab.openLock()
            RowLayout {
                width: parent.width
                spacing: 14
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: "App lock"
                        textFormat: Text.PlainText
                        font: Theme.titleSmall
                        color: Theme.text
                    }
                    Text {
                        objectName: "lockState"
                        text: !lockState.enabled ? "Off"
                              : lockState.useBiometrics && lockState.biometricsAvailable
                                ? "On, with fingerprint" : "On"
                        textFormat: Text.PlainText
                        font: Theme.bodyMedium
                        color: Theme.signalSet.mutedText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                MaterialIcon {
                    name: "chevron_right"
                    tint: Theme.signalSet.mutedText
                }
            }
        }

        SectionLabel { label: "Storage and backup"; Layout.topMargin: 8 }
        HomePanel {
            objectName: "backupButton"
            tappable: true
            Accessible.name: "Backup and move"
            Layout.fillWidth: true
            onClicked: tab.openBackup()
            RowLayout {
                width: parent.width
                spacing: 14
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: "Backup and move"
                        textFormat: Text.PlainText
                        font: Theme.titleSmall
                        color: Theme.text
                    }
                    Text {
                        text: "An encrypted file with everything, for safekeeping or a new device"
                        textFormat: Text.PlainText
                        font: Theme.bodyMedium
                        color: Theme.signalSet.mutedText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                MaterialIcon {
                    name: "chevron_right"
                    tint: Theme.signalSet.mutedText
                }
            }
        }
    }

    component Fact: ColumnLayout {
        id: fact
        property string label
        property string value
        spacing: 2
        Layout.fillWidth: true
        Text {
            text: fact.label
            textFormat: Text.PlainText
            font: Theme.labelMedium
            color: Theme.signalSet.mutedText
        }
        // Selectable, so that the id and the address can be copied.
        TextEdit {
            objectName: "factValue"
            text: fact.value
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font: Theme.bodyLarge
            color: Theme.text
            selectionColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.4)
            selectedTextColor: Theme.text
            Layout.fillWidth: true
        }
    }
}
