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
        const screen = sharesComponent.createObject(stack, { controller: controller, navigator: stack });
        stack.push(screen);
        return { stack: stack, screen: screen };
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
        tryCompare(sheet, "opened", false);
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
        const shareRow = findChild(nearby, "nearbyShareRow");
        verify(shareRow !== null);
        compare(findChild(shareRow, "shareSubtitle").text, "Shared with everyone");
        shareRow.clicked();
        tryVerify(() => bob.stack.depth === 2);
        const browse = bob.stack.currentItem;
        compare(browse.objectName, "browseShareScreen");
        compare(browse.shownTitle, "Docs");
        compare(browse.shownSubtitle, "From Alice");
        verify(!findChild(browse, "addFiles").visible);
        tryVerify(() => browse.rows.loaded, timeout);
        compare(browse.rows.count, 3);
        const list = findChild(browse, "browseList");
        let fileRow = null;
        tryVerify(() => (fileRow = findChild(list, "file_a.txt")) !== null);
        findChild(fileRow, "downloadEntry").clicked();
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
        const folderRow = findChild(list, "folder_Sub");
        folderRow.clicked();
        tryVerify(() => bob.stack.depth === 3);
        compare(bob.stack.currentItem.shownTitle, "Sub");
        compare(bob.stack.currentItem.shownSubtitle, "Docs/Sub");

        // The Transfers tab counts the download, and clears it once finished.
        bob.stack.pop(null);
        bob.screen.tab = 2;
        const transfers = findChild(bob.screen, "transfersList");
        tryCompare(transfers, "count", 1);
        const clear = findChild(transfers, "clearFinished");
        tryVerify(() => bob.screen.view.anyFinished);
        clear.clicked();
        tryCompare(transfers, "count", 0);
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
}
