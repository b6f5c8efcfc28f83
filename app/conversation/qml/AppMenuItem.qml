import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// One entry of a pop-up menu: the icon its sheet row shows (`icon.name`, a Material icon), its
// label in label large and the text colour, a detail line under it when given, a check mark when
// it is checkable and checked, and an arrow when it opens a further menu. A `danger` entry
// (Delete, Stop sharing) is in the danger colour, icon and label, as its sheet row is.
T.MenuItem {
    id: item

    property bool danger: false
    property string detail
    readonly property color ink: danger ? Theme.signalSet.danger : Theme.text
    readonly property color content: enabled ? ink : Theme.faded(ink)
    readonly property color iconTint: !enabled ? Theme.faded(ink)
                                    : danger ? Theme.signalSet.danger : Theme.surfaceVariantContent

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    horizontalPadding: 12
    verticalPadding: 6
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
        MaterialIcon {
            objectName: "menuIcon"
            visible: item.icon.name.length > 0
            Layout.preferredWidth: 22
            name: item.icon.name
            size: 20
            tint: item.iconTint
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                objectName: "menuLabel"
                Layout.fillWidth: true
                text: item.text
                textFormat: Text.PlainText
                font: item.font
                color: item.content
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                visible: item.detail.length > 0
                text: item.detail
                textFormat: Text.PlainText
                font: Theme.bodySmall
                color: Theme.surfaceVariantContent
                elide: Text.ElideRight
            }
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
