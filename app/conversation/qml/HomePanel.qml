import QtQuick

// The home screen's card: rounded, a 1 px `line` border, filled with `fill`. With `tappable`
// the whole card is one button.
Rectangle {
    id: panel

    property color fill: Theme.signalSet.card
    property bool tappable: false
    property real padding: 16
    readonly property real availableWidth: width - 2 * padding
    default property alias content: holder.data

    signal clicked()

    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding
    radius: 20
    color: fill
    border.width: 1
    border.color: Theme.signalSet.line
    Accessible.role: tappable ? Accessible.Button : Accessible.Grouping
    Accessible.onPressAction: {
        if (tappable)
            clicked();
    }

    Item {
        id: holder
        x: panel.padding
        y: panel.padding
        width: panel.availableWidth
        height: childrenRect.height
    }

    // The tint while the pointer rests on the card or presses it.
    Rectangle {
        anchors.fill: parent
        radius: panel.radius
        color: Theme.text
        opacity: !panel.tappable ? 0 : tap.pressed ? 0.12 : hover.hovered ? 0.08 : 0
        Behavior on opacity { NumberAnimation { duration: 100 } }
    }

    HoverHandler {
        id: hover
        enabled: panel.tappable
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        id: tap
        enabled: panel.tappable
        onTapped: panel.clicked()
    }
}
