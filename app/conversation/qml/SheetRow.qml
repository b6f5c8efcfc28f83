import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// One choice of a bottom sheet: a glyph and a label in body large, on a row 56 px high.
T.ItemDelegate {
    id: row

    property string glyph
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
        Text {
            Layout.preferredWidth: 24
            horizontalAlignment: Text.AlignHCenter
            text: row.glyph
            textFormat: Text.PlainText
            font.pixelSize: 22
            color: row.content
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
