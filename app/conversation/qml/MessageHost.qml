import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// The one place for short messages at the bottom of the window: a floating bar with corner
// radius 16 that shows each message for `duration` ms, one after the other in the order they
// came. A message may carry one action, which closes it when pressed.
T.Popup {
    id: host

    // Not closed when everything above the first page is.
    readonly property bool persistent: true
    property int duration: Theme.messageMs
    // Room kept free at the bottom edge (a bar that lies there).
    property real bottomOffset: 0
    readonly property string message: _current ? _current.text : ""
    readonly property string actionText: _current ? _current.actionText : ""
    readonly property int waiting: _queue.length

    property var _current: null
    property var _queue: []

    // Shows `text` now, or after the messages before it. The action is optional: `action` runs
    // when the user presses `actionText`.
    function show(text: string, actionText, action) {
        const label = typeof actionText === "string" ? actionText : "";
        _queue = _queue.concat([{ text: text, actionText: label, action: action }]);
        if (_current === null)
            _next();
    }

    // Closes the message in view; the next one, if any, follows.
    function dismiss() {
        if (_current === null)
            return;
        timer.stop();
        close();
    }

    function _next() {
        if (_queue.length === 0) {
            _current = null;
            return;
        }
        _current = _queue[0];
        _queue = _queue.slice(1);
        open();
        timer.restart();
    }

    function _act() {
        const current = _current;
        dismiss();
        if (current && typeof current.action === "function")
            current.action();
    }

    parent: T.Overlay.overlay
    z: Theme.messageLayer
    modal: false
    dim: false
    focus: false
    closePolicy: T.Popup.NoAutoClose
    width: parent ? Math.min(600, parent.width - 32) : 600
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 16 - bottomOffset : 0
    padding: 0

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    onClosed: _next()

    Timer {
        id: timer
        interval: host.duration
        onTriggered: host.close()
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 100 }
    }

    background: Rectangle {
        implicitHeight: 48
        radius: Theme.messageRadius
        color: Theme.messageFill
    }

    RowLayout {
        anchors.fill: parent
        spacing: 8

        Text {
            objectName: "messageText"
            text: host.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font: Theme.bodyMedium
            color: Theme.messageText
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            Layout.rightMargin: action.visible ? 0 : 16
        }

        TextButton {
            id: action
            objectName: "messageAction"
            visible: host.actionText.length > 0
            text: host.actionText
            content: Theme.messageAction
            Layout.rightMargin: 8
            onClicked: host._act()
        }
    }
}
