import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import "Actions.js" as Actions

// The Nearby tab, one scrolling list: how many devices discovery sees and its state, the radar,
// one row per device (a tap opens the chat with it; a right click or the Menu key offers the same
// in a menu), and adding a device by its address.
ListView {
    id: list

    required property AppController controller
    required property HomeView view
    required property NearbyModel nearby

    signal openPeer(string peerId)
    signal addByAddress()

    objectName: "nearbyList"
    clip: true
    spacing: 2
    bottomMargin: 16
    model: nearby
    boundsBehavior: Flickable.StopAtBounds

    // One menu for all rows, for the row it was opened on.
    readonly property ContextMenu menu: menu
    ContextMenu {
        id: menu
        objectName: "nearbyMenu"
        onChosen: (value) => {
            if (value === "open")
                list.openPeer(menu.subject);
        }
    }
    function _showMenu(row: Item, deviceId: string, known: bool, x: real, y: real, keyboard: bool) {
        menu.subject = deviceId;
        menu.entries = Actions.nearby(known);
        if (keyboard) {
            menu.openFor(row);
        } else {
            // A right click gives the row the keyboard focus, for the menu to give it back.
            row.forceActiveFocus(Qt.MouseFocusReason);
            menu.openAt(row, x, y);
        }
    }

    // The header, rows and footer are components: Qt 6.4 has no bound components, so they reach
    // the list unqualified.
    // qmllint disable unqualified
    header: ColumnLayout {
        width: list.width
        spacing: 8

        Text {
            text: "Nearby"
            textFormat: Text.PlainText
            font: Theme.headlineMedium
            color: Theme.text
            Accessible.role: Accessible.Heading
            Layout.topMargin: 16
        }
        Text {
            objectName: "nearbyStatus"
            readonly property int n: list.nearby.count
            readonly property string status: list.controller.discoveryStatus
            text: n >= 1 ? n + " on this network · " + status
                         : status + ". Open Tolvia on another device on the same Wi-Fi."
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.signalSet.mutedText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.bottomMargin: 8
        }
        HomeRadar {
            objectName: "nearbyRadar"
            visible: list.nearby.count >= 1
            peerIds: list.view.peerIds
            peerNames: list.view.peerNames
            size: 180
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 12
        }
    }

    delegate: T.ItemDelegate {
        id: row
        required property string deviceId
        required property string name
        required property bool known
        objectName: "nearbyRow"
        width: ListView.view.width
        implicitHeight: 72
        padding: 12
        hoverEnabled: true
        // Reached by Tab, as the keyboard's way to its menu.
        focusPolicy: Qt.StrongFocus
        readonly property string hint: known ? "Open chat" : "Click to start a chat"
        Accessible.name: name + ". " + hint
        onClicked: list.openPeer(row.deviceId)
        Keys.onPressed: (event) => {
            if (list.menu.isMenuKey(event)) {
                event.accepted = true;
                list._showMenu(row, row.deviceId, row.known, 0, 0, true);
            }
        }
        // On an item of its own: a handler for the right button on the delegate itself would let
        // the right button click it too.
        Item {
            anchors.fill: parent
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: (point) => list._showMenu(row, row.deviceId, row.known,
                                                    point.position.x, point.position.y, false)
            }
        }

        contentItem: RowLayout {
            spacing: 14
            Avatar {
                avatarId: row.deviceId
                name: row.name
                radius: 24
                ring: true
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: row.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.titleMedium
                    color: Theme.text
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "nearbyHint"
                    text: row.hint
                    textFormat: Text.PlainText
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                    Layout.fillWidth: true
                }
            }
            MaterialIcon {
                name: "chevron_right"
                tint: Theme.signalSet.mutedText
            }
        }

        background: Rectangle {
            radius: 18
            color: "transparent"
            StateLayer {
                control: row
                tint: Theme.text
                radius: parent.radius
            }
        }
    }

    footer: ColumnLayout {
        width: list.width
        spacing: 12

        HomePanel {
            objectName: "addByAddress"
            tappable: true
            Accessible.name: "Add by address"
            Layout.fillWidth: true
            Layout.topMargin: 16
            onClicked: list.addByAddress()

            RowLayout {
                width: parent.width
                spacing: 14
                MaterialIcon {
                    name: "lan"
                    tint: Theme.signalSet.accent
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        text: "Add by address"
                        textFormat: Text.PlainText
                        font: Theme.titleSmall
                        color: Theme.text
                    }
                    Text {
                        text: "For networks where devices can't see each other. The address is shown in the other device's profile."
                        textFormat: Text.PlainText
                        font: Theme.bodyMedium
                        color: Theme.signalSet.mutedText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
        }

        Text {
            visible: list.nearby.count === 0 && Qt.platform.os === "android"
            text: "Guest and hotel networks often stop devices from seeing each other."
            textFormat: Text.PlainText
            font: Theme.bodySmall
            color: Theme.signalSet.mutedText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    // qmllint enable unqualified
}
