import QtQuick

// One of the two constant sets of the brand colours, one for each brightness.
QtObject {
    property color lime
    property color ink
    property color accent
    property color card
    property color line
    property color bubbleOut
    property color bubbleOutContent
    property color bubbleIn
    property color mutedText
    property color danger
    property color dangerSoft
    property color info
}
