import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// Who is on this network, as a radar and in words; tapping the card shows the Nearby tab.
HomePanel {
    id: card

    required property HomeView view
    // Whether a new group can be started from here.
    property bool canStartGroup: true

    signal newGroup()

    objectName: "networkCard"
    tappable: true
    Accessible.name: "On this network: " + count.text + " here. " + names.text

    RowLayout {
        width: card.availableWidth
        spacing: 16

        HomeRadar {
            peerIds: card.view.peerIds
            peerNames: card.view.peerNames
            size: 124
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            Text {
                text: "ON THIS NETWORK"
                textFormat: Text.PlainText
                font: Theme.overline
                color: Theme.signalSet.mutedText
            }
            Row {
                spacing: 6
                Text {
                    id: count
                    objectName: "hereCount"
                    text: String(card.view.peerIds.length)
                    textFormat: Text.PlainText
                    font: Theme.displaySmall
                    color: Theme.text
                }
                Text {
                    anchors.baseline: count.baseline
                    text: "here"
                    textFormat: Text.PlainText
                    font: Theme.titleMedium
                    color: Theme.signalSet.mutedText
                }
            }
            Text {
                id: names
                objectName: "namesLine"
                text: card.view.namesLine
                textFormat: Text.PlainText
                font: Theme.bodyMedium
                color: Theme.signalSet.accent
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            FilledButton {
                objectName: "cardNewGroup"
                visible: card.canStartGroup
                iconName: "group_add"
                text: "New group"
                Layout.topMargin: 6
                onClicked: card.newGroup()
            }
        }
    }
}
