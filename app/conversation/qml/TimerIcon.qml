import QtQuick

// The sign of disappearing messages: a stopwatch, drawn rather than set as a character. No font
// here has the stopwatch sign but the colour emoji one, which ignores the colour asked for and
// shows a white watch, faint on the lime bubble.
Item {
    id: icon

    property color color: "black"
    // The height of the watch; the width follows.
    property real size: 12

    implicitWidth: Math.round(size * 0.92)
    implicitHeight: size

    Accessible.role: Accessible.Graphic

    // The crown.
    Rectangle {
        x: (icon.width - width) / 2
        width: Math.max(2, icon.size * 0.25)
        height: Math.max(1.5, icon.size * 0.15)
        color: icon.color
    }
    // The face and its hand.
    Rectangle {
        id: face
        y: icon.size * 0.17
        width: icon.width
        height: icon.height - y
        radius: width / 2
        color: "transparent"
        border.width: Math.max(1.25, icon.size * 0.12)
        border.color: icon.color
        Rectangle {
            x: (face.width - width) / 2
            y: face.height * 0.22
            width: face.border.width
            height: face.height * 0.32
            color: icon.color
        }
    }
}
