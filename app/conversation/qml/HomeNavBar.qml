import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// The bottom navigation of the home screen: Chats, Nearby, Files and Settings in a rounded bar.
// The selected item is lime with its label beside the icon; the others show the icon alone, with
// a badge when they have a count.
Rectangle {
    id: bar

    property int selected: 0
    property int chatsBadge: 0
    property int nearbyBadge: 0

    signal select(int index)

    // The items share the bar evenly, unless the selected one needs more for its label (a small
    // window): then it takes what its label needs and the others share the rest.
    readonly property real _room: width - 16 - 3 * 4
    property real _labelNeed: 0
    readonly property real _selectedWidth: Math.max(_room / 4, _labelNeed)

    objectName: "navBar"
    implicitWidth: 480
    implicitHeight: 64
    radius: height / 2
    color: Theme.signalSet.card
    border.width: 1
    border.color: Theme.signalSet.line

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 4

        Repeater {
            model: [
                { label: "Chats", icon: "chat_bubble" },
                { label: "Nearby", icon: "sensors" },
                { label: "Files", icon: "folder" },
                { label: "Settings", icon: "settings" }
            ]
            // Qt 6.4 has no bound components, so the items reach the bar unqualified.
            // qmllint disable unqualified
            delegate: T.AbstractButton {
                id: item
                required property var modelData
                required property int index
                readonly property bool current: bar.selected === index
                readonly property int count: index === 0 ? bar.chatsBadge
                                           : index === 1 ? bar.nearbyBadge : 0
                objectName: "nav-" + modelData.label
                text: modelData.label
                checkable: false
                hoverEnabled: true
                Layout.fillHeight: true
                Layout.preferredWidth: current ? bar._selectedWidth : (bar._room - bar._selectedWidth) / 3
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: current
                onClicked: {
                    if (!current)
                        bar.select(index);
                }
                // The others show their icon alone: the name comes on hover.
                PlainToolTip {
                    objectName: "navTip"
                    visible: item.hovered && !item.current
                    text: item.text
                    delay: 500
                }

                background: Rectangle {
                    radius: height / 2
                    color: item.current ? Theme.signalSet.lime : "transparent"
                    Behavior on color { ColorAnimation { duration: 180 } }
                    StateLayer {
                        visible: !item.current
                        control: item
                        tint: Theme.text
                        radius: parent.radius
                    }
                }

                TextMetrics {
                    id: labelWidth
                    font: Theme.strongLabel
                    text: item.text
                }
                Binding {
                    when: item.current
                    target: bar
                    property: "_labelNeed"
                    // The icon, the gap and the label, and room on either side.
                    value: 24 + 8 + labelWidth.advanceWidth + 24
                    restoreMode: Binding.RestoreNone
                }

                contentItem: Item {
                    Row {
                        anchors.centerIn: parent
                        spacing: 8
                        MaterialIcon {
                            name: item.modelData.icon
                            tint: item.current ? Theme.signalSet.ink : Theme.signalSet.mutedText
                            anchors.verticalCenter: parent.verticalCenter

                            Badge {
                                objectName: "navBadge"
                                visible: item.count >= 1 && !item.current
                                count: item.count
                                x: parent.width - width / 2 - 2
                                y: -6
                            }
                        }
                        Text {
                            objectName: "navLabel"
                            visible: item.current
                            opacity: item.current ? 1 : 0
                            text: item.text
                            textFormat: Text.PlainText
                            font: Theme.strongLabel
                            color: Theme.signalSet.ink
                            anchors.verticalCenter: parent.verticalCenter
                            Behavior on opacity { NumberAnimation { duration: 180 } }
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
