import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The home screen against real controllers that find each other on the in-process network.
TestCase {
    id: test
    name: "Home"
    when: windowShown

    readonly property int timeout: 20000

    // Each test's devices see only each other.
    function init() {
        Devices.newNetwork();
    }

    function device(name) {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }

    function homeOf(controller) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        const home = findChild(app.contentItem, "home");
        verify(home !== null);
        tryCompare(home, "opacity", 1);
        return home;
    }

    function tileOf(list, conversationId) {
        for (let i = 0; i < list.count; ++i) {
            const tile = list.itemAtIndex(i);
            if (tile && tile.conversationId === conversationId)
                return tile;
        }
        return null;
    }

    function test_aMessageMovesItsChatToTheTopWithItsBadge() {
        const ada = device("Ada");
        const bo = device("Bo");
        const home = homeOf(ada);
        const list = findChild(home, "chatsList");
        verify(findChild(list, "noConversations").visible);

        Devices.send(bo, ada.selfId, "first");
        tryCompare(list, "count", 1, timeout);
        Devices.receive(ada, "xena-device", "Xena", "hi");
        tryCompare(list, "count", 2);
        tryVerify(() => list.itemAtIndex(0) && list.itemAtIndex(0).conversationId === "xena-device");
        verify(!findChild(list, "noConversations").visible);

        Devices.send(bo, ada.selfId, "again");
        tryVerify(() => list.itemAtIndex(0).conversationId === bo.selfId, timeout);
        const top = list.itemAtIndex(0);
        compare(top.unread, 2);
        compare(top.line, "again");
        compare(findChild(top, "chatBadge").count, 2);
        verify(findChild(top, "chatBadge").visible);
        compare(list.itemAtIndex(1).unread, 1);

        // Two conversations hold three unread messages: the badges count conversations.
        compare(findChild(list, "unreadHeading").text, "2 unread");
        const chatsItem = findChild(home, "nav-Chats");
        verify(!findChild(chatsItem, "navBadge").visible);
        findChild(home, "nav-Settings").clicked();
        compare(home.shownTab, 3);
        verify(findChild(chatsItem, "navBadge").visible);
        compare(findChild(chatsItem, "navBadge").count, 2);
    }

    function test_aDeviceNearbyOpensItsChatInOneTap() {
        const ada = device("Ada");
        const bo = device("Bo");
        const home = homeOf(ada);
        tryCompare(home, "nearbyBadge", 1, timeout);
        compare(findChild(home, "hereCount").text, "1");
        compare(findChild(home, "namesLine").text, "Bo");

        findChild(home, "networkCard").clicked();
        compare(home.shownTab, 1);
        const list = findChild(home, "nearbyList");
        compare(findChild(list, "nearbyStatus").text, "1 on this network · Searching");
        verify(findChild(list, "nearbyRadar").visible);
        const row = list.itemAtIndex(0);
        compare(row.name, "Bo");
        compare(findChild(row, "nearbyHint").text, "Click to start a chat");
        row.clicked();
        const nav = home.navigator;
        tryCompare(nav, "depth", 2, timeout);
        compare(nav.currentItem.conversationId, bo.selfId);
        compare(nav.currentItem.controller, ada);
        verify(ada.titleFor(bo.selfId) === "Bo");
        nav.pop();
        tryCompare(nav, "depth", 1);
        compare(home.shownTab, 1);

        // Once they have written, the row offers the same chat again, not a second contact.
        Devices.send(bo, ada.selfId, "hi Ada");
        tryCompare(findChild(list.itemAtIndex(0), "nearbyHint"), "text", "Open chat", timeout);
        const contacts = ada.titleFor(bo.selfId);
        list.itemAtIndex(0).clicked();
        tryCompare(nav, "depth", 2, timeout);
        compare(nav.currentItem.conversationId, bo.selfId);
        compare(ada.titleFor(bo.selfId), contacts);
        // The chats list takes in changes on the next turn of the loop.
        tryCompare(findChild(home, "chatsList"), "count", 1, timeout);
    }

    function test_bothNewGroupButtonsOpenTheNewGroupAndThenItsChat() {
        const ada = device("Ada");
        const home = homeOf(ada);
        const app = home.Window.window;
        const header = findChild(home, "newGroupButton");
        const card = findChild(home, "cardNewGroup");
        verify(header.visible && card.visible);
        // A stand-in that only reports a group made, so the path to the chat is seen alone.
        const real = app.newGroupScreen;
        app.newGroupScreen = Qt.createComponent("NewGroupStandIn.qml");
        const nav = home.navigator;
        for (const button of [header, card]) {
            button.clicked();
            tryCompare(nav, "depth", 2);
            compare(nav.currentItem.objectName, "newGroup");
            nav.currentItem.created("g_made");
            tryCompare(nav, "depth", 3);
            compare(nav.currentItem.conversationId, "g_made");
            nav.pop(null);
            tryCompare(nav, "depth", 1);
        }
        app.newGroupScreen = null;
        verify(!header.visible && !card.visible);
        app.newGroupScreen = real;
    }

    function test_nobodyNearby() {
        const home = homeOf(device("Ada"));
        compare(findChild(home, "hereCount").text, "0");
        compare(findChild(home, "namesLine").text, "Nobody else yet");
        home.selectTab(1);
        const list = findChild(home, "nearbyList");
        verify(findChild(list, "nearbyStatus").text.endsWith(". Open Tolvia on another device on the same Wi-Fi."));
        verify(!findChild(list, "nearbyRadar").visible);
        verify(findChild(list, "addByAddress").visible);
    }

    function test_addByAddress_data() {
        return [
            { tag: "a device that answers", text: "  127.0.0.1:PORT  ", opens: true, message: "" },
            { tag: "submitted from the keyboard", text: "127.0.0.1:PORT", keyboard: true, opens: true, message: "" },
            { tag: "empty", text: "", opens: false, message: "Enter an address like 192.168.1.20:53530" },
            { tag: "no colon", text: "10.0.0.7", opens: false, message: "Enter an address like 192.168.1.20:53530" },
            { tag: "colon first", text: ":53530", opens: false, message: "Enter an address like 192.168.1.20:53530" },
            { tag: "minus one", text: "-1", opens: false, message: "Enter an address like 192.168.1.20:53530" },
            { tag: "port not a number", text: "127.0.0.1:http", opens: false, message: "Enter an address like 192.168.1.20:53530" },
            { tag: "port out of range", text: "127.0.0.1:70000", opens: false,
              message: "No Tolvia device answered at 127.0.0.1:70000. Check the address and that both devices are on the same network." },
            { tag: "IPv6 split at the last colon", text: "fe80::1:53530", opens: false,
              message: "No Tolvia device answered at fe80::1:53530. Check the address and that both devices are on the same network." },
            { tag: "nothing answers", text: "127.0.0.1:1", opens: false,
              message: "No Tolvia device answered at 127.0.0.1:1. Check the address and that both devices are on the same network." },
        ];
    }
    function test_addByAddress(data) {
        const ada = device("Ada");
        const bo = device("Bo");
        const home = homeOf(ada);
        home.selectTab(1);
        findChild(home, "addByAddress").clicked();
        const dialog = home.addressDialog;
        tryCompare(dialog, "opened", true);
        const field = findChild(dialog.contentItem, "addressField");
        verify(field.activeFocus);
        const typed = data.text.replace("PORT", String(bo.port));
        field.text = typed;
        const add = findChild(dialog.footer, "addButton");
        if (data.keyboard)
            keyClick(Qt.Key_Return);
        else
            mouseClick(add);
        const nav = home.navigator;
        const error = findChild(dialog.contentItem, "addressError");
        if (data.opens) {
            tryCompare(dialog, "visible", false, timeout);
            tryCompare(nav, "depth", 2, timeout);
            compare(nav.currentItem.conversationId, bo.selfId);
        } else {
            // Told in the dialog, which stays with the text as typed for it to be mended.
            tryCompare(error, "text", data.message, timeout);
            verify(error.visible);
            verify(dialog.opened);
            compare(field.text, typed);
            compare(home.messages.message, "");
            compare(nav.depth, 1);
            compare(home.shownTab, 1);
            // Mended, the same dialog adds the device.
            field.text = "127.0.0.1:" + bo.port;
            mouseClick(add);
            tryCompare(dialog, "visible", false, timeout);
            tryCompare(nav, "depth", 2, timeout);
            compare(nav.currentItem.conversationId, bo.selfId);
        }
    }

    // Cancel first, "Add" last at the end of one row, inside the dialog's box.
    function test_theAddressDialogHasCancelThenAdd() {
        const home = homeOf(device("Ada"));
        home.addByAddress();
        const dialog = home.addressDialog;
        tryCompare(dialog, "opened", true);
        const cancel = findChild(dialog.footer, "cancelButton");
        const add = findChild(dialog.footer, "addButton");
        verify(cancel !== null && add !== null);
        compare(cancel.text, "Cancel");
        compare(add.text, "Add");
        const box = dialog.background;
        const c = cancel.mapToItem(box, 0, 0);
        const a = add.mapToItem(box, 0, 0);
        verify(c.x + cancel.width <= a.x, "Cancel stands before Add");
        compare(c.y, a.y);
        const end = add.mapToItem(box, add.width, add.height);
        verify(end.x <= box.width - 12 && end.y <= box.height - 12, "inside the box, off its edges");
    }

    function test_cancellingTheAddressDialogDoesNothing() {
        const home = homeOf(device("Ada"));
        home.addByAddress();
        const dialog = home.addressDialog;
        tryCompare(dialog, "opened", true);
        findChild(dialog.contentItem, "addressField").text = "127.0.0.1:1";
        mouseClick(findChild(dialog.footer, "cancelButton"));
        tryCompare(dialog, "visible", false);
        wait(50);
        compare(home.messages.message, "");
        compare(home.navigator.depth, 1);
    }

    function test_theOptionsSheetPinsMutesAndMarksRead() {
        const ada = device("Ada");
        const home = homeOf(ada);
        Devices.receive(ada, "xena-device", "Xena", "hi");
        const list = findChild(home, "chatsList");
        tryCompare(list, "count", 1);
        const tile = () => tileOf(list, "xena-device");
        tryVerify(() => tile() !== null);
        const sheet = home.optionsSheet;
        const choose = (option) => {
            tile().pressAndHold();
            tryCompare(sheet, "opened", true);
            const row = findChild(sheet.contentItem, option);
            verify(row.visible);
            row.clicked();
            tryCompare(sheet, "visible", false);
        };

        tile().pressAndHold();
        tryCompare(sheet, "opened", true);
        compare(findChild(sheet.contentItem, "optionsTitle").text, "Xena");
        compare(findChild(sheet.contentItem, "pinOption").text, "Pin to top");
        compare(findChild(sheet.contentItem, "muteOption").text, "Mute notifications");
        verify(findChild(sheet.contentItem, "readOption").visible);
        sheet.close();
        tryCompare(sheet, "visible", false);

        choose("pinOption");
        tryVerify(() => tile().pinned);
        verify(findChild(tile(), "pinnedMark").visible);
        choose("muteOption");
        tryVerify(() => tile().muted);
        verify(findChild(tile(), "mutedMark").visible);
        compare(findChild(tile(), "chatBadge").fill, Theme.signalSet.mutedText);

        tile().pressAndHold();
        tryCompare(sheet, "opened", true);
        compare(findChild(sheet.contentItem, "pinOption").text, "Unpin");
        compare(findChild(sheet.contentItem, "muteOption").text, "Unmute");
        sheet.close();
        tryCompare(sheet, "visible", false);

        choose("readOption");
        tryCompare(tile(), "unread", 0);
        verify(!findChild(tile(), "chatBadge").visible);
        tile().pressAndHold();
        tryCompare(sheet, "opened", true);
        const read = findChild(sheet.contentItem, "readOption");
        verify(read === null || !read.visible);
        sheet.close();
        tryCompare(sheet, "visible", false);

        choose("pinOption");
        tryVerify(() => !tile().pinned);
        verify(ada.titleFor("xena-device") === "Xena");
    }

    function test_thePicturesAndCardsSwitchTabs() {
        const home = homeOf(device("Ada"));
        findChild(home, "ownPicture").clicked();
        compare(home.shownTab, 3);
        findChild(home, "nav-Chats").clicked();
        compare(home.shownTab, 0);
        findChild(home, "nav-Chats").clicked();
        compare(home.shownTab, 0);
        home.tab = 7;
        compare(home.shownTab, 0);
        verify(findChild(home, "chatsList").visible);
        findChild(home, "nav-Files").clicked();
        tryVerify(() => findChild(home, "filesTab").visible);
        verify(!findChild(home, "chatsList").visible);
    }

    function test_aDiscoveryFailureShowsTheWarning() {
        const ada = device("Ada");
        const home = homeOf(ada);
        const warning = findChild(home, "discoveryWarning");
        verify(!warning.visible);
        Devices.stopDiscovery(ada);
        tryVerify(() => warning.visible, timeout);
        const text = findChild(warning, "discoveryWarningText").text;
        verify(text.startsWith("Tolvia finds them through this computer's Avahi service, which is not running or has failed. Start it with \u201Csudo systemctl start avahi-daemon\u201D in a terminal, then press Retry. You can still add someone by address under Nearby.\n"),
               text);
        // The failure as reported comes second, on a line of its own.
        compare(text.split("\n")[1], "avahi-daemon stopped");
    }

    // Once the daemon runs again, Retry brings discovery back at once: the warning goes.
    function test_retryBringsDiscoveryBack() {
        const ada = device("Ada");
        const home = homeOf(ada);
        const warning = findChild(home, "discoveryWarning");
        Devices.stopDiscovery(ada, true);
        tryVerify(() => warning.visible, timeout);
        const retry = findChild(warning, "discoveryRetry");
        verify(retry.visible);
        Devices.startDiscovery(ada);
        wait(0);
        verify(warning.visible, "nothing tries again on its own for an hour");
        waitForRendering(home);
        mouseClick(retry);
        tryVerify(() => !warning.visible, timeout);
        compare(ada.discoveryStatus, "Searching");
    }

    // With no Avahi daemon to reach, Retry really tries again: while the attempt lasts the
    // button says so and cannot be pressed, and once it has failed again the card says that it
    // still fails and when it tried; the failure itself reads as before.
    function test_retryShowsItTriedWhenTheFailureStays() {
        const ada = Devices.makeWithoutAvahiDaemon();
        tryVerify(() => ada.ready, timeout);
        Devices.onboard(ada, "Ada");
        tryVerify(() => ada.onboarded, timeout);
        const home = homeOf(ada);
        const warning = findChild(home, "discoveryWarning");
        tryVerify(() => warning.visible, timeout);
        Devices.holdDiscoveryRetries(ada);
        const reason = () => findChild(warning, "discoveryWarningText").text.split("\n")[1];
        compare(reason(), "avahi-daemon is not running");
        const retry = findChild(warning, "discoveryRetry");
        const retried = findChild(warning, "discoveryRetried");
        verify(!retried.visible, "nothing is said of a Retry not pressed");
        compare(retry.text, "Retry");
        verify(retry.enabled);

        const labels = [];
        const enabled = [];
        retry.textChanged.connect(() => labels.push(retry.text));
        retry.enabledChanged.connect(() => enabled.push(retry.enabled));
        const said = /^Still not working \u2014 tried again at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$/;
        // Each attempt, the one asked for and any that was due of itself, reads the same way.
        const attempts = values => {
            const pairs = [];
            for (let i = 0; i < values.length; i += 2)
                pairs.push(JSON.stringify(values.slice(i, i + 2)));
            return pairs;
        };
        for (let press = 1; press <= 2; ++press) {
            waitForRendering(home);
            const before = labels.length;
            mouseClick(retry);
            tryVerify(() => retry.enabled && retry.text === "Retry", timeout);
            verify(labels.length >= before + 2, "the press was an attempt: " + labels);
            for (const pair of attempts(labels))
                compare(pair, JSON.stringify(["Trying\u2026", "Retry"]));
            for (const pair of attempts(enabled))
                compare(pair, JSON.stringify([false, true]));
            verify(warning.visible);
            verify(retried.visible, "the card says it tried");
            verify(said.test(retried.text), retried.text);
            compare(reason(), "avahi-daemon is not running");
        }
    }

    function test_aStartErrorShowsWhy() {
        const controller = Devices.makeFailing();
        const home = homeOf(controller);
        const error = findChild(home, "startError");
        tryVerify(() => error.visible, timeout);
        compare(findChild(error, "startErrorText").text, controller.startError);
        verify(controller.startError.length > 0);
        verify(!findChild(home, "homeContent").visible);
    }

    function test_theSettingsTabShowsTheDevice() {
        const ada = device("Ada");
        const home = homeOf(ada);
        home.selectTab(3);
        compare(findChild(home, "profileName").text, "Ada");
        verify(findChild(home, "profilePill").shown);
        const address = findChild(findChild(home, "addressRow"), "rowSelectable");
        verify(address.text.indexOf(":" + ada.port) > 0, address.text);
        findChild(home, "theme-light").clicked();
        compare(ada.themeMode.mode, "light");
        findChild(home, "theme-dark").clicked();
        compare(ada.themeMode.mode, "dark");
    }
}
