import QtQuick
import QtQuick.Templates as T
import Tolvia.Conversation

// A round icon button of the call screen above its label. Without a `fill`, a highlighted
// button is a white disc with a dark icon and a plain one a faint white disc with a white icon;
// with one, the disc has that colour and the icon is dark on a light disc, else white. Without
// `active` it is drawn but does nothing.
T.AbstractButton {
    id: control

    property string iconName
    property color fill: "transparent"
    property bool highlighted: false
    property bool active: true

    readonly property bool _coloured: fill.a > 0
    readonly property color _disc: _coloured ? fill : highlighted ? Theme.onMedia : Theme.mediaControl
    readonly property color _icon: _luminance(_disc) > 0.5 && (_coloured || highlighted) ? Theme.buttonContent
                                                                                         : Theme.onMedia

    // The relative luminance of a colour, as contrast is reckoned.
    function _luminance(c: color): real {
        const f = (v) => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
    }

    implicitWidth: Math.max(76, label.implicitWidth)
    implicitHeight: disc.height + 8 + label.implicitHeight
    focusPolicy: Qt.StrongFocus
    opacity: active ? 1 : 0.45
    Accessible.role: Accessible.Button
    Accessible.name: text

    // A button without its action takes no clicks but keeps its place.
    enabled: active

    // The look as plain children: ids inside the template's deferred items would be made at once.
    Item {
        anchors.fill: parent
        Rectangle {
            id: disc
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
            radius: 32
            color: control._disc
            Behavior on color { ColorAnimation { duration: 150 } }
            border.width: control.visualFocus ? 2 : 0
            border.color: Theme.onMedia

            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: control._icon
                opacity: control.pressed ? 0.16 : control.hovered ? 0.08 : 0
            }
            MaterialIcon {
                anchors.centerIn: parent
                name: control.iconName
                size: 28
                tint: control._icon
            }
        }
        Text {
            id: label
            anchors.top: disc.bottom
            anchors.topMargin: 8
            anchors.horizontalCenter: parent.horizontalCenter
            text: control.text
            textFormat: Text.PlainText
            font: Theme.labelMedium
            color: Theme.onMediaStrong
        }
    }
}
