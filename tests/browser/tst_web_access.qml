import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Browser
import Tolvia.BrowserTesting

TestCase {
    id: test
    name: "WebAccessScreen"
    when: windowShown
    visible: true
    width: 800
    height: 1600

    readonly property int timeout: 20000
    readonly property string firefox: "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"

    MessageHost { id: host }

    // Every test file shares one window; the screen is tall and is tapped near its bottom.
    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 1600);
    }

    // A binding loop while the screen is shown fails the test that showed it.
    function init() {
        failOnWarning(/Binding loop detected/);
    }

    function makeScreen(on) {
        const controller = Browsers.make("Ada", on);
        const component = Qt.createComponent("qrc:/Tolvia/Browser/WebAccessScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        const screen = createTemporaryObject(component, test, {
            controller: controller, messages: host, width: 800, height: 1600 });
        // Rows inside panels are laid out at the next frame; taps wait for it.
        waitForRendering(screen);
        return screen;
    }
    function settle(screen) {
        waitForRendering(screen);
    }
    function item(screen, name) {
        const found = findChild(screen, name);
        verify(found !== null, name);
        return found;
    }
    function test_offShowsIntroSwitchAndClosingOnly() {
        const screen = makeScreen(false);
        verify(item(screen, "intro").visible);
        verify(item(screen, "accessSwitch").visible);
        compare(item(screen, "accessSwitch").checked, false);
        verify(item(screen, "closing").visible);
        compare(item(screen, "whileOn").visible, false);
        // Turning it on shows the rest.
        mouseClick(item(screen, "accessSwitch"));
        tryCompare(item(screen, "whileOn"), "visible", true, timeout);
        compare(screen.access.enabled, true);
    }

    function test_noNetworkShowsNoAddresses() {
        const screen = makeScreen(true);
        Browsers.setAddresses(screen.controller, []);
        tryCompare(item(screen, "noNetwork"), "visible", true);
        compare(item(screen, "noNetwork").text, "Not connected to a network.");
        compare(findChild(screen, "address_http://192.168.1.20:" + screen.controller.port), null);
    }

    function test_tappingAnAddressCopiesIt() {
        const screen = makeScreen(true);
        Browsers.setAddresses(screen.controller, ["192.168.1.20"]);
        const url = "http://192.168.1.20:" + screen.controller.port;
        tryVerify(() => findChild(screen, "address_" + url) !== null);
        settle(screen);
        compare(item(screen, "noNetwork").visible, false);
        item(screen, "address_" + url).clicked();
        compare(Browsers.clipboard(), url);
        tryCompare(host, "message", "Copied " + url);
    }

    function test_twoWaitingPairingsOldestFirst() {
        const screen = makeScreen(true);
        Browsers.ask(screen.controller, "127.0.0.2", "Work laptop", firefox);
        Browsers.passTime(5);
        Browsers.ask(screen.controller, "127.0.0.3", "", firefox);
        tryVerify(() => screen.access.waiting.length === 2, timeout);
        settle(screen);
        const cards = [];
        const walk = (node) => {
            if (node.objectName === "pairingCard" && node.visible)
                cards.push(node);
            for (let i = 0; i < node.children.length; ++i)
                walk(node.children[i]);
        };
        tryVerify(() => { cards.length = 0; walk(screen); return cards.length === 2; });
        compare(cards[0].pairing.name, "Work laptop");
        compare(findChild(cards[0], "pairingTitle").text, "\"Work laptop\" wants to use Tolvia");
        compare(findChild(cards[0], "pairingLine").text,
                "Firefox on Linux, at 127.0.0.2. Allow only if it shows this code:");
        // A name that is its kind is not said twice.
        compare(findChild(cards[1], "pairingLine").text,
                "at 127.0.0.3. Allow only if it shows this code:");
        // Allow from the card: the card goes, the other stays.
        findChild(cards[0], "allow").clicked();
        tryVerify(() => screen.access.waiting.length === 1, timeout);
        compare(screen.access.waiting[0].name, "Firefox on Linux");
    }

    function test_rowsFollowTheirContentAtEveryWidth() {
        const screen = makeScreen(true);
        Browsers.setAddresses(screen.controller, ["192.168.1.20"]);
        Browsers.pair(screen.controller, "127.0.0.4", "Desk");
        Browsers.pair(screen.controller, "127.0.0.5", "A browser with a name long enough to be cut");
        Browsers.ask(screen.controller, "127.0.0.6", "Kitchen", firefox);
        screen.access.sendToBrowsers([Qt.resolvedUrl("tst_web_access.qml")]);
        tryCompare(item(screen, "sessionsLabel"), "label", "Browsers with access (2)", timeout);
        tryVerify(() => findChild(screen, "outbox_tst_web_access.qml") !== null, timeout);
        for (const width of [320, 800, 480, 1200]) {
            screen.width = width;
            settle(screen);
            const offered = item(screen, "outbox_tst_web_access.qml");
            compare(offered.height, Math.max(64, offered.children[0].implicitHeight + 20));
            for (const row of [item(screen, "session_Desk"), item(screen, "chooseForBrowsers")]) {
                verify(row.height >= 64, row.objectName + " at " + width);
                compare(row.height, Math.max(64, row.contentItem.implicitHeight + 20),
                        row.objectName + " at " + width);
            }
        }
    }

    function test_namesThatTurnTextAroundShowAsWritten() {
        const screen = makeScreen(true);
        const name = "invoice\u202Efdp.exe";
        Browsers.ask(screen.controller, "127.0.0.7", name, firefox);
        tryVerify(() => screen.access.waiting.length === 1, timeout);
        // The pairing keeps the name it asked for; the card shows it without the override.
        compare(screen.access.waiting[0].name, name);
        let card = null;
        tryVerify(() => {
            card = findChild(screen, "pairingCard");
            return card !== null && card.visible;
        }, timeout);
        compare(findChild(card, "pairingTitle").text, "\"invoicefdp.exe\" wants to use Tolvia");

        Browsers.pair(screen.controller, "127.0.0.8", "\u2067Desk\u200F");
        tryCompare(item(screen, "sessionsLabel"), "label", "Browsers with access (1)", timeout);
        settle(screen);
        const row = item(screen, "session_\u2067Desk\u200F");
        compare(findChild(row, "sessionName").text, "Desk");
    }

    function test_aCardShowsItsCodeInTwoHalves() {
        const controller = Browsers.make("Ada", true);
        const component = Qt.createComponent("qrc:/Tolvia/Browser/WebPairingCard.qml");
        verify(component.status === Component.Ready, component.errorString());
        const card = createTemporaryObject(component, test, {
            controller: controller, width: 420,
            pairing: { id: "x", name: "Den", kind: "Den", address: "", code: "007042" } });
        compare(findChild(card, "pairingCode").text, "007 042");
        compare(findChild(card, "pairingLine").text,
                "at an unknown address. Allow only if it shows this code:");
        // An empty pairing shows nothing.
        card.pairing = ({});
        compare(card.visible, false);
    }

    function test_openStreamAndRenameAndRemove() {
        const screen = makeScreen(true);
        const session = Browsers.pair(screen.controller, "127.0.0.4", "Desk");
        tryCompare(item(screen, "sessionsLabel"), "label", "Browsers with access (1)", timeout);
        settle(screen);
        const row = item(screen, "session_Desk");
        const line = findChild(row, "sessionLine");
        verify(line.text.startsWith("Firefox on Linux · Last used "), line.text);
        verify(line.text.endsWith(" · 127.0.0.4"), line.text);
        Browsers.openStream(screen.controller, session);
        tryVerify(() => findChild(item(screen, "session_Desk"), "sessionLine").text
                        .startsWith("Firefox on Linux · Open now"), timeout);
        Browsers.closeStreams();
        tryVerify(() => findChild(item(screen, "session_Desk"), "sessionLine").text.indexOf("Last used") >= 0, timeout);

        // Naming: only spaces leave the name as it was; a name is saved.
        findChild(item(screen, "session_Desk"), "rename").clicked();
        const dialog = findChild(screen, "browserRenameDialog");
        tryCompare(dialog, "opened", true);
        const field = findChild(dialog.contentItem, "browserNameField");
        compare(field.text, "Desk");
        field.text = "   ";
        dialog.accept();
        tryCompare(dialog, "visible", false);
        wait(50);
        compare(Browsers.nameOf(screen.controller, session), "Desk");
        findChild(item(screen, "session_Desk"), "rename").clicked();
        tryCompare(dialog, "opened", true);
        findChild(dialog.contentItem, "browserNameField").text = "Kitchen  PC";
        dialog.accept();
        tryVerify(() => screen.access.sessions[0].name === "Kitchen PC", timeout);
        tryVerify(() => findChild(screen, "session_Kitchen PC") !== null);
        settle(screen);

        findChild(item(screen, "session_Kitchen PC"), "remove").clicked();
        tryCompare(item(screen, "sessionsLabel"), "label", "Browsers with access (0)", timeout);
        verify(item(screen, "noSessions").visible);
    }

    function test_floatingCardShowsTheOldestAndHidesWhileLocked() {
        const controller = Browsers.make("Ada", true);
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller });
        app._splashElapsed = true;
        compare(app.pairingLayer.visible, false);
        Browsers.ask(controller, "127.0.0.5", "First", firefox);
        Browsers.passTime(5);
        Browsers.ask(controller, "127.0.0.6", "Second", firefox);
        tryCompare(app.pairingLayer, "visible", true, timeout);
        const card = app.pairingLayer.contentItem.item;
        waitForRendering(card);
        compare(card.floating, true);
        compare(card.pairing.name, "First");
        compare(findChild(card, "pairingTitle").text, "\"First\" wants to use Tolvia");

        Browsers.lock(true);
        tryCompare(app.pairingLayer, "visible", false, timeout);
        Browsers.lock(false);
        tryCompare(app.pairingLayer, "visible", true, timeout);
        waitForRendering(app.pairingLayer.contentItem.item);

        // Answered, the next one takes its place; with none left the layer goes.
        findChild(app.pairingLayer.contentItem.item, "deny").clicked();
        tryVerify(() => app.pairingLayer.contentItem.item.pairing.name === "Second", timeout);
        waitForRendering(app.pairingLayer.contentItem.item);
        findChild(app.pairingLayer.contentItem.item, "allow").clicked();
        tryCompare(app.pairingLayer, "visible", false, timeout);
    }

    Component {
        id: plainDialog
        AppDialog {
            title: "Name this browser"
            Text { text: "Over the card" }
        }
    }

    // A dialog dims everything beneath it, the floating card too: the card does not stay bright
    // above the dimming.
    function test_aDialogDimsTheFloatingCard() {
        const controller = Browsers.make("Ada", true);
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller, width: 600, height: 700 });
        app._splashElapsed = true;
        Browsers.ask(controller, "127.0.0.5", "First", firefox);
        tryCompare(app.pairingLayer, "opened", true, timeout);
        const card = app.pairingLayer.contentItem.item;
        waitForRendering(card);
        // A point of the card's own fill, left of its text, halfway down.
        const spot = card.mapToItem(app.contentItem, 4, card.height / 2);
        const before = grabImage(app.contentItem).pixel(spot.x, spot.y);

        const dialog = createTemporaryObject(plainDialog, app.contentItem);
        dialog.open();
        tryCompare(dialog, "opened", true, timeout);
        waitForRendering(app.contentItem);
        const after = grabImage(app.contentItem).pixel(spot.x, spot.y);
        const light = c => 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
        verify(light(after) < 0.7 * light(before),
               "the card under a dialog: " + after + ", before it opened: " + before);
        dialog.close();
    }
}
