import QtQuick
import QtQuick.Templates as T

// A row of AppTabButtons over a 1 px `line` divider, the current tab marked by an accent bar
// under its label.
T.TabBar {
    id: bar

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    spacing: 0

    contentItem: ListView {
        model: bar.contentModel
        currentIndex: bar.currentIndex
        spacing: bar.spacing
        orientation: ListView.Horizontal
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.AutoFlickIfNeeded
        snapMode: ListView.SnapToItem

        highlightRangeMode: ListView.ApplyRange
        preferredHighlightBegin: 48
        preferredHighlightEnd: width - 48
    }

    // The current tab and how far the row of tabs is scrolled, for the indicator.
    readonly property T.AbstractButton _tab: currentItem as T.AbstractButton
    readonly property real _scrolled: contentItem instanceof ListView ? (contentItem as ListView).contentX : 0

    background: Item {
        Rectangle {
            objectName: "tabDivider"
            width: parent.width
            height: 1
            y: bar.position === T.TabBar.Footer ? 0 : parent.height - height
            color: Theme.outlineVariant
        }

        // Under the label of the current tab, as wide as the label.
        Rectangle {
            objectName: "tabIndicator"
            visible: bar._tab !== null
            width: bar._tab ? Math.max(24, Math.min(bar._tab.width, bar._tab.implicitContentWidth)) : 0
            height: 3
            x: bar._tab ? bar.leftPadding + bar._tab.x - bar._scrolled + (bar._tab.width - width) / 2 : 0
            y: bar.position === T.TabBar.Footer ? 0 : parent.height - height
            radius: 1.5
            color: Theme.primary
            Behavior on x { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
            Behavior on width { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
        }
    }
}
