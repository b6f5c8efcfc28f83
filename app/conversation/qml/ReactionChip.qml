import QtQuick

// One reaction under a bubble: the emoji, with its count from two people on, as a pill; the own
// reaction is highlighted. Its tooltip names who chose it; tapping adds or takes back the own.
Rectangle {
    id: chip

    property string emoji
    property int count: 1
    property bool mine: false
    property string names
    property bool tappable: true

    signal tapped()

    // The emoji comes from the other device and may be any text: beyond this it is cut.
    readonly property int emojiMaxWidth: 48

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8
    radius: height / 2
    color: mine ? Theme.primaryContainer : Theme.surfaceContainerHigh
    border.width: 2
    border.color: Theme.surface

    Accessible.role: Accessible.Button
    Accessible.name: emoji + " " + names

    // The emoji from the colour font: a text font's own heart or star would draw flat.
    Row {
        id: label
        objectName: "chipLabel"
        readonly property string text: chip.count < 2 ? chip.emoji : chip.emoji + " " + chip.count
        anchors.centerIn: parent
        spacing: 4
        Text {
            objectName: "chipEmoji"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, chip.emojiMaxWidth)
            text: chip.emoji
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: Theme.emojiFamily
            font.pixelSize: Theme.bodyMedium.pixelSize
        }
        Text {
            visible: chip.count >= 2
            anchors.verticalCenter: parent.verticalCenter
            text: chip.count
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.labelMedium.pixelSize
            color: chip.mine ? Theme.primaryContainerContent : Theme.surfaceContent
        }
    }

    TapHandler {
        enabled: chip.tappable
        onTapped: chip.tapped()
    }
    HoverHandler { id: hover }
    // A tooltip of its own, so that it goes with the row when the list drops the row.
    PlainToolTip {
        objectName: "chipTip"
        visible: hover.hovered && chip.names.length > 0
        text: chip.names
        delay: 500
    }
}
