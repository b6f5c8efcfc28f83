import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// One entry of a pop-up menu: its label in label large and the text colour, a check mark when it
// is checkable and checked, and an arrow when it opens a further menu.
T.MenuItem {
    id: item

    readonly property color content: enabled ? Theme.text : Theme.faded(Theme.text)

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    horizontalPadding: 12
    spacing: 12
    font: Theme.labelLarge

    contentItem: RowLayout {
        spacing: item.spacing

        CheckMark {
            visible: item.checkable
            implicitWidth: 18
            implicitHeight: 18
            stroke: item.content
            checkState: item.checked ? Qt.Checked : Qt.Unchecked
        }
        Text {
            Layout.fillWidth: true
            text: item.text
            textFormat: Text.PlainText
            font: item.font
            color: item.content
            elide: Text.ElideRight
        }
        MaterialIcon {
            visible: item.subMenu !== null
            name: "chevron_right"
            size: 18
            tint: item.content
        }
    }

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 48
        color: "transparent"

        Rectangle {
            anchors.fill: parent
            color: item.content
            opacity: !item.enabled ? 0 : item.down ? 0.12 : item.highlighted ? 0.08 : 0
        }
    }
}
