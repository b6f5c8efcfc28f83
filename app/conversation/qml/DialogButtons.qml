import QtQuick
import QtQuick.Layouts

// The foot of a dialog, one treatment for every dialog: its buttons in a row at the end, centred
// on one line, the other choices as text buttons and the main one last, filled.
Item {
    default property alias buttons: row.data

    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        anchors.right: parent.right
        anchors.rightMargin: 16
        spacing: 8
    }
    // The text buttons as tall as the filled one, so that their labels share one baseline; set
    // once the buttons have their own values.
    Component.onCompleted: {
        for (let i = 0; i < row.children.length; ++i) {
            const button = row.children[i];
            if (button.minHeight !== undefined)
                button.minHeight = Theme.buttonMinHeight;
        }
    }
}
