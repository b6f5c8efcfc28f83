import QtQuick

// A 220 x 220 box around its child in the middle; while `active`, two rings grow out of a
// 64-px radius, half a cycle apart, and fade as they grow.
Item {
    id: pulse

    property bool active: false
    property real value: 0
    default property alias content: centre.data

    implicitWidth: 220
    implicitHeight: 220

    NumberAnimation {
        target: pulse
        property: "value"
        from: 0
        to: 1
        duration: 2000
        loops: Animation.Infinite
        running: pulse.active && pulse.visible
        onRunningChanged: if (!running) pulse.value = 0
    }

    // qmllint disable unqualified
    Repeater {
        model: 2
        Rectangle {
            required property int index
            readonly property real t: (index / 2 + pulse.value) % 1
            readonly property real r: 64 + (Math.min(pulse.width, pulse.height) / 2 - 64) * t
            visible: pulse.active
            x: pulse.width / 2 - r
            y: pulse.height / 2 - r
            width: 2 * r
            height: 2 * r
            radius: r
            color: "#FFFFFFFF"
            opacity: Math.max(0, (1 - t) * 0.25)
        }
    }
    // qmllint enable unqualified
    Item {
        id: centre
        anchors.centerIn: parent
        width: childrenRect.width
        height: childrenRect.height
    }
}
