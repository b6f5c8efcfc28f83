import QtQuick
import QtQuick.Layouts

// One option of a single choice. A tap anywhere on it calls `tapped`.
Rectangle {
    id: card

    property bool selected
    // A Material icon by name.
    property string icon
    property string title
    property string subtitle
    // Optional short text in a pill after the title.
    property string badge

    signal tapped()

    implicitWidth: 320
    implicitHeight: row.implicitHeight + 32
    radius: 16
    border.width: 2
    border.color: selected ? Theme.primary : "transparent"
    color: selected ? Theme.alpha(Theme.primaryContainer, 0.55) : Theme.raised
    Behavior on color { ColorAnimation { duration: 200 } }
    Behavior on border.color { ColorAnimation { duration: 200 } }

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: card.tapped()

    TapHandler {
        onTapped: card.tapped()
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        MaterialIcon {
            name: card.icon
            size: 24
            tint: card.selected ? Theme.primary : Theme.surfaceVariantContent
            Layout.alignment: Qt.AlignTop
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            Flow {
                Layout.fillWidth: true
                spacing: 8

                Text {
                    objectName: "choiceTitle"
                    text: card.title
                    textFormat: Text.PlainText
                    font: Theme.titleMedium
                    color: Theme.surfaceContent
                }

                Rectangle {
                    objectName: "choiceBadge"
                    visible: card.badge.length > 0
                    radius: 20
                    color: Theme.primary
                    width: badgeText.implicitWidth + 16
                    height: badgeText.implicitHeight + 4

                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        text: card.badge
                        textFormat: Text.PlainText
                        font: Theme.labelSmall
                        color: Theme.primaryContent
                    }
                }
            }

            Text {
                Layout.fillWidth: true
                text: card.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                lineHeight: 1.35
                color: Theme.surfaceVariantContent
            }
        }

        // The radio mark: filled when selected, an empty ring otherwise.
        Item {
            implicitWidth: 22
            implicitHeight: 22
            Layout.alignment: Qt.AlignVCenter

            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: Theme.outline
                opacity: card.selected ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 150 } }
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: Theme.primary
                opacity: card.selected ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 150 } }

                Rectangle {
                    anchors.centerIn: parent
                    width: 10
                    height: 10
                    radius: 5
                    color: Theme.primary
                }
            }
        }
    }
}
