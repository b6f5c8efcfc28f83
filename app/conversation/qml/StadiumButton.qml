import QtQuick
import QtQuick.Templates as T

// The common shape of the filled, outlined and text buttons: a label, after an optional Material
// icon (`iconName`), on a stadium with an optional fill and border. The variants give the colours.
T.Button {
    id: control

    property string iconName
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

    // The icon stands before the label, the two centred together.
    readonly property real _iconRoom: iconName.length > 0 ? 18 + 8 : 0
    TextMetrics {
        id: labelMetrics
        font: control.font
        text: control.text
    }
    MaterialIcon {
        visible: control.iconName.length > 0
        x: control.leftPadding + Math.max(0, (control.availableWidth - control._iconRoom
                                              - labelMetrics.advanceWidth) / 2)
        y: control.topPadding + (control.availableHeight - height) / 2
        name: control.iconName
        size: 18
        tint: control.content
    }

    contentItem: Text {
        leftPadding: control._iconRoom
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
