import QtQuick
import QtQuick.Templates as T
import QtQuick.Window

// A drop-down of the app: the chosen entry in a rounded box of the highest surface with a `line`
// outline (1.5 px accent while it has the keyboard focus or its list is open), and its entries
// in a list that looks like the app's menus. From the keyboard, Space or Enter opens the list,
// the arrows move through it, Enter chooses and Escape closes it without choosing.
T.ComboBox {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding,
                             implicitIndicatorHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 8 + (indicator ? indicator.width : 0)
    font: Theme.bodyMedium

    Accessible.name: displayText

    delegate: T.ItemDelegate {
        id: entry

        required property int index
        required property var modelData

        width: ListView.view ? ListView.view.width : implicitWidth
        implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                                implicitContentWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                                 implicitContentHeight + topPadding + bottomPadding)
        horizontalPadding: 12
        spacing: 12
        text: control.textRole ? modelData[control.textRole] : modelData // qmllint disable unqualified
        font: Theme.labelLarge
        highlighted: control.highlightedIndex === index // qmllint disable unqualified
        hoverEnabled: control.hoverEnabled // qmllint disable unqualified
        Accessible.name: text

        contentItem: Row {
            spacing: entry.spacing
            // The entry chosen now carries a check mark, the others its room.
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: control.currentIndex === entry.index ? "check" : "" // qmllint disable unqualified
                size: 18
                tint: Theme.text
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: entry.text
                textFormat: Text.PlainText
                font: entry.font
                color: Theme.text
            }
        }

        background: Rectangle {
            implicitWidth: 120
            implicitHeight: 48
            color: Theme.text
            opacity: entry.down ? 0.12 : entry.highlighted ? 0.08 : 0
        }
    }

    indicator: MaterialIcon {
        x: control.width - width - 8
        y: (control.height - height) / 2
        name: "arrow_drop_down"
        size: 24
        tint: control.enabled ? Theme.surfaceVariantContent : Theme.faded(Theme.text)
        rotation: control.popup.visible ? 180 : 0
    }

    contentItem: Text {
        text: control.displayText
        textFormat: Text.PlainText
        font: control.font
        color: control.enabled ? Theme.text : Theme.faded(Theme.text)
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        objectName: "comboBox"
        implicitWidth: 120
        implicitHeight: 40
        radius: height / 2
        color: Theme.highest
        border.width: control.visualFocus || control.popup.visible ? Theme.fieldFocusBorder
                                                                    : Theme.fieldBorder
        border.color: control.visualFocus || control.popup.visible ? Theme.primary
                                                                    : Theme.outlineVariant

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.text
            opacity: !control.enabled ? 0 : control.pressed ? 0.12 : control.hovered ? 0.08 : 0
        }
    }

    popup: T.Popup {
        objectName: "comboList"
        y: control.height + 4
        // As wide as the box: its entries are short.
        width: control.width
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
        // Kept inside the window, as the menus are.
        margins: 8
        verticalPadding: 8

        enter: Transition {
            NumberAnimation { property: "opacity"; from: 0.0; to: 1.0; easing.type: Easing.OutCubic; duration: 150 }
        }
        exit: Transition {
            NumberAnimation { property: "opacity"; from: 1.0; to: 0.0; easing.type: Easing.OutCubic; duration: 150 }
        }

        contentItem: ListView {
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            interactive: Window.window
                         ? contentHeight + control.popup.topPadding + control.popup.bottomPadding
                           > Window.window.height
                         : false
            clip: true
        }

        background: MenuSurface {}
    }
}
