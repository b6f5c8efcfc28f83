import QtQuick
import QtQuick.Templates as T

// A sheet that rises from the bottom of the window: at most `maxWidth` wide and centred, the
// raised colour with rounded top corners, and a drag handle; dragging the handle down far enough
// closes it.
T.Popup {
    id: sheet

    // Every sheet of the app keeps the theme's width: one width for all of them.
    property real maxWidth: Theme.sheetMaxWidth
    // How far the sheet is raised, 0 to 1; the opening and closing animate it.
    property real _raised: 0
    // How far the handle has pulled the sheet down.
    property real _pulled: 0

    parent: T.Overlay.overlay
    modal: true
    dim: true
    // Holds the keyboard while open, so that Escape closes it and not what lies beneath.
    focus: true
    width: parent ? Math.min(maxWidth, parent.width) : maxWidth
    height: parent ? Math.min(implicitHeight, parent.height - 48) : implicitHeight
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height * _raised + _pulled : 0

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    // The handle's row at the top.
    topPadding: 48
    horizontalPadding: 16
    bottomPadding: 24

    onClosed: _pulled = 0

    enter: Transition {
        NumberAnimation { property: "_raised"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "_raised"; from: 1; to: 0; duration: 200; easing.type: Easing.InCubic }
    }

    background: Item {
        Rectangle {
            objectName: "sheetShape"
            anchors.fill: parent
            radius: Theme.sheetRadius
            color: Theme.raised
        }
        // Squares off the bottom corners: only the top ones are rounded.
        Rectangle {
            objectName: "sheetFoot"
            anchors.bottom: parent.bottom
            width: parent.width
            height: Theme.sheetRadius
            color: Theme.raised
        }

        Item {
            width: parent.width
            height: sheet.topPadding

            Rectangle {
                objectName: "dragHandle"
                anchors.centerIn: parent
                width: 32
                height: 4
                radius: 2
                color: Theme.outline
            }

            DragHandler {
                target: null
                xAxis.enabled: false
                onTranslationChanged: sheet._pulled = Math.max(0, translation.y)
                onActiveChanged: {
                    if (!active)
                        sheet._release();
                }
            }
        }
    }

    // A pull of more than a third of the height closes the sheet; a shorter one springs back.
    function _release() {
        if (_pulled > height / 3)
            close();
        else
            settle.start();
    }

    NumberAnimation {
        id: settle
        target: sheet
        property: "_pulled"
        to: 0
        duration: 150
        easing.type: Easing.OutCubic
    }

    T.Overlay.modal: Rectangle {
        color: Theme.barrier
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
}
