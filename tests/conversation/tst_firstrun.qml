import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The first run: the splash, the intro tour and onboarding, from a fresh folder to the home
// screen.
TestCase {
    id: test
    name: "FirstRun"
    when: windowShown
    width: 520
    height: 820
    visible: true

    readonly property int timeout: 20000

    function make(file, properties) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/" + file);
        verify(component.status === Component.Ready, component.errorString());
        const object = createTemporaryObject(component, test, properties);
        verify(object !== null);
        waitForRendering(object);
        return object;
    }

    function test_splashPlaysOnceAndKeepsRippling() {
        const splash = make("SplashView.qml", { width: 520, height: 820 });
        const mark = findChild(splash, "splashWordmark");
        compare(splash.intro < 0.4, true);
        compare(mark.opacity, 0);
        tryCompare(splash, "intro", 1, 3000);
        compare(mark.opacity, 1);
        compare(mark.y, 0);
        // The ripples run on after the pop has ended.
        const before = splash.rings;
        tryVerify(() => splash.rings !== before, 3000);
    }

    function test_splashCentre_data() {
        return [
            { tag: "not yet", intro: 0, radius: 0 },
            { tag: "overshoots", intro: 0.2, above: 11 },
            { tag: "settled at the end of its curve", intro: 0.35, radius: 11 },
            { tag: "held", intro: 0.8, radius: 11 },
        ];
    }
    function test_splashCentre(data) {
        const painter = createTemporaryQmlObject(
            "import Tolvia.Conversation; SplashPainter { width: 220; height: 220 }", test);
        painter.intro = data.intro;
        if (data.above !== undefined)
            verify(painter.centreRadius > data.above, "radius " + painter.centreRadius);
        else
            fuzzyCompare(painter.centreRadius, data.radius, 1e-9);
    }

    function test_tourPages_data() {
        return [
            { tag: "onboarding", doneLabel: "Get started", restore: true },
            { tag: "from settings", doneLabel: "Done", restore: false },
        ];
    }
    function test_tourPages(data) {
        const tour = make("IntroPages.qml", { width: 520, height: 820, doneLabel: data.doneLabel,
                                              restoreOffered: data.restore });
        const done = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"done\" }", test);
        done.target = tour;
        const restore = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"restore\" }", test);
        restore.target = tour;
        const skip = findChild(tour, "skipButton");
        const next = findChild(tour, "tourNext");
        const link = findChild(tour, "restoreButton");
        const pages = findChild(tour, "tourPages");
        const titles = ["Talk without the internet", "Calls and walkie-talkie", "Share files and folders",
                        "Delivered, even when they're away", "Private by design"];

        for (let i = 0; i < 4; ++i) {
            compare(tour.currentIndex, i);
            compare(next.text, "Next");
            verify(skip.enabled);
            compare(link.enabled, false);
            compare(pages.currentItem.content.title, titles[i]);
            mouseClick(next);
            tryCompare(tour, "currentIndex", i + 1);
        }
        compare(pages.currentItem.content.title, titles[4]);
        compare(next.text, data.doneLabel);
        compare(skip.enabled, false);
        tryCompare(skip, "opacity", 0, 1000);
        mouseClick(skip);
        compare(done.count, 0);
        compare(link.enabled, data.restore);
        tryCompare(link, "opacity", data.restore ? 1 : 0, 1000);
        if (data.restore) {
            mouseClick(link);
            compare(restore.count, 1);
        }

        // Swiping back from the last page brings Skip back and hides the restore link.
        tryCompare(pages, "contentX", 4 * pages.width, 3000);
        // A slow drag over more than half the width, so that it settles one page back.
        const y = pages.height / 2;
        mousePress(pages, 40, y);
        for (let step = 1; step <= 12; ++step) {
            mouseMove(pages, 40 + step * pages.width * 0.05, y);
            wait(30);
        }
        wait(200);
        mouseMove(pages, 40 + pages.width * 0.6, y);
        mouseRelease(pages, 40 + pages.width * 0.6, y);
        tryCompare(tour, "currentIndex", 3, 3000);
        verify(skip.enabled);
        tryCompare(skip, "opacity", 1, 1000);
        compare(link.enabled, false);
        tryCompare(link, "opacity", 0, 1000);
        mouseClick(skip);
        compare(done.count, 1);

        pages.currentIndex = 4;
        tryCompare(next, "text", data.doneLabel);
        mouseClick(next);
        compare(done.count, 2);
    }

    function test_sceneSize_data() {
        return [
            { tag: "short window", width: 400, height: 260, side: 120 },
            { tag: "large window", width: 1000, height: 1400, side: 340 },
            { tag: "in between", width: 300, height: 900, side: 252 },
        ];
    }
    function test_sceneSize(data) {
        const tour = make("IntroPages.qml", { width: data.width, height: data.height });
        const pages = findChild(tour, "tourPages");
        tryVerify(() => pages.currentItem !== null);
        const scene = findChild(pages.currentItem, "tourScene");
        tryCompare(scene, "width", data.side);
        compare(scene.height, data.side);
        // A page too short for its content scrolls.
        compare(pages.currentItem.contentHeight > pages.currentItem.height, data.side === 120);
    }

    function test_reducedMotionShowsOneStillFrame() {
        const tour = make("IntroPages.qml", { width: 520, height: 820, reducedMotion: true });
        const pages = findChild(tour, "tourPages");
        for (let i = 0; i < 5; ++i) {
            pages.currentIndex = i;
            tryVerify(() => pages.currentItem !== null && pages.currentItem.index === i);
            const scene = findChild(pages.currentItem, "tourScene");
            compare(scene.t, 0.62);
            wait(50);
            compare(scene.t, 0.62);
        }
        // Without the wish for less motion the scene moves.
        tour.reducedMotion = false;
        const moving = findChild(pages.currentItem, "tourScene");
        tryVerify(() => moving.t !== 0.62, 3000);
    }

    function makeApp(controller) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        return createTemporaryObject(component, null, { controller: controller, width: 700, height: 900 });
    }

    function typeText(text) {
        for (const ch of text)
            keyClick(ch);
    }

    function test_firstRun_data() {
        return [
            { tag: "visible", visible: true, name: "Ada Lovelace", initials: "AL",
              sentence: "People on this Wi-Fi can now find you as \"Ada Lovelace\"." },
            { tag: "hidden", visible: false, name: "Bo", initials: "B",
              sentence: "You're set up as \"Bo\", hidden from Nearby lists. You can still start chats with people nearby." },
        ];
    }
    function test_firstRun(data) {
        const controller = Devices.make(true);
        const app = makeApp(controller);
        compare(app.firstScreen, "splash");
        tryCompare(app, "firstScreen", "onboarding", timeout);
        tryVerify(() => findChild(app, "onboarding").item !== null);
        const screen = findChild(app, "onboarding").item;
        tryCompare(screen.tour, "opacity", 1, 2000);

        // The tour first; Skip leaves it for the name step.
        mouseClick(findChild(screen.tour, "skipButton"));
        tryVerify(() => screen.pagesView.currentItem !== null
                  && screen.pagesView.currentItem.objectName === "namePage");
        const back = findChild(screen, "backButton");
        const main = findChild(screen, "mainButton");
        const field = findChild(screen.pagesView.currentItem, "nameField");
        // A device that never saved a name starts with an empty field.
        compare(field.text, "");
        // Above it, the own picture to change, "?" while there is no name.
        const nameAvatar = findChild(screen.pagesView.currentItem, "nameAvatar");
        compare(nameAvatar.Accessible.name, "Change profile picture");
        compare(nameAvatar.radius, 48);
        compare(findChild(nameAvatar, "editableFace").initials, "?");
        compare(findChild(screen.pagesView.currentItem, "photoHint").text, "Add a photo (optional)");
        tryVerify(() => field.activeFocus, 2000);
        compare(main.text, "Continue");
        compare(main.enabled, false);

        // Spaces only: Continue stays off and Enter stays on the step.
        typeText("   ");
        compare(main.enabled, false);
        keyClick(Qt.Key_Return);
        compare(screen._step, "name");
        field.clear();
        screen._name = "";

        // A 31st character cannot be typed.
        typeText("abcdefghijabcdefghijabcdefghijX");
        compare(field.text.length, 30);
        field.clear();
        screen._name = "";

        typeText(data.name.charAt(0));
        verify(main.enabled);
        compare(findChild(screen, "previewTitle").text, data.name.charAt(0));
        compare(findChild(screen, "previewAvatar").initials, data.name.charAt(0).toUpperCase());
        typeText(data.name.substring(1) + "  ");
        compare(findChild(screen, "previewAvatar").initials, data.initials);
        mouseClick(main);
        tryVerify(() => screen.pagesView.currentItem.objectName === "visibilityPage");
        compare(screen._index, 1);
        verify(screen._forward);

        // Back returns to the name step with the name kept and the field focused again.
        tryCompare(screen.pagesView, "busy", false);
        mouseClick(back);
        tryVerify(() => screen.pagesView.currentItem.objectName === "namePage");
        compare(screen._forward, false);
        const again = findChild(screen.pagesView.currentItem, "nameField");
        compare(again.text, data.name + "  ");
        tryVerify(() => again.activeFocus, 2000);
        // Back on the name step shows the tour from its first page, and leaving it keeps the name.
        mouseClick(back);
        tryCompare(screen, "_showIntro", true);
        tryVerify(() => screen.tour !== null && screen.tour.currentIndex === 0);
        screen.tour.next();
        screen.tour.next();
        screen.tour.next();
        screen.tour.next();
        tryCompare(screen.tour, "currentIndex", 4, 3000);
        tryCompare(screen, "_tourShown", 1, 2000);
        mouseClick(findChild(screen.tour, "tourNext"));
        tryVerify(() => screen.pagesView.currentItem.objectName === "namePage");
        const kept = findChild(screen.pagesView.currentItem, "nameField");
        compare(kept.text, data.name + "  ");
        tryVerify(() => kept.activeFocus, 2000);
        keyClick(Qt.Key_Return);
        tryVerify(() => screen.pagesView.currentItem.objectName === "visibilityPage");
        tryCompare(screen.pagesView, "busy", false);
        const choice = findChild(screen.pagesView.currentItem, data.visible ? "visibleChoice" : "hiddenChoice");
        mouseClick(choice);
        compare(screen._visible, data.visible);
        verify(choice.selected);
        mouseClick(main);
        tryVerify(() => screen.pagesView.currentItem.objectName === "donePage");
        tryCompare(screen.pagesView, "busy", false);
        compare(main.text, "Start chatting");
        compare(findChild(screen.pagesView.currentItem, "stepSubtitle").text, data.sentence);
        // Three segments, all filled on the last step.
        compare(screen._steps.length, 3);
        compare(screen._index, 2);

        // One press finishes; a second one finds the button off and Back hidden.
        mouseClick(main);
        verify(screen._busy);
        compare(main.enabled, false);
        compare(back.enabled, false);
        mouseClick(main);
        tryCompare(app, "firstScreen", "home", timeout);
        compare(controller.onboarded, true);
        compare(controller.selfName, data.name);
        compare(controller.visible, data.visible);
        compare(controller.selfNamed, true);
        // Visible: people nearby find it under the chosen name; hidden: it is not on the network.
        const suffix = " · " + controller.selfId.substring(0, 4);
        if (data.visible)
            tryVerify(() => Devices.advertised().includes(data.name + suffix), timeout);
        else
            tryVerify(() => !Devices.advertised().some(n => n.endsWith(suffix)), timeout);
        // The cross-fade ends with onboarding gone.
        tryVerify(() => findChild(app, "onboarding").item === null, 2000);
    }

    // A photo added and removed on the name step, as a user would: the caption follows it, and
    // the name typed before stays in the field, on the same step, with the setup going on.
    function test_aPhotoAddedAndRemovedKeepsTheName() {
        // Its pictures go to the map the screens follow, as the product's do.
        const controller = Devices.makeShown();
        const app = makeApp(controller);
        tryCompare(app, "firstScreen", "onboarding", timeout);
        tryVerify(() => findChild(app, "onboarding").item !== null);
        const screen = findChild(app, "onboarding").item;
        tryCompare(screen.tour, "opacity", 1, 2000);
        mouseClick(findChild(screen.tour, "skipButton"));
        tryVerify(() => screen.pagesView.currentItem !== null
                  && screen.pagesView.currentItem.objectName === "namePage");
        tryCompare(screen.pagesView, "busy", false);
        const page = screen.pagesView.currentItem;
        const field = findChild(page, "nameField");
        tryVerify(() => field.activeFocus, 2000);
        typeText("Ada Lovelace");
        compare(field.text, "Ada Lovelace");
        const avatar = findChild(page, "nameAvatar");
        const hint = findChild(page, "photoHint");
        compare(hint.text, "Add a photo (optional)");

        // Chosen, then placed on the crop screen and taken.
        avatar._picked(Devices.pictureFile(400, 300, "#FF3070C0"), avatar._change);
        let crop = null;
        tryVerify(() => (crop = findChild(app.contentItem, "cropScreen")) !== null, timeout);
        const done = findChild(crop, "cropDone");
        tryVerify(() => done.enabled, timeout);
        tryCompare(app.navigator, "busy", false);
        mouseClick(done);
        tryVerify(() => avatar.hasPicture, timeout);
        tryCompare(app.navigator, "depth", 1, timeout);
        compare(hint.text, "Change photo");
        compare(findChild(app, "onboarding").item, screen);
        compare(field.text, "Ada Lovelace");

        // Removed through the avatar's sheet.
        tryCompare(app.navigator, "busy", false);
        tryCompare(screen, "opacity", 1);
        waitForRendering(screen);
        mouseClick(avatar);
        const sheet = avatar.sheet;
        tryCompare(sheet, "opened", true);
        const remove = findChild(sheet.contentItem, "removePhoto");
        verify(remove.visible);
        mouseClick(remove);
        tryVerify(() => !avatar.hasPicture, timeout);
        tryCompare(sheet, "visible", false);
        compare(hint.text, "Add a photo (optional)");
        compare(findChild(app, "onboarding").item, screen, "the setup goes on");
        compare(screen._showIntro, false);
        compare(screen._step, "name");
        compare(screen.pagesView.currentItem, page);
        compare(field.text, "Ada Lovelace");
        compare(screen._name, "Ada Lovelace");
        verify(findChild(screen, "mainButton").enabled);
    }

    // The name given on the name step is the screen's own: a later change of the controller
    // (the photo removed) does not put the saved one back, however the name was written.
    function test_theNameStaysWhenTheControllerChanges() {
        const controller = Devices.makeShown();
        tryVerify(() => controller.ready, timeout);
        const screen = make("OnboardingScreen.qml", { width: 520, height: 820, controller: controller });
        compare(screen._name, "");
        Devices.write(screen, "_name", "Ada Lovelace");
        compare(screen._name, "Ada Lovelace");
        let done = false;
        controller.changeAvatar(Devices.png(64, 64, "#FF3070C0")).then(() => done = true);
        tryVerify(() => done, timeout);
        done = false;
        controller.clearAvatar().then(() => done = true);
        tryVerify(() => done, timeout);
        compare(screen._name, "Ada Lovelace");
        compare(findChild(screen.pagesView.currentItem, "nameField").text, "Ada Lovelace");
    }

    function test_aSavedNameFillsTheField() {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        // A blank name keeps the default one and counts as no saved name.
        const defaultName = controller.selfName;
        controller.finishOnboarding(false, "   ", true);
        tryVerify(() => controller.onboarded, timeout);
        compare(controller.selfName, defaultName);
        compare(controller.selfNamed, false);

        const fresh = make("OnboardingScreen.qml", { width: 520, height: 820, controller: controller });
        compare(fresh._name, "");
        Devices.onboard(controller, "Cleo");
        tryCompare(controller, "selfNamed", true, timeout);
        const named = make("OnboardingScreen.qml", { width: 520, height: 820, controller: controller });
        compare(named._name, "Cleo");
    }

    function test_theTourOffersToRestoreABackup() {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        const screen = make("OnboardingScreen.qml", { width: 520, height: 820, controller: controller });
        tryCompare(screen.tour, "opacity", 1, 2000);
        const offer = findChild(screen.tour, "restoreButton");
        compare(offer.offered, false);
        while (!screen.tour.last)
            screen.tour.next();
        tryCompare(offer, "offered", true, 2000);
        tryCompare(offer, "opacity", 1, 2000);
        mouseClick(offer);
        const pages = findChild(screen, "restorePages");
        tryCompare(pages, "depth", 2, 2000);
        tryCompare(pages, "busy", false, 2000);
        const backup = pages.currentItem;
        compare(backup.objectName, "backupScreen");
        // Without a controller only the restore card is there.
        compare(backup.controller, null);
        // Back closes it and the tour is there again, still on its last page.
        mouseClick(findChild(backup, "back"));
        tryCompare(pages, "depth", 1, 2000);
        compare(pages.visible, false);
        compare(offer.offered, true);
        compare(controller.onboarded, false);
    }
}
