import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The settings tab and the screens it opens, in the app root with real controllers.
TestCase {
    id: test
    name: "Settings"
    when: windowShown
    visible: true
    width: 900
    height: 1400

    readonly property int timeout: 20000

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 900);
        window.height = Math.max(window.height, 1400);
    }

    function init() {
        Devices.newNetwork();
        Devices.lockWith("");
    }

    function device(name) {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }

    function appOf(controller) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller, width: 900, height: 1400 });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        const home = findChild(app.contentItem, "home");
        tryCompare(home, "opacity", 1);
        home.selectTab(3);
        return app;
    }

    function child(item, name) {
        const found = findChild(item, name);
        verify(found !== null, name);
        return found;
    }

    function push(app, file, properties) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/" + file);
        verify(component.status === Component.Ready, component.errorString());
        return app.navigator.push(component, properties);
    }

    // Every row that opens a screen opens it, with the controller where it takes one, and the
    // stack's Escape closes it again.
    function test_everyRowOpensItsScreen_data() {
        return [
            { tag: "profile", row: "profileCard", screen: "profileScreen", controller: true },
            { tag: "privacy", row: "privacyRow", screen: "privacyScreen", controller: true },
            { tag: "lock", row: "lockButton", screen: "appLockSettings", controller: false },
            { tag: "browser", row: "browserRow", screen: "webAccessScreen", controller: true },
            { tag: "relay", row: "relayButton", screen: "relayScreen", controller: true },
            { tag: "backup", row: "backupButton", screen: "backupScreen", controller: true },
            { tag: "storage", row: "storageRow", screen: "storageScreen", controller: true },
            { tag: "help", row: "helpRow", screen: "helpScreen", controller: true },
            { tag: "faq", row: "faqRow", screen: "faqScreen", controller: true },
            { tag: "tour", row: "tourRow", screen: "tourScreen", controller: false },
            { tag: "log", row: "logRow", screen: "logScreen", controller: true },
            { tag: "about", row: "aboutRow", screen: "aboutScreen", controller: true }
        ];
    }
    function test_everyRowOpensItsScreen(data) {
        const ada = device("Ada");
        const app = appOf(ada);
        child(app.contentItem, data.row).clicked();
        tryCompare(app.navigator, "depth", 2);
        compare(app.navigator.currentItem.objectName, data.screen);
        if (data.controller)
            compare(app.navigator.currentItem.controller, ada);
        app.requestActivate();
        tryVerify(() => app.active && !app.navigator.busy, timeout);
        Devices.press(app, Qt.Key_Escape);
        tryCompare(app.navigator, "depth", 1, timeout);
    }

    // The switches flip their setting through its operation at once, and it is stored.
    function test_switchesChangeTheirSettingAtOnce_data() {
        return [
            { tag: "read receipts", row: "receiptsRow", property: "readReceipts", key: "receipts" },
            { tag: "walkie-talkie", row: "walkieRow", property: "walkieEnabled", key: "walkie" }
        ];
    }
    function test_switchesChangeTheirSettingAtOnce(data) {
        const ada = device("Ada");
        const app = appOf(ada);
        const tab = child(app.contentItem, "settingsTab");
        const row = child(tab, data.row);
        verify(tab.settings[data.property]);
        verify(row.on);
        row.clicked();
        compare(tab.settings[data.property], false);
        verify(!row.on);
        compare(Devices.storedSetting(ada, data.key), false);
        row.clicked();
        compare(tab.settings[data.property], true);
        compare(Devices.storedSetting(ada, data.key), true);
        compare(app.navigator.depth, 1);
    }

    // The scroll bar stands in the margin beside the cards, in a wide window and a narrow one,
    // and the cards still reach the column's edge.
    function test_theScrollBarStandsBesideTheCards_data() {
        return [ { tag: "wide", width: 900 }, { tag: "narrow", width: 400 } ];
    }
    function test_theScrollBarStandsBesideTheCards(data) {
        const app = appOf(device("Ada"));
        app.width = data.width;
        app.height = 640;
        const tab = child(app.contentItem, "settingsTab");
        const bar = tab.ScrollBar.vertical;
        const tabs = child(app.contentItem, "homeTabs");
        tryCompare(tabs, "width", Math.min(Theme.contentWidth, data.width - 32), timeout);
        tryVerify(() => bar.size < 1 && bar.height > 0, timeout, "the tab scrolls");
        const right = (item) => item.mapToItem(app.contentItem, item.width, 0).x;
        const barLeft = bar.mapToItem(app.contentItem, 0, 0).x;
        verify(barLeft >= right(tabs) - 0.5, "bar at " + barLeft + ", column ends at " + right(tabs));
        verify(right(bar) <= app.width + 0.5, "bar ends at " + right(bar) + " in " + app.width);
        const column = child(tab, "settingsColumn");
        let cards = 0;
        for (let i = 0; i < column.children.length; ++i) {
            const item = column.children[i];
            if (!item.visible || item.width === 0)
                continue;
            verify(right(item) <= barLeft + 0.5, "a card ends at " + right(item) + " past the bar at " + barLeft);
            if (item instanceof Rectangle) {
                fuzzyCompare(right(item), right(tabs), 0.5);
                ++cards;
            }
        }
        verify(cards > 3);
        // The last theme card, with the chosen card's outline, ends at the column's edge too.
        const last = child(tab, "theme-dark");
        fuzzyCompare(right(last), right(tabs), 0.5);
    }

    // The browser row says whether access is on, and at which address.
    function test_theBrowserRowSaysWhetherAccessIsOn() {
        const app = appOf(device("Ada"));
        const row = child(app.contentItem, "browserRow");
        compare(child(row, "rowSubtitle").text, "Off");
    }

    function test_theLockRowSaysWhatIsOn() {
        const app = appOf(device("Ada"));
        const tab = child(app.contentItem, "settingsTab");
        Devices.allowFingerprints();
        // Fingerprints allowed but no PIN: off.
        compare(tab.lockSummary, "Off");
        compare(child(child(tab, "lockButton"), "rowSubtitle").text, "Off");
    }

    // The address row copies the first address with the port, or checks again without one.
    function test_theAddressRowCopiesOrChecksAgain() {
        const ada = device("Ada");
        const app = appOf(ada);
        const tab = child(app.contentItem, "settingsTab");
        Devices.setAddresses(ada, ["192.168.7.20", "10.0.0.4"]);
        const row = child(tab, "addressRow");
        compare(child(row, "rowSelectable").text, "192.168.7.20:" + ada.port + "\n10.0.0.4:" + ada.port);
        child(row, "copyAddress").clicked();
        compare(Devices.clipboard(), "192.168.7.20:" + ada.port);
        tryCompare(app.messages, "message", "Copied 192.168.7.20:" + ada.port);

        Devices.setAddresses(ada, []);
        compare(child(row, "rowSubtitle").text, "Not connected to a network");
        child(row, "refreshAddress").clicked();
        // Checking again reads the machine's addresses afresh.
        compare(ada.addresses.length > 0, true);
    }

    // The row itself does not light under the pointer, but its button does and names itself.
    function test_theAddressButtonHasItsTooltip() {
        const ada = device("Ada");
        const app = appOf(ada);
        const tab = child(app.contentItem, "settingsTab");
        Devices.setAddresses(ada, ["192.168.7.20"]);
        const row = child(tab, "addressRow");
        tab.contentY = Math.max(0, row.mapToItem(tab.contentItem, 0, 0).y - 100);
        const button = child(row, "copyAddress");
        waitForRendering(tab);
        mouseMove(button, button.width / 2, button.height / 2);
        tryVerify(() => button.hovered, timeout, "the button takes the hover");
        const tip = child(button, "buttonTip");
        tryVerify(() => tip.visible, timeout, "the tooltip shows");
        compare(tip.text, "Copy address");
        mouseMove(tab, 1, 1);
    }

    // A theme chosen on the picker shows at once and is the theme after a restart.
    function test_theThemeSurvivesARestart_data() {
        return [ { tag: "dark", mode: "dark", dark: true }, { tag: "light", mode: "light", dark: false } ];
    }
    function test_theThemeSurvivesARestart(data) {
        const ada = device("Ada");
        const app = appOf(ada);
        const other = data.mode === "dark" ? "light" : "dark";
        child(app.contentItem, "theme-" + other).clicked();
        tryCompare(Theme, "dark", !data.dark);
        child(app.contentItem, "theme-" + data.mode).clicked();
        compare(ada.themeMode.mode, data.mode);
        tryCompare(Theme, "dark", data.dark);
        verify(child(app.contentItem, "theme-" + data.mode).selected);
        verify(!child(app.contentItem, "theme-" + other).selected);
        app.destroy();

        const again = Devices.reopened(ada);
        Devices.start(again);
        tryVerify(() => again.ready, timeout);
        compare(again.themeMode.mode, data.mode);
        const second = appOf(again);
        tryCompare(Theme, "dark", data.dark);
        verify(child(second.contentItem, "theme-" + data.mode).selected);
    }

    function test_theSystemCardShowsBothPreviews() {
        const app = appOf(device("Ada"));
        const system = child(app.contentItem, "theme-system");
        verify(child(system, "lightPreview").visible);
        verify(child(system, "darkPreview").visible);
        const dark = child(app.contentItem, "theme-dark");
        verify(!child(dark, "lightPreview").visible);
        verify(child(dark, "darkPreview").visible);
    }

    // The profile's name: trimmed, at most 30 characters, saved only when it is new.
    function test_theProfileTrimsTheName() {
        const ada = device("Ada");
        const app = appOf(ada);
        child(app.contentItem, "profileCard").clicked();
        tryCompare(app.navigator, "depth", 2);
        const profile = app.navigator.currentItem;
        const field = child(profile, "nameField");
        const save = child(profile, "saveName");
        const shown = child(profile, "shownName");
        compare(shown.text, "Ada");
        verify(!save.shown);

        // The current name with spaces around it is no new name.
        field.forceActiveFocus();
        field.selectAll();
        keyClick(Qt.Key_Space);
        for (const c of "Ada")
            keyClick(c);
        keyClick(Qt.Key_Space);
        compare(field.text, " Ada ");
        verify(!profile.dirty);
        verify(!save.shown);

        // A new name shows at once, under the picture and in its initials.
        field.selectAll();
        for (const c of "  Bea Lind ")
            keyClick(c === " " ? Qt.Key_Space : c);
        compare(shown.text, "Bea Lind");
        compare(child(profile, "editableFace").initials, "BL");
        verify(save.shown);

        // Cleared, it shows the old name and nothing to save.
        field.selectAll();
        keyClick(Qt.Key_Backspace);
        compare(shown.text, "Ada");
        verify(!save.shown);
        // Submitting a blank field saves nothing.
        keyClick(Qt.Key_Return);
        compare(ada.selfName, "Ada");

        // Longer than 30 characters cannot be typed.
        for (const c of "abcdefghijklmnopqrstuvwxyz0123456789")
            keyClick(c);
        compare(field.text, "abcdefghijklmnopqrstuvwxyz0123");

        field.selectAll();
        for (const c of "  Bea Lind ")
            keyClick(c === " " ? Qt.Key_Space : c);
        keyClick(Qt.Key_Return);
        tryCompare(ada, "selfName", "Bea Lind", timeout);
        compare(Devices.storedSetting(ada, "self_name"), "Bea Lind");
        tryVerify(() => !save.shown);
        compare(child(app.contentItem, "profileName").text, "Bea Lind");
    }

    function test_theProfileChoosesWhoCanFindYou() {
        const ada = device("Ada");
        const app = appOf(ada);
        child(app.contentItem, "profileCard").clicked();
        tryCompare(app.navigator, "depth", 2);
        const profile = app.navigator.currentItem;
        verify(child(profile, "visibleCard").selected);
        child(profile, "visibleCard").tapped();
        verify(ada.visible);
        child(profile, "hiddenCard").tapped();
        tryVerify(() => !ada.visible, timeout);
        verify(child(profile, "hiddenCard").selected);
        verify(!child(profile, "profilePill").shown);
        compare(Devices.storedSetting(ada, "visible"), false);
    }

    // Newest first, at most 300 lines; a new line shows at the top at once. Copy all copies the
    // oldest first.
    function test_theLogShowsNewestFirstAndCopiesOldestFirst() {
        const ada = device("Ada");
        const app = appOf(ada);
        const screen = push(app, "LogScreen.qml", { controller: ada });
        const list = screen.list;
        ada.log("first of mine");
        ada.log("second of mine");
        tryVerify(() => list.itemAtIndex(0) && list.itemAtIndex(0).text.endsWith("second of mine"));
        verify(list.itemAtIndex(1).text.endsWith("first of mine"));

        while (ada.logLines.length < 300)
            ada.log("filler");
        const oldest = ada.logLines[0];
        ada.log("the newest");
        compare(ada.logLines.length, 300);
        compare(screen.log.count, 300);
        verify(ada.logLines.indexOf(oldest) < 0);
        list.positionViewAtBeginning();
        tryVerify(() => list.itemAtIndex(0) && list.itemAtIndex(0).text.endsWith("the newest"));
        verify(/^\d\d:\d\d:\d\d  the newest$/.test(list.itemAtIndex(0).text));

        child(app.navigator.currentItem, "copyAll").clicked();
        const copied = Devices.clipboard();
        compare(copied, ada.logLines.join("\n"));
        verify(copied.endsWith("the newest"));
        tryCompare(app.messages, "message", "Log copied");
    }

    function test_anEmptyLogCopiesEmptyText() {
        const ada = device("Ada");
        const app = appOf(ada);
        const fresh = Devices.make(false);
        compare(fresh.logLines.length, 0);
        const screen = push(app, "LogScreen.qml", { controller: fresh });
        compare(screen.list.count, 0);
        screen.copyAll();
        compare(Devices.clipboard(), "");
        tryCompare(app.messages, "message", "Log copied");
    }

    function test_helpNavigation() {
        const ada = device("Ada");
        const app = appOf(ada);
        child(app.contentItem, "faqRow").clicked();
        tryCompare(app.navigator, "depth", 2);
        const faq = app.navigator.currentItem;
        const question = child(faq, "question_0");
        verify(!child(question, "answer").visible);
        question.clicked();
        verify(child(question, "answer").visible);
        // "More in Help" pushes a new help screen, and its questions row another list above it.
        child(faq, "moreHelp").clicked();
        tryCompare(app.navigator, "depth", 3);
        compare(app.navigator.currentItem.objectName, "helpScreen");
        child(app.navigator.currentItem, "helpFaq").clicked();
        tryCompare(app.navigator, "depth", 4);
        child(app.navigator.currentItem, "moreHelp").clicked();
        tryCompare(app.navigator, "depth", 5);
        const help = app.navigator.currentItem;
        compare(help.objectName, "helpScreen");

        // The backup topic: numbered points from 1, and its link opens the full backup screen.
        child(help, "topic_7").clicked();
        tryCompare(app.navigator, "depth", 6);
        const article = app.navigator.currentItem;
        compare(child(article, "articleTitle").text, "Backup and moving to a new device");
        const numbers = findChildren(article, "pointNumber");
        compare(numbers.map(n => n.children[0].text).join(","), "1,2,3");
        child(article, "link_backup").clicked();
        tryCompare(app.navigator, "depth", 7);
        compare(app.navigator.currentItem.objectName, "backupScreen");
        compare(app.navigator.currentItem.controller, ada);
    }

    function test_privacyLinksAndTheLicences() {
        const ada = device("Ada");
        const app = appOf(ada);
        child(app.contentItem, "aboutRow").clicked();
        tryCompare(app.navigator, "depth", 2);
        const about = app.navigator.currentItem;
        compare(child(child(about, "aboutId"), "rowSelectable").text, ada.selfId);
        child(about, "aboutPrivacy").clicked();
        tryCompare(app.navigator, "depth", 3);
        const privacy = app.navigator.currentItem;
        child(privacy, "link_web").clicked();
        tryCompare(app.navigator, "depth", 4);
        compare(app.navigator.currentItem.objectName, "webAccessScreen");
        app.navigator.pop();
        child(privacy, "link_lock").clicked();
        tryCompare(app.navigator, "depth", 4);
        compare(app.navigator.currentItem.objectName, "appLockSettings");
        app.navigator.pop();
        child(privacy, "link_relay").clicked();
        tryCompare(app.navigator, "depth", 4);
        compare(app.navigator.currentItem.objectName, "relayScreen");
        app.navigator.pop();
        app.navigator.pop();

        child(about, "aboutLicences").clicked();
        tryCompare(app.navigator, "depth", 3);
        const licences = app.navigator.currentItem;
        for (const name of ["Qt 6", "OpenSSL", "SQLite", "Inter", "Space Grotesk", "Material Icons"])
            verify(findChild(licences, "licence_" + name) !== null, name);
        child(licences, "licence_Inter").clicked();
        tryCompare(app.navigator, "depth", 4);
        verify(child(app.navigator.currentItem, "licenceBody").text.indexOf("SIL OPEN FONT LICENSE") >= 0);
    }

    function test_storageWithNothing() {
        const ada = device("Ada");
        const app = appOf(ada);
        const screen = push(app, "StorageScreen.qml", { controller: ada });
        tryVerify(() => !screen.storage.measuring, timeout);
        compare(child(screen, "storageTotal").text, Format.formatBytes(0));
        compare(screen.storage.kinds.map(k => k.name + "=" + k.bytes).join(","),
                "Photos=0,Videos=0,Voice messages=0,Files=0");
        verify(!child(screen, "byChat").visible);
        verify(!child(screen, "heldRow").visible);
    }

    // Eleven chats with files: the ten largest, largest first; a file two items share once.
    function test_storageByKindAndChat() {
        const ada = device("Ada");
        const sources = [];
        for (let i = 1; i <= 11; ++i) {
            const source = Devices.pathOf(Devices.blob("file" + i + ".bin", i * 100));
            Devices.receiveFile(ada, "peer-" + i, "Peer " + i, "photo" + i + ".png", source, "image/png");
        }
        const memo = Devices.pathOf(Devices.blob("memo.m4a", 50));
        Devices.receiveFile(ada, "peer-11", "Peer 11", "memo.m4a", memo, "application/octet-stream");
        const app = appOf(ada);
        const screen = push(app, "StorageScreen.qml", { controller: ada });
        tryVerify(() => !screen.storage.measuring, timeout);
        const chats = screen.storage.chats;
        compare(chats.length, 10);
        compare(chats[0].name, "Peer 11");
        compare(chats[0].bytes, 1150);
        compare(chats[9].name, "Peer 2");
        compare(screen.storage.kinds[0].bytes, 6600);
        compare(screen.storage.kinds[2].bytes, 50);
        verify(child(screen, "byChat").visible);
        verify(findChild(screen, "chat_peer-1") === null);
    }

    function findChildren(item, name) {
        const out = [];
        const walk = (node) => {
            if (node.objectName === name)
                out.push(node);
            for (let i = 0; i < node.children.length; ++i)
                walk(node.children[i]);
        };
        walk(item);
        return out;
    }
}
