import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Sharing
import "Actions.js" as Actions

// The first screen after onboarding: the chats, the devices nearby, files and settings behind a
// bottom bar, or why Tolvia could not start. It keeps only the selected tab; everything it shows
// is read from the controller.
Page {
    id: screen

    required property AppController controller
    // Where it opens pages and says short things; the root gives them.
    property StackView navigator: null
    property MessageHost messages: null
    property Component chatScreen: null
    property Component relayScreen: null
    property Component lockSettingsScreen: null
    property Component backupScreen: null
    property Component searchScreen: null
    property Component newGroupScreen: null

    // 0 Chats, 1 Nearby, 2 Files, 3 Settings; any other value shows the chats.
    property int tab: 0
    readonly property int shownTab: tab >= 0 && tab <= 3 ? tab : 0
    readonly property int chatsBadge: chats.unreadChats
    readonly property int nearbyBadge: nearby.count
    readonly property bool _showing: visible && enabled
    // The room the tab bar takes at the bottom edge, which short messages keep clear of.
    readonly property real barRoom: navBar.visible ? navBar.height + navBar.Layout.bottomMargin : 0
    property bool _alive: true
    // For the code that tests and pictures the screen.
    readonly property HomeChatOptions optionsSheet: options
    readonly property ContextMenu chatMenu: chatMenu
    readonly property HomeAddressDialog addressDialog: addressDialog
    readonly property var filesScreen: filesTab.item

    objectName: "homeScreen"
    background: Rectangle { color: Theme.surface }
    Component.onDestruction: _alive = false

    HomeView {
        id: view
        controller: screen.controller
    }
    ChatsModel {
        id: chats
        controller: screen.controller
    }
    NearbyModel {
        id: nearby
        controller: screen.controller
    }

    function selectTab(index: int) {
        tab = index;
    }

    function openChat(conversationId: string) {
        if (navigator === null || chatScreen === null || conversationId.length === 0)
            return;
        navigator.push(chatScreen, { controller: controller, conversationId: conversationId });
    }

    function openRelay() {
        if (navigator !== null && relayScreen !== null)
            navigator.push(relayScreen, { controller: controller });
    }

    function openLockSettings() {
        if (navigator !== null && lockSettingsScreen !== null)
            navigator.push(lockSettingsScreen, { messages: messages });
    }

    function openBackup() {
        if (navigator !== null && backupScreen !== null)
            navigator.push(backupScreen, { controller: controller });
    }

    function search() {
        if (navigator !== null && searchScreen !== null)
            navigator.push(searchScreen, { controller: controller });
    }

    // The new-group page tells the id of the group it made; its chat opens while this screen is
    // still there.
    function newGroup() {
        if (navigator === null || newGroupScreen === null)
            return;
        const page = navigator.push(newGroupScreen, { controller: controller });
        if (page && page.created)
            page.created.connect(groupId => {
                if (screen._alive && groupId)
                    screen.openChat(groupId);
            });
    }

    function chatOptions(conversation) {
        options.conversationId = conversation.conversationId;
        options.title = conversation.title;
        options.group = conversation.group;
        options.pinned = conversation.pinned;
        options.muted = conversation.muted;
        options.hasUnread = conversation.unread >= 1;
        options.open();
    }

    // The same choices as a menu at the pointer.
    function chatMenuAt(conversation, item: Item, x: real, y: real, keyboard: bool) {
        chatMenu.subject = conversation.conversationId;
        chatMenu.details = conversation;
        chatMenu.entries = Actions.chat(conversation.pinned, conversation.muted, conversation.unread >= 1);
        if (keyboard)
            chatMenu.openFor(item);
        else
            chatMenu.openAt(item, x, y);
    }

    function _optionChosen(action: string) {
        // What the sheet showed when it opened, even if it changed meanwhile.
        _chatChosen(action, options.conversationId, options.pinned, options.muted);
    }

    function _chatChosen(action: string, id: string, pinned: bool, muted: bool) {
        if (action === "pin")
            view.setPinned(id, !pinned);
        else if (action === "mute")
            view.setMuted(id, !muted);
        else if (action === "read")
            view.markRead(id);
    }

    function openPeer(peerId: string) {
        view.openPeer(peerId).then(contactId => {
            if (screen._alive && screen._showing && contactId)
                screen.openChat(contactId);
        });
    }

    function addByAddress() {
        addressDialog.open();
    }

    function _say(text: string) {
        if (messages !== null)
            messages.show(text, "", null);
    }

    // A wrong address or a device that does not answer is told in the dialog, which keeps the
    // text; when the dialog was closed in the meantime, as a short message.
    function _addressGiven(text: string) {
        if (!_alive || !_showing) {
            addressDialog.finish();
            return;
        }
        const error = view.addressError(text);
        if (error.length > 0) {
            addressDialog.fail(error);
            return;
        }
        view.addByAddress(text).then(contactId => {
            if (!screen._alive)
                return;
            if (contactId) {
                screen.addressDialog.finish();
                if (screen._showing)
                    screen.openChat(contactId);
                return;
            }
            const failure = "No Tolvia device answered at " + text
                            + ". Check the address and that both devices are on the same network.";
            if (screen.addressDialog.visible)
                screen.addressDialog.fail(failure);
            else
                screen._say(failure);
        });
    }

    // Before start-up has finished: a progress bar, or the error it ended with.
    ColumnLayout {
        objectName: "starting"
        visible: !screen.controller.ready && !screen.controller.failed
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 240)
        AppProgress {
            indeterminate: true
            Layout.fillWidth: true
        }
    }

    ColumnLayout {
        objectName: "startError"
        visible: screen.controller.failed
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        spacing: 8

        Text {
            text: "Tolvia could not start:"
            textFormat: Text.PlainText
            font: Theme.titleMedium
            color: Theme.signalSet.danger
            Layout.fillWidth: true
        }
        Text {
            objectName: "startErrorText"
            text: screen.controller.startError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.text
            Layout.fillWidth: true
        }
    }

    ColumnLayout {
        objectName: "homeContent"
        visible: screen.controller.ready
        anchors.fill: parent
        spacing: 8

        StackLayout {
            id: tabs
            objectName: "homeTabs"
            currentIndex: screen.shownTab
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: 720
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 16
            Layout.rightMargin: 16

            HomeChatsTab {
                controller: screen.controller
                view: view
                chats: chats
                canSearch: screen.searchScreen !== null
                canStartGroup: screen.newGroupScreen !== null
                onOpenChat: (conversationId) => screen.openChat(conversationId)
                onOptions: (conversation) => screen.chatOptions(conversation)
                onMenuRequested: (conversation, item, x, y, keyboard) => screen.chatMenuAt(conversation, item, x, y, keyboard)
                onSearch: screen.search()
                onNewGroup: screen.newGroup()
                onShowNearby: screen.selectTab(1)
                onShowSettings: screen.selectTab(3)
            }
            HomeNearbyTab {
                controller: screen.controller
                view: view
                nearby: nearby
                onOpenPeer: (peerId) => screen.openPeer(peerId)
                onAddByAddress: screen.addByAddress()
            }
            // Made anew each time the tab is shown, so that each visit starts with a refresh.
            Loader {
                id: filesTab
                objectName: "filesTab"
                active: screen.shownTab === 2
                sourceComponent: SharesScreen {
                    controller: screen.controller // qmllint disable unqualified
                    navigator: screen.navigator // qmllint disable unqualified
                    messages: screen.messages // qmllint disable unqualified
                }
            }
            // The settings tab reaches past the column into the margin by the room its scroll
            // bar takes, so that the bar is drawn beside the cards.
            Item {
                SettingsScreen {
                    id: settingsTab
                    height: parent.height
                    width: parent.width + settingsTab.barRoom
                    controller: screen.controller
                    navigator: screen.navigator
                    messages: screen.messages
                    onOpenRelay: screen.openRelay()
                    onOpenLock: screen.openLockSettings()
                    onOpenBackup: screen.openBackup()
                }
            }
        }

        HomeNavBar {
            id: navBar
            selected: screen.shownTab
            chatsBadge: screen.chatsBadge
            nearbyBadge: screen.nearbyBadge
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            onSelect: (index) => screen.selectTab(index)
        }
    }

    HomeChatOptions {
        id: options
        onChosen: (action) => screen._optionChosen(action)
    }

    ContextMenu {
        id: chatMenu
        objectName: "chatContextMenu"
        onChosen: (value) => screen._chatChosen(value, subject, details.pinned, details.muted)
    }

    HomeAddressDialog {
        id: addressDialog
        onSubmitted: (text) => screen._addressGiven(text)
    }
}
