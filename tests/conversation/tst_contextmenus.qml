import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The right-click menus of a message, a chat and a person, on real screens with real
// controllers: each opens at the pointer, offers what the long-press sheet offers in the same
// order, does what it says, and closes on Escape. A message also shows its most used actions
// while the mouse is over it.
TestCase {
    id: test
    name: "ContextMenus"
    when: windowShown
    visible: true
    width: 800
    height: 900

    readonly property int timeout: 30000

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 900);
    }

    // Keys go to the window in front: the test's own, unless a test brings the app's forward.
    function init() {
        Devices.newNetwork();
        const window = test.Window.window;
        window.requestActivate();
        tryVerify(() => window.active, 5000, "the test window has the focus");
    }

    Component {
        id: stack
        StackView {
            width: 800
            height: 900
        }
    }

    function device(name) {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }

    // Ada and Bo, each other's contacts.
    function contacts() {
        const a = device("Ada");
        const b = device("Bo");
        let met = false;
        Devices.befriend(a, b).then(done => met = done);
        tryVerify(() => met, timeout, "they meet");
        return { a: a, b: b };
    }

    function chatOf(controller, conversationId) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/ChatScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        const nav = createTemporaryObject(stack, test);
        nav.push(component, { controller: controller, conversationId: conversationId });
        tryVerify(() => nav.currentItem !== null && !nav.busy);
        return nav.currentItem;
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
        app.requestActivate();
        tryVerify(() => app.active);
        return home;
    }

    // The labels of a menu's entries, top to bottom, after its `leading` items.
    function menuLabels(menu) {
        const out = [];
        for (let i = menu.leading; i < menu.count; ++i)
            out.push(menu.itemAt(i).text);
        return out;
    }

    // The shown rows under `item` whose object names pass `test`, in the order they are laid out.
    function rowLabels(item, accepts) {
        const out = [];
        const walk = (node) => {
            for (let i = 0; i < node.children.length; ++i) {
                const child = node.children[i];
                if (!child.visible)
                    continue;
                if (accepts(child.objectName))
                    out.push({ y: child.mapToItem(null, 0, 0).y, text: child.text });
                else
                    walk(child);
            }
        };
        walk(item);
        out.sort((p, q) => p.y - q.y);
        return out.map(row => row.text);
    }

    function entryOf(menu, value) {
        for (let i = 0; i < menu.count; ++i) {
            const entry = menu.itemAt(i);
            if (entry && entry.objectName === "menu_" + value)
                return entry;
        }
        return null;
    }

    // What a row of a sheet or an entry of a menu draws: its icon's name and colour and its
    // label's colour; the icon is the first shown descendant with a `tint`.
    function drawn(item) {
        let icon = null;
        let label = null;
        const walk = (node) => {
            for (let i = 0; i < node.children.length; ++i) {
                const child = node.children[i];
                if (!child.visible)
                    continue;
                if (icon === null && child.tint !== undefined && child.name !== undefined)
                    icon = child;
                else if (label === null && child.text === item.text && child.color !== undefined)
                    label = child;
                else
                    walk(child);
            }
        };
        walk(item);
        return { icon: icon ? icon.name : "", tint: icon ? String(icon.color) : "",
                 ink: label ? String(label.color) : "" };
    }

    // The menu opens with its corner at the pointer, or moved in just enough to stay inside the
    // window: either way the pointer is on it.
    function atPointer(menu, item, x, y) {
        const pointer = item.mapToItem(null, x, y);
        const at = menu.background.mapToItem(null, 0, 0);
        const fits = pointer.x >= at.x - 12 && pointer.x <= at.x + menu.background.width
                     && pointer.y >= at.y - 12 && pointer.y <= at.y + menu.background.height;
        return fits ? "" : "the menu at " + at + " misses the pointer at " + pointer;
    }

    function test_aMessagesMenuOpensAtThePointerWithTheSheetsActions() {
        const d = contacts();
        const screen = chatOf(d.a, d.b.selfId);
        Devices.sendText(d.a, d.b.selfId, "Lunch at one?");
        let own = "";
        tryVerify(() => (own = Devices.newest(d.a, d.b.selfId)).length > 0 && screen.thread.rowOf(own) >= 0,
                  timeout);
        waitForRendering(screen);
        const box = findChild(screen.list.itemAtIndex(screen.thread.rowOf(own)), "bubbleBox");
        verify(box !== null);

        // What the long press offers.
        screen.showActions(own);
        const sheet = screen.actions.actionsSheet;
        tryCompare(sheet, "opened", true);
        const sheetLabels = rowLabels(sheet.contentItem, name => name.startsWith("action_"));
        compare(sheetLabels, ["Reply", "Forward", "Copy", "Info", "Edit", "Delete"]);
        verify(findChild(sheet.contentItem, "reactionRow").visible);
        sheet.close();
        tryCompare(sheet, "visible", false);

        // The right click: the same, at the pointer, the reactions first as in the sheet.
        mouseClick(box, 30, box.height / 2, Qt.RightButton);
        const menu = screen.actions.messageMenu;
        verify(menu !== null);
        tryCompare(menu, "opened", true);
        verify(!sheet.visible, "the sheet stays for touch");
        compare(menuLabels(menu), sheetLabels);
        verify(findChild(menu.contentItem, "menuReactions").visible);
        compare(atPointer(menu, box, 30, box.height / 2), "");

        // Escape closes it and does nothing.
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        compare(screen.actions.composer.mode, "plain");

        // Reply from the menu answers that message in the composer.
        mouseClick(box, 30, box.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        mouseClick(entryOf(menu, "reply"));
        tryCompare(menu, "visible", false);
        compare(screen.actions.composer.mode, "replying");
        compare(screen.actions.composer.replyTo, own);
        screen.actions.composer.cancelCompose();

        // A reaction from the menu reaches the other device.
        mouseClick(box, 30, box.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        mouseClick(findChild(menu.contentItem, "menuReaction_0"));
        tryCompare(menu, "visible", false);
        tryVerify(() => (Devices.thread(d.b, d.a.selfId).find(m => m.id === own) ?? {})
                         .reactions?.[d.a.selfId] === "\u{1F44D}", timeout, "Bo sees the reaction");

        // In a chat that cannot send, the menu loses what the sheet loses.
        screen.actions.canSend = false;
        mouseClick(box, 30, box.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), ["Forward", "Copy", "Info", "Edit", "Delete"]);
        verify(!findChild(menu.contentItem, "menuReactions").visible);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        screen.actions.showActions(own);
        tryCompare(sheet, "opened", true);
        compare(rowLabels(sheet.contentItem, name => name.startsWith("action_")), menuLabels(menu));
        sheet.close();
        tryCompare(sheet, "visible", false);
    }

    // A menu entry draws what the sheet's row for it draws: the same icon, and Delete in the
    // danger colour, its icon too.
    function test_aMessagesMenuShowsTheSheetsIconsAndDeleteInDanger() {
        const d = contacts();
        const screen = chatOf(d.a, d.b.selfId);
        Devices.sendText(d.a, d.b.selfId, "Icons?");
        let own = "";
        tryVerify(() => (own = Devices.newest(d.a, d.b.selfId)).length > 0 && screen.thread.rowOf(own) >= 0,
                  timeout);
        waitForRendering(screen);
        const box = findChild(screen.list.itemAtIndex(screen.thread.rowOf(own)), "bubbleBox");

        screen.showActions(own);
        const sheet = screen.actions.actionsSheet;
        tryCompare(sheet, "opened", true);
        const values = ["reply", "forward", "copy", "info", "edit", "remove"];
        const sheetRows = values.map(value => drawn(findChild(sheet.contentItem, "action_" + value)));
        sheet.close();
        tryCompare(sheet, "visible", false);

        mouseClick(box, 30, box.height / 2, Qt.RightButton);
        const menu = screen.actions.messageMenu;
        tryCompare(menu, "opened", true);
        const menuRows = values.map(value => drawn(entryOf(menu, value === "remove" ? "delete" : value)));
        compare(menuRows.map(row => row.icon), sheetRows.map(row => row.icon));
        compare(menuRows.map(row => row.icon), ["reply", "forward", "content_copy", "info", "edit", "delete"]);
        const danger = String(Theme.signalSet.danger);
        compare(sheetRows[5].ink, danger);
        compare(menuRows[5].ink, danger, "Delete is red, as in the sheet");
        compare(menuRows[5].tint, sheetRows[5].tint);
        verify(menuRows[0].ink !== danger && menuRows[0].tint !== danger, "Reply is not");
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
    }

    // The messages take the keyboard focus as a desktop chat's do: Tab into the list, the arrows
    // from row to row with a ring round the focused one, the Menu key or Shift+F10 for its menu,
    // Escape back to the row, Enter for its sheet.
    function test_aMessageRowOpensItsMenuFromTheKeyboard() {
        const d = contacts();
        const screen = chatOf(d.a, d.b.selfId);
        Devices.sendText(d.a, d.b.selfId, "Older, mine");
        let older = "";
        tryVerify(() => (older = Devices.newest(d.a, d.b.selfId)).length > 0, timeout);
        Devices.sendText(d.b, d.a.selfId, "Newer, theirs");
        let newer = "";
        tryVerify(() => (newer = Devices.newest(d.a, d.b.selfId)) !== older && newer.length > 0
                        && screen.thread.rowOf(newer) >= 0 && screen.thread.rowOf(older) >= 0, timeout);
        waitForRendering(screen);
        const list = screen.list;
        const ring = findChild(list, "focusRing");
        verify(ring === null || !ring.visible, "no ring while the list has no focus");

        // Tab from the header's last button reaches the list, on the newest message.
        findChild(screen, "chatMenuButton").forceActiveFocus();
        keyClick(Qt.Key_Tab);
        tryVerify(() => list.activeFocus, 5000, "Tab reaches the messages");
        compare(list.currentIndex, screen.thread.rowOf(newer));
        const focusRing = findChild(list, "focusRing");
        verify(focusRing !== null && focusRing.visible);
        const row = () => list.itemAtIndex(list.currentIndex);
        const around = () => {
            const r = row().mapToItem(null, 0, 0);
            const f = focusRing.mapToItem(null, 0, 0);
            return f.x <= r.x && f.y <= r.y && f.x + focusRing.width >= r.x + row().width
                   && f.y + focusRing.height >= r.y + row().height;
        };
        verify(around(), "the ring is round the focused row");

        // Up goes to the older message.
        keyClick(Qt.Key_Up);
        tryCompare(list, "currentIndex", screen.thread.rowOf(older));
        verify(around());

        // The Menu key: that message's menu at its box, its first action current.
        keyClick(Qt.Key_Menu);
        const menu = screen.actions.messageMenu;
        verify(menu !== null, "the Menu key opens the message's menu");
        tryCompare(menu, "opened", true);
        compare(menu.subject, older);
        compare(menuLabels(menu), ["Reply", "Forward", "Copy", "Info", "Edit", "Delete"]);
        const box = findChild(row(), "bubbleBox");
        compare(atPointer(menu, box, Math.min(24, box.width / 2), box.height / 2), "");
        compare(menu.itemAt(menu.currentIndex).text, "Reply");

        // Escape closes it and leaves the focus on the row.
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        tryVerify(() => list.activeFocus, 5000, "the focus is back on the messages");
        compare(list.currentIndex, screen.thread.rowOf(older));
        verify(focusRing.visible);

        // Shift+F10 does the same; a choice there acts on that message.
        keyClick(Qt.Key_F10, Qt.ShiftModifier);
        tryCompare(menu, "opened", true);
        compare(menu.subject, older);
        keyClick(Qt.Key_Return);
        tryCompare(menu, "visible", false);
        compare(screen.actions.composer.mode, "replying");
        compare(screen.actions.composer.replyTo, older);
        screen.actions.composer.cancelCompose();

        // Enter on the row opens its sheet, as a long press does.
        list.forceActiveFocus();
        keyClick(Qt.Key_Down);
        tryCompare(list, "currentIndex", screen.thread.rowOf(newer));
        keyClick(Qt.Key_Return);
        const sheet = screen.actions.actionsSheet;
        verify(sheet !== null, "Enter opens the sheet");
        tryCompare(sheet, "opened", true);
        compare(sheet.messageId, newer);
        keyClick(Qt.Key_Escape);
        tryCompare(sheet, "visible", false);
    }

    function test_aMessageShowsReactReplyAndMoreWhileTheMouseIsOverIt() {
        const d = contacts();
        const screen = chatOf(d.a, d.b.selfId);
        Devices.sendText(d.b, d.a.selfId, "Are you in?");
        let id = "";
        tryVerify(() => (id = Devices.newest(d.a, d.b.selfId)).length > 0 && screen.thread.rowOf(id) >= 0,
                  timeout);
        waitForRendering(screen);
        const row = screen.list.itemAtIndex(screen.thread.rowOf(id));
        const box = findChild(row, "bubbleBox");
        const bar = findChild(row, "hoverActions");
        verify(!bar.visible, "hidden until the mouse comes");

        mouseMove(box, box.width / 2, box.height / 2);
        tryVerify(() => bar.visible);
        const react = findChild(bar, "hoverReact");
        const reply = findChild(bar, "hoverReply");
        const more = findChild(bar, "hoverMore");
        verify(react.visible && reply.visible && more.visible);
        // Beside the box, never over its text.
        const b = box.mapToItem(null, 0, 0);
        const h = bar.mapToItem(null, 0, 0);
        verify(h.x >= b.x + box.width || h.x + bar.width <= b.x, "beside the box");

        // Each names itself on hover.
        mouseMove(more, more.width / 2, more.height / 2);
        const tip = findChild(more, "hoverTip");
        tryCompare(tip, "visible", true);
        compare(tip.text, "More");

        // More opens the message's menu by the button.
        mouseClick(more);
        const menu = screen.actions.messageMenu;
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), ["Reply", "Forward", "Copy", "Delete"]);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);

        // React opens the reactions alone.
        mouseMove(box, box.width / 2, box.height / 2);
        tryVerify(() => bar.visible);
        mouseClick(react);
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), []);
        verify(findChild(menu.contentItem, "menuReactions").visible);
        mouseClick(findChild(menu.contentItem, "menuReaction_1"));
        tryCompare(menu, "visible", false);
        tryVerify(() => (Devices.thread(d.a, d.b.selfId).find(m => m.id === id) ?? {})
                         .reactions?.[d.a.selfId] === "\u2764\uFE0F", timeout);

        // Reply answers it.
        mouseMove(box, box.width / 2, box.height / 2);
        tryVerify(() => bar.visible);
        mouseClick(reply);
        compare(screen.actions.composer.mode, "replying");
        compare(screen.actions.composer.replyTo, id);

        // The mouse gone, the bar goes too.
        mouseMove(screen, screen.width / 2, 4);
        tryVerify(() => !bar.visible);
    }

    function test_aChatsMenuOffersTheOptionsSheetsChoices() {
        const ada = device("Ada");
        const home = homeOf(ada);
        Devices.receive(ada, "xena-device", "Xena", "hi");
        const list = findChild(home, "chatsList");
        tryCompare(list, "count", 1, timeout);
        const tile = () => {
            for (let i = 0; i < list.count; ++i) {
                const t = list.itemAtIndex(i);
                if (t && t.conversationId === "xena-device")
                    return t;
            }
            return null;
        };
        tryVerify(() => tile() !== null);
        waitForRendering(home);
        const sheet = home.optionsSheet;
        const menu = home.chatMenu;
        const sheetRows = () => {
            tile().pressAndHold();
            tryCompare(sheet, "opened", true);
            const labels = rowLabels(sheet.contentItem, name => name.endsWith("Option"));
            sheet.close();
            tryCompare(sheet, "visible", false);
            return labels;
        };

        // The bottom bar's other tabs show their icon alone, and their name on hover.
        const nearby = findChild(home, "nav-Nearby");
        mouseMove(nearby, nearby.width / 2, nearby.height / 2);
        const navTip = findChild(nearby, "navTip");
        tryCompare(navTip, "visible", true);
        compare(navTip.text, "Nearby");
        verify(!findChild(findChild(home, "nav-Chats"), "navTip").visible, "the current one says it");

        const before = sheetRows();
        compare(before, ["Pin to top", "Mute notifications", "Mark as read"]);
        mouseClick(tile(), tile().width / 2, tile().height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        verify(!sheet.visible);
        compare(menuLabels(menu), before);
        compare(atPointer(menu, tile(), tile().width / 2, tile().height / 2), "");

        // Pinning from the menu pins the chat in the controller.
        mouseClick(entryOf(menu, "pin"));
        tryCompare(menu, "visible", false);
        tryVerify(() => tile().pinned, timeout);
        tryVerify(() => findChild(tile(), "pinnedMark").visible);

        // From the keyboard: the Menu key, then Shift+F10, on the focused tile; Escape closes.
        const after = sheetRows();
        compare(after, ["Unpin", "Mute notifications", "Mark as read"]);
        tile().forceActiveFocus();
        keyClick(Qt.Key_Menu);
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), after);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        verify(tile().pinned);
        tile().forceActiveFocus();
        keyClick(Qt.Key_F10, Qt.ShiftModifier);
        tryCompare(menu, "opened", true);
        mouseClick(entryOf(menu, "read"));
        tryCompare(menu, "visible", false);
        tryCompare(tile(), "unread", 0, timeout);
        compare(sheetRows(), ["Unpin", "Mute notifications"]);
    }

    // A nearby device's row does one thing, open the chat with it: its menu offers that, by
    // the right button or the Menu key.
    function test_aNearbyRowsMenuOpensTheChat() {
        const ada = device("Ada");
        const bo = device("Bo");
        const home = homeOf(ada);
        tryCompare(home, "nearbyBadge", 1, timeout);
        home.selectTab(1);
        const list = findChild(home, "nearbyList");
        let row = null;
        tryVerify(() => (row = list.itemAtIndex(0)) !== null && row.name === "Bo", timeout);
        waitForRendering(home);
        const menu = list.menu;
        verify(menu !== undefined && menu !== null, "the list has a menu");

        verify(row.activeFocusOnTab, "Tab reaches the row");
        row.forceActiveFocus(Qt.TabFocusReason);
        verify(row.visualFocus);
        keyClick(Qt.Key_Menu);
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), ["Start a chat"]);
        compare(drawn(menu.itemAt(0)).icon, "chat");
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        tryVerify(() => row.activeFocus && row.visualFocus, 5000, "the focus is back on the row, and shows");
        const nav = home.navigator;
        compare(nav.depth, 1);

        mouseClick(row, row.width / 2, row.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        compare(atPointer(menu, row, row.width / 2, row.height / 2), "");
        mouseClick(entryOf(menu, "open"));
        tryCompare(menu, "visible", false);
        tryCompare(nav, "depth", 2, timeout);
        compare(nav.currentItem.conversationId, bo.selfId);
        nav.pop();
        tryCompare(nav, "depth", 1);

        // Once they have written, it opens the same chat, by Shift+F10 too.
        Devices.send(bo, ada.selfId, "hi Ada");
        tryCompare(findChild(list.itemAtIndex(0), "nearbyHint"), "text", "Open chat", timeout);
        row = list.itemAtIndex(0);
        row.forceActiveFocus();
        keyClick(Qt.Key_F10, Qt.ShiftModifier);
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), ["Open chat"]);
        keyClick(Qt.Key_Return);
        tryCompare(menu, "visible", false);
        tryCompare(nav, "depth", 2, timeout);
        compare(nav.currentItem.conversationId, bo.selfId);
    }

    function test_aPersonsMenuOffersWhatTheirSheetLetsOneChange() {
        const d = contacts();
        const screen = chatOf(d.a, d.b.selfId);
        const title = findChild(screen, "titleArea");
        waitForRendering(screen);

        // The contact sheet's switch.
        screen.openTitle();
        const sheet = screen.actions.contactSheet;
        tryCompare(sheet, "opened", true);
        const allowTitle = findChild(sheet.contentItem, "allowTitle").text;
        compare(allowTitle, "Let Bo drop in");
        verify(!findChild(sheet.contentItem, "allowSwitch").checked);
        sheet.close();
        tryCompare(sheet, "visible", false);

        mouseClick(title, 20, title.height / 2, Qt.RightButton);
        const menu = screen.actions.personMenu;
        tryCompare(menu, "opened", true);
        verify(!sheet.visible);
        compare(menuLabels(menu), [allowTitle]);
        const entry = entryOf(menu, "dropIn");
        verify(entry.checkable && !entry.checked && entry.enabled);

        // Turning it on asks first, as the switch does; allowed, the controller keeps it.
        mouseClick(entry);
        tryCompare(menu, "visible", false);
        const dialog = findChild(sheet, "dropInDialog");
        tryCompare(dialog, "opened", true);
        compare(dialog.title, "Let Bo drop in?");
        mouseClick(findChild(dialog, "dropInAllow"));
        tryVerify(() => sheet.view.allow, timeout);

        // Now it shows ticked, and turning it off asks nothing.
        mouseClick(title, 20, title.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        verify(entryOf(menu, "dropIn").checked);
        mouseClick(entryOf(menu, "dropIn"));
        tryCompare(menu, "visible", false);
        tryVerify(() => !sheet.view.allow, timeout);
        verify(!dialog.visible);
    }

    // Whether the keyboard focus is on the list's current row, not on a control inside the list.
    function onRow(list) {
        const item = list.Window.window.activeFocusItem;
        return item !== null && (item === list || item === list.currentItem);
    }

    // The ring of a list round its current row.
    function ringAround(list) {
        const ring = findChild(list, "focusRing");
        const row = list.currentItem;
        if (ring === null || !ring.visible || row === null)
            return "no ring shows";
        const r = row.mapToItem(null, 0, 0);
        const f = ring.mapToItem(null, 0, 0);
        return f.x <= r.x && f.y <= r.y && f.x + ring.width >= r.x + row.width
               && f.y + ring.height >= r.y + row.height ? "" : "the ring misses the current row";
    }

    // The chats list as the messages: Tab reaches it, the arrows go from chat to chat under the
    // one ring, the Menu key or Shift+F10 opens the focused chat's menu and Escape gives the
    // focus back, Enter opens the chat.
    function test_theChatsAreReachedByTheKeyboard() {
        const ada = device("Ada");
        const home = homeOf(ada);
        Devices.receive(ada, "xena-device", "Xena", "hi");
        Devices.receive(ada, "yuri-device", "Yuri", "hello");
        const list = findChild(home, "chatsList");
        tryCompare(list, "count", 2, timeout);
        tryVerify(() => list.itemAtIndex(0) !== null && list.itemAtIndex(1) !== null);
        waitForRendering(home);
        const menu = home.chatMenu;
        const ring = findChild(list, "focusRing");
        verify(ring === null || !ring.visible, "no ring while the list has no focus");

        // Tab from what comes before it reaches the list, not a control inside it.
        const before = list.nextItemInFocusChain(false);
        verify(before !== null && before !== list);
        before.forceActiveFocus(Qt.TabFocusReason);
        keyClick(Qt.Key_Tab);
        tryVerify(() => onRow(list), 5000, "Tab reaches the chats");
        compare(list.currentIndex, 0);
        compare(ringAround(list), "");

        keyClick(Qt.Key_Down);
        tryCompare(list, "currentIndex", 1);
        compare(ringAround(list), "");
        const second = list.currentItem.conversationId;

        const table = [
            { key: Qt.Key_Menu, modifiers: Qt.NoModifier },
            { key: Qt.Key_F10, modifiers: Qt.ShiftModifier }
        ];
        for (const press of table) {
            keyClick(press.key, press.modifiers);
            tryCompare(menu, "opened", true);
            compare(menu.subject, second);
            compare(menu.itemAt(menu.currentIndex).text, menuLabels(menu)[0], "its first entry is current");
            keyClick(Qt.Key_Escape);
            tryCompare(menu, "visible", false);
            tryVerify(() => onRow(list), 5000, "the focus is back on the chats");
            compare(list.currentIndex, 1);
            compare(ringAround(list), "");
        }

        const nav = home.navigator;
        compare(nav.depth, 1);
        keyClick(Qt.Key_Return);
        tryCompare(nav, "depth", 2, timeout);
        compare(nav.currentItem.conversationId, second);
    }

    // A right click on a row moves the keyboard focus there, so that the menu's Escape leaves
    // it on the row clicked: in the chats list and in Nearby.
    function test_aRightClickGivesTheHomeRowsTheFocus() {
        const ada = device("Ada");
        const bo = device("Bo");
        const home = homeOf(ada);
        Devices.receive(ada, "xena-device", "Xena", "hi");
        Devices.receive(ada, "yuri-device", "Yuri", "hello");
        const list = findChild(home, "chatsList");
        tryCompare(list, "count", 2, timeout);
        tryVerify(() => list.itemAtIndex(1) !== null);
        waitForRendering(home);

        const search = findChild(home, "searchButton");
        search.forceActiveFocus(Qt.TabFocusReason);
        const tile = list.itemAtIndex(1);
        mouseClick(tile, tile.width / 2, tile.height / 2, Qt.RightButton);
        const menu = home.chatMenu;
        tryCompare(menu, "opened", true);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        tryVerify(() => onRow(list), 5000, "the focus is on the chats");
        compare(list.currentIndex, 1);
        verify(!search.activeFocus);

        home.selectTab(1);
        const nearby = findChild(home, "nearbyList");
        let row = null;
        tryVerify(() => (row = nearby.itemAtIndex(0)) !== null && row.name === "Bo", timeout);
        waitForRendering(home);
        verify(!row.activeFocus);
        mouseClick(row, row.width / 2, row.height / 2, Qt.RightButton);
        tryCompare(nearby.menu, "opened", true);
        keyClick(Qt.Key_Escape);
        tryCompare(nearby.menu, "visible", false);
        tryVerify(() => row.activeFocus, 5000, "the focus is on the device's row");
    }

    // The same for a message: a right click on it makes it the list's focused row.
    function test_aRightClickGivesTheMessageTheFocus() {
        const d = contacts();
        const screen = chatOf(d.a, d.b.selfId);
        Devices.sendText(d.a, d.b.selfId, "Older, mine");
        let older = "";
        tryVerify(() => (older = Devices.newest(d.a, d.b.selfId)).length > 0, timeout);
        Devices.sendText(d.b, d.a.selfId, "Newer, theirs");
        let newer = "";
        tryVerify(() => (newer = Devices.newest(d.a, d.b.selfId)) !== older && newer.length > 0
                        && screen.thread.rowOf(newer) >= 0 && screen.thread.rowOf(older) >= 0, timeout);
        waitForRendering(screen);
        const list = screen.list;
        const back = findChild(screen, "backButton");
        back.forceActiveFocus(Qt.TabFocusReason);

        const box = findChild(list.itemAtIndex(screen.thread.rowOf(older)), "bubbleBox");
        mouseClick(box, box.width / 2, box.height / 2, Qt.RightButton);
        const menu = screen.actions.messageMenu;
        tryCompare(menu, "opened", true);
        compare(menu.subject, older);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        tryVerify(() => onRow(list), 5000, "the focus is on the messages");
        compare(list.currentIndex, screen.thread.rowOf(older));
        compare(ringAround(list), "");
        verify(!back.activeFocus);
    }

    // The person's menu from the keyboard: Tab reaches the header's title as its buttons, the
    // Menu key or Shift+F10 opens the menu there, Escape gives the focus back, and Enter or
    // Space opens their sheet as a click does.
    function test_thePersonsMenuOpensFromTheKeyboard() {
        const d = contacts();
        const screen = chatOf(d.a, d.b.selfId);
        const title = findChild(screen, "titleArea");
        waitForRendering(screen);
        const ring = findChild(title, "titleFocusRing");
        verify(ring === null || !ring.visible);

        findChild(screen, "backButton").forceActiveFocus(Qt.TabFocusReason);
        keyClick(Qt.Key_Tab);
        tryVerify(() => title.activeFocus, 5000, "Tab reaches the title");
        verify(ring !== null && ring.visible, "the title shows the focus");

        const menu = screen.actions.personMenu;
        const table = [
            { key: Qt.Key_Menu, modifiers: Qt.NoModifier },
            { key: Qt.Key_F10, modifiers: Qt.ShiftModifier }
        ];
        for (const press of table) {
            keyClick(press.key, press.modifiers);
            tryCompare(menu, "opened", true);
            compare(menuLabels(menu), ["Let Bo drop in"]);
            compare(menu.itemAt(menu.currentIndex).text, "Let Bo drop in");
            keyClick(Qt.Key_Escape);
            tryCompare(menu, "visible", false);
            tryVerify(() => title.activeFocus, 5000, "the focus is back on the title");
        }

        // A choice there asks first, as the switch does, though their sheet has never been open.
        keyClick(Qt.Key_Menu);
        tryCompare(menu, "opened", true);
        keyClick(Qt.Key_Return);
        tryCompare(menu, "visible", false);
        const sheet = screen.actions.contactSheet;
        const dialog = findChild(sheet, "dropInDialog");
        tryCompare(dialog, "opened", true);
        dialog.close();
        tryCompare(dialog, "visible", false);
        verify(!sheet.view.allow);

        for (const key of [Qt.Key_Return, Qt.Key_Space]) {
            title.forceActiveFocus(Qt.TabFocusReason);
            keyClick(key);
            tryCompare(sheet, "opened", true);
            sheet.close();
            tryCompare(sheet, "visible", false);
        }
    }
}
