import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "Root"
    when: windowShown

    readonly property int timeout: 20000

    Component {
        id: groupViewComponent
        GroupView {}
    }

    Component {
        id: sheet
        Popup {
            width: 300
            height: 200
            modal: true
        }
    }

    function makeApp(controller) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        return createTemporaryObject(component, null, { controller: controller });
    }

    function readyApp(name) {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        const app = makeApp(controller);
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        return app;
    }

    function test_splashStaysUntilTheMinimumAndUntilReady() {
        // Ready long before the minimum: the splash stays until the timer.
        const early = Devices.make(true);
        tryVerify(() => early.ready, timeout);
        const first = makeApp(early);
        compare(first._splashElapsed, false);
        compare(first.firstScreen, "splash");
        tryCompare(first, "_splashElapsed", true, 5000);
        compare(first.firstScreen, "onboarding");

        // The minimum passed before start-up: the splash stays until ready.
        const late = Devices.make(false);
        const second = makeApp(late);
        tryCompare(second, "_splashElapsed", true, 5000);
        compare(second.firstScreen, "splash");
        Devices.start(late);
        tryCompare(second, "firstScreen", "onboarding", timeout);
    }

    function test_aStartFailureEndsTheSplashAtOnce() {
        const app = makeApp(Devices.makeFailing());
        tryCompare(app, "firstScreen", "home", timeout);
        compare(app._splashElapsed, false);
        verify(app.controller.startError.length > 0);
    }

    // A page pushed over onboarding (the crop screen of the photo) leaves it as it was.
    function test_onboardingOutlivesAPageAboveIt() {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        const app = makeApp(controller);
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "onboarding");
        const slot = findChild(app, "onboarding");
        tryVerify(() => slot.item !== null);
        const screen = slot.item;
        screen._name = "Ada";
        app.navigator.push(coverPage);
        tryCompare(app.navigator, "busy", false);
        compare(slot.item, screen);
        app.navigator.pop();
        tryCompare(app.navigator, "busy", false);
        compare(slot.item, screen);
        compare(screen._name, "Ada");
    }

    Component { id: coverPage; Item {} }

    function test_finishingOnboardingGoesHome() {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        const app = makeApp(controller);
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "onboarding");
        controller.finishOnboarding(false, "  Ada  ", true);
        tryCompare(app, "firstScreen", "home", timeout);
        compare(controller.selfName, "Ada");
    }

    function test_themeFollowsTheSetting() {
        const app = readyApp("Ada");
        app.controller.setThemeName("light");
        compare(Theme.dark, false);
        tryCompare(Theme, "signalDark", false, 1000);
        app.controller.setThemeName("dark");
        compare(Theme.dark, true);
        tryCompare(Theme, "signalDark", true, 1000);
    }

    function test_openRequestsBeforeReadyWaitAndOpenInOrder() {
        const controller = Devices.make(false);
        const app = makeApp(controller);
        const nav = app.navigator;
        app._openConversation("first");
        app._openConversation("second");
        compare(nav.depth, 1);
        Devices.start(controller);
        tryCompare(nav, "depth", 2, timeout);
        compare(nav.currentItem.conversationId, "second");
    }

    // The chat page the root opens leads on to the viewer and to a group's details.
    function test_theChatPageLeadsToTheViewerAndGroupDetails() {
        const app = readyApp("Ada");
        const nav = app.navigator;
        const controller = app.controller;
        const photo = Devices.photo("root-harbour.png", "steelblue");
        const id = Devices.receiveFile(controller, "peer-bo", "Bo", "harbour.png", photo, "image/png");
        app._openConversation("peer-bo");
        tryCompare(nav, "depth", 2);
        nav.currentItem.openMedia(id, photo);
        tryCompare(nav, "depth", 3);
        compare(nav.currentItem.objectName, "mediaViewer");
        tryCompare(nav.currentItem, "index", 0);
        compare(nav.currentItem.current.messageId, id);
        nav.pop(null);
        tryCompare(nav, "depth", 1);

        const peer = Devices.stranger("Cy");
        Devices.receive(controller, peer, "Cy", "hello");
        const groups = createTemporaryObject(groupViewComponent, test, { controller: controller, groupId: "" });
        let groupId = "";
        groups.createGroup("Walkers", [{ id: peer, name: "Cy" }]).then(made => groupId = made.groupId);
        tryVerify(() => groupId.length > 0, timeout);
        app._openConversation(groupId);
        tryCompare(nav, "depth", 2);
        nav.currentItem.openTitle();
        tryCompare(nav, "depth", 3);
        compare(nav.currentItem.groupId, groupId);
        nav.pop(null);
    }

    function test_aNotificationTapClosesSheetsAndPagesAbove() {
        const app = readyApp("Ada");
        const nav = app.navigator;
        app._openConversation("chat-one");
        tryCompare(nav, "depth", 2);
        const open = sheet.createObject(nav.currentItem);
        let closed = false;
        open.closed.connect(() => closed = true);
        open.open();
        tryCompare(open, "opened", true);

        app.controller.requestOpen("chat-two");
        tryVerify(() => closed);
        compare(nav.depth, 2);
        compare(nav.currentItem.conversationId, "chat-two");
    }

    function test_browserAccessOpensItsOwnScreen() {
        const app = readyApp("Ada");
        const nav = app.navigator;
        app.browserAccessScreen = Qt.createComponent("BrowserStandIn.qml");
        app._openConversation("web-access");
        tryCompare(nav, "depth", 2);
        compare(nav.currentItem.objectName, "browserAccess");
    }

    function test_aShareBeforeOnboardingIsDropped() {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        const app = makeApp(controller);
        app.shareScreen = Qt.createComponent("ShareStandIn.qml");
        const payload = app.hostState.payloadFrom({ text: "look" });
        app._openShare(payload);
        compare(app.navigator.depth, 1);

        Devices.onboard(controller, "Ada");
        tryVerify(() => controller.onboarded, timeout);
        app._openShare(payload);
        compare(app.navigator.depth, 2);
        compare(app.navigator.currentItem.objectName, "share");
        verify(app.navigator.currentItem.payload !== undefined);
        // A newer share takes the place of the open one.
        app._openShare(app.hostState.payloadFrom({ text: "again" }));
        tryCompare(app.navigator, "depth", 2);
    }

    function test_aSheetStillOpeningIsClosedToo() {
        const app = readyApp("Ada");
        const open = sheet.createObject(app.navigator.currentItem);
        open.open();
        // No event has run since: the sheet is visible and its opening transition has not ended.
        verify(open.visible && !open.opened);
        app._closeAboveFirst();
        tryVerify(() => !open.visible);
    }

    // One order for the overlay: the pairing card beneath the sheets and dialogs, whose dimming
    // covers it; the short messages, the lock and the call above them.
    function test_layersLieInOneOrder() {
        const app = readyApp("Ada");
        const pairing = app.pairingLayer;
        const lock = app.lockLayer;
        const call = app.callLayerPopup;
        const open = sheet.createObject(app.navigator.currentItem);
        verify(open !== null);
        verify(pairing.z < open.z);
        verify(open.z < app.messages.z);
        verify(app.messages.z < lock.z);
        verify(lock.z < call.z);
        compare(lock.parent, pairing.parent);
        compare(call.parent, pairing.parent);
        // Closing what is above the first page leaves the layers alone.
        app._closeAboveFirst();
        verify(pairing.persistent && lock.persistent && call.persistent);
    }

    function test_messagesLieBetweenSheetsAndLayersAndOutliveClosing() {
        const app = readyApp("Ada");
        const host = app.messages;
        const open = sheet.createObject(app.navigator.currentItem);
        open.open();
        host.show("Saved", "", null);
        tryCompare(open, "opened", true);
        tryCompare(host, "opened", true);
        verify(open.z < host.z && host.z < app.lockLayer.z);
        // A notification tap closes the sheet; the short message stays for its time.
        app._closeAboveFirst();
        tryVerify(() => !open.visible);
        verify(host.opened);
        compare(host.message, "Saved");
    }

    function test_callLayer_data() {
        return [
            { tag: "no call", id: "", walkie: false, incoming: false, min: "", exp: "", layer: "none" },
            { tag: "voice call", id: "c1", walkie: false, incoming: true, min: "", exp: "", layer: "call" },
            { tag: "incoming walkie starts as the bar", id: "w1", walkie: true, incoming: true, min: "", exp: "", layer: "bar" },
            { tag: "opened from the bar", id: "w1", walkie: true, incoming: true, min: "", exp: "w1", layer: "walkie" },
            { tag: "outgoing walkie starts full", id: "w2", walkie: true, incoming: false, min: "", exp: "", layer: "walkie" },
            { tag: "minimised", id: "w2", walkie: true, incoming: false, min: "w2", exp: "", layer: "bar" },
            { tag: "a new call starts in its default form", id: "w3", walkie: true, incoming: false, min: "w2", exp: "", layer: "walkie" },
        ];
    }
    function test_callLayer(data) {
        const app = makeApp(Devices.make(false));
        app._minimisedWalkie = data.min;
        app._expandedWalkie = data.exp;
        compare(app.callLayerFor(data.id, data.walkie, data.incoming), data.layer);
    }

}
