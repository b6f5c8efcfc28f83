import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Sharing

// What this device shares and with whom; a tap offers who can use it, renaming and stopping.
Item {
    id: tab

    required property SharesView view
    required property MySharesModel shares

    signal manage(string shareId)
    // The share's menu at `x`, `y` in `item`: a right click, or the Menu key on a focused row.
    signal menuRequested(string shareId, Item item, real x, real y)

    objectName: "mySharesTab"

    Text {
        objectName: "noOwnShares"
        visible: tab.shares.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 420)
        text: "Share a folder or some files, with everyone on this Wi-Fi or only with people you choose. They stay on this device; others browse and download them while you are both on the network."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: Theme.bodyMedium
        color: Theme.signalSet.mutedText
    }

    ListView {
        objectName: "mySharesList"
        anchors.fill: parent
        anchors.topMargin: 8
        clip: true
        model: tab.shares
        bottomMargin: 8

        delegate: T.ItemDelegate {
            id: row
            required property string shareId
            required property string name
            required property bool folder
            required property bool missing
            required property string subtitle
            required property bool open
            objectName: "myShareRow"
            width: ListView.view.width
            implicitHeight: 64
            padding: 10
            hoverEnabled: true
            Accessible.name: name + ". " + subtitle
            onClicked: tab.manage(row.shareId) // qmllint disable unqualified
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                    event.accepted = true;
                    tab.menuRequested(row.shareId, row, Math.min(24, row.width / 2), row.height / 2); // qmllint disable unqualified
                }
            }
            // On an item of its own: a handler for the right button on the delegate itself would let
            // the right button click it too.
            Item {
                anchors.fill: parent
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: (point) => tab.menuRequested(row.shareId, row, point.position.x, point.position.y) // qmllint disable unqualified
                }
            }
            contentItem: RowLayout {
                spacing: 14
                ShareIcon { folder: row.folder }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text {
                        text: row.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.titleSmall
                        color: Theme.text
                        Layout.fillWidth: true
                    }
                    Text {
                        objectName: "myShareSubtitle"
                        text: row.subtitle
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.bodySmall
                        color: row.missing ? Theme.signalSet.danger : Theme.signalSet.mutedText
                        Layout.fillWidth: true
                    }
                }
                MaterialIcon {
                    name: row.open ? "public" : "lock_person"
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
    }
}
