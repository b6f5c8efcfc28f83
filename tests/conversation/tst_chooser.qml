import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// Choosing files where the desktop offers no chooser of its own (these tests run without a
// session bus): the app's dialog, where it starts, what it gives, and the composer sending it.
TestCase {
    id: test
    name: "FileChooser"
    when: windowShown
    visible: true
    width: 800
    height: 760

    readonly property int timeout: 30000
    property var made: []

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 760);
    }

    function init() {
        Devices.newNetwork();
    }

    Component {
        id: chooserComponent
        FileChooser {
            title: "Files"
        }
    }

    Component {
        id: composerComponent
        ChatComposer {
            width: 600
        }
    }

    SignalSpy {
        id: chosen
        signalName: "chosen"
    }

    function device(name) {
        const controller = Devices.make(true);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }

    function home() {
        return String(Devices.home());
    }

    function opened(controller, properties) {
        const props = Object.assign({ controller: controller }, properties || {});
        const chooser = createTemporaryObject(chooserComponent, test, props);
        verify(chooser !== null);
        chosen.clear();
        chosen.target = chooser;
        chooser.choose();
        tryCompare(chooser, "opened", true, timeout);
        waitForRendering(chooser.contentItem);
        return chooser;
    }

    function entry(chooser, name) {
        const list = findChild(chooser.contentItem, "chooserList");
        for (let i = 0; i < list.count; ++i) {
            const item = list.itemAtIndex(i);
            if (item !== null && item.fileName === name)
                return item;
        }
        return null;
    }

    // Clicks the row of the file once the list has made it.
    function pick(chooser, name) {
        tryVerify(() => entry(chooser, name) !== null, timeout, name + " is listed");
        mouseClick(entry(chooser, name));
    }

    function same(a, b) {
        return String(a) === String(b);
    }

    function goTo(chooser, folder) {
        const field = findChild(chooser.contentItem, "chooserPath");
        field.forceActiveFocus();
        field.selectAll();
        field.text = Devices.pathOf(folder);
        keyClick(Qt.Key_Return);
        tryVerify(() => same(chooser.folder, folder));
    }

    // Asked with no chooser of the desktop to answer, the app's own dialog opens, modal over a
    // dimmed window, in the home folder; what is chosen there, in its order, is given and its
    // folder is where the next dialog starts, also after the app starts again.
    function test_theDialogStartsAtHomeThenWhereTheLastChoiceWas() {
        const ada = device("Ada");
        const chooser = opened(ada, { multiple: true, nameFilters: ["Notes (*.txt)"] });
        verify(chooser.modal && chooser.dim);
        compare(String(chooser.folder), home());

        const notes = Devices.folderWith("notes", ["b.txt", "a.txt", "c.pdf"]);
        goTo(chooser, notes);
        const list = findChild(chooser.contentItem, "chooserList");
        tryCompare(list, "count", 2, timeout);
        compare(findChild(chooser.contentItem, "chooserFilter").text, "Notes");
        verify(entry(chooser, "c.pdf") === null, "the filter hides other files");
        const open = findChild(chooser.footer, "chooserOpen");
        verify(!open.enabled);
        pick(chooser, "b.txt");
        pick(chooser, "a.txt");
        compare(findChild(chooser.footer, "chooserCount").text, "2 chosen");
        // Picked twice, a file is out of the choice again.
        pick(chooser, "b.txt");
        pick(chooser, "b.txt");
        mouseClick(open);
        tryCompare(chooser, "visible", false);
        compare(chosen.count, 1);
        const files = chosen.signalArguments[0][0];
        compare(files.length, 2);
        compare(Devices.pathOf(files[0]), Devices.pathOf(notes) + "/a.txt");
        compare(Devices.pathOf(files[1]), Devices.pathOf(notes) + "/b.txt");

        chooser.choose();
        tryCompare(chooser, "opened", true);
        verify(same(chooser.folder, notes));
        compare(chooser.selection.length, 0);
        // Cancelled after going elsewhere: nothing given, and the kept folder stays.
        goTo(chooser, Devices.folderWith("elsewhere", ["x.txt"]));
        mouseClick(findChild(chooser.footer, "chooserCancel"));
        tryCompare(chooser, "visible", false);
        compare(chosen.count, 1);

        // The app starts again over the same folder: the dialog starts where the choice was.
        const again = opened(Devices.reopened(ada));
        verify(same(again.folder, notes));
        again.close();
        tryCompare(again, "visible", false);

        // A kept folder that is gone: home again.
        verify(Devices.removeFolder(notes));
        const after = opened(ada);
        compare(String(after.folder), home());
    }

    // One file at a time: a tap replaces the choice, a double click takes the file at once,
    // and folders are gone into, up and back.
    function test_oneFileAtATime() {
        const ada = device("Ada");
        const chooser = opened(ada, { multiple: false });
        const top = Devices.folderWith("pictures", ["one.png", "two.png", "inner/deep.png"]);
        goTo(chooser, top);
        const list = findChild(chooser.contentItem, "chooserList");
        tryCompare(list, "count", 3, timeout);
        // Folders first.
        tryVerify(() => list.itemAtIndex(0) !== null);
        compare(list.itemAtIndex(0).fileName, "inner");
        pick(chooser, "one.png");
        pick(chooser, "two.png");
        compare(chooser.selection.length, 1);
        pick(chooser, "inner");
        tryVerify(() => same(chooser.folder, Devices.folderWith("pictures/inner", [])));
        compare(chooser.selection.length, 0);
        mouseClick(findChild(chooser.contentItem, "chooserUp"));
        tryVerify(() => same(chooser.folder, top));
        tryVerify(() => entry(chooser, "two.png") !== null, timeout);
        mouseDoubleClickSequence(entry(chooser, "two.png"));
        tryCompare(chooser, "visible", false);
        compare(chosen.count, 1);
        compare(Devices.pathOf(chosen.signalArguments[0][0][0]), Devices.pathOf(top) + "/two.png");
    }

    Component {
        id: narrowWindow
        Item {
            width: 400
            height: 640
        }
    }
    TextMetrics {
        id: pathMetrics
        elide: Text.ElideMiddle
    }

    // In a narrow window a long path is shown cut in its middle, so that both where it starts
    // and the folder's name can be read, with the whole path as the tooltip; in the field
    // it is typed whole.
    function test_aLongPathShowsItsStartAndItsFolder() {
        const ada = device("Ada");
        const narrow = createTemporaryObject(narrowWindow, test);
        const chooser = createTemporaryObject(chooserComponent, narrow, { controller: ada });
        chooser.choose();
        tryCompare(chooser, "opened", true, timeout);
        const folder = Devices.folderWith("a folder with a long name/and one more inside it/Documents", []);
        goTo(chooser, folder);
        const path = Devices.pathOf(folder);
        const field = findChild(chooser.contentItem, "chooserPath");
        compare(field.text, path);
        findChild(chooser.contentItem, "chooserList").forceActiveFocus();
        verify(!field.activeFocus);

        const shown = findChild(field, "chooserPathShown");
        verify(shown !== null);
        verify(shown.visible);
        compare(field.color.a, 0, "the scrolled text of the field is not drawn over it");
        verify(shown.x >= field.leftPadding && shown.x + shown.width <= field.width - field.rightPadding);
        pathMetrics.font = shown.font;
        pathMetrics.text = shown.text;
        pathMetrics.elideWidth = shown.width;
        const seen = pathMetrics.elidedText;
        verify(seen.length < path.length, seen);
        verify(seen.startsWith(path.substring(0, 4)), seen);
        verify(seen.endsWith("/Documents"), seen);

        // Hover is off where the tests run.
        field.hoverEnabled = true;
        mouseMove(field, field.width / 2, field.height / 2);
        const tip = findChild(field, "chooserPathTip");
        tryCompare(tip, "visible", true, timeout);
        compare(tip.text, path);

        mouseClick(field);
        verify(field.activeFocus);
        verify(!shown.visible);
        verify(field.color.a > 0);
        chooser.close();
        tryCompare(chooser, "visible", false);
    }

    // Several filters: the first shows, the menu changes it; Escape closes with nothing.
    function test_filtersAndEscape() {
        const ada = device("Ada");
        const chooser = opened(ada, { nameFilters: ["Images (*.png *.jpg)", "All files (*)"] });
        goTo(chooser, Devices.folderWith("mixed", ["a.png", "b.jpg", "c.txt"]));
        const list = findChild(chooser.contentItem, "chooserList");
        tryCompare(list, "count", 2, timeout);
        const button = findChild(chooser.contentItem, "chooserFilterButton");
        verify(button.visible);
        verify(button.text.startsWith("Images"));
        chooser.filterIndex = 1;
        tryCompare(list, "count", 3, timeout);
        keyClick(Qt.Key_Escape);
        tryCompare(chooser, "visible", false);
        compare(chosen.count, 0);
    }

    // The composer's "Files": what is chosen in the dialog reaches the other device.
    function test_aFileChosenInTheComposerIsSent() {
        const ada = device("Ada");
        const bo = device("Bo");
        let met = false;
        Devices.befriend(ada, bo).then(done => met = done);
        tryVerify(() => met, timeout, "the devices meet");
        const composer = createTemporaryObject(composerComponent, test,
                                               { controller: ada, conversationId: bo.selfId });
        composer.attach("file");
        const chooser = composer.fileChooser;
        tryCompare(chooser, "opened", true, timeout);
        const folder = Devices.folderWith("outbox", ["report.txt"]);
        goTo(chooser, folder);
        tryVerify(() => entry(chooser, "report.txt") !== null, timeout);
        pick(chooser, "report.txt");
        mouseClick(findChild(chooser.footer, "chooserOpen"));
        tryVerify(() => Devices.thread(ada, bo.selfId).some(m => m.fileName === "report.txt"),
                  timeout, "sent");
        tryVerify(() => Devices.thread(bo, ada.selfId).some(m => m.fileName === "report.txt"
                                                             && m.filePath.length > 0), timeout, "received");
    }
}
