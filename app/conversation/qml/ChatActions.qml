import QtQuick
import QtQuick.Templates as T
import Tolvia.Conversation
import "Actions.js" as Actions

// What a user does to one message of a chat or to the chat as a whole, for the chat screen:
// the actions sheet of a message, its right-click menu with the same choices, and the sheets
// and dialog they lead to, the chat menu's choices with the disappearing-messages sheet, and
// the contact sheet with its person's menu. Everything goes through the controller; reply and
// edit go to the composer. It lives inside the chat page, so whatever a sheet gives back after
// the page has gone is dropped with it.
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
    readonly property ContextMenu messageMenu: menuLoader.item as ContextMenu
    readonly property ContextMenu personMenu: personMenu

    // The group's own screen and the chat's gallery are pages of the chat screen.
    signal groupInfoRequested()
    signal galleryRequested()

    function showActions(messageId: string) {
        actionsLoader.active = true;
        actionsSheet.openFor(messageId, canSend);
    }

    // The message's menu at `x`, `y` in `item`: its reactions and the sheet's actions. With
    // `reactionsOnly`, the reactions alone (the hover bar's React).
    function showMenu(messageId: string, item: Item, x: real, y: real, reactionsOnly: bool) {
        if (_menuFor(messageId, reactionsOnly))
            messageMenu.openAt(item, x, y);
    }

    // The same from the keyboard, near the start of `item`, its first action current.
    function showMenuFor(messageId: string, item: Item) {
        if (_menuFor(messageId, false))
            messageMenu.openFor(item);
    }

    // Whether `event` opens a context menu, as every menu reads it (the Menu key, Shift+F10).
    function isMenuKey(event): bool {
        return personMenu.isMenuKey(event);
    }

    // Fills the message's menu; false when it would show nothing.
    function _menuFor(messageId: string, reactionsOnly: bool): bool {
        menuLoader.active = true;
        const menu = messageMenu as ContextMenu;
        const applies = tools.actionsFor(messageId, canSend);
        menu.subject = messageId;
        menu.details = applies;
        menu.entries = reactionsOnly === true ? [] : Actions.message(applies);
        return menu.entries.length > 0 || applies.reactions === true;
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

    // The person's menu at `x`, `y` in `item`: what their sheet lets one change.
    function showPersonMenu(item: Item, x: real, y: real) {
        _personEntries();
        personMenu.openAt(item, x, y);
    }

    // The same from the keyboard, near the start of `item`, its entry current.
    function showPersonMenuFor(item: Item) {
        _personEntries();
        personMenu.openFor(item);
    }

    function _personEntries() {
        contactLoader.active = true;
        const view = contactSheet.view;
        personMenu.entries = Actions.person(view.name, view.known, view.allow);
    }

    // A choice of the person's menu; turning drop-ins on asks first, as the sheet does.
    function _personChosen(value: string) {
        if (value === "dropIn" && contactSheet !== null)
            contactSheet.setDropIn(!contactSheet.view.allow);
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
        _actOn(value, actionsSheet.messageId, actionsSheet.actions);
    }

    // A choice of the sheet or the menu for the message `id`, with what applied to it then.
    function _actOn(value: string, id: string, applies) {
        if (value.startsWith("react:"))
            tools.react(id, value.substring(6));
        else if (value === "reply" && composer)
            composer.startReply(id);
        else if (value === "edit" && composer)
            composer.startEdit(id);
        else if (value === "copy") {
            Clipboard.setText(applies.copyText ?? "");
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

    ContextMenu {
        id: personMenu
        objectName: "personMenu"
        onChosen: (value) => chatActions._personChosen(value)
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
        id: menuLoader
        active: false
        sourceComponent: ContextMenu {
            id: menu
            objectName: "messageMenu"
            leading: 1
            onChosen: (value) => chatActions._actOn(value, subject, details)

            // The quick reactions first, as the sheet has them.
            Row {
                objectName: "menuReactions"
                visible: menu.details.reactions === true
                height: visible ? implicitHeight : 0
                leftPadding: 8
                rightPadding: 8
                bottomPadding: menu.entries.length > 0 ? 4 : 0
                Repeater {
                    model: Actions.reactions
                    delegate: T.Button {
                        id: reaction
                        required property string modelData
                        required property int index
                        readonly property bool mine: menu.details.ownReaction === modelData
                        objectName: "menuReaction_" + index
                        width: 40
                        height: 40
                        hoverEnabled: true
                        text: modelData
                        Accessible.name: text
                        onClicked: {
                            const id = menu.subject;
                            const applies = menu.details;
                            menu.close();
                            chatActions._actOn("react:" + modelData, id, applies);
                        }
                        contentItem: Text {
                            text: reaction.text
                            font: Theme.reactionMenu
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 20
                            color: reaction.mine ? Theme.primaryContainer : "transparent"
                            StateLayer {
                                control: reaction
                                tint: Theme.text
                                radius: parent.radius
                            }
                        }
                    }
                }
            }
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
