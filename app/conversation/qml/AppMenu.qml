import QtQuick
import QtQuick.Templates as T
import QtQuick.Window

// A pop-up menu: the raised colour, corner radius 18 and a 1 px `line` border.
T.Menu {
    id: menu

    // As wide as its widest shown entry, so that no label is cut, but never wider than the window.
    implicitWidth: Math.min(Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                     _widest() + leftPadding + rightPadding),
                            Window.window ? Window.window.width - 2 * margins : Infinity)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    // Kept inside the window: a menu opened at an edge is moved in rather than cut off.
    margins: 8
    verticalPadding: 8
    dim: false
    transformOrigin: !cascade ? Item.Top : (mirrored ? Item.TopRight : Item.TopLeft)

    delegate: AppMenuItem {}

    function _widest(): real {
        let widest = 0;
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i);
            if (entry && entry.visible)
                widest = Math.max(widest, entry.implicitWidth);
        }
        return widest;
    }

    // Enter chooses the current entry, as Space does: the keyboard's way through a desktop menu.
    function _chooseCurrent() {
        const entry = itemAt(currentIndex) as T.MenuItem;
        if (entry === null || !entry.enabled)
            return;
        if (entry.checkable)
            entry.toggle();
        entry.triggered();
    }

    enter: Transition {
        NumberAnimation { property: "scale"; from: 0.9; to: 1.0; easing.type: Easing.OutQuint; duration: 220 }
        NumberAnimation { property: "opacity"; from: 0.0; to: 1.0; easing.type: Easing.OutCubic; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1.0; to: 0.0; easing.type: Easing.OutCubic; duration: 150 }
    }

    contentItem: ListView {
        implicitHeight: contentHeight
        model: menu.contentModel
        interactive: Window.window
                     ? contentHeight + menu.topPadding + menu.bottomPadding > Window.window.height
                     : false
        clip: true
        currentIndex: menu.currentIndex
        Keys.onReturnPressed: menu._chooseCurrent()
        Keys.onEnterPressed: menu._chooseCurrent()
    }

    background: MenuSurface {}
}
