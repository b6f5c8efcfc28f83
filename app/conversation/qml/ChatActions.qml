import QtQuick
import Tolvia.Conversation

// What a user does to one message of a chat or to the chat as a whole, for the chat screen:
// the actions sheet of a message and the sheets and dialog it leads to, the chat menu's choices
// with the disappearing-messages sheet, and the contact sheet. Everything goes through the
// controller; reply and edit go to the composer. It lives inside the chat page, so whatever a
// sheet gives back after the page has gone is dropped with it.
Item {
    id: actions

    required property AppController controller
    required property string conversationId
    property ChatTools tools: ChatTools {
        controller: actions.controller
        conversationId: actions.conversationId
    }
    // Where reply and edit go, and where short messages show.
    property ChatComposer composer: null
    property MessageHost messages: null
    // Whether the chat can send (a known group not left, or a chat that is not from before
    // encryption): reactions and replies need it.
    property bool canSend: true

    readonly property MessageActionsSheet actionsSheet: actionsSheet
    readonly property DeleteMessageDialog deleteDialog: deleteDialog
    readonly property MessageInfoSheet infoSheet: infoSheet
    readonly property ForwardSheet forwardSheet: forwardSheet
    readonly property DisappearingSheet timerSheet: timerSheet
    readonly property ContactSheet contactSheet: contactSheet

    // The group's own screen and the chat's gallery are pages of the chat screen.
    signal groupInfoRequested()
    signal galleryRequested()

    function showActions(messageId: string) {
        actionsSheet.openFor(messageId, canSend);
    }

    function confirmDelete(messageId: string) {
        deleteDialog.openFor(messageId);
    }

    function showInfo(messageId: string) {
        infoSheet.openFor(messageId);
    }

    function forward(messageId: string) {
        forwardSheet.openFor(messageId);
    }

    function chooseTimer() {
        timerSheet.openWith(tools.timer);
    }

    function openContact() {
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
            if (!actions || !actions.visible)
                return;
            actions._show(count === 1 ? "Forwarded to " + title
                                      : "Forwarded to " + count + " chats");
        });
    }

    MessageActionsSheet {
        id: actionsSheet
        objectName: "messageActions"
        tools: actions.tools
        onChosen: (value) => actions._act(value)
    }

    DeleteMessageDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        tools: actions.tools
        onChosen: (value) => actions._deleted(value)
    }

    MessageInfoSheet {
        id: infoSheet
        objectName: "messageInfo"
        tools: actions.tools
    }

    ForwardSheet {
        id: forwardSheet
        objectName: "forwardSheet"
        tools: actions.tools
        onChosen: (ids) => actions._forwarded(ids)
    }

    DisappearingSheet {
        id: timerSheet
        objectName: "timerSheet"
        onChosen: (seconds) => {
            if (seconds !== actions.tools.timer)
                actions.tools.setDisappearing(seconds);
        }
    }

    ContactSheet {
        id: contactSheet
        objectName: "contactSheet"
        controller: actions.controller
        peerId: actions.tools.group ? "" : actions.conversationId
    }
}
