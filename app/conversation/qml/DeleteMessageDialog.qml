import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// Asks how far a message goes: from this device only, or, where that can be done, from every
// device in the chat. It closes with "me" or "everyone"; Cancel and dismissing give "".
AppDialog {
    id: dialog

    required property ChatTools tools
    property string messageId: ""
    property bool everyone: false
    property string _result: ""

    signal chosen(string value)

    function openFor(id: string) {
        messageId = id;
        everyone = tools.canDeleteForEveryone(id);
        _result = "";
        open();
    }

    function _choose(value: string) {
        _result = value;
        close();
    }

    title: "Delete message?"
    width: parent ? Math.min(parent.width - 48, 460) : 460
    onClosed: chosen(_result)

    Label {
        objectName: "deleteText"
        width: parent.width
        text: dialog.everyone
              ? "Delete for everyone removes it from every device in this chat, including any that haven't received it yet."
              : "This removes it from this device only."
        wrapMode: Text.Wrap
        color: Theme.surfaceContent
    }

    // The main button is the choice that takes least away; the one that reaches every device
    // draws in the error colour, as the app's other destructive choices do.
    footer: DialogButtons {
        TextButton {
            objectName: "deleteCancel"
            text: "Cancel"
            onClicked: dialog._choose("")
        }
        TextButton {
            objectName: "deleteEveryone"
            visible: dialog.everyone
            text: "Delete for everyone"
            content: Theme.error
            onClicked: dialog._choose("everyone")
        }
        FilledButton {
            objectName: "deleteMe"
            text: "Delete for me"
            onClicked: dialog._choose("me")
        }
    }
}
