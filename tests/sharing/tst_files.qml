import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Sharing
import Tolvia.Testing

// The Files tab and the browse screen between two real devices: one shares a folder through the
// access sheet, the other finds it among its nearby shares, browses it and downloads from it.
TestCase {
    id: test
    name: "Files"
    when: windowShown
    // Shown, so that the mouse reaches what the tests click.
    visible: true
    width: 480
    height: 800

    readonly property int timeout: 20000

    Component {
        id: stackComponent
        StackView {
            width: test.width
            height: test.height
        }
    }
    Component {
        id: sharesComponent
        SharesScreen {
            askDesktop: false
        }
    }

    Component {
        id: messageComponent
        MessageHost {}
    }

    Component {
        id: viewComponent
        SharesView {}
    }
    Component {
        id: tileComponent
        DownloadTile {
            width: 400
            transferId: 1
            name: "Holiday.zip"
            transferState: "running"
            upload: false
            progress: 0.4
            status: "4 MB of 10 MB"
            result: ""
            detail: ""
            done: 4000000
        }
    }

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, test.width);
        window.height = Math.max(window.height, test.height);
    }

    // Only the screen made last takes the mouse: the earlier ones are hidden under it.
    property var _shown: []

    function init() {
        Devices.newNetwork();
    }

    function pair() {
        const alice = Devices.make("Alice");
        const bob = Devices.make("Bob");
        tryVerify(() => Devices.sees(alice, bob) && Devices.sees(bob, alice), timeout);
        return { alice: alice, bob: bob };
    }

    function filesOf(controller) {
        const stack = createTemporaryObject(stackComponent, test);
        const messages = createTemporaryObject(messageComponent, test);
        const screen = sharesComponent.createObject(stack, { controller: controller, navigator: stack,
                                                             messages: messages });
        stack.push(screen);
        for (const earlier of _shown) {
            if (earlier)
                earlier.visible = false;
        }
        _shown = _shown.concat([stack]);
        tryVerify(() => !stack.busy);
        return { stack: stack, screen: screen, messages: messages };
    }

    // Bob's browse screen at the top of Alice's share.
    function browseOf(files) {
        const nearby = findChild(files.screen, "nearbySharesList");
        files.screen.view.refresh();
        tryVerify(() => nearby.count === 1, timeout);
        let row = null;
        tryVerify(() => (row = findChild(nearby, "nearbyShareRow")) !== null && row.visible);
        mouseClick(row);
        tryVerify(() => files.stack.depth === 2 && !files.stack.busy);
        const browse = files.stack.currentItem;
        tryVerify(() => browse.rows.loaded, timeout);
        return browse;
    }

    function rowsNamed(list, objectName) {
        const out = [];
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const item = list.contentItem.children[i];
            if (item.objectName === objectName)
                out.push(item);
        }
        return out;
    }

    function test_shareBrowseDownload() {
        const devices = pair();
        const folder = Devices.folderWith("Docs", { "a.txt": 3000, "photo.jpg": 0, "Sub/b.txt": 10 });
        const alice = filesOf(devices.alice);
        const screen = alice.screen;

        // Share: the folder the picker gave, then who may use it.
        screen.newShareFlow();
        tryCompare(screen.newShareSheet, "opened", true);
        screen.newShareSheet.close();
        screen.folderChooser.chosen([folder.toString()]);
        const sheet = screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        compare(findChild(sheet.contentItem, "accessTitle").text, "Who can use \u201CDocs\u201D?");
        const button = findChild(sheet.contentItem, "accessButton");
        compare(button.text, "Choose who can use it");
        verify(!button.enabled);
        // Bob is offered, not here as someone chosen.
        compare(sheet.candidates.length, 1);
        compare(sheet.candidates[0].name, "Bob");
        sheet.setEveryone("view");
        compare(button.text, "Share with everyone");
        sheet.setPerson(sheet.candidates[0].id, "view");
        compare(sheet.personSubtitle(sheet.candidates[0].id), "Can view as part of everyone");
        compare(button.text, "Share with everyone and 1 more");
        mouseClick(button);
        tryCompare(sheet, "visible", false);
        const docsId = Devices.shareIdOf(devices.alice, "Docs");
        verify(docsId.length > 0);
        tryVerify(() => Devices.everyoneOf(devices.alice, docsId) === "view", timeout);
        screen.tab = 1;
        const mine = findChild(screen, "mySharesList");
        tryCompare(mine, "count", 1);

        // The other device finds it, browses it and downloads from it.
        const bob = filesOf(devices.bob);
        const nearby = findChild(bob.screen, "nearbySharesList");
        bob.screen.view.refresh();
        tryVerify(() => nearby.count === 1, timeout, "refreshing " + bob.screen.view.refreshing + " rows " + nearby.count + " model " + nearby.model);
        let shareRow = null;
        tryVerify(() => (shareRow = findChild(nearby, "nearbyShareRow")) !== null && shareRow.visible);
        compare(findChild(shareRow, "shareSubtitle").text, "Shared with everyone");
        mouseClick(shareRow);
        tryVerify(() => bob.stack.depth === 2 && !bob.stack.busy);
        const browse = bob.stack.currentItem;
        compare(browse.objectName, "browseShareScreen");
        compare(browse.shownTitle, "Docs");
        compare(browse.shownSubtitle, "From Alice");
        verify(!findChild(browse, "addFiles").visible);
        tryVerify(() => browse.rows.loaded, timeout);
        compare(browse.rows.count, 3);
        const list = findChild(browse, "browseList");
        let fileRow = null;
        tryVerify(() => (fileRow = findChild(list, "file_a.txt")) !== null && fileRow.visible);
        mouseClick(findChild(fileRow, "downloadEntry"));
        tryVerify(() => Devices.downloaded(devices.bob, "a.txt").length > 0, timeout);
        compare(Devices.sizeOf(Devices.downloaded(devices.bob, "a.txt")), 3000);
        // The row has become its transfer, done.
        tryVerify(() => {
            for (let i = 0; i < list.count; ++i) {
                const slot = list.itemAtIndex(i);
                if (slot && slot.isTransfer && slot.model.name === "a.txt")
                    return slot.model.transferState === "done";
            }
            return false;
        }, timeout);
        // The photo's preview comes from the owner.
        tryVerify(() => {
            const t = findChild(findChild(list, "file_photo.jpg"), "remoteThumb");
            return t !== null && t.ready;
        }, timeout);

        // One folder down: its name, and the share's name with the path.
        verify(findChild(browse, "syncFolder").visible);
        const folderRow = findChild(list, "folder_Sub");
        mouseClick(folderRow);
        tryVerify(() => bob.stack.depth === 3 && !bob.stack.busy);
        compare(bob.stack.currentItem.shownTitle, "Sub");
        compare(bob.stack.currentItem.shownSubtitle, "Docs/Sub");
        verify(!findChild(bob.stack.currentItem, "syncFolder").visible);

        // The Transfers tab counts the download, and clears it once finished.
        bob.stack.pop(null);
        tryVerify(() => !bob.stack.busy);
        bob.screen.tab = 2;
        const transfers = findChild(bob.screen, "transfersList");
        tryCompare(transfers, "count", 1);
        const clear = findChild(transfers, "clearFinished");
        tryVerify(() => bob.screen.view.anyFinished && clear.visible);
        // Laid out for the tab just shown before it is clicked.
        waitForRendering(bob.screen);
        mouseClick(clear);
        tryCompare(transfers, "count", 0);
    }

    // Two files of one name in two folders, downloaded from their folders' pages while both run:
    // each lands in its own folder, whole.
    function test_downloadsKeepTheirFolders() {
        const devices = pair();
        const shared = Devices.folderWith("Photos", { "2023/IMG_0001.bin": 3000000,
                                                      "2024/IMG_0001.bin": 5000000 });
        const alice = filesOf(devices.alice);
        alice.screen.folderChooser.chosen([shared.toString()]);
        const sheet = alice.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        sheet.setEveryone("view");
        mouseClick(findChild(sheet.contentItem, "accessButton"));
        tryCompare(sheet, "visible", false);

        const bob = filesOf(devices.bob);
        const top = browseOf(bob);
        for (const year of ["2023", "2024"]) {
            let folder = null;
            tryVerify(() => (folder = findChild(findChild(top, "browseList"), "folder_" + year)) !== null
                      && folder.visible);
            mouseClick(folder);
            tryVerify(() => bob.stack.depth === 3 && !bob.stack.busy);
            const inside = bob.stack.currentItem;
            tryVerify(() => inside.rows.loaded, timeout);
            let file = null;
            tryVerify(() => (file = findChild(findChild(inside, "browseList"), "file_IMG_0001.bin")) !== null
                      && file.visible);
            mouseClick(findChild(file, "downloadEntry"));
            bob.stack.pop();
            tryVerify(() => bob.stack.depth === 2 && !bob.stack.busy);
        }
        tryVerify(() => Devices.downloadedAll(devices.bob, "IMG_0001.bin").length === 2, timeout);
        const saved = Devices.downloadedAll(devices.bob, "IMG_0001.bin");
        verify(saved[0].endsWith("/Photos/2023/IMG_0001.bin"), saved[0]);
        verify(saved[1].endsWith("/Photos/2024/IMG_0001.bin"), saved[1]);
        compare(Devices.sizeOf(saved[0]), 3000000);
        compare(Devices.sizeOf(saved[1]), 5000000);
    }

    SignalSpy { id: resetSpy; signalName: "modelReset" }
    SignalSpy { id: insertSpy; signalName: "rowsInserted" }
    SignalSpy { id: removeSpy; signalName: "rowsRemoved" }
    SignalSpy { id: frameSpy; signalName: "frameSwapped" }
    function spyOn(spy, target) {
        spy.target = target;
        spy.clear();
        return spy;
    }
    function cleanup() {
        for (const spy of [resetSpy, insertSpy, removeSpy, frameSpy])
            spy.target = null;
    }

    // Alice shares the folder with everyone; Bob's browse screen at its top.
    function sharedAndBrowsed(devices, folder) {
        const alice = filesOf(devices.alice);
        alice.screen.folderChooser.chosen([folder.toString()]);
        const sheet = alice.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        sheet.setEveryone("view");
        mouseClick(findChild(sheet.contentItem, "accessButton"));
        tryCompare(sheet, "visible", false);
        const bob = filesOf(devices.bob);
        return { bob: bob, browse: browseOf(bob) };
    }

    // "Download everything here" in a folder of a thousand files: the queue tells of them in one
    // notice, the rows turn into their transfers in place while the window goes on drawing, and
    // every file arrives.
    function test_downloadEverythingOfAThousand() {
        const devices = pair();
        const shared = Devices.folderOfMany("Many", 1000, 64);
        const here = sharedAndBrowsed(devices, shared);
        const browse = here.browse;
        compare(browse.rows.count, 1000);
        const resets = spyOn(resetSpy, browse.rows);
        const inserted = spyOn(insertSpy, browse.rows);
        const removed = spyOn(removeSpy, browse.rows);
        const frames = spyOn(frameSpy, test.Window.window);
        Devices.watchQueue(devices.bob);

        mouseClick(findChild(browse, "downloadAll"));
        tryCompare(here.bob.messages, "message", "Downloading 1000 files", timeout);
        compare(Devices.noticesWithQueueOf(devices.bob, 1, 999), 0);
        // The rows on screen show their transfers, and frames keep coming while files arrive.
        const list = findChild(browse, "browseList");
        tryVerify(() => list.itemAtIndex(0) !== null && list.itemAtIndex(0).isTransfer, timeout);
        tryVerify(() => Devices.doneCount(devices.bob) >= 20, timeout);
        const framesThen = frames.count;
        tryVerify(() => Devices.doneCount(devices.bob) === 1000, 600000);
        verify(frames.count > framesThen, "frames " + frames.count);
        tryCompare(list.itemAtIndex(0).model, "transferState", "done", timeout);
        compare(resets.count, 0);
        compare(inserted.count, 0);
        compare(removed.count, 0);
        compare(Devices.filesIn(devices.bob, "Many", 64), 1000);
    }

    // Whether the middle of the preview shows the test photo's blue on the page as drawn.
    function drawnBlue(page, preview) {
        const at = preview.mapToItem(page, preview.width / 2, preview.height / 2);
        const picture = grabImage(page);
        const x = Math.round(at.x), y = Math.round(at.y);
        if (picture.blue(x, y) > 170 && picture.red(x, y) < 100)
            return true;
        console.warn("the preview is drawn as", picture.pixel(x, y));
        return false;
    }

    // A folder's previews show each time it is visited, not only the first.
    function test_previewsShowAgainOnReturn() {
        const devices = pair();
        const shared = Devices.folderWith("Pics", { "photo.jpg": 0, "Sub/b.txt": 10 });
        const here = sharedAndBrowsed(devices, shared);
        const bob = here.bob;
        const previewOf = (page) => {
            const row = findChild(findChild(page, "browseList"), "file_photo.jpg");
            return row === null ? null : findChild(row, "remoteThumb");
        };
        tryVerify(() => previewOf(here.browse) !== null && previewOf(here.browse).ready, timeout);
        waitForRendering(here.browse);
        verify(drawnBlue(here.browse, previewOf(here.browse)));
        for (let visit = 0; visit < 2; ++visit) {
            // Into the sub-folder and back: the page below still shows it.
            mouseClick(findChild(findChild(bob.stack.currentItem, "browseList"), "folder_Sub"));
            tryVerify(() => bob.stack.depth === 3 && !bob.stack.busy);
            bob.stack.pop();
            tryVerify(() => bob.stack.depth === 2 && !bob.stack.busy);
            tryVerify(() => previewOf(bob.stack.currentItem).ready, timeout);
            // Out of the share and in again: a new page, asking again.
            bob.stack.pop();
            tryVerify(() => bob.stack.depth === 1 && !bob.stack.busy);
            const again = browseOf(bob);
            tryVerify(() => previewOf(again) !== null && previewOf(again).ready, timeout);
            // Drawn, in the photo's blue, not only ready.
            waitForRendering(again);
            verify(drawnBlue(again, previewOf(again)));
        }
    }

    function test_readOnlyFolderRefusesAdding() {
        const devices = pair();
        const folder = Devices.readOnlyFolder();
        const alice = filesOf(devices.alice);
        alice.screen.folderChooser.chosen([folder.toString()]);
        const sheet = alice.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        sheet.setEveryone("view");
        sheet.setEveryone("add");
        const error = findChild(sheet.contentItem, "accessError");
        tryVerify(() => error.visible, timeout);
        compare(error.text, "Tolvia can't save files into this folder, so nobody can add to it. Pick a folder you can save files in.");
        compare(sheet.everyone, "view");
        // Dismissed, the new share is withdrawn.
        compare(Devices.shareCount(devices.alice), 1);
        sheet.close();
        tryVerify(() => Devices.shareCount(devices.alice) === 0, timeout);
    }

    function test_syncFromBrowse() {
        const devices = pair();
        const shared = Devices.folderWith("Photos", { "a.txt": 10, "Trip/b.txt": 20 });
        const alice = filesOf(devices.alice);
        alice.screen.folderChooser.chosen([shared.toString()]);
        const sheet = alice.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        sheet.setEveryone("view");
        mouseClick(findChild(sheet.contentItem, "accessButton"));
        tryCompare(sheet, "visible", false);

        // From the top of the share on the other device: what syncing means there, then the
        // folder to keep in step.
        const bob = filesOf(devices.bob);
        const browse = browseOf(bob);
        const sync = findChild(browse, "syncFolder");
        verify(sync.visible);
        mouseClick(sync);
        const dialog = browse.syncDialog;
        tryCompare(dialog, "opened", true);
        compare(findChild(dialog, "dialogTitle").text, "Keep a folder in sync with Photos?");
        compare(findChild(dialog.contentItem, "syncExplained").text,
                "Choose a folder on this device. About once a minute, while Alice is on the network, "
                + "new and changed files from Photos are copied into it.\n\n"
                + "Deleting a file on one side never deletes it on the other.\n\n"
                + "You can view this folder but not add to it, so your new files stay here.");
        mouseClick(findChild(dialog.footer, "chooseSyncFolder"));
        tryCompare(dialog, "opened", false);
        const chooser = browse.syncChooser;
        tryCompare(chooser, "opened", true);
        compare(chooser.title, "Choose a folder to keep in sync with Photos");
        const here = Devices.folderWith("Here", {});
        chooser.close();
        tryCompare(chooser, "visible", false);
        chooser.chosen([here.toString()]);
        tryCompare(bob.messages, "message", "Syncing Here with Photos. See Files \u203A Transfers.", timeout);
        compare(Devices.syncCount(devices.bob), 1);
        tryVerify(() => Devices.sizeOf(here.toString().replace("file://", "") + "/Trip/b.txt") === 20, timeout);

        // One folder down there is nothing to sync from.
        const list = findChild(browse, "browseList");
        let trip = null;
        tryVerify(() => (trip = findChild(list, "folder_Trip")) !== null && trip.visible);
        mouseClick(trip);
        tryVerify(() => bob.stack.depth === 3 && !bob.stack.busy);
        verify(!findChild(bob.stack.currentItem, "syncFolder").visible);

        // The Transfers tab: the pair, and how its sync went.
        bob.stack.pop(null);
        tryVerify(() => !bob.stack.busy);
        bob.screen.tab = 2;
        const transfers = findChild(bob.screen, "transfersList");
        tryVerify(() => transfers.visible);
        let tile = null;
        tryVerify(() => (tile = findChild(transfers, "syncTile")) !== null);
        compare(findChild(tile, "syncTitle").text, "Here \u21C4 Photos");
        tryVerify(() => findChild(tile, "syncStatus").text.startsWith("With Alice \u00B7 Synced "), timeout);
        verify(findChild(tile, "syncStatus").text.endsWith(" \u00B7 2 in"));
        verify(!findChild(tile, "syncBusy").visible);
        verify(!findChild(bob.screen, "noTransfers").visible);
        waitForRendering(bob.screen);

        // A file new there, synced at once from the menu: under way, then done.
        Devices.writeFile(shared, "c.txt", 30);
        mouseClick(findChild(tile, "syncOptions"));
        let menu = findChild(tile, "syncMenu");
        tryCompare(menu, "opened", true);
        mouseClick(findChild(menu.contentItem, "syncNow"));
        verify(findChild(tile, "syncBusy").visible);
        verify(findChild(tile, "syncProgress").visible);
        verify(findChild(tile, "syncStatus").text.startsWith("With Alice \u00B7 Syncing\u2026"));
        tryVerify(() => !findChild(tile, "syncBusy").visible, timeout);
        tryVerify(() => findChild(tile, "syncStatus").text.endsWith(" \u00B7 1 in"), timeout);
        compare(Devices.sizeOf(here.toString().replace("file://", "") + "/c.txt"), 30);
        tryCompare(menu, "visible", false);

        // Stopped from its menu: gone, and no file is touched.
        mouseClick(findChild(tile, "syncOptions"));
        tryCompare(menu, "opened", true);
        const stop = findChild(menu.contentItem, "stopSync");
        verify(stop !== null);
        mouseClick(stop);
        tryVerify(() => Devices.syncCount(devices.bob) === 0);
        tryVerify(() => findChild(transfers, "syncTile") === null || !transfers.visible);
        verify(findChild(bob.screen, "noTransfers").visible);
        compare(Devices.sizeOf(here.toString().replace("file://", "") + "/a.txt"), 10);
    }

    // Names that would turn the text around (a person's, a share's, a folder's): the access sheet
    // and the browse screens show them as written, and the folder still opens by what it is.
    function test_namesThatTurnTextAroundShowAsWritten() {
        const alice = Devices.make("\u202EAlice");
        const bob = Devices.make("Bob");
        tryVerify(() => Devices.sees(alice, bob) && Devices.sees(bob, alice), timeout);
        const folder = Devices.folderWith("Docs\u2067", { "Sub\u202E/b.txt": 10 });
        const mine = filesOf(alice);
        mine.screen.folderChooser.chosen([folder.toString()]);
        const sheet = mine.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        compare(findChild(sheet.contentItem, "accessTitle").text, "Who can use \u201CDocs\u201D?");
        sheet.setEveryone("view");
        mouseClick(findChild(sheet.contentItem, "accessButton"));
        tryCompare(sheet, "visible", false);

        const browse = browseOf(filesOf(bob));
        compare(browse.shownTitle, "Docs");
        compare(browse.shownSubtitle, "From Alice");
        const list = findChild(browse, "browseList");
        let folderRow = null;
        tryVerify(() => (folderRow = findChild(list, "folder_Sub\u202E")) !== null
                  && folderRow.visible, timeout);
        mouseClick(folderRow);
        const stack = browse.StackView.view;
        tryVerify(() => stack.depth === 3 && !stack.busy);
        const inner = stack.currentItem;
        compare(inner.shownTitle, "Sub");
        compare(inner.shownSubtitle, "Docs/Sub");
        tryVerify(() => inner.rows.loaded && inner.rows.count === 1, timeout);
    }

    // Alice shares a folder with everyone through her Files screen's access sheet.
    function shareWithEveryone(alice, folder) {
        const files = filesOf(alice);
        files.screen.folderChooser.chosen([folder.toString()]);
        const sheet = files.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        sheet.setEveryone("view");
        mouseClick(findChild(sheet.contentItem, "accessButton"));
        tryCompare(sheet, "visible", false);
        return files;
    }

    function tileOf(list, name) {
        for (let i = 0; i < list.count; ++i) {
            const tile = list.itemAtIndex(i);
            if (tile && tile.name === name)
                return tile;
        }
        return null;
    }

    function rectOf(item) {
        const at = item.mapToItem(null, 0, 0);
        return Qt.rect(at.x, at.y, item.width, item.height);
    }

    function overlap(a, b) {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    }

    // What a click lands on as the row goes from running to paused: Pause's place becomes
    // Resume's, and Cancel never takes it, so a double click on Pause cannot cancel.
    function test_pauseAndCancelKeepApart() {
        const view = createTemporaryObject(viewComponent, test, { controller: Devices.make("Ana") });
        const tile = createTemporaryObject(tileComponent, test, { view: view });
        waitForRendering(tile);
        const pause = findChild(tile, "pauseTransfer");
        verify(pause.visible);
        verify(!findChild(tile, "cancelTransfer").visible);
        const pausePlace = rectOf(pause);
        for (const state of ["paused", "failed"]) {
            tile.transferState = state;
            waitForRendering(tile);
            const resume = findChild(tile, "resumeTransfer");
            const cancel = findChild(tile, "cancelTransfer");
            verify(resume.visible && cancel.visible, state);
            verify(!pause.visible, state);
            compare(rectOf(resume), pausePlace, state);
            verify(!overlap(rectOf(cancel), pausePlace), state);
        }
    }

    // Cancelling a download that has bytes asks first, in the window; Escape keeps it. One
    // without bytes goes at once.
    function test_cancelAsksFirst() {
        const devices = pair();
        const folder = Devices.folderWith("Docs", { "big.bin": 300000, "small.bin": 1000 });
        shareWithEveryone(devices.alice, folder);
        const part = Devices.stoppedDownload(devices.bob, devices.alice, "Docs", "big.bin", 65536);
        verify(Devices.exists(part));
        const bob = filesOf(devices.bob);
        bob.screen.tab = 2;
        const list = findChild(bob.screen, "transfersList");
        tryCompare(list, "count", 1);
        let tile = null;
        tryVerify(() => (tile = tileOf(list, "big.bin")) !== null && tile.transferState === "paused");
        waitForRendering(bob.screen);
        compare(findChild(tile, "transferStatus").text, "Paused at 22% \u00B7 from Alice");
        mouseClick(findChild(tile, "cancelTransfer"));
        const loader = findChild(tile, "cancelConfirmLoader");
        tryVerify(() => loader.item !== null && loader.item.opened);
        compare(findChild(loader.item, "dialogTitle").text, "Cancel this download?");
        compare(findChild(loader.item.contentItem, "cancelDownloadText").text,
                "The 66 KB of \u201Cbig.bin\u201D downloaded so far will be deleted.");
        verify(Devices.exists(part));
        keyClick(Qt.Key_Escape);
        tryCompare(loader.item, "visible", false);
        compare(list.count, 1);
        verify(Devices.exists(part));
        // Kept from the dialog's own button too, then cancelled for good.
        mouseClick(findChild(tile, "cancelTransfer"));
        tryVerify(() => loader.item.opened);
        mouseClick(findChild(loader.item.footer, "keepDownload"));
        tryCompare(loader.item, "visible", false);
        compare(list.count, 1);
        mouseClick(findChild(tile, "cancelTransfer"));
        tryVerify(() => loader.item.opened);
        mouseClick(findChild(loader.item.footer, "confirmCancel"));
        tryCompare(list, "count", 0);
        tryVerify(() => !Devices.exists(part));

        // Nothing fetched yet: nothing to lose, no question.
        Devices.stoppedDownload(devices.bob, devices.alice, "Docs", "small.bin", 0);
        tryCompare(list, "count", 1);
        tryVerify(() => (tile = tileOf(list, "small.bin")) !== null && tile.transferState === "paused");
        waitForRendering(bob.screen);
        mouseClick(findChild(tile, "cancelTransfer"));
        tryCompare(list, "count", 0);
    }

    // Every transfer has its row: two uploads of one file into one folder are two.
    function test_everyTransferIsARow() {
        const devices = pair();
        const folder = Devices.folderWith("Drop", {});
        const alice = filesOf(devices.alice);
        alice.screen.folderChooser.chosen([folder.toString()]);
        const sheet = alice.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        sheet.setEveryone("add");
        tryCompare(sheet, "everyone", "add", timeout);
        mouseClick(findChild(sheet.contentItem, "accessButton"));
        tryCompare(sheet, "visible", false);
        const local = Devices.folderWith("Mine", { "note.txt": 20 });
        Devices.uploadTwice(devices.bob, devices.alice, "Drop", Devices.fileIn(local, "note.txt"));
        const bob = filesOf(devices.bob);
        bob.screen.tab = 2;
        const list = findChild(bob.screen, "transfersList");
        tryCompare(list, "count", 2);
        const lines = [];
        for (let i = 0; i < 2; ++i) {
            let tile = null;
            tryVerify(() => (tile = list.itemAtIndex(i)) !== null);
            lines.push(tile.status);
        }
        lines.sort();
        compare(lines, ["Added as note (2).txt \u00B7 to Drop on Alice", "Added \u00B7 to Drop on Alice"]);
    }

    // The Transfers tab opens at its top, the first synced folder in view, and stays there when
    // the synced folders above a long list change after it was drawn (one more, one that ends
    // its sync).
    function test_transfersOpenAtTop() {
        const devices = pair();
        const names = {};
        for (let i = 0; i < 14; ++i)
            names["f" + i + ".txt"] = 10;
        const shared = Devices.folderWith("Photos", names);
        shareWithEveryone(devices.alice, shared);
        Devices.syncWith(devices.bob, devices.alice, "Photos", [Devices.folderWith("There", {})]);
        for (let i = 0; i < 14; ++i)
            Devices.stoppedDownload(devices.bob, devices.alice, "Photos", "f" + i + ".txt", 0);
        const bob = filesOf(devices.bob);
        waitForRendering(bob.screen);
        bob.screen.tab = 2;
        const list = findChild(bob.screen, "transfersList");
        tryVerify(() => list.visible && list.count === 14);
        waitForRendering(bob.screen);
        verify(list.atYBeginning);
        Devices.syncWith(devices.bob, devices.alice, "Photos", [Devices.folderWith("Here", {})]);
        let tile = null;
        tryVerify(() => (tile = findChild(list, "syncTile")) !== null);
        waitForRendering(bob.screen);
        verify(list.atYBeginning, "contentY " + list.contentY + " originY " + list.originY);
        const top = tile.mapToItem(list, 0, 0).y;
        verify(top >= 0, "the first synced folder begins at " + top);
    }

    // A "shared with you" notice leaves its trace on the Files screen, also from a muted chat,
    // which shows no desktop notification; dismissed, it goes.
    function test_sharedNoticeStays() {
        const devices = pair();
        Devices.befriend(devices.alice, devices.bob);
        Devices.mute(devices.bob, devices.alice);
        const bob = filesOf(devices.bob);
        Devices.shareWith(devices.alice, Devices.folderWith("Plans", { "a.txt": 10 }), devices.bob);
        const notices = findChild(bob.screen, "sharedNotices");
        verify(notices !== null);
        tryVerify(() => notices.visible, timeout);
        let notice = null;
        tryVerify(() => (notice = findChild(notices, "sharedNotice")) !== null);
        compare(findChild(notice, "sharedNoticeText").text, "Alice shared \u201CPlans\u201D with you");
        waitForRendering(bob.screen);
        mouseClick(findChild(notice, "dismissNotice"));
        tryCompare(notices, "visible", false);
    }

    // A short message at the bottom does not lie over the Share button: the button rises above
    // it while it shows, and comes back down after.
    function test_shareButtonClearsAShortMessage() {
        const devices = pair();
        const files = filesOf(devices.alice);
        const button = findChild(files.screen, "shareButton");
        waitForRendering(files.screen);
        const restBottom = button.mapToItem(null, 0, button.height).y;
        files.messages.duration = 600000;
        files.messages.show("Sharing \u201CPlans\u201D: Bob can view", "", null);
        tryCompare(files.messages, "opened", true);
        const host = files.messages;
        const left = button.mapToItem(null, 0, 0).x;
        verify(left < host.x + host.width && left + button.width > host.x,
               "the message and the button do not meet across; nothing to check");
        tryVerify(() => button.mapToItem(null, 0, button.height).y <= host.y, timeout,
                  "the button ends at " + button.mapToItem(null, 0, button.height).y
                  + ", below the message's top " + host.y);
        host.dismiss();
        tryCompare(host, "visible", false);
        tryCompare(button.anchors, "bottomMargin", 12, timeout);
        compare(button.mapToItem(null, 0, button.height).y, restBottom);
    }

    // A notice too long for the width wraps, and its box grows to hold every line, rather than
    // cutting off the name of the share.
    function test_aLongSharedNoticeWraps() {
        const devices = pair();
        Devices.befriend(devices.alice, devices.bob);
        const bob = filesOf(devices.bob);
        const name = "The garden committee's plans for the spring";
        Devices.shareWith(devices.alice, Devices.folderWith(name, { "a.txt": 10 }), devices.bob);
        const notices = findChild(bob.screen, "sharedNotices");
        let notice = null;
        tryVerify(() => (notice = findChild(notices, "sharedNotice")) !== null, timeout);
        const text = findChild(notice, "sharedNoticeText");
        compare(text.text, "Alice shared \u201C" + name + "\u201D with you");
        waitForRendering(bob.screen);
        verify(!text.truncated, "the notice is cut off");
        verify(text.lineCount > 1, "the notice fits one line in " + text.width + " px; make it longer");
        const top = text.mapToItem(notice, 0, 0).y;
        verify(top >= 0 && top + text.height <= notice.height,
               "the text runs from " + top + " to " + (top + text.height) + " in a notice "
               + notice.height + " px high");
    }

    // In the access sheet a person shows what they get: while everyone can view, "Can view" as
    // part of everyone, never "No access"; and the list of people stops above the button.
    function test_accessSheetShowsWhatPeopleGet() {
        const devices = pair();
        const alice = filesOf(devices.alice);
        alice.screen.folderChooser.chosen([Devices.folderWith("Docs", { "a.txt": 1 }).toString()]);
        const sheet = alice.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        const list = findChild(sheet.contentItem, "accessList");
        let person = null;
        tryVerify(() => (person = findChild(list, "personRow")) !== null);
        compare(findChild(person, "levelName").text, "No access");
        sheet.setEveryone("view");
        compare(findChild(person, "levelName").text, "Can view");
        compare(findChild(person, "levelSubtitle").text, "Can view as part of everyone");
        // Its menu starts at what everyone has.
        mouseClick(findChild(person, "levelChip"));
        const menu = person.menu;
        tryCompare(menu, "opened", true);
        verify(findChild(menu.contentItem, "level_none") === null);
        compare(findChild(menu.contentItem, "level_view").text, "Can view as part of everyone");
        mouseClick(findChild(menu.contentItem, "level_add"));
        tryCompare(menu, "visible", false);
        tryCompare(findChild(person, "levelName"), "text", "Can view and add", timeout);
        compare(sheet.people[sheet.candidates[0].id], "add");

        // Many people in a short window: the list scrolls above the button.
        const many = [];
        for (let i = 0; i < 30; ++i)
            many.push({ id: "p" + i, name: "Person " + i, online: false });
        sheet.candidates = many;
        const button = findChild(sheet.contentItem, "accessButton");
        waitForRendering(list);
        tryVerify(() => list.contentHeight > list.height);
        const listEnd = list.mapToItem(null, 0, list.height).y;
        const buttonTop = button.mapToItem(null, 0, 0).y;
        verify(listEnd <= buttonTop, "the list ends at " + listEnd + ", the button begins at " + buttonTop);
        // A hairline ends it while more people lie below, and goes at the end of the list.
        const hairline = findChild(list, "accessListEnd");
        verify(hairline !== null);
        verify(hairline.visible);
        list.positionViewAtEnd();
        tryCompare(hairline, "visible", false);
        const sheetEnd = sheet.contentItem.mapToItem(null, 0, sheet.contentItem.height).y;
        verify(button.mapToItem(null, 0, button.height).y <= sheetEnd + 0.5);
        sheet.close();
    }

    // Whether the part of `a` between the heights top and bottom overlaps `b` on the screen.
    function overlapOnScreen(a, b, top, bottom) {
        const p = a.mapToItem(null, 0, 0), q = b.mapToItem(null, 0, 0);
        const from = Math.max(p.y, top), to = Math.min(p.y + a.height, bottom);
        return p.x < q.x + b.width && q.x < p.x + a.width && from < q.y + b.height && q.y < to;
    }

    // In a small window the Share button hides no row's buttons, wherever the list is scrolled:
    // the paused downloads' Resume and Cancel stay clear of it, the last one too.
    function test_shareButtonCoversNoRow() {
        const devices = pair();
        const files = {};
        for (let i = 0; i < 9; ++i)
            files["f" + i + ".bin"] = 5000;
        Devices.shareWith(devices.alice, Devices.folderWith("Many", files), devices.bob);
        for (let i = 0; i < 9; ++i)
            Devices.stoppedDownload(devices.bob, devices.alice, "Many", "f" + i + ".bin", 1000);
        const bob = filesOf(devices.bob);
        bob.stack.width = 400;
        bob.stack.height = 640;
        bob.screen.tab = 2;
        const list = findChild(bob.screen, "transfersList");
        const share = findChild(bob.screen, "shareButton");
        tryCompare(list, "count", 9, timeout);
        waitForRendering(bob.screen);
        verify(list.contentHeight > list.height, "the list scrolls");
        const listTop = list.mapToItem(null, 0, 0).y;
        const listEnd = listTop + list.height;
        let checked = 0;
        const end = list.contentHeight + list.originY + list.bottomMargin - list.height;
        for (let y = list.originY; ; y = Math.min(end, y + 24)) {
            list.contentY = y;
            waitForRendering(list);
            for (const tile of rowsNamed(list, "downloadTile")) {
                for (const name of ["resumeTransfer", "cancelTransfer"]) {
                    const button = findChild(tile, name);
                    const top = button.mapToItem(null, 0, 0).y;
                    if (!button.visible || top + button.height <= listTop || top >= listEnd)
                        continue;
                    ++checked;
                    verify(!overlapOnScreen(button, share, listTop, listEnd),
                           tile.name + "'s " + name + " is under the Share button at " + y);
                }
            }
            if (y >= end)
                break;
        }
        verify(checked > 0);
    }
}
