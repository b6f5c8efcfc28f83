import QtQuick

// A count on a small stadium: lime with ink unless a screen gives another fill (a muted chat).
Rectangle {
    id: badge

    property int count
    property color fill: Theme.badgeFill

    implicitWidth: Math.max(16, label.implicitWidth + 8)
    implicitHeight: 16
    radius: height / 2
    color: fill

    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    Text {
        id: label
        anchors.centerIn: parent
        text: badge.count > 999 ? "999+" : String(badge.count)
        font: Theme.labelSmall
        color: Theme.badgeText
    }
}
