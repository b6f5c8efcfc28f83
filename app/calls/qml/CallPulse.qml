import QtQuick
import Tolvia.Conversation

// A 220 x 220 box around its child in the middle; while `active`, two rings grow out of a
// 64-px radius, half a cycle of 2 s apart, and fade as they grow.
//
// Every step of the rings repaints the whole window, which a software renderer does on the
// processor, and Qt Quick's render loop holds the main thread while it takes each frame. So the
// rings step `rate` times a second on a timer instead of on every frame the window could draw,
// and each ring is one disc of the box's size, made once and only scaled and faded: its outline
// is never worked out again.
Item {
    id: pulse

    property bool active: false
    property real value: 0
    // Steps of the rings per second: a slow, soft pulse looks the same at 20 as at 60.
    property int rate: 20
    default property alias content: centre.data

    implicitWidth: 220
    implicitHeight: 220

    readonly property real _outer: Math.min(width, height) / 2

    Timer {
        id: clock
        property double startedAt: 0
        interval: Math.round(1000 / pulse.rate)
        repeat: true
        running: pulse.active && pulse.visible
        onRunningChanged: {
            if (running)
                startedAt = Date.now();
            else
                pulse.value = 0;
        }
        onTriggered: pulse.value = ((Date.now() - startedAt) % 2000) / 2000
    }

    // qmllint disable unqualified
    Repeater {
        model: 2
        Rectangle {
            required property int index
            readonly property real t: (index / 2 + pulse.value) % 1
            readonly property real r: 64 + (pulse._outer - 64) * t
            objectName: "pulseRing"
            visible: pulse.active
            anchors.centerIn: parent
            width: 2 * pulse._outer
            height: width
            radius: pulse._outer
            color: Theme.onMedia
            scale: pulse._outer > 0 ? r / pulse._outer : 0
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
