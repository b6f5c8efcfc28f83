import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The style's tooltip with its text shown as written (a tooltip often names someone, and a name
// that another device chose may look like markup), in the app's font.
ToolTip {
    id: control

    // The app's own face: the style asks for Roboto, which the app does not carry, so the text
    // would be drawn in whatever the system has instead.
    font: Theme.bodySmall

    contentItem: Text {
        objectName: "toolTipText"
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        wrapMode: Text.Wrap
        color: control.Material.foreground
    }
}
