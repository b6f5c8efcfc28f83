import QtQuick

// The product's word mark: "tolvia" and a lime full stop.
Text {
    id: mark

    property real size: 40
    property color tint: Theme.surfaceContent

    text: "tolvia<font color=\"#C6F432\">.</font>"
    textFormat: Text.StyledText
    color: tint
    font.family: Theme.headingFamily
    font.weight: Font.DemiBold
    font.pixelSize: size
    font.letterSpacing: -0.03 * size
    lineHeight: 1.0
    Accessible.role: Accessible.StaticText
    Accessible.name: "Tolvia"
}
