import QtQuick
import Tolvia.Conversation

// Hold to talk: pressing (mouse, touch, or the space bar while it has the keyboard) asks for
// the microphone, releasing or losing the press gives it back. Lime while it can be used, the
// on-surface colour while talking, the highest surface while it cannot, with a crossed-out
// microphone when there is none to use; it pulses while anyone talks. A large one shows its label
// and, while it can be used, glows.
Item {
    id: button

    property real size: 150
    property bool canTalk: false
    // The microphone could not be opened: the button says so rather than "Hold".
    property bool listenOnly: false
    property bool talking: false
    property bool pulsing: false
    signal talk(bool on)

    readonly property bool large: size > 100
    readonly property color _fill: !canTalk ? Theme.darkScheme.surfaceContainerHighest
                                  : talking ? Theme.darkScheme.surfaceContent : Theme.darkSignal.lime
    readonly property color _ink: !canTalk ? Theme.darkScheme.surfaceVariantContent
                                 : talking ? Theme.darkScheme.surface : Theme.darkSignal.ink
    property bool _held: false

    implicitWidth: size * 1.3
    implicitHeight: size * 1.3
    // In the tab chain only while it can be used. Set from the handler rather than bound, since
    // Qt refuses to take the active focus item out of the chain: the keyboard leaves it first.
    activeFocusOnTab: false
    Component.onCompleted: activeFocusOnTab = canTalk
    Accessible.role: Accessible.Button
    Accessible.name: listenOnly ? "Listening only: no microphone"
                   : talking ? "Talking. Release to stop" : "Hold to talk"

    function _press() {
        if (!canTalk || _held)
            return;
        _held = true;
        talk(true);
    }
    function _release() {
        if (!_held)
            return;
        _held = false;
        talk(false);
    }
    onCanTalkChanged: {
        if (!canTalk) {
            _release();
            if (activeFocus)
                focus = false;
        }
        activeFocusOnTab = canTalk;
    }
    onActiveFocusChanged: if (!activeFocus && keys.held) { keys.held = false; _release(); }

    Keys.onPressed: (event) => {
        if (event.key !== Qt.Key_Space)
            return;
        event.accepted = true;
        if (!event.isAutoRepeat && !keys.held) {
            keys.held = true;
            button._press();
        }
    }
    Keys.onReleased: (event) => {
        if (event.key !== Qt.Key_Space)
            return;
        event.accepted = true;
        if (!event.isAutoRepeat && keys.held) {
            keys.held = false;
            button._release();
        }
    }
    QtObject {
        id: keys
        property bool held: false
    }

    // The pulse behind the button, 0..1 every 900 ms. It steps 30 times a second on a timer, not
    // on every frame the window could draw, and its disc is made once at its largest and only
    // scaled and faded: each step repaints the whole window, on the processor under a software
    // renderer, and holds the main thread while the frame is taken.
    property real _pulse: 0
    Timer {
        property double startedAt: 0
        interval: 33
        repeat: true
        running: (button.talking || button.pulsing) && button.visible
        onRunningChanged: {
            if (running)
                startedAt = Date.now();
            else
                button._pulse = 0;
        }
        onTriggered: button._pulse = ((Date.now() - startedAt) % 900) / 900
    }
    Rectangle {
        objectName: "talkPulse"
        visible: button.talking || button.pulsing
        anchors.centerIn: parent
        width: button.size * 1.3
        height: width
        radius: width / 2
        scale: (1 + 0.3 * button._pulse) / 1.3
        color: button.canTalk ? button._fill : Theme.darkSignal.lime
        opacity: (1 - button._pulse) * 0.3
    }

    // The glow of a large button that can be used.
    Canvas {
        id: glow
        objectName: "talkGlow"
        visible: button.large && button.canTalk
        anchors.centerIn: parent
        width: button.size + 2 * blur
        height: width
        readonly property real blur: button.talking ? 30 : 50
        readonly property color tint: Theme.darkSignal.lime
        onBlurChanged: requestPaint()
        onTintChanged: requestPaint()
        onWidthChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const c = width / 2;
            const g = ctx.createRadialGradient(c, c, button.size / 2 * 0.7, c, c, c);
            g.addColorStop(0, Theme.alpha(tint, 0.35));
            g.addColorStop(1, Theme.alpha(tint, 0));
            ctx.fillStyle = g;
            ctx.beginPath();
            ctx.arc(c, c, c, 0, 2 * Math.PI);
            ctx.fill();
        }
    }

    Rectangle {
        id: disc
        objectName: "talkDisc"
        anchors.centerIn: parent
        width: button.size
        height: width
        radius: width / 2
        color: button._fill
        scale: button.talking ? 1.06 : 1
        Behavior on color { ColorAnimation { duration: 150 } }
        Behavior on scale { NumberAnimation { duration: 120 } }
        border.width: button.activeFocus ? 3 : 0
        border.color: Theme.darkScheme.surfaceContent

        Column {
            anchors.centerIn: parent
            spacing: 2
            MaterialIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: button.listenOnly ? "mic_off" : button.talking ? "mic" : "mic_none"
                size: button.large ? 46 : Math.round(button.size * 0.45)
                tint: button._ink
            }
            Text {
                objectName: "talkLabel"
                visible: button.large
                anchors.horizontalCenter: parent.horizontalCenter
                text: button.listenOnly ? "NO MIC" : button.talking ? "TALKING" : "HOLD"
                textFormat: Text.PlainText
                font: Theme.talkLabel
                color: button._ink
            }
        }
    }

    // The small one has no label: it names itself on hover.
    HoverHandler {
        id: pointer
    }
    PlainToolTip {
        objectName: "talkTip"
        visible: !button.large && pointer.hovered
        text: button.Accessible.name
        delay: 500
    }

    MouseArea {
        objectName: "talkArea"
        anchors.fill: disc
        enabled: button.canTalk
        onPressed: button._press()
        onReleased: button._release()
        onCanceled: button._release()
    }
}
