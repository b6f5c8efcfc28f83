import QtQuick
import QtQuick.Templates as T

// The tint over a control while the pointer rests on it, while it has the keyboard focus and
// while it is pressed, in the colour of its content.
Rectangle {
    id: layer

    required property T.AbstractButton control
    property color tint: "transparent"

    anchors.fill: parent
    color: tint
    opacity: !control.enabled ? 0
           : control.down ? 0.12
           : control.visualFocus ? 0.12
           : control.hovered ? 0.08 : 0
    Behavior on opacity { NumberAnimation { duration: 100 } }
}
