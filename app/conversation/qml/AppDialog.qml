import QtQuick
import QtQuick.Templates as T

// A dialog in the middle of the window: the raised colour, corner radius 28, the title in
// headline small, and its standard buttons as text buttons at the end of the last row.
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

    footer: T.DialogButtonBox {
        id: buttons
        visible: count > 0
        implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                contentWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                                 contentHeight + topPadding + bottomPadding)
        spacing: 8
        leftPadding: 24
        rightPadding: 24
        topPadding: 0
        bottomPadding: 24
        alignment: Qt.AlignRight
        // The confirming button last, as Material dialogs have it, whatever the platform's order.
        buttonLayout: T.DialogButtonBox.AndroidLayout // qmllint disable

        delegate: TextButton {}

        contentItem: ListView {
            implicitWidth: contentWidth
            implicitHeight: 40
            model: buttons.contentModel
            spacing: buttons.spacing
            orientation: ListView.Horizontal
            boundsBehavior: Flickable.StopAtBounds
            snapMode: ListView.SnapToItem
        }
        background: null
    }

    T.Overlay.modal: Rectangle {
        color: Theme.barrier
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
}
