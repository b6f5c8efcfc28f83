import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation

// The looks of the themed controls in both brightnesses, read from the items that draw them.
TestCase {
    id: test
    name: "Looks"
    when: windowShown
    visible: true
    width: 800
    height: 600

    Component { id: filled; FilledButton { text: "A" } }
    Component { id: outlined; OutlinedButton { text: "A" } }
    Component { id: textButton; TextButton { text: "Undo" } }
    Component { id: iconButton; IconButton { iconName: "arrow_back"; text: "Back" } }
    Component { id: fab; Fab { iconName: "add" } }
    Component { id: combo; AppComboBox { model: ["1 day", "7 days"] } }
    Component { id: extendedFab; Fab { iconName: "add"; text: "New chat" } }
    Component { id: topBar; TopBar { width: 400; title: "Chats" } }
    Component {
        id: topBarWithBack
        TopBar { width: 400; title: "Ada"; leading: IconButton { objectName: "back"; iconName: "arrow_back"; text: "Back" } }
    }
    Component { id: field; FilledField { width: 300; label: "Name"; placeholderText: "Your name" } }
    Component { id: card; Card { Item { implicitWidth: 100; implicitHeight: 40 } } }
    Component { id: badge; Badge { count: 3 } }
    Component { id: toggle; AppSwitch {} }
    Component { id: checkBox; AppCheckBox {} }
    Component { id: radio; AppRadio {} }
    Component { id: progress; AppProgress { width: 200; value: 0.5 } }
    Component { id: divider; Divider { width: 200 } }
    Component {
        id: tabs
        AppTabBar {
            width: 400
            AppTabButton { text: "Photos" }
            AppTabButton { text: "Files" }
        }
    }
    Component { id: menu; AppMenu { AppMenuItem { text: "Reply" } } }
    Component {
        id: sheet
        Sheet { Item { implicitWidth: 200; implicitHeight: 120 } }
    }
    Component {
        id: dialog
        AppDialog {
            id: plainDialog
            title: "Delete chat?"
            footer: DialogButtons {
                TextButton { objectName: "cancel"; text: "Cancel"; onClicked: plainDialog.reject() }
                FilledButton { objectName: "ok"; text: "OK"; onClicked: plainDialog.accept() }
            }
        }
    }
    Component { id: messages; MessageHost {} }
    // Qt's own Material button, for what our controls must not inherit from it.
    Component { id: materialButton; Button { text: "A" } }

    function cleanup() {
        Theme.snap(true);
    }

    function findNamed(item, name) {
        if (item.objectName === name)
            return item;
        const kids = item.children || [];
        for (let i = 0; i < kids.length; ++i) {
            const found = findNamed(kids[i], name);
            if (found)
                return found;
        }
        return null;
    }

    // A path of properties from `object`; "@name" steps to the descendant of that object name,
    // "#n" to the n-th item of a menu.
    function valueAt(object, path) {
        let value = object;
        for (const step of path.split(".")) {
            value = step.startsWith("@") ? findNamed(value, step.substring(1))
                  : step.startsWith("#") ? value.itemAt(Number(step.substring(1))) : value[step];
            verify(value !== null && value !== undefined, path + " stops at " + step);
        }
        return value;
    }

    // Each row names a control, what to set on it, and the colours and numbers its drawing items
    // must show; a colour given as a pair is [dark, light].
    readonly property var looks: [
        { tag: "filled button", make: filled,
          colours: { "background.color": "#FFC6F432", "contentItem.color": "#FF0B0F0E" },
          values: { "implicitWidth": 64, "implicitHeight": 48, "background.radius": 24,
                    "contentItem.font.weight": Font.DemiBold } },
        { tag: "filled button, disabled", make: filled, set: { enabled: false },
          colours: { "background.color": ["#FF1C2523", "#FFE9EDE6"],
                     "contentItem.color": ["#FF9AA7A3", "#FF5C6862"] } },
        { tag: "outlined button", make: outlined,
          colours: { "background.color": "#00000000", "background.border.color": ["#FF34413E", "#FFC5CDC2"],
                     "contentItem.color": ["#FFECF2EF", "#FF111614"] },
          values: { "implicitWidth": 64, "implicitHeight": 48, "background.radius": 24,
                    "background.border.width": 1 } },
        { tag: "text button", make: textButton,
          colours: { "contentItem.color": ["#FFC6F432", "#FF4A6600"], "background.color": "#00000000" } },
        { tag: "icon button", make: iconButton,
          colours: { "contentItem.color": ["#FFECF2EF", "#FF111614"] } },
        { tag: "drop-down", make: combo,
          colours: { "background.color": ["#FF1C2523", "#FFE9EDE6"], "background.border.color": ["#FF222C2A", "#FFE1E6DD"],
                     "contentItem.color": ["#FFECF2EF", "#FF111614"], "indicator.color": ["#FF9AA7A3", "#FF5C6862"],
                     "popup.background.color": ["#FF161D1B", "#FFFFFFFF"] },
          values: { "height": 40, "background.radius": 20, "background.border.width": 1,
                    "popup.background.radius": 18, "contentItem.text": "1 day" } },
        { tag: "floating action button", make: fab,
          colours: { "background.color": "#FFC6F432", "@fabGlyph.color": "#FF0B0F0E" },
          values: { "width": 56, "height": 56, "background.radius": 28 } },
        { tag: "extended floating action button", make: extendedFab,
          colours: { "background.color": "#FFC6F432", "@fabLabel.color": "#FF0B0F0E" },
          values: { "height": 56, "background.radius": 28, "@fabLabel.font.weight": Font.DemiBold } },
        { tag: "top bar", make: topBar,
          colours: { "background.color": ["#FF0B0F0E", "#FFF4F6F1"], "@topBarTitle.color": ["#FFECF2EF", "#FF111614"] },
          values: { "@topBarTitle.font.pixelSize": 22, "@topBarTitle.font.weight": Font.DemiBold } },
        { tag: "text field", make: field,
          colours: { "background.color": ["#FF161D1B", "#FFFFFFFF"], "background.border.color": ["#FF222C2A", "#FFE1E6DD"],
                     "@fieldLabel.color": ["#FF9AA7A3", "#FF5C6862"] },
          values: { "background.radius": 26, "background.border.width": 1 } },
        { tag: "card", make: card,
          colours: { "background.color": ["#FF121817", "#FFFFFFFF"], "background.border.color": ["#FF222C2A", "#FFE1E6DD"] },
          values: { "background.radius": 24, "background.border.width": 1 } },
        { tag: "badge", make: badge,
          colours: { "color": "#FFC6F432", "children.0.color": "#FF0B0F0E" },
          values: { "radius": 8, "children.0.text": "3" } },
        { tag: "badge over 999", make: badge, set: { count: 1200 }, values: { "children.0.text": "999+" } },
        { tag: "switch on", make: toggle, set: { checked: true },
          colours: { "@switchTrack.color": "#FFC6F432", "@switchThumb.color": "#FF0B0F0E" },
          values: { "@switchTrack.border.width": 0 } },
        { tag: "switch off", make: toggle,
          colours: { "@switchTrack.color": ["#FF1C2523", "#FFE9EDE6"], "@switchThumb.color": ["#FF34413E", "#FFC5CDC2"],
                     "@switchTrack.border.color": ["#FF34413E", "#FFC5CDC2"] },
          values: { "@switchTrack.border.width": 2 } },
        { tag: "check box checked", make: checkBox, set: { checked: true },
          colours: { "@checkBox.color": "#FFC6F432", "@checkMark.color": "#FF0B0F0E" } },
        { tag: "check box unchecked", make: checkBox,
          colours: { "@checkBox.color": "#00000000", "@checkBox.border.color": ["#FF9AA7A3", "#FF5C6862"] },
          values: { "@checkBox.border.width": 2 } },
        { tag: "radio selected", make: radio, set: { checked: true },
          colours: { "@radioRing.border.color": ["#FFC6F432", "#FF4A6600"], "@radioDot.color": ["#FFC6F432", "#FF4A6600"] } },
        { tag: "radio not selected", make: radio,
          colours: { "@radioRing.border.color": ["#FF9AA7A3", "#FF5C6862"] }, values: { "@radioDot.visible": false } },
        { tag: "progress", make: progress,
          colours: { "@progressBar.color": ["#FFC6F432", "#FF4A6600"], "@progressTrack.color": ["#FF1C2523", "#FFE9EDE6"] },
          values: { "@progressBar.width": 100 } },
        { tag: "divider", make: divider,
          colours: { "@dividerLine.color": ["#FF222C2A", "#FFE1E6DD"] }, values: { "@dividerLine.height": 1 } },
        { tag: "tab bar", make: tabs,
          colours: { "@tabIndicator.color": ["#FFC6F432", "#FF4A6600"], "@tabDivider.color": ["#FF222C2A", "#FFE1E6DD"],
                     "contentChildren.0.contentItem.color": ["#FFECF2EF", "#FF111614"],
                     "contentChildren.1.contentItem.color": ["#FF9AA7A3", "#FF5C6862"] },
          values: { "@tabDivider.height": 1, "contentChildren.0.contentItem.font.weight": Font.DemiBold } },
        { tag: "menu", make: menu,
          colours: { "background.color": ["#FF161D1B", "#FFFFFFFF"], "background.border.color": ["#FF222C2A", "#FFE1E6DD"],
                     "#0.@menuLabel.color": ["#FFECF2EF", "#FF111614"] },
          values: { "background.radius": 18, "background.border.width": 1 } },
        { tag: "dialog", make: dialog,
          colours: { "background.color": ["#FF161D1B", "#FFFFFFFF"], "header.color": ["#FFECF2EF", "#FF111614"] },
          values: { "background.radius": 28, "header.font.pixelSize": 24 } },
        { tag: "sheet", make: sheet,
          colours: { "background.@sheetShape.color": ["#FF161D1B", "#FFFFFFFF"],
                     "background.@dragHandle.color": ["#FF34413E", "#FFC5CDC2"] },
          values: { "background.@sheetShape.radius": 28, "background.@sheetFoot.radius": 0 } },
        { tag: "message host", make: messages,
          colours: { "background.color": ["#FF1C2523", "#FF111614"] }, values: { "background.radius": 16 } },
    ]

    function test_looks_data() {
        const rows = [];
        for (const dark of [true, false]) {
            for (const look of looks)
                rows.push(Object.assign({}, look, { tag: look.tag + (dark ? ", dark" : ", light"), dark: dark }));
        }
        return rows;
    }
    function test_looks(data) {
        Theme.snap(data.dark);
        const control = createTemporaryObject(data.make, test, data.set || {});
        verify(control !== null);
        for (const path in data.colours || {}) {
            const want = data.colours[path];
            const expected = Qt.color(Array.isArray(want) ? want[data.dark ? 0 : 1] : want);
            const actual = valueAt(control, path);
            verify(Qt.colorEqual(actual, expected), `${path} is ${actual}, not ${expected}`);
        }
        for (const path in data.values || {})
            compare(valueAt(control, path), data.values[path], path);
    }

    // Qt's Material style sets button and tab labels in capitals; none of ours may be.
    function test_labelsKeepTheirCase_data() {
        return [
            { tag: "filled button", make: filled, path: "contentItem.font" },
            { tag: "outlined button", make: outlined, path: "contentItem.font" },
            { tag: "text button", make: textButton, path: "contentItem.font" },
            { tag: "floating action button", make: extendedFab, path: "@fabLabel.font" },
            { tag: "tab", make: tabs, path: "contentChildren.1.contentItem.font" },
            { tag: "menu item", make: menu, path: "#0.@menuLabel.font" },
        ];
    }
    function test_labelsKeepTheirCase(data) {
        const plain = createTemporaryObject(materialButton, test);
        compare(plain.font.capitalization, Font.AllUppercase, "the style's own buttons are in capitals");
        const control = createTemporaryObject(data.make, test);
        compare(valueAt(control, data.path).capitalization, Font.MixedCase);
    }

    function test_buttonsAreStadiumsAtAnySize() {
        const button = createTemporaryObject(filled, test, { text: "Send this to everyone nearby" });
        verify(button.implicitWidth > 64);
        button.height = 60;
        compare(button.background.radius, 30);
    }

    function test_fieldOutlineAndLabelFollowTheFocus_data() {
        return [
            { tag: "dark", dark: true, accent: "#FFC6F432", muted: "#FF9AA7A3" },
            { tag: "light", dark: false, accent: "#FF4A6600", muted: "#FF5C6862" },
        ];
    }
    function test_fieldOutlineAndLabelFollowTheFocus(data) {
        Theme.snap(data.dark);
        const f = createTemporaryObject(field, test);
        const label = findNamed(f, "fieldLabel");
        const hint = findNamed(f, "fieldHint");
        // Empty and unfocused: the label rests inside and the hint keeps out of its way.
        verify(!f.floated);
        verify(!hint.visible);
        verify(!findNamed(f.background, "labelGap").visible);

        f.forceActiveFocus();
        verify(f.activeFocus);
        verify(f.floated);
        verify(hint.visible);
        compare(f.background.border.width, 1.5);
        verify(Qt.colorEqual(f.background.border.color, data.accent));
        verify(Qt.colorEqual(label.color, data.accent));
        // The floated label sits on the outline, in its gap.
        tryCompare(label, "y", -label.height / 2);
        const gap = findNamed(f.background, "labelGap");
        verify(gap.visible);
        verify(gap.x < label.x && gap.x + gap.width > label.x + label.width * label.scale);
        // On the straight part of the edge, past the rounded corner, and over every pixel row the
        // outline touches.
        tryVerify(() => gap.x >= f.background.radius, 5000,
                  "the gap starts at " + gap.x + ", inside the corner of radius " + f.background.radius);
        verify(gap.height >= Math.ceil(f.background.border.width),
               "a gap " + gap.height + " px high under an outline " + f.background.border.width + " px wide");

        f.text = "Ada";
        verify(!hint.visible);
        f.focus = false;
        verify(!f.activeFocus);
        verify(f.floated);
        compare(f.background.border.width, 1);
        verify(Qt.colorEqual(label.color, data.muted));
    }

    function test_sheetIsCappedAndCentredAtTheBottom_data() {
        return [
            { tag: "the usual cap", maxWidth: 520, width: 520, x: 140 },
            { tag: "a wider cap", maxWidth: 560, width: 560, x: 120 },
            { tag: "wider than the window", maxWidth: 1000, width: 800, x: 0 },
        ];
    }
    function test_sheetIsCappedAndCentredAtTheBottom(data) {
        const s = createTemporaryObject(sheet, test, { maxWidth: data.maxWidth });
        s.open();
        tryCompare(s, "opened", true);
        compare(s.width, data.width);
        compare(s.x, data.x);
        compare(s.y + s.height, test.height);
    }

    function test_pullingTheHandleDownClosesTheSheet() {
        const s = createTemporaryObject(sheet, test);
        s.open();
        tryCompare(s, "opened", true);
        const handle = findNamed(s.background, "dragHandle");
        // A short pull springs back; a long one closes.
        mouseDrag(handle, handle.width / 2, handle.height / 2, 0, 20);
        tryCompare(s, "_pulled", 0);
        verify(s.opened);
        mouseDrag(handle, handle.width / 2, handle.height / 2, 0, s.height / 2);
        tryCompare(s, "visible", false);
    }

    // A dialog's foot answers in the one treatment: OK filled and last, Cancel a text button.
    function test_dialogButtonsAnswerInTheOneTreatment() {
        Theme.snap(false);
        const d = createTemporaryObject(dialog, test);
        let accepted = 0;
        d.accepted.connect(() => ++accepted);
        d.open();
        tryCompare(d, "opened", true);
        verify(d.footer instanceof DialogButtons);
        const ok = findChild(d.footer, "ok");
        verify(Qt.colorEqual(ok.fill, Theme.buttonFill));
        verify(Qt.colorEqual(ok.contentItem.color, Theme.buttonContent));
        compare(ok.contentItem.font.capitalization, Font.MixedCase);
        const cancel = findChild(d.footer, "cancel");
        compare(cancel.fill.a, 0);
        verify(Qt.colorEqual(cancel.contentItem.color, "#FF4A6600"));
        mouseClick(ok);
        compare(accepted, 1);
        tryCompare(d, "visible", false);
    }

    // A dialog with nothing in its foot shows no empty row of buttons.
    Component { id: bareDialog; AppDialog { title: "Nothing to answer" } }
    function test_aDialogWithoutButtonsHasNoFoot() {
        const d = createTemporaryObject(bareDialog, test);
        d.open();
        tryCompare(d, "opened", true);
        verify(d.footer instanceof DialogButtons);
        verify(!d.footer.visible);
        d.close();
    }

    Component { id: renameDialog; RenameDialog { title: "Rename group" } }
    Component { id: addressDialog; HomeAddressDialog {} }
    Component { id: runDialog; OpenFileDialog {} }

    Component { id: deleteDialog; DeleteMessageDialog { tools: null } }
    Component { id: pinDialog; PinDialog {} }
    Component { id: chooserDialog; FileChooser { controller: null; askDesktop: false } }

    // The buttons a dialog's foot shows, in their order.
    function shownButtons(foot) {
        const out = [];
        const walk = item => {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i];
                if (!child.visible)
                    continue;
                if (child instanceof StadiumButton)
                    out.push(child);
                else
                    walk(child);
            }
        };
        walk(foot);
        return out;
    }

    // Every dialog's buttons in one treatment, in the one foot: the main choice a filled button
    // at the end of the row, the others text buttons before it on the same line; Cancel never
    // looks like the main button unless it is the safe one that is.
    function test_dialogFootersShowTheMainChoiceFilled_data() {
        return [
            { tag: "rename", dialog: renameDialog, others: ["cancelRename"], main: "saveRename" },
            { tag: "address", dialog: addressDialog, others: ["cancelButton"], main: "addButton" },
            { tag: "run a program", dialog: runDialog, others: ["runAnyway"], main: "runCancel" },
            { tag: "delete a message", dialog: deleteDialog, props: { everyone: true },
              others: ["deleteCancel", "deleteEveryone"], main: "deleteMe" },
            { tag: "PIN", dialog: pinDialog, others: ["pinCancel"], main: "pinOk", digits: "1234" },
            { tag: "choose a folder", dialog: chooserDialog, props: { folders: true },
              others: ["chooserCancel"], main: "chooserOpen" },
        ];
    }
    function test_dialogFootersShowTheMainChoiceFilled(data) {
        Theme.snap(false);
        const d = createTemporaryObject(data.dialog, test, data.props || {});
        d.open();
        tryCompare(d, "opened", true);
        if (data.digits)
            d.field.text = data.digits;
        verify(d.footer instanceof DialogButtons, "the foot is " + d.footer);
        verify(!d.footer.stacked);
        const shown = shownButtons(d.footer);
        compare(shown.length, data.others.length + 1);
        const main = shown[shown.length - 1];
        compare(main.objectName, data.main);
        verify(main instanceof FilledButton, data.main);
        verify(Qt.colorEqual(main.fill, Theme.buttonFill));
        const mainAt = main.mapToItem(d.footer, 0, 0);
        verify(mainAt.x + main.width <= d.footer.width, "the main button inside the dialog");
        for (let i = 0; i < shown.length - 1; ++i) {
            const other = shown[i];
            const name = data.others[i];
            compare(other.objectName, name);
            verify(other instanceof TextButton, name);
            compare(other.fill.a, 0);
            const at = other.mapToItem(d.footer, 0, 0);
            verify(at.x + other.width <= mainAt.x, name + " before the main button");
            compare(at.y + other.height / 2, mainAt.y + main.height / 2);
            compare(other.height, main.height);
        }
        d.close();
        Theme.snap(true);
    }

    // Where the row does not fit the dialog, its buttons stand one under another at its end,
    // the main one last, rather than running past its edge.
    function test_aNarrowDialogStacksItsButtons() {
        const d = createTemporaryObject(deleteDialog, test, { everyone: true });
        d.open();
        tryCompare(d, "opened", true);
        d.width = 300;
        tryVerify(() => d.footer.stacked);
        waitForRendering(d.footer);
        const shown = shownButtons(d.footer);
        compare(shown.length, 3);
        compare(shown[2].objectName, "deleteMe");
        let right = -1;
        let bottom = -1;
        for (const button of shown) {
            const at = button.mapToItem(d.footer, 0, 0);
            verify(at.x >= 0 && at.x + button.width <= d.footer.width, button.objectName + " inside");
            if (right >= 0)
                compare(at.x + button.width, right);
            right = at.x + button.width;
            verify(at.y >= bottom, button.objectName + " under the one before");
            bottom = at.y + button.height;
        }
        verify(d.implicitHeight >= d.header.height + d.footer.height);
        d.close();
    }

    function test_messagesShowOneAfterAnother() {
        const host = createTemporaryObject(messages, test);
        let undone = 0;
        host.show("Copied");
        host.show("Message deleted", "Undo", () => ++undone);
        tryCompare(host, "opened", true);
        compare(host.message, "Copied");
        compare(host.waiting, 1);
        verify(!findNamed(host.contentItem, "messageAction").visible);

        host.dismiss();
        tryCompare(host, "message", "Message deleted");
        tryCompare(host, "opened", true);
        const action = findNamed(host.contentItem, "messageAction");
        verify(action.visible);
        verify(Qt.colorEqual(action.contentItem.color, "#FFC6F432"));
        verify(Qt.colorEqual(findNamed(host.contentItem, "messageText").color, "#FFECF2EF"));
        mouseClick(action);
        compare(undone, 1);
        tryCompare(host, "visible", false);
        compare(host.message, "");
    }

    function test_topBarTitleFollowsTheLeadingControl() {
        const plain = createTemporaryObject(topBar, test);
        const bar = createTemporaryObject(topBarWithBack, test);
        const back = findNamed(bar, "back");
        const title = findNamed(bar, "topBarTitle");
        // Without a leading control the title keeps its own margin; with one it starts after it.
        tryVerify(() => findNamed(plain, "topBarTitle").x >= 12);
        tryVerify(() => title.mapToItem(bar, 0, 0).x >= back.mapToItem(bar, 0, 0).x + back.width);
    }
}
