import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// The one way a screen hands a file of a conversation to another application. Files come from
// other devices: one that would run code when opened is named first and opens only when the user
// says so. What it is goes by the file's name and its bytes, never by the type its sender gave
// it, so a program sent as a photo is asked about like any other.
AppDialog {
    id: dialog
    objectName: "runConfirm"

    property string path
    property string kind

    // The system could not hand the file over.
    signal failed()

    function request(path: string) {
        if (path.length === 0)
            return;
        const found = FileOpener.codeKindOf(path);
        if (found.length === 0) {
            _hand(path);
            return;
        }
        dialog.path = path;
        dialog.kind = found;
        open();
    }

    function _hand(path: string) {
        if (!FileOpener.open(path))
            failed();
    }

    title: "Open this " + kind + "?"
    width: parent ? Math.min(parent.width - 48, 440) : 440

    Label {
        width: parent.width
        text: "Opening it runs it as a program on this device. Open it only if you trust whoever sent it."
        wrapMode: Text.Wrap
        color: Theme.surfaceContent
    }

    // Running a program is the choice to think twice about: Cancel is the main button.
    footer: DialogButtons {
        TextButton {
            objectName: "runAnyway"
            text: "Open anyway"
            content: Theme.error
            onClicked: {
                dialog.close();
                dialog._hand(dialog.path);
            }
        }
        FilledButton {
            objectName: "runCancel"
            text: "Cancel"
            onClicked: dialog.close()
        }
    }
}
