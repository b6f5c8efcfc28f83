import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// The full-window lock screen, laid over every page and popup while the app is locked; always
// in the dark colours, whatever theme the app shows. The PIN is tried at every digit from the
// fourth; a wrong entry says so only once it is 8 digits long or submitted. After too many
// wrong PINs the keypad waits, with the time left shown.
FocusScope {
    id: screen
    objectName: "lockScreen"

    // The digits typed so far (0 to 8).
    property string entered: ""
    // The last complete attempt was wrong.
    property bool wrong: false
    // A check runs; digits and submits wait for it.
    property bool busy: false
    property bool _shown: true

    readonly property LockView lock: lockView
    readonly property bool waiting: lockView.waitSeconds > 0
    readonly property bool biometricAction: lockView.useBiometrics && lockView.biometricsAvailable
    readonly property string prompt: {
        if (waiting)
            return "Too many wrong PINs. Try again in " + _clock(lockView.waitSeconds);
        if (wrong)
            return "Wrong PIN, try again";
        if (lockView.biometricsRunning)
            return "Touch the fingerprint reader or enter your PIN";
        return "Enter your PIN";
    }

    focus: true
    Component.onDestruction: _shown = false

    LockView { id: lockView }

    function _clock(seconds: int): string {
        const m = Math.floor(seconds / 60);
        const s = seconds % 60;
        return m + ":" + (s < 10 ? "0" : "") + s;
    }

    function digit(d: string) {
        if (busy || waiting || entered.length >= 8)
            return;
        entered += d;
        wrong = false;
        if (entered.length >= 4)
            _check(false);
    }

    function back() {
        if (entered.length > 0)
            entered = entered.slice(0, -1);
    }

    // The check mark and Enter; with fewer than 4 digits, or while a check runs, nothing.
    function submit() {
        if (busy || waiting || entered.length < 4)
            return;
        _check(true);
    }

    function _check(submitted: bool) {
        busy = true;
        lockView.unlockWithPin(entered).then(function (right) {
            if (!screen._shown)
                return;
            screen.busy = false;
            // A wrong PIN of fewer than 8 digits says nothing: the user types on.
            if (!right && (submitted || screen.entered.length === 8)) {
                screen.wrong = true;
                screen.entered = "";
            }
        });
    }

    // After the first frame: the keyboard, and the fingerprint prompt when it is allowed (it
    // declines by itself where there is no reader).
    Timer {
        interval: 0
        running: true
        onTriggered: {
            if (!screen.visible)
                return;
            screen.forceActiveFocus();
            if (lockView.useBiometrics)
                lockView.unlockWithBiometrics();
        }
    }

    Keys.onPressed: (event) => {
        if (event.isAutoRepeat)
            return;
        if (event.text.length === 1 && event.text >= "0" && event.text <= "9") {
            digit(event.text);
            event.accepted = true;
        } else if (event.key === Qt.Key_Backspace) {
            back();
            event.accepted = true;
        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            submit();
            event.accepted = true;
        } else if (event.key === Qt.Key_Escape) {
            // Starts the entry afresh; nothing beneath the lock sees it.
            entered = "";
            event.accepted = true;
        } else if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
            // The focus stays here.
            event.accepted = true;
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.darkScheme.background
    }

    // A tap anywhere gives the keyboard back to the lock screen.
    MouseArea {
        anchors.fill: parent
        onPressed: (mouse) => {
            screen.forceActiveFocus();
            mouse.accepted = false;
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(360, scroller.width - 32)
            x: (scroller.width - width) / 2
            y: Math.max(24, (scroller.height - implicitHeight) / 2)
            spacing: 0

            MaterialIcon {
                name: "lock"
                size: 40
                tint: Theme.darkSignal.accent
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: "Tolvia is locked"
                textFormat: Text.PlainText
                font: Theme.headlineSmall
                color: Theme.darkScheme.text
                Accessible.role: Accessible.Heading
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
            }
            Text {
                objectName: "lockPrompt"
                text: screen.prompt
                textFormat: Text.PlainText
                font: Theme.bodyMedium
                color: screen.wrong || screen.waiting ? Theme.darkSignal.danger
                                                      : Theme.darkSignal.mutedText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.topMargin: 8
            }
            Row {
                objectName: "lockDots"
                spacing: 14
                Accessible.role: Accessible.StaticText
                Accessible.name: screen.entered.length + " digits entered"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 28
                Layout.bottomMargin: 32
                // qmllint disable unqualified
                Repeater {
                    model: Math.max(4, screen.entered.length)
                    delegate: Rectangle {
                        required property int index
                        width: 14
                        height: 14
                        radius: 7
                        border.width: 1.5
                        border.color: Theme.darkSignal.accent
                        color: index < screen.entered.length ? Theme.darkSignal.accent
                                                             : "transparent"
                    }
                }
                // qmllint enable unqualified
            }
            LockKeypad {
                objectName: "lockKeypad"
                keysEnabled: !screen.waiting
                // The fingerprint opens the lock during a wait as well; the check mark does not.
                actionEnabled: !screen.waiting || screen.biometricAction
                actionIcon: screen.biometricAction ? "fingerprint" : "check"
                actionText: screen.biometricAction ? "Unlock with fingerprint" : "Unlock"
                Layout.alignment: Qt.AlignHCenter
                onDigit: (d) => screen.digit(d)
                onBack: screen.back()
                onAction: {
                    screen.forceActiveFocus();
                    if (screen.biometricAction)
                        lockView.unlockWithBiometrics();
                    else
                        screen.submit();
                }
            }
        }
    }
}
