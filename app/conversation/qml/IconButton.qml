import QtQuick
import QtQuick.Templates as T

// A round button that shows one Material icon in the text colour; `text` names the action for
// the tooltip and for accessibility.
T.Button {
    id: control

    // A Material icon by its ligature name ("arrow_back").
    property string iconName
    property color content: enabled ? Theme.text : Theme.faded(Theme.text)
    // Off while what the button opened lies over the place of the tooltip.
    property bool tipAllowed: true
    // How big the icon is drawn.
    property int iconSize: 24

    implicitWidth: 48
    implicitHeight: 48
    padding: 4
    font: Theme.bodyMedium

    Accessible.name: text
    // Its own tooltip rather than the shared one, whose text the style reads as markup.
    PlainToolTip {
        objectName: "buttonTip"
        visible: control.tipAllowed && control.hovered && control.text.length > 0
        text: control.text
        delay: 500
    }

    contentItem: Text {
        text: control.iconName
        textFormat: Text.PlainText
        font.family: Theme.iconFamily
        font.pixelSize: control.iconSize
        font.capitalization: Font.MixedCase
        color: control.content
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Item {
        Rectangle {
            anchors.centerIn: parent
            width: 40
            height: 40
            radius: 20
            color: "transparent"

            StateLayer {
                control: control
                tint: control.content
                radius: parent.radius
            }
        }
    }
}
