import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// Edits a group's name: Save or Enter gives the field's text as it stands, Cancel or dismissing
// gives nothing.
AppDialog {
    id: dialog
    objectName: "renameDialog"

    property string currentName
    readonly property string text: field.text
    signal entered(string text)

    title: "Rename group"
    width: 400

    onAboutToShow: {
        field.text = currentName;
        field.selectAll();
    }
    onOpened: field.forceActiveFocus()
    onAccepted: entered(field.text)

    FilledField {
        id: field
        objectName: "renameField"
        width: parent.width
        onAccepted: dialog.accept()
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TextButton {
            objectName: "cancelRename"
            text: "Cancel"
            // On the baseline of the button beside it, which keeps the dialog's bottom margin.
            Layout.bottomMargin: 8
            onClicked: dialog.reject()
        }
        TextButton {
            objectName: "saveRename"
            text: "Save"
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            onClicked: dialog.accept()
        }
    }
}
