import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// One PIN entry: the prompt as title, a field of at most 8 digits shown as dots, Cancel and OK.
// OK and Enter close it only with at least 4 digits. `answered` gives the digits, or null for
// Cancel (and for Escape or a tap outside).
AppDialog {
    id: dialog
    objectName: "pinDialog"

    property bool _answered: false
    readonly property FilledField field: field

    signal answered(var pin)

    function _ok() {
        if (field.text.length < 4)
            return;
        _answered = true;
        answered(field.text);
        close();
    }

    implicitWidth: 400
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: field.forceActiveFocus()
    onClosed: {
        if (!_answered) {
            _answered = true;
            answered(null);
        }
    }

    Column {
        width: parent ? parent.width : 280
        spacing: 20

        FilledField {
            id: field
            objectName: "pinField"
            width: parent.width
            label: "PIN"
            focus: true
            echoMode: TextInput.Password
            passwordCharacter: "•"
            maximumLength: 8
            validator: RegularExpressionValidator { regularExpression: /[0-9]{0,8}/ }
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            onAccepted: dialog._ok()
        }
    }

    // OK is no accepting button of a button box, which would close the dialog whatever the
    // field holds.
    footer: DialogButtons {
        TextButton {
            objectName: "pinCancel"
            text: "Cancel"
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "pinOk"
            text: "OK"
            enabled: field.text.length >= 4
            onClicked: dialog._ok()
        }
    }
}
