import QtQuick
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

    footer: DialogButtons {
        TextButton {
            objectName: "cancelRename"
            text: "Cancel"
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "saveRename"
            text: "Save"
            onClicked: dialog.accept()
        }
    }
}
