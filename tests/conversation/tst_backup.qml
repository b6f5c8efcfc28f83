import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "BackupScreen"
    when: windowShown
    visible: true
    width: 800
    height: 1000

    readonly property int timeout: 60000

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 1000);
    }

    function device(name) {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }

    function makeScreen(controller) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/BackupScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        return createTemporaryObject(component, test, { controller: controller, width: 800, height: 1000 });
    }

    function child(screen, name) {
        const item = findChild(screen, name);
        verify(item !== null, name);
        return item;
    }

    // Types into the passphrase dialog and presses OK; the dialog's error line afterwards.
    function answer(screen, first, again) {
        const dialog = child(screen, "passphraseDialog");
        tryVerify(() => dialog.opened);
        child(screen, "passphrase").text = first;
        child(screen, "passphraseAgain").text = again === undefined ? "" : again;
        mouseClick(child(screen, "passphraseOk"));
        return child(screen, "passphraseError").text;
    }

    function test_makeABackupAndRestoreItElsewhere() {
        const ada = device("Ada");
        const screen = makeScreen(ada);
        const view = screen.backup;
        tryVerify(() => view.filesSize >= 0, timeout);
        verify(child(screen, "filesSize").text.startsWith("About "));

        mouseClick(child(screen, "createBackup"));
        compare(child(screen, "passphraseDialog").title, "Choose a passphrase");
        compare(answer(screen, "1234567", "1234567"), "Use at least 8 characters");
        compare(answer(screen, "12345678", "12345679"), "They don't match");
        compare(answer(screen, "12345678", "12345678"), "");
        tryCompare(view, "status", "Backup saved", timeout);
        verify(!view.busy);
        const saved = view.savedPath;
        verify(/\/Tolvia\/Tolvia backup \d{4}-\d\d-\d\d \d{4}\.tolvia$/.test(saved), saved);
        compare(child(screen, "savedPath").text, saved);

        const bo = device("Bo");
        const other = makeScreen(bo);
        const restore = other.backup;
        restore.pick("file://" + saved);
        tryVerify(() => child(other, "confirmRestore").opened, timeout);
        compare(child(other, "confirmRestore").title, "Restore Ada?");
        verify(restore.restoreText.includes(", with photos and files.\n\nThis device takes over that identity"));
        mouseClick(child(other, "restoreConfirm"));
        compare(child(other, "passphraseDialog").title, "Backup passphrase");
        compare(answer(other, ""), "Enter the passphrase");
        // Any non-empty passphrase is taken when restoring; this one is wrong.
        compare(answer(other, "x"), "");
        tryCompare(restore, "status", "That passphrase doesn't open this backup.", timeout);
        verify(!child(other, "almostDone").opened);

        restore.pick("file://" + saved);
        tryVerify(() => child(other, "confirmRestore").opened, timeout);
        mouseClick(child(other, "restoreConfirm"));
        compare(answer(other, "12345678"), "");
        tryCompare(restore, "status", "Ready", timeout);
        tryVerify(() => child(other, "almostDone").opened, timeout);
        compare(child(other, "almostDone").closePolicy, Popup.NoAutoClose);
    }

    // Cancelling changes nothing; a file that is not a backup opens no dialog.
    function test_cancelAndNotABackup() {
        const screen = makeScreen(device("Cy"));
        const view = screen.backup;
        mouseClick(child(screen, "createBackup"));
        tryVerify(() => child(screen, "passphraseDialog").opened);
        mouseClick(child(screen, "passphraseCancel"));
        tryVerify(() => !child(screen, "passphraseDialog").visible);
        compare(view.status, "");

        const spy = createTemporaryObject(signalSpy, test, { target: view, signalName: "notABackup" });
        view.pick("file://" + Devices.bytesFile("notes.txt", "just some notes"));
        spy.wait(timeout);
        verify(!child(screen, "confirmRestore").opened);
    }

    // The save and restore icons are parts of their buttons, and nothing beside a button looks
    // like another one. The status line tells of the last attempt alone.
    function test_buttonsAndTheLastAttempt() {
        const screen = makeScreen(device("Fay"));
        const view = screen.backup;
        const create = child(screen, "createBackup");
        compare(create.iconName, "save");
        compare(child(screen, "chooseBackup").iconName, "restore");
        for (let i = 0; i < create.parent.children.length; ++i) {
            const sibling = create.parent.children[i];
            verify(sibling === create || !("name" in sibling && sibling.name === "save"),
                   "no save icon beside the button");
        }

        mouseClick(create);
        compare(answer(screen, "12345678", "12345678"), "");
        tryCompare(view, "status", "Backup saved", timeout);
        verify(child(screen, "savedPath").visible);
        const saved = view.savedPath;

        // A restore that fails shows its error without the path of the backup made before.
        view.pick("file://" + Devices.bytesFile("headless.tolvia", "CORVANE-BACKUP-1\n\u0000\u0000\u0000\u0002{}"));
        tryVerify(() => child(screen, "confirmRestore").opened, timeout);
        mouseClick(child(screen, "restoreConfirm"));
        compare(answer(screen, "x"), "");
        tryCompare(view, "status", "Could not restore: The backup is damaged", timeout);
        compare(view.savedPath, "");
        verify(!child(screen, "savedPath").visible);

        view.pick("file://" + saved);
        tryVerify(() => child(screen, "confirmRestore").opened, timeout);
        mouseClick(child(screen, "restoreConfirm"));
        compare(answer(screen, "not it"), "");
        tryCompare(view, "status", "That passphrase doesn't open this backup.", timeout);

        // A file that is not a backup is told by the snack bar; the line under the cards no
        // longer tells of the attempt before it.
        const spy = createTemporaryObject(signalSpy, test, { target: view, signalName: "notABackup" });
        view.pick("file://" + Devices.bytesFile("shopping.txt", "milk"));
        spy.wait(timeout);
        compare(view.status, "");
        verify(!child(screen, "status").visible);
    }

    // A header that names neither the device nor the time still reads as a sentence.
    function test_headerWithoutNameOrTime() {
        const screen = makeScreen(device("Di"));
        const view = screen.backup;
        view.pick("file://" + Devices.bytesFile("bare.tolvia", "CORVANE-BACKUP-1\n\u0000\u0000\u0000\u0002{}"));
        tryVerify(() => child(screen, "confirmRestore").opened, timeout);
        compare(view.restoreTitle, "Restore Tolvia?");
        verify(view.restoreText.startsWith("From a backup, without photos and files.\n\n"));
    }

    // Opened without a controller (first run), only restoring is offered and no size is worked
    // out.
    function test_withoutAController() {
        const screen = makeScreen(null);
        verify(!child(screen, "createCard").visible);
        verify(child(screen, "restoreCard").visible);
        compare(screen.backup.filesSize, -1);
        // Named by the local time, 24-hour clock, nothing between hours and minutes.
        compare(screen.backup.fileNameFor(new Date(2026, 2, 3, 9, 5).getTime()),
                "Tolvia backup 2026-03-03 0905.tolvia");
        compare(screen.backup.fileNameFor(new Date(2026, 11, 31, 23, 59).getTime()),
                "Tolvia backup 2026-12-31 2359.tolvia");
    }

    // The settings tab's row opens the screen with the controller; back returns.
    function test_openedFromTheSettingsTab() {
        const controller = device("Ed");
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        findChild(app.contentItem, "backupButton").clicked();
        tryCompare(app.navigator, "depth", 2);
        compare(app.navigator.currentItem.objectName, "backupScreen");
        compare(app.navigator.currentItem.controller, controller);
        findChild(app.navigator.currentItem, "back").clicked();
        tryCompare(app.navigator, "depth", 1);
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }
}
