import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// What Tolvia is, this device's id, and the way to the privacy explanation and the licences.
ReadingPage {
    id: screen
    objectName: "aboutScreen"
    pageTitle: "About"

    required property AppController controller

    function push(component: Component, properties) {
        return screen.StackView.view ? screen.StackView.view.push(component, properties) : null;
    }

    Component { id: privacyPage; PrivacyScreen {} }
    Component { id: licencesPage; LicencesScreen {} }

    Wordmark {
        size: 44
        tint: Theme.text
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 16
    }
    Text {
        text: "Version 1.0.0"
        textFormat: Text.PlainText
        font: Theme.bodyMedium
        color: Theme.signalSet.mutedText
        Layout.alignment: Qt.AlignHCenter
    }
    Text {
        text: "Tolvia lets people on the same network message, call and share files with each other directly, with no internet, no accounts and no servers. Everything is end-to-end encrypted between the devices."
        textFormat: Text.PlainText
        font: Theme.bodyLarge
        lineHeight: 1.45
        color: Theme.text
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
    }

    Panel {
        Layout.fillWidth: true
        SettingsRow {
            objectName: "aboutId"
            iconName: "fingerprint"
            title: "This device\u2019s id"
            subtitle: screen.controller.selfId
            selectable: true
            chevron: false
            hoverEnabled: false
            focusPolicy: Qt.NoFocus
        }
        SettingsRow {
            objectName: "aboutPrivacy"
            iconName: "shield"
            title: "Privacy"
            onActivated: screen.push(privacyPage, { controller: screen.controller })
        }
        SettingsRow {
            objectName: "aboutLicences"
            iconName: "description"
            title: "Open-source licences"
            subtitle: "The libraries and fonts Tolvia is built with"
            onActivated: screen.push(licencesPage, {})
        }
    }
}
