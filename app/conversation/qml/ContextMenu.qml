import QtQuick
import QtQml.Models

// The right-click menu of one thing (a message, a chat, a share…): the same choices, in the same
// order, as the sheet a long press opens on it, built from the same list so that the two never
// differ. An entry is {value, label} with optional `icon`, `danger`, `checkable`, `checked` and
// `enabled`; a choice closes the menu and gives its value. Items given as children (a row of
// reactions) come before the entries; `leading` says how many there are.
AppMenu {
    id: menu

    property var entries: []
    property int leading: 0
    // What the menu is open for (a message's or a chat's id), and what its owner knew of it
    // when it opened: a choice acts on that, even if the list changed meanwhile.
    property string subject
    property var details: ({})

    signal chosen(string value)

    // The entries as they were when the menu opened: a choice that changes what applies (Pause
    // becoming Resume) must not pull its own entry away while the menu still handles it.
    property var _shown: []
    // The keyboard focus goes back to where it was when the menu opened (the row it was opened
    // on), and shows there again when it did before, unless a choice or a click sent it on
    // elsewhere (the composer, a dialog): closing otherwise leaves it nowhere, on a scope round
    // the row, or on the row without the mark of the keyboard.
    property Item _focusBefore: null
    property bool _focusShown: false
    onAboutToShow: {
        _shown = entries;
        const window = parent ? parent.Window.window : null;
        _focusBefore = window ? window.activeFocusItem : null;
        _focusShown = _focusBefore !== null && _focusBefore["visualFocus"] === true;
    }
    onClosed: {
        const before = _focusBefore;
        _focusBefore = null;
        const window = before ? before.Window.window : null;
        if (window === null)
            return;
        const now = window.activeFocusItem;
        let back = now === null || now === before;
        for (let item = before.parent; item !== null && !back; item = item.parent)
            back = item === now;
        if (!back || (now === before && (!_focusShown || before["visualFocus"] === true)))
            return;
        // Given again, for the reason to count: an item that has the focus keeps its reason.
        before.focus = false;
        before.forceActiveFocus(_focusShown ? Qt.TabFocusReason : Qt.OtherFocusReason);
    }

    // At the pointer, inside `item` at `x`, `y`; from the keyboard, near the item's start.
    function openAt(item: Item, x: real, y: real) {
        popup(item, x, y);
    }
    function openFor(item: Item) {
        popup(item, Math.min(24, item.width / 2), item.height / 2);
        currentIndex = leading < count ? leading : -1;
    }

    // The menu key, or Shift+F10, as desktops open a context menu from the keyboard.
    function isMenuKey(event): bool {
        return event.key === Qt.Key_Menu
               || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier));
    }

    Instantiator {
        model: menu._shown
        delegate: AppMenuItem {
            required property var modelData
            objectName: "menu_" + modelData.value
            text: modelData.label
            icon.name: modelData.icon ?? ""
            danger: modelData.danger === true
            checkable: modelData.checkable === true
            checked: modelData.checked === true
            enabled: modelData.enabled !== false
            onTriggered: menu.chosen(modelData.value)
        }
        onObjectAdded: (index, object) => menu.insertItem(menu.leading + index, object as Item)
        onObjectRemoved: (index, object) => menu.removeItem(object as Item)
    }
}
