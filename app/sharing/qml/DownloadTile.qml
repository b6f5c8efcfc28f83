import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Sharing

// One transfer of the queue: the file, its progress and status, and what can be done with it
// now. A finished download opens on a tap. Pause and Resume take the row's last place, and
// Cancel only ever the place before it, so that a second click on Pause never cancels; a
// download that has bytes asks before cancelling deletes them.
T.ItemDelegate {
    id: tile

    required property SharesView view
    required property double transferId
    required property string name
    required property string transferState
    required property bool upload
    required property real progress // 0..1, or -1 while unknown
    required property string status
    required property string result
    // The failure as it came, where the status says it in other words.
    required property string detail
    // Bytes present or sent so far.
    required property double done
    // The pointer is over the status line, and the line is cut short.
    property bool _statusHovered: false
    property bool _statusCut: false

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
        if (offers("open"))
            tile.open(result);
    }

    // What can be done with the transfer now, in the order of its buttons: its right-click menu
    // and the buttons are both made from this, so that they always agree.
    readonly property var entries: {
        const entries = [];
        if (transferState === "done" && !upload && result.length > 0)
            entries.push({ value: "open", icon: "open_in_new", label: "Open" });
        if (transferState === "paused" || transferState === "failed")
            entries.push({ value: "cancel", icon: "close", label: "Cancel" });
        if (transferState === "running" || transferState === "queued")
            entries.push({ value: "pause", icon: "pause", label: "Pause" });
        if (transferState === "paused" || transferState === "failed")
            entries.push({ value: "resume", icon: "play_arrow", label: "Resume" });
        return entries;
    }
    function offers(value: string): bool {
        return entries.some(entry => entry.value === value);
    }
    function act(value: string) {
        if (value === "open")
            tile.open(result);
        else if (value === "cancel")
            askCancel();
        else if (value === "pause")
            view.pause(transferId);
        else if (value === "resume")
            view.resume(transferId);
    }
    readonly property ContextMenu menu: menu
    ContextMenu {
        id: menu
        objectName: "transferMenu"
        entries: tile.entries
        onChosen: (value) => tile.act(value)
    }
    Keys.onPressed: (event) => {
        if (entries.length > 0 && menu.isMenuKey(event)) {
            event.accepted = true;
            menu.openFor(tile);
        }
    }
    // On an item of its own: a handler for the right button on the delegate itself would let
    // the right button click it too.
    Item {
        anchors.fill: parent
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: (point) => {
                if (tile.entries.length > 0)
                    menu.openAt(tile, point.position.x, point.position.y);
            }
        }
    }

    // Cancelling a download deletes what it has fetched: asked first when that is anything.
    function askCancel() {
        if (upload || done <= 0) {
            view.cancel(transferId);
            return;
        }
        confirmCancel.active = true;
        (confirmCancel.item as AppDialog).open();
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
            // A file under way shows its progress as a file in a chat does, in ten segments;
            // a running bar only while how far it is stays unknown. Their line keeps its place
            // until the transfer is done, so that the tile and its buttons do not jump.
            Item {
                visible: tile.transferState !== "done"
                implicitHeight: 12
                Layout.fillWidth: true
                Segments {
                    objectName: "transferSegments"
                    visible: tile.progress >= 0 && (tile.transferState === "running"
                                                    || tile.transferState === "paused")
                    width: parent.width
                    fraction: tile.progress
                    fill: tile.transferState === "paused" ? Theme.alpha(Theme.primary, 0.45) : Theme.primary
                }
                AppProgress {
                    objectName: "transferProgress"
                    visible: tile.transferState === "queued"
                             || (tile.progress < 0 && (tile.transferState === "running"
                                                       || tile.transferState === "paused"))
                    width: parent.width
                    anchors.verticalCenter: parent.verticalCenter
                    indeterminate: true
                }
            }
            Text {
                objectName: "transferStatus"
                text: tile.status
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.bodySmall
                color: tile.transferState === "failed" ? Theme.signalSet.danger : Theme.signalSet.mutedText
                Layout.fillWidth: true
                onTruncatedChanged: tile._statusCut = truncated
                HoverHandler {
                    onHoveredChanged: tile._statusHovered = hovered
                }
                // The whole line when it is cut, and what the other device answered.
                PlainToolTip {
                    objectName: "transferDetail"
                    visible: tile._statusHovered && text.length > 0
                    text: tile.detail.length > 0 ? tile.status + "\n" + tile.detail
                          : tile._statusCut ? tile.status : ""
                    delay: 500
                }
            }
        }
        Row {
            visible: tile.transferState !== "done"
            Layout.alignment: Qt.AlignVCenter
            // Before the last place, and only there.
            Item {
                implicitWidth: 48
                implicitHeight: 48
                IconButton {
                    objectName: "cancelTransfer"
                    anchors.fill: parent
                    visible: tile.offers("cancel")
                    iconName: "close"
                    text: "Cancel"
                    onClicked: tile.askCancel()
                }
            }
            // The last place: Pause, or Resume where Pause was.
            Item {
                implicitWidth: 48
                implicitHeight: 48
                IconButton {
                    objectName: "pauseTransfer"
                    anchors.fill: parent
                    visible: tile.offers("pause")
                    iconName: "pause"
                    text: "Pause"
                    onClicked: tile.view.pause(tile.transferId)
                }
                IconButton {
                    objectName: "resumeTransfer"
                    anchors.fill: parent
                    visible: tile.offers("resume")
                    iconName: "play_arrow"
                    text: "Resume"
                    onClicked: tile.view.resume(tile.transferId)
                }
            }
        }
        MaterialIcon {
            objectName: "transferDone"
            visible: tile.transferState === "done"
            name: "check_circle"
            tint: Theme.signalSet.accent
            Layout.rightMargin: 8
        }
    }

    // Made when first asked; Escape or a click beside it keeps the download. Its parts reach the
    // tile by id.
    // qmllint disable unqualified
    Loader {
        id: confirmCancel
        objectName: "cancelConfirmLoader"
        active: false
        sourceComponent: AppDialog {
            id: dialog
            objectName: "cancelDownloadDialog"
            title: "Cancel this download?"
            width: parent ? Math.min(parent.width - 48, 460) : 460
            Text {
                objectName: "cancelDownloadText"
                width: parent.width
                text: "The " + Format.formatBytes(tile.done) + " of \u201C" + tile.name
                      + "\u201D downloaded so far will be deleted."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.surfaceContent
            }
            // Keeping what has come is the safe choice, and so the main one.
            footer: DialogButtons {
                TextButton {
                    objectName: "confirmCancel"
                    text: "Cancel download"
                    content: Theme.error
                    onClicked: {
                        dialog.close();
                        tile.view.cancel(tile.transferId);
                    }
                }
                FilledButton {
                    objectName: "keepDownload"
                    text: "Keep it"
                    onClicked: dialog.close()
                }
            }
        }
    }
    // qmllint enable unqualified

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
