import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The style's tooltip with its text shown as written: a tooltip often names someone, and a name
// that another device chose may look like markup.
ToolTip {
    id: control

    contentItem: Text {
        objectName: "toolTipText"
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        wrapMode: Text.Wrap
        color: control.Material.foreground
    }
}
