import QtQuick

// The main action of a screen: lime with ink; when disabled, the highest surface with muted text.
StadiumButton {
    fill: enabled ? Theme.buttonFill : Theme.highest
    content: enabled ? Theme.buttonContent : Theme.surfaceVariantContent
    font: Theme.strongLabel
}
