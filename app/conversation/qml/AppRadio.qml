import QtQuick
import QtQuick.Templates as T

// A radio button: a ring with a dot in the accent colour when selected, an empty ring in muted
// text otherwise.
T.RadioButton {
    id: control

    readonly property color mark: checked ? Theme.primary : Theme.surfaceVariantContent

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    padding: 8
    verticalPadding: 14
    spacing: 12
    font: Theme.bodyLarge

    indicator: Rectangle {
        objectName: "radioRing"
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding
                                            : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 20
        implicitHeight: 20
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: control.mark
        opacity: control.enabled ? 1 : Theme.disabledOpacity

        Rectangle {
            objectName: "radioDot"
            anchors.centerIn: parent
            width: 10
            height: 10
            radius: 5
            color: control.mark
            visible: control.checked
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
