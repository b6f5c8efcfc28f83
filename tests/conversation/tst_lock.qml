import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The lock screen over the real root and the lock settings, with the process's real app lock on
// settings and a clock of the test's own.
TestCase {
    id: test
    name: "Lock"
    when: windowShown

    readonly property int timeout: 20000
    property var controller: null

    function init() {
        if (controller === null) {
            controller = Devices.make(true);
            tryVerify(() => controller.ready, timeout);
            Devices.onboard(controller, "Lena");
            tryVerify(() => controller.onboarded, timeout);
        }
    }

    function cleanup() {
        Devices.setLifecycle("resumed");
        verify(Devices.lockWith(""));
    }

    function makeApp() {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        app.requestActivate();
        return app;
    }

    function lockScreenOf(app) {
        const loader = findChild(app, "lockLoader");
        return loader !== null ? loader.item : null;
    }

    function shownLock(app) {
        tryVerify(() => app.lockLayer.visible && lockScreenOf(app) !== null, timeout);
        return lockScreenOf(app);
    }

    // Types on the keypad, waiting for each check that a digit starts.
    function typeDigits(screen, digits: string) {
        for (const d of digits) {
            mouseClick(findChild(screen, "key" + d));
            tryVerify(() => !screen.busy || !screen._shown, timeout);
        }
    }

    function test_aStartWithAPinIsLocked() {
        verify(Devices.lockWith("2468"));
        const app = makeApp();
        // Locked from the first frame: the layer is up before anything was typed.
        verify(app.lockLayer.visible);
        const screen = shownLock(app);
        compare(findChild(screen, "lockPrompt").text, "Enter your PIN");
        compare(findChild(screen, "lockDots").Accessible.name, "0 digits entered");
        typeDigits(screen, "2468");
        tryVerify(() => !app.lockLayer.visible, timeout);
        verify(!Devices.locked());
    }

    function test_withoutAPinNothingIsLaid() {
        verify(Devices.lockWith(""));
        const app = makeApp();
        verify(!app.lockLayer.visible);
        compare(lockScreenOf(app), null);
    }

    function test_threeDigitsTryNothingAndASixDigitPinOpensAtItsSixth() {
        verify(Devices.lockWith("135790"));
        const app = makeApp();
        const screen = shownLock(app);
        typeDigits(screen, "135");
        compare(Devices.lockFailures(), 0);
        compare(findChild(screen, "lockDots").Accessible.name, "3 digits entered");
        typeDigits(screen, "7");
        typeDigits(screen, "9");
        // Wrong at 4 and 5 digits, said nowhere, and not counted: the entry is not over.
        compare(Devices.lockFailures(), 0);
        compare(screen.wrong, false);
        compare(findChild(screen, "lockPrompt").text, "Enter your PIN");
        typeDigits(screen, "0");
        tryVerify(() => !app.lockLayer.visible, timeout);
        compare(Devices.lockFailures(), 0);
    }

    function test_eightWrongDigitsClearThemselves() {
        verify(Devices.lockWith("1111"));
        const app = makeApp();
        const screen = shownLock(app);
        typeDigits(screen, "23456789");
        compare(screen.entered, "");
        compare(screen.wrong, true);
        compare(findChild(screen, "lockPrompt").text, "Wrong PIN, try again");
        typeDigits(screen, "2");
        compare(screen.wrong, false);
        compare(findChild(screen, "lockPrompt").text, "Enter your PIN");
        // A ninth digit never lands.
        screen.entered = "22222222";
        screen.digit("3");
        compare(screen.entered, "22222222");
    }

    function test_theKeyboardTypesDeletesAndSubmits() {
        verify(Devices.lockWith("8080"));
        const app = makeApp();
        const screen = shownLock(app);
        tryVerify(() => screen.activeFocus, timeout);
        Devices.press(app, Qt.Key_1, "1");
        Devices.press(app, Qt.Key_2, "2");
        Devices.press(app, Qt.Key_3, "3");
        compare(screen.entered, "123");
        Devices.press(app, Qt.Key_Backspace);
        compare(screen.entered, "12");
        // Enter with fewer than 4 digits does nothing.
        Devices.press(app, Qt.Key_Return);
        compare(screen.wrong, false);
        compare(Devices.lockFailures(), 0);
        Devices.press(app, Qt.Key_3, "3");
        Devices.press(app, Qt.Key_4, "4");
        tryVerify(() => !screen.busy, timeout);
        compare(Devices.lockFailures(), 0);
        Devices.press(app, Qt.Key_Enter);
        tryVerify(() => screen.wrong, timeout);
        compare(screen.entered, "");
        compare(Devices.lockFailures(), 1);
        // Tab keeps the focus, Escape starts the entry afresh.
        Devices.press(app, Qt.Key_Tab);
        verify(screen.activeFocus);
        Devices.press(app, Qt.Key_5, "5");
        Devices.press(app, Qt.Key_Escape);
        compare(screen.entered, "");
        for (const d of "8080")
            Devices.press(app, Qt.Key_0 + Number(d), d);
        tryVerify(() => !app.lockLayer.visible, timeout);
    }

    // Enter while the check of the fourth digit runs is not lost: once that check has found the
    // digits wrong, the entry counts as one wrong try, with no second check of the same digits.
    function test_aSubmitDuringACheckWaitsForIt() {
        verify(Devices.lockWith("5678"));
        const app = makeApp();
        const screen = shownLock(app);
        typeDigits(screen, "123");
        screen.digit("4");
        verify(screen.busy);
        screen.submit();
        tryVerify(() => !screen.busy && screen.wrong, timeout);
        compare(Devices.lockFailures(), 1);
        compare(screen.entered, "");
    }

    // Escape while locked reaches nothing under the lock: the page stays.
    function test_escapeDoesNotReachThePagesBeneath() {
        verify(Devices.lockWith(""));
        const app = makeApp();
        app.openSearch();
        tryCompare(app.navigator, "depth", 2, timeout);
        verify(Devices.lockWith("4444"));
        const screen = shownLock(app);
        tryVerify(() => screen.activeFocus, timeout);
        Devices.press(app, Qt.Key_Escape);
        wait(100);
        compare(app.navigator.depth, 2);
    }

    function pins_data() {
        return [
            { tag: "4 digits", pin: "1234" },
            { tag: "6 digits", pin: "135790" },
            { tag: "8 digits", pin: "24681357" },
        ];
    }

    // A wrong entry, ended by Enter (4 or 5 digits) or by its eighth digit.
    function wrongEntry(screen, n: int) {
        const before = Devices.lockFailures();
        if (n % 3 === 2) {
            typeDigits(screen, "98989898");
        } else {
            typeDigits(screen, n % 3 === 0 ? "9999" : "99999");
            screen.submit();
        }
        tryVerify(() => !screen.busy && screen.wrong, timeout);
        compare(screen.entered, "");
        compare(Devices.lockFailures(), before + 1);
    }

    // However many first digits were tried on the way, an entry is one try.
    function test_twoWrongEntriesThenTheRightOne_data() {
        return pins_data();
    }
    function test_twoWrongEntriesThenTheRightOne(data) {
        verify(Devices.lockWith(data.pin));
        const app = makeApp();
        const screen = shownLock(app);
        wrongEntry(screen, 1);
        wrongEntry(screen, 2);
        compare(Devices.lockFailures(), 2);
        typeDigits(screen, data.pin);
        tryVerify(() => !app.lockLayer.visible, timeout);
        compare(Devices.lockFailures(), 0);
    }

    function test_tenWrongEntriesThenAWait_data() {
        return pins_data();
    }
    function test_tenWrongEntriesThenAWait(data) {
        verify(Devices.lockWith(data.pin));
        const app = makeApp();
        const screen = shownLock(app);
        for (let i = 0; i < 10; ++i)
            wrongEntry(screen, i);
        verify(!screen.waiting);
        wrongEntry(screen, 10);
        compare(Devices.lockFailures(), 11);
        const prompt = findChild(screen, "lockPrompt");
        tryCompare(prompt, "text", "Too many wrong PINs. Try again in 0:30", timeout);
        verify(screen.waiting);
        compare(findChild(screen, "key1").enabled, false);
        // Nothing is typed, tried or counted while the wait runs.
        screen.digit("1");
        compare(screen.entered, "");
        screen.lock.wrongEntry();
        compare(Devices.lockFailures(), 11);
        Devices.passTime(30);
        tryVerify(() => !screen.waiting, timeout);
        // Tried on the way, its first digits do not start another wait.
        typeDigits(screen, data.pin);
        tryVerify(() => !app.lockLayer.visible, timeout);
        compare(Devices.lockFailures(), 0);
    }

    // Typing at any speed keeps every digit: those typed while a check runs are tried after it.
    function test_digitsTypedDuringAChecksAreKept_data() {
        return [
            { tag: "8 digits, at once", pin: "24681357", gap: 0 },
            { tag: "8 digits, 50 ms apart", pin: "24681357", gap: 50 },
            { tag: "6 digits, at once", pin: "135790", gap: 0 },
            { tag: "6 digits, 50 ms apart", pin: "135790", gap: 50 },
        ];
    }
    function test_digitsTypedDuringAChecksAreKept(data) {
        verify(Devices.lockWith(data.pin));
        const app = makeApp();
        const screen = shownLock(app);
        tryVerify(() => screen.activeFocus, timeout);
        // A wrong entry first, then the right one, each typed as the keyboard does.
        const typeFast = (digits) => {
            for (const d of digits) {
                Devices.press(app, Qt.Key_0 + Number(d), d);
                if (data.gap > 0)
                    wait(data.gap);
            }
        };
        typeFast("97979797");
        tryVerify(() => !screen.busy && screen.wrong, timeout);
        compare(Devices.lockFailures(), 1);
        typeFast(data.pin);
        tryVerify(() => !app.lockLayer.visible, timeout);
        compare(Devices.lockFailures(), 0);
    }

    // An entry that was tried on the way and then given up is one wrong try; digits that were
    // never tried cost nothing.
    function test_givingUpATriedEntryCountsOnce() {
        verify(Devices.lockWith("4826"));
        const app = makeApp();
        const screen = shownLock(app);
        typeDigits(screen, "12");
        screen.back();
        screen.clear();
        compare(Devices.lockFailures(), 0);
        typeDigits(screen, "11111");
        screen.clear();
        compare(Devices.lockFailures(), 1);
        compare(screen.entered, "");
        // Taking back a digit that was tried ends that entry; the digits before it were tried.
        typeDigits(screen, "2222");
        screen.back();
        compare(Devices.lockFailures(), 2);
        screen.back();
        compare(Devices.lockFailures(), 2);
        compare(screen.entered, "22");
        typeDigits(screen, "26");
        screen.back();
        compare(Devices.lockFailures(), 3);
        screen.clear();
        compare(Devices.lockFailures(), 3);
        typeDigits(screen, "4826");
        tryVerify(() => !app.lockLayer.visible, timeout);
        compare(Devices.lockFailures(), 0);
    }

    // The platform's hidden and resumed states; inactive (another window focused) is neither.
    function test_goingAwayLocksAfterTheChosenTime() {
        verify(Devices.lockWith("2580", 60));
        const app = makeApp();
        typeDigits(shownLock(app), "2580");
        tryVerify(() => !app.lockLayer.visible, timeout);

        Devices.setLifecycle("inactive");
        Devices.passTime(3600);
        Devices.setLifecycle("resumed");
        verify(!Devices.locked());

        Devices.setLifecycle("hidden");
        Devices.passTime(59);
        Devices.setLifecycle("resumed");
        verify(!Devices.locked());
        verify(!app.lockLayer.visible);

        Devices.setLifecycle("paused");
        Devices.passTime(60);
        Devices.setLifecycle("resumed");
        verify(Devices.locked());
        const screen = shownLock(app);
        // Every new lock screen starts empty.
        compare(screen.entered, "");
        compare(screen.wrong, false);
    }

    function test_theFingerprintButtonAndItsPrompt() {
        verify(Devices.lockWith("3690", 0, true));
        const app = makeApp();
        const screen = shownLock(app);
        const action = findChild(screen, "keyAction");
        compare(action.iconName, "fingerprint");
        // Asked once by itself when the lock screen appears.
        tryVerify(() => Devices.fingerprintAsks() === 1, timeout);
        wait(100);
        compare(Devices.fingerprintAsks(), 1);
        verify(Devices.locked());
        // A declined prompt leaves the screen as it was; the button asks again.
        typeDigits(screen, "1111");
        screen.submit();
        tryVerify(() => screen.wrong, timeout);
        compare(Devices.lockFailures(), 1);
        Devices.setFingerprintAnswer(true);
        mouseClick(action);
        tryVerify(() => !app.lockLayer.visible, timeout);
        compare(Devices.fingerprintAsks(), 2);
        // The owner's finger: the wrong entries before it count no more.
        compare(Devices.lockFailures(), 0);
    }

    function test_withoutAReaderTheButtonSubmits() {
        verify(Devices.lockWith("3690"));
        const app = makeApp();
        const screen = shownLock(app);
        compare(findChild(screen, "keyAction").iconName, "check");
        wait(100);
        compare(Devices.fingerprintAsks(), 0);
    }

    function unlockedApp(pin: string) {
        verify(Devices.lockWith(pin));
        const app = makeApp();
        typeDigits(shownLock(app), pin);
        tryVerify(() => !app.lockLayer.visible, timeout);
        return app;
    }

    // A file opened in another application spares an absence that begins while it is in
    // front; once the app's window is active again, the next absence counts as any other.
    function test_theGraceOfAnOpenedFileEndsOnReturn() {
        const app = unlockedApp("2580");
        const file = Devices.bytesFile("terms.pdf", "%PDF-1.4");
        verify(FileOpener.open(file));
        verify(Devices.opened().indexOf(file) >= 0);
        Devices.setLifecycle("hidden");
        Devices.passTime(300);
        Devices.setLifecycle("resumed");
        verify(!Devices.locked());

        verify(FileOpener.open(file));
        Devices.setLifecycle("inactive");
        Devices.passTime(20);
        Devices.setLifecycle("resumed");
        Devices.setLifecycle("hidden");
        verify(Devices.locked());
        tryVerify(() => app.lockLayer.visible, timeout);
    }

    // The app's own file chooser is inside the window: going away while it is open locks.
    function test_anInWindowChooserGivesNoGrace() {
        const app = unlockedApp("2580");
        findChild(app, "home").openBackup();
        tryVerify(() => app.navigator.currentItem !== null
                  && app.navigator.currentItem.objectName === "backupScreen", timeout);
        const backup = app.navigator.currentItem;
        backup.chooseFile();
        const chooser = findChild(backup, "backupChooser");
        tryVerify(() => chooser.opened, timeout);
        Devices.setLifecycle("hidden");
        verify(Devices.locked());
    }

    // A dialog that opens by itself beneath the lock leaves the keyboard to the keypad.
    function test_aDialogOpeningBeneathLeavesTheKeyboardToTheLock_data() {
        return [
            { tag: "a restore staged", dialog: "almostDone" },
            { tag: "a passphrase asked", dialog: "passphraseDialog" },
        ];
    }
    function test_aDialogOpeningBeneathLeavesTheKeyboardToTheLock(data) {
        verify(Devices.lockWith(""));
        const app = makeApp();
        findChild(app, "home").openBackup();
        tryVerify(() => app.navigator.currentItem !== null
                  && app.navigator.currentItem.objectName === "backupScreen", timeout);
        const backup = app.navigator.currentItem;
        verify(Devices.lockWith("2580"));
        const screen = shownLock(app);
        tryVerify(() => screen.activeFocus, timeout);
        if (data.dialog === "almostDone")
            backup.backup.staged();
        else
            backup.askPassphrase(false);
        const dialog = findChild(backup, data.dialog);
        tryVerify(() => dialog.opened, timeout);
        tryVerify(() => screen.activeFocus, timeout);
        for (const d of "2580")
            Devices.press(app, Qt.Key_0 + Number(d), d);
        tryVerify(() => !app.lockLayer.visible, timeout);
    }

    // --- The lock settings ---

    function openSettings(app) {
        const home = findChild(app, "home");
        home.openLockSettings();
        tryVerify(() => app.navigator.currentItem !== null
                  && app.navigator.currentItem.objectName === "appLockSettings", timeout);
        return app.navigator.currentItem;
    }

    function openDialog(screen) {
        let dialog = null;
        tryVerify(() => {
            dialog = findChild(screen, "pinDialog");
            return dialog !== null && dialog.opened;
        }, timeout);
        return dialog;
    }

    function answer(screen, pin) {
        const dialog = openDialog(screen);
        if (pin === null) {
            mouseClick(findChild(dialog, "pinCancel"));
        } else {
            dialog.field.text = pin;
            mouseClick(findChild(dialog, "pinOk"));
        }
        tryVerify(() => !dialog.visible, timeout);
        wait(350);
    }

    function test_theSettingsTabOpensTheLockSettings() {
        verify(Devices.lockWith(""));
        const app = makeApp();
        const home = findChild(app, "home");
        home.selectTab(3);
        const button = findChild(app, "lockButton");
        verify(button !== null);
        tryVerify(() => button.visible, timeout);
        button.clicked();
        tryVerify(() => app.navigator.currentItem.objectName === "appLockSettings", timeout);
    }

    function test_settingChangingAndRemovingThePin() {
        verify(Devices.lockWith(""));
        const app = makeApp();
        const screen = openSettings(app);
        compare(findChild(screen, "changePinRow").visible, false);

        // Turning it on asks for a new PIN twice, and no current one.
        findChild(screen, "lockSwitchRow").chosen();
        compare(findChild(openDialog(screen), "dialogTitle").text, "Choose a PIN (4 to 8 digits)");
        answer(screen, "1357");
        compare(findChild(openDialog(screen), "dialogTitle").text, "Enter it again");
        answer(screen, "1357");
        tryVerify(() => screen.lock.enabled, timeout);
        verify(!Devices.locked());
        verify(findChild(screen, "changePinRow").visible);

        // Two different entries change nothing.
        findChild(screen, "changePinRow").chosen();
        answer(screen, "1357");
        answer(screen, "2468");
        answer(screen, "2469");
        tryVerify(() => app.messages._current !== null
                  && app.messages._current.text === "The PINs didn't match. Try again.", timeout);
        app.messages.dismiss();
        // The PIN is still the first one.
        findChild(screen, "changePinRow").chosen();
        compare(findChild(openDialog(screen), "dialogTitle").text, "Enter your current PIN");
        answer(screen, "2468");
        tryVerify(() => app.messages._current !== null
                  && app.messages._current.text === "That PIN is not right", timeout);
        compare(findChild(screen, "pinDialog"), null);
        app.messages.dismiss();

        // Turning it off asks for the current PIN first; a wrong one changes nothing.
        findChild(screen, "lockSwitchRow").chosen();
        compare(findChild(openDialog(screen), "dialogTitle").text, "Enter your current PIN");
        answer(screen, "0000");
        tryVerify(() => app.messages._current !== null
                  && app.messages._current.text === "That PIN is not right", timeout);
        verify(screen.lock.enabled);
        findChild(screen, "lockSwitchRow").chosen();
        answer(screen, "1357");
        tryVerify(() => !screen.lock.enabled, timeout);
        compare(Devices.lockSetting("lock_hash"), undefined);
    }

    function test_thePinDialogTakesFourToEightDigits() {
        verify(Devices.lockWith(""));
        const app = makeApp();
        const screen = openSettings(app);
        findChild(screen, "lockSwitchRow").chosen();
        const dialog = openDialog(screen);
        const field = dialog.field;
        tryVerify(() => field.activeFocus, timeout);
        for (const [key, text] of [[Qt.Key_A, "a"], [Qt.Key_1, "1"], [Qt.Key_2, "2"], [Qt.Key_3, "3"]])
            Devices.press(app, key, text);
        compare(field.text, "123");
        compare(field.echoMode, TextInput.Password);
        compare(findChild(dialog, "pinOk").enabled, false);
        Devices.press(app, Qt.Key_Return);
        verify(dialog.visible);
        for (const d of "456789")
            Devices.press(app, Qt.Key_0 + Number(d), d);
        compare(field.text, "12345678");
        Devices.press(app, Qt.Key_Escape);
        tryVerify(() => !dialog.visible, timeout);
        wait(350);
        verify(!screen.lock.enabled);
    }

    function test_fingerprintsAndLockAfter() {
        // No reader: the switch is off and disabled even with lock_bio stored as true.
        verify(Devices.lockWith("1212", 0, false));
        const app = makeApp();
        typeDigits(shownLock(app), "1212");
        tryVerify(() => !app.lockLayer.visible, timeout);
        Devices.allowFingerprints();
        compare(Devices.lockSetting("lock_bio"), true);
        const screen = openSettings(app);
        const row = findChild(screen, "biometricsRow");
        verify(row.visible);
        compare(row.enabled, false);
        compare(findChild(row, "rowSwitch").checked, false);
        compare(findChild(row, "rowLine").text, "Not set up on this device");

        // The lock-after choices store whole seconds.
        compare(findChild(screen, "lockAfter-0").checked, true);
        findChild(screen, "lockAfter-300").clicked();
        tryVerify(() => Devices.lockSetting("lock_after") === 300, timeout);
        compare(findChild(screen, "lockAfter-300").checked, true);
        compare(findChild(screen, "lockAfter-0").checked, false);
    }

    function test_theFingerprintSwitchWithAReader() {
        verify(Devices.lockWith("1212", 0, true));
        Devices.setFingerprintAnswer(true);
        const app = makeApp();
        tryVerify(() => !app.lockLayer.visible, timeout);
        const screen = openSettings(app);
        const row = findChild(screen, "biometricsRow");
        verify(row.enabled);
        compare(findChild(row, "rowSwitch").checked, true);
        row.chosen();
        tryCompare(findChild(row, "rowSwitch"), "checked", false, timeout);
        compare(Devices.lockSetting("lock_bio"), false);
    }
}
