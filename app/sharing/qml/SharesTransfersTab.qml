import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Sharing

// The synced folders, then the transfer queue, newest first.
Item {
    id: tab

    required property SharesView view
    required property TransfersModel transfers
    required property SyncPairsModel syncs

    signal open(string path)

    objectName: "transfersTab"

    Text {
        objectName: "noTransfers"
        visible: tab.transfers.count === 0 && tab.syncs.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 420)
        text: "Files you download go to Downloads/Tolvia."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: Theme.bodyMedium
        color: Theme.signalSet.mutedText
    }

    ListView {
        id: list
        objectName: "transfersList"
        anchors.fill: parent
        clip: true
        visible: tab.transfers.count > 0 || tab.syncs.count > 0
        model: tab.transfers
        bottomMargin: 8

        // The synced folders above the transfers grow as their tiles are laid out at the tab's
        // width; the view keeps its place in the content, which would leave the first of them
        // above the top. Until the user scrolls, the top stays in view.
        property bool _scrolled: false
        onMovementStarted: _scrolled = true
        onOriginYChanged: {
            if (!_scrolled)
                positionViewAtBeginning();
        }

        // The header and the rows reach the tab by id.
        // qmllint disable unqualified
        header: ColumnLayout {
            width: ListView.view.width
            spacing: 0

            ColumnLayout {
                objectName: "syncedFolders"
                visible: tab.syncs.count > 0
                spacing: 0
                Layout.fillWidth: true
                SectionLabel {
                    label: "Synced folders"
                    color: Theme.signalSet.mutedText
                    Layout.topMargin: 12
                    Layout.leftMargin: 8
                }
                Repeater {
                    model: tab.syncs
                    delegate: SyncTile {
                        view: tab.view
                        Layout.fillWidth: true
                    }
                }
                Divider {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                }
            }

            RowLayout {
                visible: tab.transfers.count > 0
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                Text {
                    text: "Saved in Downloads/Tolvia"
                    textFormat: Text.PlainText
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                }
                TextButton {
                    objectName: "clearFinished"
                    visible: tab.view.anyFinished
                    text: "Clear finished"
                    onClicked: tab.view.clearFinished()
                }
            }
        }

        delegate: DownloadTile {
            width: ListView.view.width
            view: tab.view
            onOpen: (path) => tab.open(path)
        }
        // qmllint enable unqualified
    }
}
