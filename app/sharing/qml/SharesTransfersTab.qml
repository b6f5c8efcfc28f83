import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Sharing

// The transfer queue, newest first.
Item {
    id: tab

    required property SharesView view
    required property TransferListModel transfers

    signal open(string path)

    objectName: "transfersTab"

    Text {
        objectName: "noTransfers"
        visible: tab.transfers.count === 0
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
        objectName: "transfersList"
        anchors.fill: parent
        clip: true
        visible: tab.transfers.count > 0
        model: tab.transfers
        bottomMargin: 96

        header: RowLayout {
            width: ListView.view.width
            height: 48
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

        delegate: DownloadTile {
            width: ListView.view.width
            view: tab.view
            onOpen: (path) => tab.open(path)
        }
    }
}
