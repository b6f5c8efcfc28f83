import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// The full-window lock screen, laid over every page and popup while the app is locked; always
// in the dark colours, whatever theme the app shows. The PIN is tried at every digit from the
// fourth; a wrong entry says so only once it is 8 digits long or submitted. One entry is one try
// of the app lock, however many of its first digits were tried on the way: it ends on Enter, at
// its 8th digit, or when digits that were tried are cleared or taken back. Digits typed while a
// check runs are kept and tried after it, in order. After too many wrong entries the keypad
// waits, with the time left shown.
FocusScope {
    id: screen
    objectName: "lockScreen"

    // The digits typed so far (0 to 8) of the entry being typed.
    property string entered: ""
    // The last complete attempt was wrong.
    property bool wrong: false
    // A check runs; what is typed meanwhile waits for it.
    property bool busy: false
    property bool _shown: true
    // How many first digits of `entered` were (or are being) tried on the way; the shorter
    // prefixes from 4 digits were tried too.
    property int _tried: 0
    // A try of this entry was wrong (or still runs) and the entry has not been counted yet.
    property bool _uncounted: false
    // Entries that ended (Enter, their 8th digit) and wait for their check, oldest first: each
    // {pin, tried} with `tried` as above.
    property var _ended: []
    // The length of the ended entry whose check runs; 0 when none.
    property int _checking: 0
    // The digits shown: the entry being typed, or while it is empty the last one that ended
    // and is not answered yet.
    readonly property int _shownDigits: {
        if (entered.length > 0)
            return entered.length;
        if (_ended.length > 0)
            return _ended[_ended.length - 1].pin.length;
        return _checking;
    }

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
    // What was typed before a wait goes on being tried once it is over.
    onWaitingChanged: _next()

    LockView { id: lockView }

    function _clock(seconds: int): string {
        const m = Math.floor(seconds / 60);
        const s = seconds % 60;
        return m + ":" + (s < 10 ? "0" : "") + s;
    }

    function digit(d: string) {
        if (waiting || entered.length >= 8)
            return;
        entered += d;
        wrong = false;
        if (entered.length === 8)
            _end();
        else
            _next();
    }

    function back() {
        if (entered.length === 0)
            return;
        entered = entered.slice(0, -1);
        if (entered.length < _tried) {
            // A digit that was tried is taken back: what it was tried as is a wrong entry,
            // and the digits left count as tried already.
            _tried = entered.length;
            _giveUp();
        }
    }

    // Starts the entry afresh.
    function clear() {
        entered = "";
        _tried = 0;
        _giveUp();
    }

    // The check mark and Enter; with fewer than 4 digits, or during a wait, nothing.
    function submit() {
        if (waiting || entered.length < 4)
            return;
        _end();
    }

    function _giveUp() {
        if (!_uncounted)
            return;
        _uncounted = false;
        lockView.wrongEntry();
    }

    // The entry is over: it is checked as one try once what runs before it is done.
    function _end() {
        _ended = _ended.concat([{ pin: entered, tried: _tried }]);
        entered = "";
        _tried = 0;
        _uncounted = false;
        _next();
    }

    function _wrongEntry() {
        // The heavy tap of a phone has no counterpart here; the message says it.
        wrong = true;
    }

    // The next check, when none runs: first the entries that ended, each with the shorter
    // prefixes it was not tried at yet and then itself as one counted try; then the prefixes of
    // the entry being typed.
    function _next() {
        if (busy || waiting || !_shown)
            return;
        if (_ended.length > 0) {
            const ended = _ended[0];
            const prefix = Math.max(ended.tried + 1, 4);
            if (prefix < ended.pin.length) {
                ended.tried = prefix;
                _try(ended.pin.slice(0, prefix));
                return;
            }
            _ended = _ended.slice(1);
            if (ended.tried >= ended.pin.length) {
                // Tried already, and wrong: it only counts.
                lockView.wrongEntry();
                _wrongEntry();
                _next();
                return;
            }
            busy = true;
            _checking = ended.pin.length;
            lockView.unlockWithPin(ended.pin).then(function (right) {
                if (!screen._shown)
                    return;
                screen.busy = false;
                screen._checking = 0;
                if (!right)
                    screen._wrongEntry();
                screen._next();
            });
            return;
        }
        if (entered.length >= 4 && _tried < entered.length) {
            _tried = Math.max(_tried + 1, 4);
            _uncounted = true;
            _try(entered.slice(0, _tried));
        }
    }

    // A try on the way, which opens the lock when right and counts nothing when wrong.
    function _try(pin: string) {
        busy = true;
        lockView.tryPin(pin).then(function (right) {
            if (!screen._shown)
                return;
            screen.busy = false;
            screen._next();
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
            clear();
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
                Accessible.name: screen._shownDigits + " digits entered"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 28
                Layout.bottomMargin: 32
                // qmllint disable unqualified
                Repeater {
                    model: Math.max(4, screen._shownDigits)
                    delegate: Rectangle {
                        required property int index
                        width: 14
                        height: 14
                        radius: 7
                        border.width: 1.5
                        border.color: Theme.darkSignal.accent
                        color: index < screen._shownDigits ? Theme.darkSignal.accent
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
