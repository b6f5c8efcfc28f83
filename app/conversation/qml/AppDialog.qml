import QtQuick
import QtQuick.Templates as T

// A dialog in the middle of the window: the raised colour, corner radius 28, the title in
// headline small, and its buttons in the foot every dialog shares.
T.Dialog {
    id: dialog

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    // Holds the keyboard while open, so that Escape closes it and not what lies beneath.
    focus: true
    width: parent ? Math.min(560, parent.width - 48, Math.max(280, implicitWidth)) : implicitWidth

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            implicitHeaderWidth, implicitFooterWidth)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding
                             + (implicitHeaderHeight > 0 ? implicitHeaderHeight + spacing : 0)
                             + (implicitFooterHeight > 0 ? implicitFooterHeight + spacing : 0))
    padding: 24
    topPadding: 16
    font: Theme.bodyMedium

    enter: Transition {
        NumberAnimation { property: "scale"; from: 0.9; to: 1.0; easing.type: Easing.OutQuint; duration: 220 }
        NumberAnimation { property: "opacity"; from: 0.0; to: 1.0; easing.type: Easing.OutCubic; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "scale"; from: 1.0; to: 0.9; easing.type: Easing.OutQuint; duration: 220 }
        NumberAnimation { property: "opacity"; from: 1.0; to: 0.0; easing.type: Easing.OutCubic; duration: 150 }
    }

    background: Rectangle {
        radius: Theme.dialogRadius
        color: Theme.raised
    }

    header: Text {
        objectName: "dialogTitle"
        visible: dialog.title.length > 0
        text: dialog.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.headlineSmall
        color: Theme.text
        padding: 24
        bottomPadding: 0
    }

    // Every dialog's buttons go in this one foot, the main choice filled and the others as text
    // buttons: a dialog sets `footer: DialogButtons { ... }` with its own. Qt's standard buttons
    // need a button box here and are not offered, so that no dialog answers in another look.
    footer: DialogButtons {
        visible: lineWidth > 0
    }

    T.Overlay.modal: Rectangle {
        color: Theme.barrier
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
}
