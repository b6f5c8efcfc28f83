import QtQuick

// A section heading: upper case, small and muted.
Text {
    property string label

    text: label.toUpperCase()
    textFormat: Text.PlainText
    font.family: Theme.labelMedium.family
    font.weight: Theme.labelMedium.weight
    font.pixelSize: Theme.labelMedium.pixelSize
    font.letterSpacing: 1.2
    color: Theme.surfaceVariantContent
    leftPadding: 4
    bottomPadding: 8
}
