import QtQuick
import QtQuick.Templates as T

// An on-off switch: on, an ink thumb on a lime track; off, a thumb in the outline colour on the
// highest surface inside an outline.
T.Switch {
    id: control

    readonly property color trackColour: checked ? Theme.buttonFill : Theme.highest
    readonly property color thumbColour: checked ? Theme.buttonContent : Theme.outline

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    padding: 8
    spacing: 12
    font: Theme.bodyLarge

    indicator: Rectangle {
        objectName: "switchTrack"
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding
                                            : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 52
        implicitHeight: 32
        radius: height / 2
        color: control.trackColour
        border.width: control.checked ? 0 : 2
        border.color: Theme.outline
        opacity: control.enabled ? 1 : Theme.disabledOpacity
        Behavior on color { ColorAnimation { duration: 100 } }

        Rectangle {
            objectName: "switchThumb"
            property real size: control.down ? 28 : control.checked ? 24 : 16
            width: size
            height: size
            radius: size / 2
            // The thumb's centre travels from 16 px to 36 px, following a drag.
            x: 16 + 20 * control.visualPosition - size / 2
            y: (parent.height - size) / 2
            color: control.thumbColour
            Behavior on x {
                enabled: !control.pressed
                NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
            }
            Behavior on size { NumberAnimation { duration: 100 } }
        }
    }

    contentItem: Text {
        leftPadding: control.indicator && !control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.indicator && control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? Theme.text : Theme.faded(Theme.text)
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
}
