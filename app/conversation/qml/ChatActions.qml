import QtQuick
import Tolvia.Conversation

// What a user does to one message of a chat or to the chat as a whole, for the chat screen:
// the actions sheet of a message and the sheets and dialog it leads to, the chat menu's choices
// with the disappearing-messages sheet, and the contact sheet. Everything goes through the
// controller; reply and edit go to the composer. It lives inside the chat page, so whatever a
// sheet gives back after the page has gone is dropped with it.
Item {
    id: chatActions

    required property AppController controller
    required property string conversationId
    property ChatTools tools: ChatTools {
        controller: chatActions.controller
        conversationId: chatActions.conversationId
    }
    // Where reply and edit go, and where short messages show.
    property ChatComposer composer: null
    property MessageHost messages: null
    // Whether the chat can send (a known group not left, or a chat that is not from before
    // encryption): reactions and replies need it.
    property bool canSend: true

    // Each sheet is made the first time it is wanted: a chat opens without them, and most
    // chats are read without ever showing one. Null until then.
    readonly property MessageActionsSheet actionsSheet: actionsLoader.item as MessageActionsSheet
    readonly property DeleteMessageDialog deleteDialog: deleteLoader.item as DeleteMessageDialog
    readonly property MessageInfoSheet infoSheet: infoLoader.item as MessageInfoSheet
    readonly property ForwardSheet forwardSheet: forwardLoader.item as ForwardSheet
    readonly property DisappearingSheet timerSheet: timerLoader.item as DisappearingSheet
    readonly property ContactSheet contactSheet: contactLoader.item as ContactSheet

    // The group's own screen and the chat's gallery are pages of the chat screen.
    signal groupInfoRequested()
    signal galleryRequested()

    function showActions(messageId: string) {
        actionsLoader.active = true;
        actionsSheet.openFor(messageId, canSend);
    }

    function confirmDelete(messageId: string) {
        deleteLoader.active = true;
        deleteDialog.openFor(messageId);
    }

    function showInfo(messageId: string) {
        infoLoader.active = true;
        infoSheet.openFor(messageId);
    }

    function forward(messageId: string) {
        forwardLoader.active = true;
        forwardSheet.openFor(messageId);
    }

    function chooseTimer() {
        timerLoader.active = true;
        timerSheet.openWith(tools.timer);
    }

    function openContact() {
        contactLoader.active = true;
        contactSheet.open();
    }

    // A choice of the chat menu; pin and mute flip what the controller holds now.
    function menuSelected(value: string) {
        if (value === "timer")
            chooseTimer();
        else if (value === "media")
            galleryRequested();
        else if (value === "info" && tools.group)
            groupInfoRequested();
        else if (value === "info")
            openContact();
        else if (value === "pin")
            tools.setPinned(!tools.pinned);
        else if (value === "mute")
            tools.setMuted(!tools.muted);
    }

    function _show(text: string) {
        if (messages)
            messages.show(text);
    }

    function _act(value: string) {
        const id = actionsSheet.messageId;
        if (value.startsWith("react:"))
            tools.react(id, value.substring(6));
        else if (value === "reply" && composer)
            composer.startReply(id);
        else if (value === "edit" && composer)
            composer.startEdit(id);
        else if (value === "copy") {
            Clipboard.setText(actionsSheet.actions.copyText ?? "");
            _show("Copied");
        } else if (value === "forward")
            forward(id);
        else if (value === "info")
            showInfo(id);
        else if (value === "delete")
            confirmDelete(id);
    }

    function _deleted(value: string) {
        const id = deleteDialog.messageId;
        if (value === "everyone")
            tools.deleteForEveryone(id);
        else if (value === "me")
            tools.deleteForMe(id);
        if (!composer)
            return;
        // A message that is gone can be neither answered nor edited. Cancelling ends a reply
        // to it, but an edit under way keeps what was typed.
        if (composer.editing === id && value.length > 0)
            composer.cancelCompose();
        else if (composer.replyTo === id)
            composer.cancelCompose();
    }

    function _forwarded(ids) {
        const messageId = forwardSheet.messageId;
        if (ids.length === 0)
            return;
        const count = ids.length;
        const title = count === 1 ? tools.titleOf(ids[0]) : "";
        tools.forward(messageId, ids).then(function () {
            if (!chatActions || !chatActions.visible)
                return;
            chatActions._show(count === 1 ? "Forwarded to " + title
                                      : "Forwarded to " + count + " chats");
        });
    }

    // The sheets reach this object by id from inside their components.
    // qmllint disable unqualified
    Loader {
        id: actionsLoader
        active: false
        sourceComponent: MessageActionsSheet {
            objectName: "messageActions"
            tools: chatActions.tools
            onChosen: (value) => chatActions._act(value)
        }
    }

    Loader {
        id: deleteLoader
        active: false
        sourceComponent: DeleteMessageDialog {
            objectName: "deleteDialog"
            tools: chatActions.tools
            onChosen: (value) => chatActions._deleted(value)
        }
    }

    Loader {
        id: infoLoader
        active: false
        sourceComponent: MessageInfoSheet {
            objectName: "messageInfo"
            tools: chatActions.tools
        }
    }

    Loader {
        id: forwardLoader
        active: false
        sourceComponent: ForwardSheet {
            objectName: "forwardSheet"
            tools: chatActions.tools
            onChosen: (ids) => chatActions._forwarded(ids)
        }
    }

    Loader {
        id: timerLoader
        active: false
        sourceComponent: DisappearingSheet {
            objectName: "timerSheet"
            onChosen: (seconds) => {
                if (seconds !== chatActions.tools.timer)
                    chatActions.tools.setDisappearing(seconds);
            }
        }
    }

    Loader {
        id: contactLoader
        active: false
        sourceComponent: ContactSheet {
            objectName: "contactSheet"
            controller: chatActions.controller
            peerId: chatActions.tools.group ? "" : chatActions.conversationId
        }
    }
    // qmllint enable unqualified
}
