import QtQuick

// The neutral colours and the colour-scheme roles of one brightness.
QtObject {
    property color background
    property color text
    property color raised
    property color highest
    property color primary
    property color primaryContent
    property color primaryContainer
    property color primaryContainerContent
    property color secondary
    property color secondaryContent
    property color secondaryContainer
    property color secondaryContainerContent
    property color tertiary
    property color tertiaryContent
    property color error
    property color errorContent
    property color errorContainer
    property color errorContainerContent
    property color surface
    property color surfaceContent
    property color surfaceContainerLowest
    property color surfaceContainerLow
    property color surfaceContainer
    property color surfaceContainerHigh
    property color surfaceContainerHighest
    property color surfaceVariantContent
    property color outline
    property color outlineVariant
    property color shadow
    property color scrim
    property color inverseSurface
    property color inverseSurfaceContent
    property color inversePrimary
}
