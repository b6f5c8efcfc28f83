import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Sharing
import Tolvia.Testing

// The right-click menus of the Files tab between real devices: a share of this device offers
// what its manage sheet offers, a transfer what its buttons do, a synced folder what its menu
// button opens; each opens at the pointer, does what it says and closes on Escape.
TestCase {
    id: test
    name: "FileMenus"
    when: windowShown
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

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, test.width);
        window.height = Math.max(window.height, test.height);
    }

    property var _shown: []

    function init() {
        Devices.newNetwork();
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

    function shareWithEveryone(files, folder) {
        files.screen.folderChooser.chosen([folder.toString()]);
        const sheet = files.screen.accessSheet;
        tryCompare(sheet, "opened", true, timeout);
        sheet.setEveryone("view");
        mouseClick(findChild(sheet.contentItem, "accessButton"));
        tryCompare(sheet, "visible", false);
    }

    // The labels of a menu's entries, top to bottom.
    function menuLabels(menu) {
        const out = [];
        for (let i = menu.leading ?? 0; i < menu.count; ++i)
            out.push(menu.itemAt(i).text);
        return out;
    }

    // The shown rows under `item` whose object names are in `names`, top to bottom (left to
    // right in a row).
    function shownLabels(item, names) {
        const out = [];
        const walk = (node) => {
            for (let i = 0; i < node.children.length; ++i) {
                const child = node.children[i];
                if (!child.visible)
                    continue;
                if (names.indexOf(child.objectName) >= 0) {
                    const at = child.mapToItem(null, 0, 0);
                    out.push({ y: at.y, x: at.x, text: child.text });
                } else {
                    walk(child);
                }
            }
        };
        walk(item);
        out.sort((p, q) => p.y - q.y || p.x - q.x);
        return out.map(row => row.text);
    }

    // What a row of a sheet, a button or an entry of a menu draws: its icon's name and colour
    // and its label's colour; the icon is the first shown descendant with a `tint`.
    function drawn(item) {
        let icon = null;
        let label = null;
        const walk = (node) => {
            for (let i = 0; i < node.children.length; ++i) {
                const child = node.children[i];
                if (!child.visible)
                    continue;
                if (icon === null && child.tint !== undefined && child.name !== undefined)
                    icon = child;
                else if (label === null && child.text === item.text && child.color !== undefined)
                    label = child;
                else
                    walk(child);
            }
        };
        walk(item);
        return { icon: icon ? icon.name : "", tint: icon ? String(icon.color) : "",
                 ink: label ? String(label.color) : "" };
    }

    function entryOf(menu, name) {
        for (let i = 0; i < menu.count; ++i) {
            const entry = menu.itemAt(i);
            if (entry && entry.objectName === name)
                return entry;
        }
        return null;
    }

    // At the pointer, or moved in just enough to stay inside the window: the pointer is on it.
    function nearPointer(menu, item, x, y) {
        const pointer = item.mapToItem(null, x, y);
        const at = menu.background.mapToItem(null, 0, 0);
        return pointer.x >= at.x - 12 && pointer.x <= at.x + menu.background.width
               && pointer.y >= at.y - 12 && pointer.y <= at.y + menu.background.height;
    }

    function tileOf(list, name) {
        for (let i = 0; i < list.count; ++i) {
            const tile = list.itemAtIndex(i);
            if (tile && tile.name === name)
                return tile;
        }
        return null;
    }

    function test_aSharesMenuOffersTheManageSheetsChoices() {
        const alice = Devices.make("Alice");
        const files = filesOf(alice);
        shareWithEveryone(files, Devices.folderWith("Photos", { "a.txt": 10 }));
        files.screen.tab = 1;
        const list = findChild(files.screen, "mySharesList");
        let row = null;
        tryVerify(() => (row = findChild(list, "myShareRow")) !== null && row.visible, timeout);
        waitForRendering(files.screen);

        // The sheet a click opens.
        mouseClick(row);
        const sheet = files.screen.manageSheet;
        tryCompare(sheet, "opened", true);
        const names = ["whoCanUse", "renameShare", "stopSharing"];
        const sheetLabels = shownLabels(sheet.contentItem, names);
        compare(sheetLabels, ["Who can use it", "Rename", "Stop sharing"]);
        const sheetRows = names.map(name => drawn(findChild(sheet.contentItem, name)));
        sheet.close();
        tryCompare(sheet, "visible", false);

        // The right click: the same at the pointer; Escape closes it.
        const menu = files.screen.shareMenu;
        mouseClick(row, 40, row.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        verify(!sheet.visible);
        compare(menuLabels(menu), sheetLabels);
        verify(nearPointer(menu, row, 40, row.height / 2));
        // The sheet's icons, and Stop sharing in the danger colour as there.
        const menuRows = ["access", "rename", "stop"].map(value => drawn(entryOf(menu, "menu_" + value)));
        compare(menuRows.map(entry => entry.icon), sheetRows.map(entry => entry.icon));
        const danger = String(Theme.signalSet.danger);
        compare(sheetRows[2].ink, danger);
        compare(menuRows[2].ink, danger);
        compare(menuRows[2].tint, danger);
        verify(menuRows[0].ink !== danger);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        compare(Devices.shareCount(alice), 1);

        // The Menu key on the focused row, then Rename: the rename dialog for that share.
        row.forceActiveFocus();
        keyClick(Qt.Key_Menu);
        tryCompare(menu, "opened", true);
        mouseClick(entryOf(menu, "menu_rename"));
        tryCompare(menu, "visible", false);
        const renamer = findChild(files.screen, "renameShareDialog");
        tryCompare(renamer, "opened", true);
        compare(renamer.currentName, "Photos");
        renamer.close();
        tryCompare(renamer, "visible", false);

        // Stop sharing from the menu withdraws it.
        mouseClick(row, 40, row.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        mouseClick(entryOf(menu, "menu_stop"));
        tryVerify(() => Devices.shareCount(alice) === 0, timeout);
    }

    function test_aTransfersMenuOffersWhatItsButtonsDo() {
        const alice = Devices.make("Alice");
        const bob = Devices.make("Bob");
        tryVerify(() => Devices.sees(alice, bob) && Devices.sees(bob, alice), timeout);
        const aliceFiles = filesOf(alice);
        shareWithEveryone(aliceFiles, Devices.folderWith("Docs", { "big.bin": 300000 }));
        Devices.stoppedDownload(bob, alice, "Docs", "big.bin", 65536);
        const files = filesOf(bob);
        files.screen.tab = 2;
        const list = findChild(files.screen, "transfersList");
        let tile = null;
        tryVerify(() => (tile = tileOf(list, "big.bin")) !== null && tile.transferState === "paused", timeout);
        waitForRendering(files.screen);

        // Paused: Cancel and Resume, as the buttons stand.
        const buttons = ["cancelTransfer", "pauseTransfer", "resumeTransfer"];
        compare(shownLabels(tile, buttons), ["Cancel", "Resume"]);
        mouseClick(tile, 60, tile.height / 2, Qt.RightButton);
        const menu = tile.menu;
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), shownLabels(tile, buttons));
        verify(nearPointer(menu, tile, 60, tile.height / 2));
        // Each with its button's icon.
        compare([drawn(entryOf(menu, "menu_cancel")).icon, drawn(entryOf(menu, "menu_resume")).icon],
                [findChild(tile, "cancelTransfer").iconName, findChild(tile, "resumeTransfer").iconName]);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        compare(tile.transferState, "paused");

        // Cancel asks first, as its button does.
        mouseClick(tile, 60, tile.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        mouseClick(entryOf(menu, "menu_cancel"));
        const loader = findChild(tile, "cancelConfirmLoader");
        tryVerify(() => loader.item !== null && loader.item.opened);
        mouseClick(findChild(loader.item.footer, "keepDownload"));
        tryCompare(loader.item, "visible", false);

        // Resume from the menu: the download goes on to the end.
        mouseClick(tile, 60, tile.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        mouseClick(entryOf(menu, "menu_resume"));
        tryCompare(menu, "visible", false);
        tryVerify(() => (tile = tileOf(list, "big.bin")) !== null && tile.transferState === "done", timeout);
        verify(Devices.downloaded(bob, "big.bin").length > 0);
        waitForRendering(files.screen);
        // Done, it opens: the one thing a tap does.
        mouseClick(tile, 60, tile.height / 2, Qt.RightButton);
        tryCompare(tile.menu, "opened", true);
        compare(menuLabels(tile.menu), ["Open"]);
        keyClick(Qt.Key_Escape);
        tryCompare(tile.menu, "visible", false);
    }

    function test_aSyncedFoldersMenuOpensAtThePointer() {
        const alice = Devices.make("Alice");
        const bob = Devices.make("Bob");
        tryVerify(() => Devices.sees(alice, bob) && Devices.sees(bob, alice), timeout);
        const aliceFiles = filesOf(alice);
        shareWithEveryone(aliceFiles, Devices.folderWith("Photos", { "a.txt": 10 }));
        Devices.syncWith(bob, alice, "Photos", [Devices.folderWith("Here", {})]);
        compare(Devices.syncCount(bob), 1);
        const files = filesOf(bob);
        files.screen.tab = 2;
        const transfers = findChild(files.screen, "transfersList");
        let tile = null;
        tryVerify(() => (tile = findChild(transfers, "syncTile")) !== null && tile.visible, timeout);
        waitForRendering(files.screen);

        // The button's menu, then the same by a right click at the pointer.
        mouseClick(findChild(tile, "syncOptions"));
        const menu = tile.menu;
        tryCompare(menu, "opened", true);
        const labels = menuLabels(menu);
        compare(labels, ["Sync now", "Stop syncing"]);
        keyClick(Qt.Key_Escape);
        tryCompare(menu, "visible", false);
        mouseClick(tile, 60, tile.height / 2, Qt.RightButton);
        tryCompare(menu, "opened", true);
        compare(menuLabels(menu), labels);
        verify(nearPointer(menu, tile, 60, tile.height / 2));
        mouseClick(findChild(menu.contentItem, "stopSync"));
        tryVerify(() => Devices.syncCount(bob) === 0, timeout);
    }
}
