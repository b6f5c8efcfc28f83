import QtQuick

// A message row that can be pulled to the right to answer it: past 64 px the pull is armed and
// a release replies; it stops at 83.2 px, and on release the row glides back in 180 ms. Only
// sideways drags count, so taps, long presses and the list's scrolling still reach what lies
// underneath. Pulls to the left never move it.
Item {
    id: swipe

    default property alias content: holder.data
    readonly property real threshold: 64
    readonly property real limit: 83.2
    // Off, a drag does nothing and the row stays where it is.
    property bool active: true
    property real offset: 0
    property bool armed: false
    // How often the pull became armed (a desktop has no haptic click to give).
    property int clicks: 0

    signal replyRequested()

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    property real _lastX: 0

    // Behind the row: the reply mark, fading in with the pull; made only while the row is
    // pulled, since every row of a list has one. It reaches the row by id.
    // qmllint disable unqualified
    Loader {
        active: swipe.offset > 0
        x: 4
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: Rectangle {
            objectName: "swipeMark"
            width: 32
            height: 32
            radius: 16
            color: Theme.primaryContainer
            opacity: Math.min(Math.max(swipe.offset / swipe.threshold, 0), 1)
            MaterialIcon {
                anchors.centerIn: parent
                name: "reply"
                size: 18
                tint: Theme.primaryContainerContent
            }
        }
    }
    // qmllint enable unqualified

    Item {
        id: holder
        x: swipe.offset
        width: swipe.width
        height: swipe.height
    }

    function _moved(dx: real) {
        back.stop();
        offset = Math.min(Math.max(offset + dx, 0), limit);
        const now = offset >= threshold;
        if (now && !armed)
            ++clicks;
        armed = now;
    }

    function _release() {
        if (armed)
            replyRequested();
        armed = false;
        back.restart();
    }

    DragHandler {
        id: drag
        target: null
        enabled: swipe.active
        yAxis.enabled: false
        onActiveChanged: {
            if (active)
                swipe._lastX = 0;
            else
                swipe._release();
        }
        onTranslationChanged: {
            if (!active)
                return;
            swipe._moved(translation.x - swipe._lastX);
            swipe._lastX = translation.x;
        }
    }

    NumberAnimation {
        id: back
        target: swipe
        property: "offset"
        to: 0
        duration: 180
        easing.type: Easing.Linear
    }
}
