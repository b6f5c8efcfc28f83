import QtQuick
import QtQuick.Templates as T

// One tab of an AppTabBar: the selected label in the text colour at weight 600, the others in
// muted text.
T.TabButton {
    id: tab

    readonly property color content: !enabled ? Theme.faded(Theme.surfaceVariantContent)
                                   : checked ? Theme.text : Theme.surfaceVariantContent

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    horizontalPadding: 16
    font: checked ? Theme.strongLabel : Theme.labelLarge

    Accessible.name: text

    // A label cut short in a narrow window shows whole on hover.
    PlainToolTip {
        objectName: "tabTip"
        visible: tab.hovered && ((tab.contentItem as Text)?.truncated ?? false)
        text: tab.text
        delay: 500
    }

    contentItem: Text {
        text: tab.text
        textFormat: Text.PlainText
        font: tab.font
        color: tab.content
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Item {
        implicitHeight: 48
        clip: true

        StateLayer {
            control: tab
            tint: tab.checked ? Theme.primary : Theme.text
        }
    }
}
