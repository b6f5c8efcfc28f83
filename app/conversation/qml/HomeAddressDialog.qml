import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// Asks for the address of a device's server. It closes with the text trimmed of white space
// (`submitted`) or with nothing (`rejected`); what the text means is read by whoever opened it.
AppDialog {
    id: dialog

    signal submitted(string text)

    objectName: "addressDialog"
    title: "Add by address"
    focus: true
    standardButtons: T.Dialog.Cancel | T.Dialog.Ok

    // "Add" is always enabled: a wrong address is explained after it is pressed.
    Component.onCompleted: {
        const add = standardButton(T.Dialog.Ok);
        add.text = "Add";
        add.objectName = "addButton";
        standardButton(T.Dialog.Cancel).objectName = "cancelButton";
    }

    onOpened: {
        field.text = "";
        field.forceActiveFocus();
    }
    onAccepted: submitted(field.text.trim())

    ColumnLayout {
        width: parent ? parent.width : implicitWidth
        spacing: 8

        FilledField {
            id: field
            objectName: "addressField"
            placeholderText: "192.168.1.20:53530"
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Layout.fillWidth: true
            onAccepted: dialog.accept()
        }
        Text {
            text: "Shown in the profile on the other device"
            textFormat: Text.PlainText
            font: Theme.bodySmall
            color: Theme.signalSet.mutedText
            Layout.fillWidth: true
            Layout.leftMargin: 4
        }
    }
}
