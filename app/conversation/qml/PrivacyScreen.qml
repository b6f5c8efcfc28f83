import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "HelpContent.js" as Content
import Tolvia.Conversation

// What happens to the user's information, section by section, with the way to the settings of
// each feature.
ReadingPage {
    id: screen
    objectName: "privacyScreen"
    pageTitle: "Privacy"

    required property AppController controller

    Text {
        text: "Your conversations belong on your devices."
        textFormat: Text.PlainText
        font: Theme.headlineSmall
        color: Theme.text
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.topMargin: 4
    }
    Text {
        text: "Tolvia has no servers, no accounts, no analytics and no ads. Here is what happens to your information."
        textFormat: Text.PlainText
        font: Theme.bodyLarge
        lineHeight: 1.4
        color: Theme.signalSet.mutedText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.bottomMargin: 8
    }

    // Qt 6.4 has no bound components, so delegates reach the screen unqualified.
    // qmllint disable unqualified
    Repeater {
        model: Content.privacy
        delegate: Rectangle {
            id: section
            required property var modelData
            required property int index
            objectName: "privacySection_" + index
            Layout.fillWidth: true
            implicitHeight: sectionBody.implicitHeight + 32
            radius: 20
            color: "transparent"
            border.width: 1
            border.color: Theme.signalSet.line
            ColumnLayout {
                id: sectionBody
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12
                RowLayout {
                    spacing: 12
                    Layout.fillWidth: true
                    IconTile { icon: section.modelData.icon }
                    Text {
                        text: section.modelData.title
                        textFormat: Text.PlainText
                        font: Theme.titleMedium
                        color: Theme.text
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                HelpBlocks {
                    controller: screen.controller
                    model: section.modelData.blocks
                    navigator: screen.StackView.view
                    messages: screen.messages
                    Layout.fillWidth: true
                }
            }
        }
    }
    // qmllint enable unqualified
}
