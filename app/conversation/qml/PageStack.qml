import QtQuick
import QtQuick.Controls

// The root's stack of pages. Escape closes the page on top, as the system's back does, through
// the page's own `close()` when it has one (so that its exit plays and what it guards is kept);
// the first page stays. A sheet, dialog or menu above the pages takes Escape first: the popups
// grab the key while they are open, the topmost one of them alone.
StackView {
    id: stack

    function closeTop() {
        if (depth < 2 || busy)
            return;
        const page = currentItem;
        // Not every page has a close of its own.
        const close = page ? page["close"] : undefined; // qmllint disable
        if (typeof close === "function")
            close.call(page);
        else
            pop();
    }

    Shortcut {
        sequences: ["Escape"]
        enabled: stack.depth > 1
        onActivated: stack.closeTop()
    }
}
