import QtQuick
import QtQuick.Layouts

// Asks for the address of a device's server. "Add" hands the text trimmed of white space to
// whoever opened it (`submitted`), who reads what it means and closes the dialog when the device
// is added; a wrong address or a device that does not answer is told here (`fail`), with the
// typed text kept so that it can be mended. Cancel closes it with nothing (`rejected`).
AppDialog {
    id: dialog

    // Why the last address given did not do; empty while there is nothing to tell.
    property string error: ""
    // An address is being tried: "Add" waits for the answer.
    property bool trying: false

    signal submitted(string text)

    function fail(message: string) {
        trying = false;
        error = message;
        field.forceActiveFocus();
    }

    // The address was dealt with: the dialog has done its part.
    function finish() {
        trying = false;
        close();
    }

    function _add() {
        if (trying)
            return;
        error = "";
        trying = true;
        submitted(field.text.trim());
    }

    objectName: "addressDialog"
    title: "Add by address"
    focus: true
    onAboutToShow: {
        field.text = "";
        error = "";
        trying = false;
    }
    onOpened: field.forceActiveFocus()

    ColumnLayout {
        width: parent ? parent.width : implicitWidth
        spacing: 8

        FilledField {
            id: field
            objectName: "addressField"
            placeholderText: "192.168.1.20:53530"
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Layout.fillWidth: true
            onAccepted: dialog._add()
        }
        Text {
            objectName: "addressError"
            visible: dialog.error.length > 0
            text: dialog.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodySmall
            color: Theme.error
            Layout.fillWidth: true
            Layout.leftMargin: 4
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

    // Cancel, then "Add" at the end, as the other dialogs have them. "Add" does not close the
    // dialog: it stays until the address has been tried, and is always enabled, since a wrong
    // address is explained after it is pressed.
    footer: DialogButtons {
        TextButton {
            objectName: "cancelButton"
            text: "Cancel"
            onClicked: dialog.reject()
        }
        FilledButton {
            objectName: "addButton"
            text: "Add"
            onClicked: dialog._add()
        }
    }
}
