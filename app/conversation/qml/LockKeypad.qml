import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// The lock screen's keypad: the digits 1 to 9 in three rows, then the action (fingerprint or
// check mark), 0 and Delete. Always in the dark colours, as the lock screen is.
GridLayout {
    id: keypad

    // "fingerprint" or "check".
    property string actionIcon: "check"
    property string actionText: "Unlock"
    property bool keysEnabled: true
    property bool actionEnabled: true

    signal digit(string digit)
    signal back()
    signal action()

    columns: 3
    rowSpacing: 14
    columnSpacing: 22

    // Qt 6.4 has no bound components, so a key reaches the keypad unqualified.
    // qmllint disable unqualified
    Repeater {
        model: ["1", "2", "3", "4", "5", "6", "7", "8", "9"]
        delegate: Key {
            required property string modelData
            objectName: "key" + modelData
            text: modelData
            enabled: keypad.keysEnabled
            onClicked: keypad.digit(modelData)
        }
    }
    // qmllint enable unqualified
    Key {
        objectName: "keyAction"
        iconName: keypad.actionIcon
        text: keypad.actionText
        enabled: keypad.actionEnabled
        onClicked: keypad.action()
    }
    Key {
        objectName: "key0"
        text: "0"
        enabled: keypad.keysEnabled
        onClicked: keypad.digit("0")
    }
    Key {
        objectName: "keyBack"
        iconName: "backspace"
        text: "Delete"
        onClicked: keypad.back()
    }

    // One round key: a digit in 26-px type, or an icon, on the card colour.
    component Key: T.AbstractButton {
        id: key

        // A Material icon in place of the text, which then only names the key.
        property string iconName

        implicitWidth: 76
        implicitHeight: 76
        focusPolicy: Qt.NoFocus
        Accessible.name: text
        opacity: enabled ? 1 : Theme.disabledOpacity

        contentItem: Item {
            Text {
                anchors.centerIn: parent
                visible: key.iconName.length === 0
                text: key.text
                textFormat: Text.PlainText
                font: Theme.keypadDigit
                color: Theme.darkScheme.text
            }
            MaterialIcon {
                anchors.centerIn: parent
                visible: key.iconName.length > 0
                name: key.iconName
                size: 28
                tint: Theme.darkScheme.text
            }
        }
        background: Rectangle {
            radius: width / 2
            color: Theme.darkSignal.card
            border.width: 1
            border.color: Theme.darkSignal.line
            StateLayer {
                control: key
                tint: Theme.darkScheme.text
                radius: parent.radius
            }
        }
    }
}
