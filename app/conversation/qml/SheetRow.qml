import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// One choice of a bottom sheet: a Material icon and a label in body large, on a row 56 px high.
T.ItemDelegate {
    id: row

    property string iconName
    property color content: Theme.text

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    horizontalPadding: 16
    spacing: 16
    font: Theme.bodyLarge
    Accessible.name: text

    contentItem: RowLayout {
        spacing: row.spacing
        MaterialIcon {
            Layout.preferredWidth: 24
            name: row.iconName
            size: 24
            tint: row.content
        }
        Text {
            Layout.fillWidth: true
            text: row.text
            textFormat: Text.PlainText
            font: row.font
            color: row.content
            elide: Text.ElideRight
        }
    }

    background: Rectangle {
        implicitHeight: 56
        radius: 12
        color: "transparent"
        StateLayer {
            control: row
            tint: row.content
            radius: parent.radius
        }
    }
}
