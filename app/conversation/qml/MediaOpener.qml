pragma Singleton
import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// How every screen opens the full-screen viewer: on the page stack that holds `context`.
QtObject {
    // By address: a type of this module named here would make the module depend on itself.
    readonly property url viewer: Qt.resolvedUrl("MediaViewer.qml")

    function navigatorOf(context: Item): StackView {
        for (let item = context; item; item = item.parent) {
            if (item instanceof StackView)
                return item as StackView;
        }
        return null;
    }

    // `items` oldest first (Media.chatMedia); the viewer keeps them as they are now. It fades
    // in itself, so the stack's own transition is skipped.
    function openMediaViewer(context: Item, controller: AppController, items, index: int): Item {
        const view = navigatorOf(context);
        if (view === null || items.length === 0)
            return null;
        const start = Math.max(0, Math.min(index, items.length - 1));
        return view.push(viewer, { controller: controller, items: items, startIndex: start },
                         StackView.Immediate);
    }
}
