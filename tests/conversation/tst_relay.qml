import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "RelayScreen"
    when: windowShown
    // Shown, so that taps reach the screen.
    visible: true
    width: 800
    height: 1800

    readonly property int timeout: 20000

    // Every test file shares one window, sized by whichever came first; this screen is tall and
    // is tapped near its bottom.
    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 1800);
    }

    function makeScreen() {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, "Rhea");
        tryVerify(() => controller.onboarded, timeout);
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/RelayScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        return createTemporaryObject(component, test, { controller: controller, width: 800, height: 1800 });
    }

    function shown(screen, name) {
        const item = findChild(screen, name);
        verify(item !== null, name);
        return item.visible;
    }

    function test_turnOnChoosePeopleAndClear() {
        const screen = makeScreen();
        const relay = screen.relay;

        // Off: no people, kinds or limits; what is held is still listed.
        compare(relay.summary, "Off");
        verify(findChild(screen, "mode_off").selected);
        verify(!shown(screen, "peopleLabel"));
        verify(!shown(screen, "holds_text"));
        verify(!shown(screen, "capRow"));
        compare(findChild(screen, "heldTitle").text, "Nothing");
        verify(!shown(screen, "clearAll"));

        const card = findChild(screen, "mode_everyone");
        mouseClick(card);
        tryCompare(relay, "mode", "everyone");
        compare(relay.summary, "On \u00B7 everyone \u00B7 2 GB \u00B7 7 days \u00B7 files up to 100 MB");
        verify(shown(screen, "capRow"));
        verify(!shown(screen, "hiddenNote"));

        // Chosen with nobody ticked yet: the count is 0, then the one candidate is ticked.
        mouseClick(findChild(screen, "mode_chosen"));
        tryCompare(relay, "mode", "chosen");
        verify(shown(screen, "peopleLabel"));
        compare(findChild(screen, "peopleLabel").label, "People (0)");
        const cleo = Devices.stranger("Cleo");
        Devices.receive(screen.controller, cleo, "Cleo", "hello");
        tryVerify(() => findChild(screen, "choose_Cleo") !== null, timeout);
        // A new row is laid out on the next frame.
        waitForRendering(screen);
        mouseClick(findChild(screen, "choose_Cleo"));
        tryVerify(() => relay.people.length === 1);
        compare(relay.people[0], cleo);
        tryCompare(findChild(screen, "peopleLabel"), "label", "People (1)");

        // What it holds: text hides the largest file and shows the note about claims.
        verify(!shown(screen, "claimsNote"));
        mouseClick(findChild(screen, "holds_text"));
        tryCompare(relay, "holds", "text");
        verify(!shown(screen, "fileRow"));
        verify(shown(screen, "claimsNote"));
        mouseClick(findChild(screen, "holds_everything"));
        tryCompare(relay, "holds", "everything");
        verify(shown(screen, "fileRow"));

        // A held item from Cleo, for someone away.
        Devices.leave(screen.controller, cleo, Devices.stranger("Dana"), 1500);
        tryCompare(relay, "heldCount", 1, timeout);
        // The screen's view hears of the held item after the relay itself.
        tryCompare(findChild(screen, "heldTitle"), "text", "1 message for 1 person");
        tryCompare(findChild(screen, "heldSubtitle"), "text", Format.formatBytes(1500) + " of 2 GB");
        tryVerify(() => findChild(screen, "sender_Cleo") !== null);
        waitForRendering(screen);
        compare(findChild(findChild(screen, "sender_Cleo"), "senderSubtitle").text,
                "1 message \u00B7 " + Format.formatBytes(1500) + " \u00B7 for Unknown");

        // Cancel keeps it; confirming clears it.
        const dialog = findChild(screen, "confirmClear");
        mouseClick(findChild(findChild(screen, "sender_Cleo"), "clear"));
        tryCompare(dialog, "opened", true);
        compare(dialog.title, "Clear what Cleo left here?");
        mouseClick(findChild(dialog, "cancelClear"));
        tryCompare(dialog, "visible", false);
        compare(relay.heldCount, 1);
        mouseClick(findChild(screen, "clearAll"));
        tryCompare(dialog, "opened", true);
        compare(dialog.title, "Clear held messages?");
        mouseClick(findChild(dialog, "confirmClearButton"));
        tryCompare(relay, "heldCount", 0);
        compare(findChild(screen, "heldTitle").text, "Nothing");
    }

    function test_limitsAndTexts() {
        const screen = makeScreen();
        const relay = screen.relay;
        compare(screen._mbLabel(512), "512 MB");
        compare(screen._mbLabel(1024), "1 GB");
        compare(screen._mbLabel(5120), "5 GB");
        compare(screen._mbLabel(3000), "3 GB");
        compare(screen._count(1), "1 message");
        compare(screen._count(2), "2 messages");

        relay.setMode("everyone");
        tryCompare(relay, "mode", "everyone");
        const cap = findChild(findChild(screen, "capRow"), "pick");
        compare(cap.currentIndex, 2);
        compare(cap.displayText, "2 GB");
        cap.activated(3);
        tryCompare(relay, "capMb", 5120);
        compare(cap.currentIndex, 3);

        // A value written by other means shows no selection; the summary rounds it down.
        relay.setCapMb(3000);
        tryCompare(relay, "capMb", 3000);
        compare(cap.currentIndex, -1);
        compare(cap.displayText, "");
        relay.setDays(1);
        relay.setHolds("media");
        tryCompare(relay, "holds", "media");
        compare(relay.summary, "On \u00B7 everyone \u00B7 2 GB \u00B7 1 day \u00B7 photos and voice");

        const share = findChild(findChild(screen, "shareRow"), "pick");
        share.activated(3);
        tryCompare(relay, "sharePercent", 100);
        compare(share.displayText, "No limit");
    }

    // A limit's drop-down from the keyboard: Space opens its list at the current entry, the
    // arrows move through it, Enter chooses and saves; Escape closes it without choosing.
    function test_dropDownByKeyboard() {
        const screen = makeScreen();
        const relay = screen.relay;
        relay.setMode("everyone");
        tryCompare(relay, "mode", "everyone");
        const days = findChild(findChild(screen, "daysRow"), "pick");
        compare(days.displayText, "7 days");
        days.forceActiveFocus();
        keyClick(Qt.Key_Space);
        tryCompare(days.popup, "opened", true);
        compare(days.highlightedIndex, 2);
        keyClick(Qt.Key_Down);
        compare(days.highlightedIndex, 3);
        keyClick(Qt.Key_Return);
        tryCompare(days.popup, "visible", false);
        tryCompare(relay, "days", 14);
        compare(days.displayText, "14 days");

        keyClick(Qt.Key_Space);
        tryCompare(days.popup, "opened", true);
        keyClick(Qt.Key_Up);
        keyClick(Qt.Key_Escape);
        tryCompare(days.popup, "visible", false);
        compare(relay.days, 14);
        compare(days.displayText, "14 days");
        // Its list is drawn as the app's menus are.
        compare(days.popup.background.radius, Theme.menuRadius);
        compare(days.popup.background.color, Theme.raised);
    }

    function test_openedFromTheHomeScreen() {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, "Rhea");
        tryVerify(() => controller.onboarded, timeout);
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        const button = findChild(app.contentItem, "relayButton");
        button.clicked();
        tryCompare(app.navigator, "depth", 2);
        compare(app.navigator.currentItem.objectName, "relayScreen");
        compare(app.navigator.currentItem.controller, controller);
        findChild(app.navigator.currentItem, "back").clicked();
        tryCompare(app.navigator, "depth", 1);
    }
}
