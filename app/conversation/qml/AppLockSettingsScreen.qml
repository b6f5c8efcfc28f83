import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// The app lock's settings: the PIN (set, change, remove), unlocking by fingerprint, and how
// long the app may be away before it locks. Every control saves at once through the lock, and
// the screen follows it.
Page {
    id: screen
    objectName: "appLockSettings"

    property MessageHost messages: null
    readonly property LockView lock: lockView
    property bool _shown: true

    readonly property var choices: [
        { seconds: 0, label: "Immediately" },
        { seconds: 60, label: "After 1 minute" },
        { seconds: 300, label: "After 5 minutes" },
        { seconds: 900, label: "After 15 minutes" },
        { seconds: 3600, label: "After 1 hour" }
    ]

    background: Rectangle { color: Theme.surface }
    Component.onDestruction: _shown = false

    LockView { id: lockView }

    function _say(text: string) {
        if (messages !== null)
            messages.show(text, "", null);
    }

    // One PIN dialog; `done` gets the digits, or null on Cancel.
    function _askPin(prompt: string, done) {
        const dialog = pinDialog.createObject(screen, { title: prompt });
        dialog.answered.connect(function (pin) {
            dialog.destroy(300);
            done(pin);
        });
        dialog.open();
        return dialog;
    }

    // A new PIN typed twice; `done` gets it, or null when cancelled or the two differ.
    function askNewPin(done) {
        _askPin("Choose a PIN (4 to 8 digits)", function (first) {
            if (first === null || !screen._shown) {
                done(null);
                return;
            }
            screen._askPin("Enter it again", function (second) {
                if (second === null) {
                    done(null);
                } else if (second !== first) {
                    if (screen._shown)
                        screen._say("The PINs didn't match. Try again.");
                    done(null);
                } else {
                    done(first);
                }
            });
        });
    }

    // The current PIN; `done` gets whether it was right (false on Cancel).
    function confirmPin(done) {
        _askPin("Enter your current PIN", function (pin) {
            if (pin === null) {
                done(false);
                return;
            }
            lockView.checkPin(pin).then(function (right) {
                if (!right && screen._shown)
                    screen._say(lockView.waitSeconds > 0
                                ? "Too many wrong PINs. Try again later."
                                : "That PIN is not right");
                done(right);
            });
        });
    }

    function _setNewPin() {
        askNewPin(function (pin) {
            if (pin === null)
                return;
            lockView.setPin(pin).then(function (saved) {
                if (!saved && screen._shown)
                    screen._say("The PIN could not be saved");
            });
        });
    }

    function toggleLock() {
        if (!lockView.enabled) {
            _setNewPin();
            return;
        }
        confirmPin(function (right) {
            if (right)
                lockView.disable();
        });
    }

    function changePin() {
        confirmPin(function (right) {
            if (right && screen._shown)
                screen._setNewPin();
        });
    }

    function close() {
        if (StackView.view)
            StackView.view.pop();
    }

    Component {
        id: pinDialog
        PinDialog {}
    }

    header: TopBar {
        title: "App lock"
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: screen.close()
        }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: Theme.readable(scroller.width, 16)
            y: 8
            width: scroller.width - 2 * x
            spacing: 4

            SettingRow {
                objectName: "lockSwitchRow"
                iconName: "lock"
                title: "Lock Tolvia"
                line: "Ask for a PIN to open Tolvia. Calls still ring while it is locked, and notifications stop showing message text."
                switchShown: true
                on: lockView.enabled
                onChosen: screen.toggleLock()
            }

            SettingRow {
                objectName: "changePinRow"
                visible: lockView.enabled
                iconName: "pin"
                title: "Change PIN"
                onChosen: screen.changePin()
            }

            SettingRow {
                objectName: "biometricsRow"
                visible: lockView.enabled
                iconName: "fingerprint"
                title: "Unlock with fingerprint or face"
                line: lockView.biometricsAvailable ? "" : "Not set up on this device"
                switchShown: true
                on: lockView.useBiometrics && lockView.biometricsAvailable
                enabled: lockView.biometricsAvailable
                onChosen: lockView.setUseBiometrics(!lockView.useBiometrics)
            }

            Divider {
                visible: lockView.enabled
                Layout.fillWidth: true
                Layout.topMargin: 8
            }
            SectionLabel {
                visible: lockView.enabled
                label: "Lock"
                Layout.topMargin: 8
            }
            Repeater {
                model: lockView.enabled ? screen.choices : []
                // Qt 6.4 has no bound components, so a choice reaches the screen unqualified.
                // qmllint disable unqualified
                delegate: AppRadio {
                    required property var modelData
                    objectName: "lockAfter-" + modelData.seconds
                    text: modelData.label
                    checked: lockView.lockAfter === modelData.seconds
                    Layout.fillWidth: true
                    onClicked: lockView.setLockAfter(modelData.seconds)
                }
                // qmllint enable unqualified
            }
        }
    }

    // One row: an icon, a title with an optional line under it, and an optional switch. The
    // switch shows the state; the row's press asks for the change, which the lock then shows.
    component SettingRow: ItemDelegate {
        id: row

        property string iconName
        property string title
        property string line
        property bool switchShown: false
        property bool on: false
        signal chosen()

        Layout.fillWidth: true
        padding: 12
        Accessible.role: switchShown ? Accessible.CheckBox : Accessible.Button
        Accessible.name: title
        Accessible.checkable: switchShown
        Accessible.checked: on
        onClicked: chosen()

        contentItem: RowLayout {
            spacing: 16
            opacity: row.enabled ? 1 : Theme.disabledOpacity
            MaterialIcon {
                name: row.iconName
                tint: Theme.rowIcon
                Layout.alignment: Qt.AlignVCenter
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text {
                    text: row.title
                    textFormat: Text.PlainText
                    font: Theme.bodyLarge
                    color: Theme.text
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "rowLine"
                    visible: row.line.length > 0
                    text: row.line
                    textFormat: Text.PlainText
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            AppSwitch {
                objectName: "rowSwitch"
                visible: row.switchShown
                checked: row.on
                enabled: row.enabled
                // The row decides: a press on the switch is a press on the row.
                checkable: false
                // The row's own padding is the switch's margin, so that it ends where the
                // switches of the settings rows end.
                padding: 0
                onClicked: row.chosen()
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }
}
