import QtQuick

// A second action beside a filled one: a 1 px border in the outline colour around text.
StadiumButton {
    outline: Theme.outline
    outlineWidth: 1
    content: enabled ? Theme.text : Theme.faded(Theme.text)
}
