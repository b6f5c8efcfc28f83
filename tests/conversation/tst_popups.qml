import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The shared sheets, dialogs and menus over the real root: the keyboard, and where they lie.
TestCase {
    id: test
    name: "Popups"
    when: windowShown

    readonly property int timeout: 20000
    property int pageCloses: 0

    Component {
        id: sheetComponent
        Sheet {
            Item { implicitHeight: 120 }
        }
    }
    Component {
        id: dialogComponent
        AppDialog {
            id: plainDialog
            title: "Rename"
            footer: DialogButtons {
                TextButton { text: "Cancel"; onClicked: plainDialog.reject() }
            }
        }
    }
    Component {
        id: menuComponent
        AppMenu {
            AppMenuItem { text: "First" }
            AppMenuItem { text: "Second" }
        }
    }
    Component {
        id: comboComponent
        AppComboBox { model: ["1 day", "7 days"] }
    }
    Component {
        id: pageComponent
        Item { objectName: "plainPage" }
    }
    // A page with an exit of its own: Escape goes through it.
    Component {
        id: closingPageComponent
        Item {
            objectName: "closingPage"
            function close() {
                ++test.pageCloses;
                StackView.view.pop(StackView.Immediate);
            }
        }
    }

    // Each test's device sees no other test's.
    function init() {
        Devices.newNetwork();
    }

    function readyApp(name) {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        app.requestActivate();
        tryVerify(() => app.active);
        return app;
    }

    function test_escapeClosesOnlyTheTopmost_data() {
        return [
            { tag: "sheet", kinds: ["sheet"] },
            { tag: "dialog", kinds: ["dialog"] },
            { tag: "menu", kinds: ["menu"] },
            { tag: "dialog over a sheet", kinds: ["sheet", "dialog"] },
            { tag: "menu over a dialog over a sheet", kinds: ["sheet", "dialog", "menu"] },
            { tag: "sheet over a dialog", kinds: ["dialog", "sheet"] },
            { tag: "drop-down", kinds: ["combo"] },
            { tag: "drop-down in a dialog", kinds: ["dialog", "combo"] },
        ];
    }
    function test_escapeClosesOnlyTheTopmost(data) {
        const app = readyApp("Ada");
        const nav = app.navigator;
        nav.push(pageComponent, {}, StackView.Immediate);
        nav.push(closingPageComponent, {}, StackView.Immediate);
        compare(nav.depth, 3);
        const components = { sheet: sheetComponent, dialog: dialogComponent, menu: menuComponent,
                             combo: comboComponent };
        const popups = [];
        for (const kind of data.kinds) {
            // A drop-down stands in the popup below it, where it can be used.
            const under = kind === "combo" && popups.length > 0 ? popups[popups.length - 1].contentItem
                                                                : nav.currentItem;
            const made = createTemporaryObject(components[kind], under);
            // A drop-down's list is its popup, opened from the keyboard as a user would.
            const popup = kind === "combo" ? made.popup : made;
            if (kind === "combo") {
                made.forceActiveFocus();
                keyClick(Qt.Key_Space);
            } else {
                popup.open();
            }
            tryCompare(popup, "opened", true);
            popups.push(popup);
        }
        for (let top = popups.length - 1; top >= 0; --top) {
            keyClick(Qt.Key_Escape);
            tryCompare(popups[top], "visible", false);
            for (let below = 0; below < top; ++below)
                verify(popups[below].visible, data.kinds[below] + " under " + data.kinds[top]);
            compare(nav.depth, 3);
        }
        // Then the pages, the one on top first, through its own close; the first page stays.
        pageCloses = 0;
        keyClick(Qt.Key_Escape);
        compare(nav.depth, 2);
        compare(pageCloses, 1);
        compare(nav.currentItem.objectName, "plainPage");
        keyClick(Qt.Key_Escape);
        tryCompare(nav, "depth", 1);
        keyClick(Qt.Key_Escape);
        compare(nav.depth, 1);
        verify(findChild(app.contentItem, "home").visible);
    }

    Component {
        id: chatMenuComponent
        ChatMenu { timer: 3600; hoverEnabled: true }
    }
    Component {
        id: deleteDialogComponent
        DeleteMessageDialog {
            id: deleteDialog
            property AppController owner
            tools: ChatTools { controller: deleteDialog.owner }
        }
    }

    function windowRect(item) {
        const corner = item.mapToItem(null, 0, 0);
        return { x: corner.x, y: corner.y, width: item.width, height: item.height };
    }

    // Short messages on the home screen sit above its tab bar; over a pushed page, at the bottom.
    function test_messagesKeepClearOfTheTabBar() {
        const app = readyApp("Ada");
        const home = findChild(app.contentItem, "home");
        tryCompare(home, "opacity", 1);
        const host = findChild(app, "messageHost") || home.messages;
        host.show("Copied");
        tryCompare(host, "opened", true);
        const bar = windowRect(findChild(home, "navBar"));
        verify(bar.height > 0);
        verify(host.y + host.height <= bar.y, (host.y + host.height) + " over the bar at " + bar.y);
        verify(host.x >= 0 && host.x + host.width <= app.width);
        app.navigator.push(pageComponent, {}, StackView.Immediate);
        tryCompare(host, "bottomOffset", 0);
        compare(host.y + host.height, app.height - 16);
    }

    // In a chat, short messages ("Sent to Bo" after a share, "Copied") sit above the composer
    // rather than on the field one types in, in a small window and a wide one.
    function test_messagesKeepClearOfTheComposer_data() {
        return [
            { tag: "400 x 640", width: 400, height: 640 },
            { tag: "1100 x 760", width: 1100, height: 760 },
        ];
    }
    function test_messagesKeepClearOfTheComposer(data) {
        const app = readyApp("Ada");
        app.width = data.width;
        app.height = data.height;
        const bo = Devices.stranger("Bo");
        Devices.receive(app.controller, bo, "Bo", "the pictures?");
        app._openConversation(bo);
        let chat = null;
        tryVerify(() => (chat = findChild(app.contentItem, "chatScreen")) !== null, timeout);
        tryVerify(() => app.navigator.busy === false);
        let field = null;
        tryVerify(() => (field = findChild(chat, "composerField")) !== null, timeout);
        const host = findChild(app, "messageHost") || app.messages;
        host.show("Sent to Bo");
        tryCompare(host, "opened", true);
        const area = windowRect(findChild(chat, "composerArea"));
        verify(area.height > 0);
        tryVerify(() => host.y + host.height <= area.y,
                  timeout, (host.y + host.height) + " over the composer at " + area.y);
        verify(host.y + host.height <= windowRect(field).y);
        host.dismiss();
    }

    // At the window's right edge the chat's menu opens inside the window with every entry whole,
    // and the button's tooltip makes way for it.
    function test_theChatMenuStaysInsideTheWindow() {
        const app = readyApp("Ada");
        const button = createTemporaryObject(chatMenuComponent, app.contentItem);
        button.x = app.width - button.width;
        button.y = 8;
        mouseMove(button, button.width / 2, button.height / 2);
        const tip = findChild(button, "buttonTip");
        tryCompare(tip, "visible", true);
        mouseClick(button);
        const menu = button.menu;
        tryCompare(menu, "opened", true);
        tryCompare(tip, "visible", false);
        const shape = windowRect(menu.background);
        verify(shape.x >= 0, "left edge at " + shape.x);
        verify(shape.x + shape.width <= app.width, "right edge at " + (shape.x + shape.width)
               + " in a window " + app.width + " wide");
        verify(shape.y >= 0 && shape.y + shape.height <= app.height);
        for (let i = 0; i < menu.count; ++i) {
            const entry = menu.itemAt(i);
            if (!entry.visible)
                continue;
            verify(entry.width >= entry.implicitWidth, entry.text + " is cut");
            const place = windowRect(entry);
            verify(place.x >= 0 && place.x + place.width <= app.width, entry.text);
        }
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
    }

    // In a wide window every sheet and dialog of a chat stands in the middle of the window, as
    // over the home screen, and not of whatever holds it.
    function test_sheetsStandInTheMiddleOfAWideWindow_data() {
        return [
            { tag: "message actions", open: (chat, id) => chat.actions.showActions(id),
              popup: (chat) => chat.actions.actionsSheet },
            { tag: "message info", open: (chat, id) => chat.actions.showInfo(id),
              popup: (chat) => chat.actions.infoSheet },
            { tag: "forward", open: (chat, id) => chat.actions.forward(id),
              popup: (chat) => chat.actions.forwardSheet },
            { tag: "disappearing", open: (chat, id) => chat.actions.chooseTimer(),
              popup: (chat) => chat.actions.timerSheet },
            { tag: "delete", open: (chat, id) => chat.actions.confirmDelete(id),
              popup: (chat) => chat.actions.deleteDialog },
            { tag: "attach, made with the page", open: (chat, id) => findChild(chat, "attachSheet").open(),
              popup: (chat) => findChild(chat, "attachSheet") },
            { tag: "a sheet of the page", open: (chat, id) => {
                  test._made = createTemporaryObject(sheetComponent, chat);
                  test._made.open();
              }, popup: (chat) => test._made },
            { tag: "a dialog of the page", open: (chat, id) => {
                  test._made = createTemporaryObject(dialogComponent, chat);
                  test._made.open();
              }, popup: (chat) => test._made },
        ];
    }
    property var _made: null
    function test_sheetsStandInTheMiddleOfAWideWindow(data) {
        const app = readyApp("Ada");
        app.width = 1280;
        app.height = 800;
        const bo = Devices.stranger("Bo");
        Devices.receive(app.controller, bo, "Bo", "the pictures?");
        app._openConversation(bo);
        let chat = null;
        tryVerify(() => (chat = findChild(app.contentItem, "chatScreen")) !== null, timeout);
        tryVerify(() => app.navigator.busy === false);
        const message = Devices.thread(app.controller, bo).find(m => m.text === "the pictures?");
        verify(message !== undefined);
        data.open(chat, message.id);
        const popup = data.popup(chat);
        verify(popup !== null);
        tryCompare(popup, "opened", true);
        const shape = windowRect(popup.background);
        verify(shape.width > 0 && shape.width < app.width);
        verify(Math.abs(shape.x + shape.width / 2 - app.width / 2) < 1,
               "from " + shape.x + " to " + (shape.x + shape.width) + " in a window "
               + app.width + " wide");
        popup.close();
        tryCompare(popup, "visible", false);
    }

    // The filled main button of the delete dialog is the choice that takes least away; the one
    // that deletes from every device is the one in the error colour.
    function test_theDestructiveDeleteIsTheRedOne_data() {
        return [
            { tag: "for everyone too", everyone: true },
            { tag: "for me only", everyone: false },
        ];
    }
    function test_theDestructiveDeleteIsTheRedOne(data) {
        const app = readyApp("Ada");
        const dialog = createTemporaryObject(deleteDialogComponent, app.contentItem,
                                             { owner: app.controller });
        dialog.everyone = data.everyone;
        dialog.open();
        tryCompare(dialog, "opened", true);
        const me = findChild(dialog.footer, "deleteMe");
        const everyone = findChild(dialog.footer, "deleteEveryone");
        verify(me.visible);
        verify(Qt.colorEqual(me.fill, Theme.buttonFill), "Delete for me is filled with " + me.fill);
        verify(!Qt.colorEqual(me.content, Theme.error));
        compare(everyone.visible, data.everyone);
        verify(Qt.colorEqual(everyone.fill, "transparent"), "Delete for everyone is filled");
        verify(Qt.colorEqual(everyone.content, Theme.error),
               "Delete for everyone draws in " + everyone.content);
    }

    // The delete dialog's buttons stand in one row, their labels on one baseline.
    function test_theDeleteButtonsShareABaseline_data() {
        return [
            { tag: "for everyone too", everyone: true, shown: 3 },
            { tag: "for me only", everyone: false, shown: 2 },
        ];
    }
    function test_theDeleteButtonsShareABaseline(data) {
        const app = readyApp("Ada");
        const dialog = createTemporaryObject(deleteDialogComponent, app.contentItem,
                                             { owner: app.controller });
        dialog.everyone = data.everyone;
        dialog.open();
        tryCompare(dialog, "opened", true);
        const names = ["deleteEveryone", "deleteMe", "deleteCancel"];
        const baselines = [];
        for (const name of names) {
            const button = findChild(dialog.footer, name);
            if (!button.visible)
                continue;
            baselines.push(button.mapToItem(null, 0, button.baselineOffset).y);
        }
        compare(baselines.length, data.shown);
        for (const baseline of baselines)
            compare(baseline, baselines[0]);
    }
}
