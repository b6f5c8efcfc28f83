import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// The open-source licences of what Tolvia is built with: the libraries it links, the fonts and
// the sounds it ships, each opening its full text.
ReadingPage {
    id: screen
    objectName: "licencesScreen"
    pageTitle: "Open-source licences"

    readonly property var groups: [
        { kind: "library", label: "Libraries" },
        { kind: "font", label: "Fonts" },
        { kind: "sound", label: "Sounds" }
    ]

    function openText(index: int) {
        if (screen.StackView.view)
            screen.StackView.view.push(textPage, { entry: Licences.entries[index], index: index });
    }

    Component { id: textPage; LicenceTextScreen {} }

    Text {
        text: "Tolvia 1.0.0"
        textFormat: Text.PlainText
        font: Theme.titleLarge
        color: Theme.text
        Layout.topMargin: 4
    }

    // Qt 6.4 has no bound components, so delegates reach the screen unqualified.
    // qmllint disable unqualified
    Repeater {
        model: screen.groups
        delegate: ColumnLayout {
            id: group
            required property var modelData
            spacing: 12
            Layout.fillWidth: true
            Layout.topMargin: 8
            SectionLabel { label: group.modelData.label }
            Panel {
                Layout.fillWidth: true
                Repeater {
                    model: Licences.entries
                    delegate: SettingsRow {
                        required property var modelData
                        required property int index
                        objectName: "licence_" + modelData.package
                        visible: modelData.kind === group.modelData.kind
                        iconName: modelData.kind === "font" ? "text_fields"
                            : modelData.kind === "sound" ? "music_note" : "widgets"
                        title: modelData.package
                        subtitle: modelData.licence + " \u00B7 " + modelData.use
                        onActivated: screen.openText(index)
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}
