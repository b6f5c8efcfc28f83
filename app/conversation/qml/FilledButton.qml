import QtQuick

// The main action of a screen: lime with ink, or the danger colours for a main action that
// destroys or ends something; when disabled, the highest surface with muted text.
StadiumButton {
    property bool danger: false

    fill: !enabled ? Theme.highest : danger ? Theme.errorContainer : Theme.buttonFill
    content: !enabled ? Theme.surfaceVariantContent
                      : danger ? Theme.errorContainerContent : Theme.buttonContent
    font: Theme.strongLabel
}
