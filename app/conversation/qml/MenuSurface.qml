import QtQuick

// The surface of a pop-up list, a menu's or a drop-down's: the raised colour, corner radius 18
// and a 1 px `line` border.
Rectangle {
    implicitWidth: 200
    implicitHeight: 48
    radius: Theme.menuRadius
    color: Theme.raised
    border.width: 1
    border.color: Theme.outlineVariant
}
