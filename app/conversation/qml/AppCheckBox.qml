import QtQuick
import QtQuick.Templates as T

// A check box: checked, lime with an ink check mark; unchecked, an empty box in muted text.
T.CheckBox {
    id: control

    readonly property bool marked: checkState !== Qt.Unchecked

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    padding: 8
    verticalPadding: 15
    spacing: 12
    font: Theme.bodyLarge

    indicator: Rectangle {
        objectName: "checkBox"
        x: control.text ? (control.mirrored ? control.width - width - control.rightPadding
                                            : control.leftPadding)
                        : control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        implicitWidth: 18
        implicitHeight: 18
        radius: 2
        color: control.marked ? Theme.buttonFill : "transparent"
        border.width: control.marked ? 0 : 2
        border.color: Theme.surfaceVariantContent
        opacity: control.enabled ? 1 : Theme.disabledOpacity

        CheckMark {
            objectName: "checkMark"
            anchors.fill: parent
            stroke: Theme.buttonContent
            checkState: control.checkState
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
