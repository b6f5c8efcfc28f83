import QtQuick
import QtQuick.Templates as T

// The common shape of the filled, outlined and text buttons: a label on a stadium with an
// optional fill and border. The variants give the colours.
T.Button {
    id: control

    property color fill: "transparent"
    property color content: Theme.text
    property color outline: "transparent"
    property real outlineWidth: 0
    property int minWidth: Theme.buttonMinWidth
    property int minHeight: Theme.buttonMinHeight

    implicitWidth: Math.max(minWidth, implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(minHeight, implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    horizontalPadding: 24
    verticalPadding: 10
    font: Theme.labelLarge

    Accessible.name: text

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.content
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: height / 2
        color: control.fill
        border.width: control.outlineWidth
        border.color: control.outline
        clip: true

        StateLayer {
            control: control
            tint: control.content
            radius: parent.radius
        }
    }
}
