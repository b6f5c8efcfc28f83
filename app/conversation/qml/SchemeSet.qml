import QtQuick

// The neutral colours and the colour-scheme roles of one brightness.
QtObject {
    property color background
    property color text
    property color raised
    property color highest
    property color primary
    property color onPrimary
    property color primaryContainer
    property color onPrimaryContainer
    property color secondary
    property color onSecondary
    property color secondaryContainer
    property color onSecondaryContainer
    property color tertiary
    property color onTertiary
    property color error
    property color onError
    property color errorContainer
    property color onErrorContainer
    property color surface
    property color onSurface
    property color surfaceContainerLowest
    property color surfaceContainerLow
    property color surfaceContainer
    property color surfaceContainerHigh
    property color surfaceContainerHighest
    property color onSurfaceVariant
    property color outline
    property color outlineVariant
    property color shadow
    property color scrim
    property color inverseSurface
    property color onInverseSurface
    property color inversePrimary
}
