import QtQuick
import QtQuick.Layouts

// The foot of a dialog, one treatment for every dialog: its buttons in a row at the end, centred
// on one line, the other choices as text buttons and the main one last, filled. `note` is a
// short muted line at the start of the row (how many files are chosen, say). When the row does
// not fit the dialog's width the buttons stand one under another at the end instead, in the
// same order, rather than running off its edge.
Item {
    id: foot

    default property alias buttons: grid.data
    readonly property alias note: noteText

    // The width the note and the visible buttons take on one line.
    readonly property real lineWidth: {
        let sum = 0;
        let shown = 0;
        for (let i = 0; i < grid.children.length; ++i) {
            const child = grid.children[i];
            if (child === filler || !child.visible)
                continue;
            sum += child.implicitWidth;
            ++shown;
        }
        return sum + Math.max(0, shown - 1) * grid.columnSpacing;
    }
    readonly property bool stacked: width > 0 && lineWidth > width - 40

    implicitWidth: lineWidth > 0 ? lineWidth + 40 : 0
    // Nothing to show takes no room under the dialog's text.
    implicitHeight: lineWidth > 0 ? grid.implicitHeight + 16 : 0

    GridLayout {
        id: grid
        // The whole line less the margins; stacked, only as wide as the widest button, at the
        // end.
        width: foot.stacked ? implicitWidth : foot.width - 40
        anchors.right: parent.right
        anchors.rightMargin: 16
        flow: foot.stacked ? GridLayout.TopToBottom : GridLayout.LeftToRight
        columnSpacing: 8
        rowSpacing: 8

        Text {
            id: noteText
            visible: text.length > 0
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.signalSet.mutedText
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
        }
        // Pushes the buttons to the end of the line.
        Item {
            id: filler
            visible: !foot.stacked
            Layout.fillWidth: true
        }
    }
    // The text buttons as tall as the filled one, so that their labels share one baseline, and
    // every button at the end of its line once they stand one under another; set once the
    // buttons have their own values.
    Component.onCompleted: {
        for (let i = 0; i < grid.children.length; ++i) {
            const button = grid.children[i];
            if (button.minHeight === undefined)
                continue;
            button.minHeight = Theme.buttonMinHeight;
            button.Layout.alignment = Qt.AlignRight | Qt.AlignVCenter;
        }
    }
}
