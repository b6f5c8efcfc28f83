import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Sharing

// One transfer of the queue: the file, its progress and status, and what can be done with it
// now. A finished download opens on a tap.
T.ItemDelegate {
    id: tile

    required property SharesView view
    required property string key
    required property string name
    required property string transferState
    required property bool upload
    required property real progress // 0..1, or -1 while unknown
    required property string status
    required property string result

    // The room of the file's icon: wider where the rows around it have wider previews.
    property real leadingWidth: 40

    // A finished download's saved path was tapped.
    signal open(string path)

    objectName: "downloadTile"
    implicitHeight: Math.max(64, implicitContentHeight + topPadding + bottomPadding)
    padding: 10
    hoverEnabled: true
    Accessible.name: name + ". " + status
    onClicked: {
        if (transferState === "done" && !upload && result.length > 0)
            tile.open(result);
    }

    contentItem: RowLayout {
        spacing: 14

        Item {
            implicitWidth: tile.leadingWidth
            implicitHeight: 40
            Layout.alignment: Qt.AlignVCenter
            FileIcon {
                anchors.centerIn: parent
                name: tile.name
            }
            Rectangle {
                visible: tile.upload
                width: 18
                height: 18
                radius: 9
                x: parent.width / 2 + 6
                y: 26
                color: Theme.signalSet.accent
                MaterialIcon {
                    anchors.centerIn: parent
                    name: "arrow_upward"
                    size: 14
                    tint: Theme.surface
                }
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Text {
                text: tile.name
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font: Theme.titleSmall
                color: Theme.text
                Layout.fillWidth: true
            }
            AppProgress {
                objectName: "transferProgress"
                visible: tile.transferState === "running" || tile.transferState === "paused"
                         || tile.transferState === "queued"
                indeterminate: tile.transferState === "queued" || tile.progress < 0
                value: Math.max(0, tile.progress)
                Layout.fillWidth: true
            }
            Text {
                objectName: "transferStatus"
                text: tile.status
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.bodySmall
                color: tile.transferState === "failed" ? Theme.signalSet.danger : Theme.signalSet.mutedText
                Layout.fillWidth: true
            }
        }
        IconButton {
            objectName: "pauseTransfer"
            visible: tile.transferState === "running" || tile.transferState === "queued"
            iconName: "pause"
            text: "Pause"
            onClicked: tile.view.pause(tile.key)
        }
        IconButton {
            objectName: "resumeTransfer"
            visible: tile.transferState === "paused" || tile.transferState === "failed"
            iconName: "play_arrow"
            text: "Resume"
            onClicked: tile.view.resume(tile.key)
        }
        IconButton {
            objectName: "cancelTransfer"
            visible: tile.transferState === "paused" || tile.transferState === "failed"
            iconName: "close"
            text: "Cancel"
            onClicked: tile.view.cancel(tile.key)
        }
        MaterialIcon {
            objectName: "transferDone"
            visible: tile.transferState === "done"
            name: "check_circle"
            tint: Theme.signalSet.accent
            Layout.rightMargin: 8
        }
    }

    background: Rectangle {
        radius: 18
        color: "transparent"
        StateLayer {
            control: tile
            tint: Theme.text
            radius: parent.radius
        }
    }
}
