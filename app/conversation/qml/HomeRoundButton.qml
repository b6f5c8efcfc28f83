import QtQuick
import QtQuick.Templates as T

// A 44 x 44 round icon button on `card` with a 1 px `line` border; its label is the tooltip
// and what it is announced as.
T.Button {
    id: control

    // A Material icon by name.
    property string iconName

    implicitWidth: 44
    implicitHeight: 44
    padding: 10

    Accessible.name: text
    // Its own tooltip rather than the shared one, whose text the style reads as markup.
    PlainToolTip {
        visible: control.hovered && control.text.length > 0
        text: control.text
        delay: 500
    }

    contentItem: MaterialIcon {
        name: control.iconName
        tint: Theme.text
    }

    background: Rectangle {
        radius: width / 2
        color: Theme.signalSet.card
        border.width: 1
        border.color: Theme.signalSet.line

        StateLayer {
            control: control
            tint: Theme.text
            radius: parent.radius
        }
    }
}
