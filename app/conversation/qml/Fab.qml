import QtQuick
import QtQuick.Templates as T

// The floating action button: lime with ink, flat, a circle for an icon alone and a stadium
// when it also has a label. `iconName` names a Material icon.
T.Button {
    id: control

    property string iconName
    readonly property color fill: Theme.buttonFill
    readonly property color content: Theme.buttonContent

    implicitWidth: Math.max(56, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: 56
    leftPadding: text.length === 0 ? 0 : iconName.length > 0 ? 16 : 20
    rightPadding: text.length > 0 ? 20 : 0
    spacing: 8
    font: Theme.strongLabel
    opacity: enabled ? 1 : Theme.disabledOpacity

    Accessible.name: text

    contentItem: Row {
        spacing: control.spacing

        MaterialIcon {
            objectName: "fabGlyph"
            visible: control.iconName.length > 0
            anchors.verticalCenter: parent.verticalCenter
            width: control.text.length > 0 ? size : 56
            name: control.iconName
            size: 24
            tint: control.content
        }
        Text {
            objectName: "fabLabel"
            visible: control.text.length > 0
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.content
        }
    }

    background: Rectangle {
        radius: height / 2
        color: control.fill
        clip: true

        StateLayer {
            control: control
            tint: control.content
            radius: parent.radius
        }
    }
}
