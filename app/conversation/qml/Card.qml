import QtQuick
import QtQuick.Templates as T

// A card: the card colour, flat, corner radius 24 and a 1 px `line` border.
T.Pane {
    id: card

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    padding: 16

    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.surfaceContainer
        border.width: 1
        border.color: Theme.outlineVariant
    }
}
