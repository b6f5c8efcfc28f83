import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Browser

// Names one paired browser: Save or Enter gives the field's text, Cancel gives nothing. The
// access cleans the name and keeps the old one for a blank or unchanged text.
AppDialog {
    id: dialog
    objectName: "browserRenameDialog"

    property string currentName
    property string kind
    readonly property string text: field.text
    signal entered(string text)

    title: "Name this browser"
    width: 400

    onAboutToShow: {
        field.text = currentName;
        field.selectAll();
    }
    onOpened: field.forceActiveFocus()
    onAccepted: entered(field.text)

    ColumnLayout {
        width: parent.width
        spacing: 6
        FilledField {
            id: field
            objectName: "browserNameField"
            maximumLength: 40
            Layout.fillWidth: true
            onAccepted: dialog.accept()
        }
        Text {
            text: dialog.kind
            textFormat: Text.PlainText
            font: Theme.bodySmall
            color: Theme.signalSet.mutedText
            leftPadding: 20
            Layout.fillWidth: true
        }
    }

    footer: DialogButtons {
        TextButton {
            objectName: "cancelBrowserName"
            text: "Cancel"
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "saveBrowserName"
            text: "Save"
            onClicked: dialog.accept()
        }
    }
}
