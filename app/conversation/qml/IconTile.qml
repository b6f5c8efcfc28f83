import QtQuick

// The leading square of a list row or a card's title, the one container of such icons; `icon`
// names a Material icon. `fill` and `tint` change its colours where the colour carries meaning.
Rectangle {
    id: tile

    property string icon
    property color fill: Theme.primaryContainer
    property color tint: Theme.primaryContainerContent

    implicitWidth: 36
    implicitHeight: 36
    radius: 10
    color: fill

    MaterialIcon {
        anchors.centerIn: parent
        name: tile.icon
        size: 20
        tint: tile.tint
    }
}
