import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

// A 44 x 44 round icon button on `card` with a 1 px `line` border; its label is the tooltip
// and what it is announced as.
T.Button {
    id: control

    property string glyphName

    implicitWidth: 44
    implicitHeight: 44
    padding: 10

    Accessible.name: text
    ToolTip.visible: hovered && text.length > 0
    ToolTip.text: text
    ToolTip.delay: 500

    contentItem: HomeIcon {
        name: control.glyphName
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
