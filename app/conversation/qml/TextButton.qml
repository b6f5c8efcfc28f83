import QtQuick

// A quiet action: the label alone, in the accent colour.
StadiumButton {
    minHeight: 40
    horizontalPadding: 12
    content: enabled ? Theme.primary : Theme.faded(Theme.text)
}
