import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Sharing

// One folder of a share that a nearby device offers: its folders and files, the uploads going
// into it, and what can be done there. Each sub-folder is a page of its own, so Back walks up.
Page {
    id: screen

    required property AppController controller
    // {peerId, id, name, kind, everyone, count, writable}
    required property var share
    property string folderId
    // The folder's path inside the share, for display; empty at the top.
    property string path
    property MessageHost messages: null
    // Off where the screen is pictured: only the app's own dialogs are used.
    property bool askDesktop: true
    property bool _alive: true

    readonly property BrowseModel rows: browse
    readonly property FileChooser addChooser: addPicker
    readonly property string peerName: sharesView.revision >= 0 ? sharesView.nameOf(share.peerId) : ""
    // The share's and the folders' names as they are shown; `path` keeps them as they came,
    // for the requests made with it.
    readonly property string shareName: Format.shownName(share.name ?? "")
    readonly property string shownTitle: path.length > 0
                                         ? Format.shownName(path.substring(path.lastIndexOf("/") + 1))
                                         : shareName
    readonly property bool atShareRoot: folderId.length === 0
    // Where the rows' icons begin: the list keeps to the readable column, its rows pad 10 px.
    readonly property real contentInset: Theme.readable(width, 8) + 10
    readonly property FileChooser syncChooser: syncPicker
    readonly property AppDialog syncDialog: syncAsk
    readonly property string shownSubtitle: path.length > 0 ? shareName + "/" + Format.shownName(path)
                                                          : "From " + peerName

    objectName: "browseShareScreen"
    background: Rectangle { color: Theme.surface }
    Component.onDestruction: _alive = false
    Component.onCompleted: browse.load()

    SharesView {
        id: sharesView
        controller: screen.controller
    }
    BrowseModel {
        id: browse
        controller: screen.controller
        share: screen.share
        folderId: screen.folderId
    }

    function _say(text: string) {
        if (messages !== null)
            messages.show(text, "", null);
    }

    function openFolder(entryId: string, name: string) {
        // By address: a page cannot hold a component of its own type.
        StackView.view.push("qrc:/Tolvia/Sharing/BrowseShareScreen.qml", {
            controller: controller,
            share: share,
            folderId: entryId,
            path: path.length > 0 ? path + "/" + name : name,
            messages: messages
        });
    }

    function openEntry(row: int, name: string, photo: bool) {
        browse.streamUrl(row).then(address => {
            if (!screen._alive || !address || !screen.StackView.view)
                return;
            screen.StackView.view.push(photo ? photoPage : playerPage,
                                       { title: Format.shownName(name), address: address });
        });
    }

    function downloadAll() {
        _say("Finding files\u2026");
        browse.downloadAll(path).then(n => {
            if (!screen._alive)
                return;
            if (screen.messages !== null)
                screen.messages.dismiss();
            if (n < 0)
                screen._say("Could not list everything in it");
            else if (n === 0)
                screen._say("This folder is empty");
            else
                screen._say("Downloading " + n + " file" + (n === 1 ? "" : "s"));
        });
    }

    function addFiles() {
        sharesView.expectAway();
        addPicker.choose();
    }
    function _added(files) {
        if (!_alive)
            return;
        const n = browse.addFiles(files, path);
        if (n === 0)
            return;
        _say("Adding " + n + " file" + (n === 1 ? "" : "s") + " to "
             + (path.length > 0 ? Format.shownName(path) : shareName));
    }

    // Asks first what keeping a folder in sync means here, then for the folder.
    function startSync() {
        syncAsk.open();
    }
    function _chooseSyncFolder() {
        if (!_alive)
            return;
        sharesView.expectAway();
        syncPicker.choose();
    }
    function _syncInto(folder: string) {
        if (!_alive)
            return;
        const shareName = screen.shareName;
        sharesView.startSync(share, folder).then(pair => {
            if (!screen._alive)
                return;
            if (pair.error)
                screen._say(pair.error);
            else if (pair.id)
                screen._say("Syncing " + Format.shownName(pair.localName) + " with " + shareName
                            + ". See Files \u203A Transfers.");
        });
    }

    header: TopBar {
        title: screen.shownTitle
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: if (screen.StackView.view) screen.StackView.view.pop()
        }
        actions: [
            IconButton {
                objectName: "syncFolder"
                visible: screen.atShareRoot && screen.share.kind === "folder"
                iconName: "sync"
                text: "Keep a folder in sync with this"
                onClicked: screen.startSync()
            },
            IconButton {
                objectName: "downloadAll"
                visible: browse.loaded && browse.entryCount > 0
                iconName: "download"
                text: "Download everything here"
                onClicked: screen.downloadAll()
            }
        ]
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            objectName: "browseSubtitle"
            text: screen.shownSubtitle
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font: Theme.bodySmall
            color: Theme.signalSet.mutedText
            Layout.fillWidth: true
            // In line with the rows of the list, which keep to the readable column.
            Layout.leftMargin: screen.contentInset
            Layout.rightMargin: screen.contentInset
            Layout.bottomMargin: 4
        }
        Text {
            objectName: "listingCut"
            visible: browse.cut && browse.error.length === 0
            text: "Showing the first " + browse.entryCount + " items of this folder; "
                  + screen.peerName + "'s device sends no more than that."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodySmall
            color: Theme.signalSet.mutedText
            Layout.fillWidth: true
            Layout.leftMargin: screen.contentInset
            Layout.rightMargin: screen.contentInset
            Layout.bottomMargin: 4
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "browseError"
                visible: browse.error.length > 0
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                spacing: 16
                Text {
                    text: "Couldn't open this. " + screen.peerName
                          + " may have left the network or stopped sharing it."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font: Theme.bodyLarge
                    color: Theme.text
                    Layout.fillWidth: true
                }
                OutlinedButton {
                    objectName: "tryAgain"
                    text: "Try again"
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: browse.load()
                }
            }

            LoadingRing {
                objectName: "browseLoading"
                visible: !browse.loaded && browse.error.length === 0
                anchors.centerIn: parent
                width: 40
                height: 40
                colour: Theme.signalSet.accent
            }

            Text {
                objectName: "emptyFolder"
                visible: browse.loaded && browse.error.length === 0 && browse.count === 0
                anchors.horizontalCenter: parent.horizontalCenter
                y: 120
                text: "Empty folder"
                textFormat: Text.PlainText
                font: Theme.bodyLarge
                color: Theme.signalSet.mutedText
            }

            ListView {
                id: list
                objectName: "browseList"
                anchors.fill: parent
                anchors.leftMargin: Theme.readable(parent.width, 8)
                anchors.rightMargin: anchors.leftMargin
                // Above "Add files" where the button stands at the end of the rows: over a row
                // it would hide the row's own buttons. In a wide window it stands beside them.
                anchors.bottomMargin: addButton.visible
                                      && addButton.x < screen.width - anchors.rightMargin
                                      ? Theme.fabClearance : 0
                visible: browse.loaded && browse.error.length === 0
                clip: true
                model: browse
                bottomMargin: addButton.visible ? 8 : 0
                onDragEnded: if (contentY < -64) browse.load()

                // A transfer row or an entry row, by the row's kind. The rows reach the screen by
                // id.
                // qmllint disable unqualified
                delegate: Item {
                    id: slot
                    required property int index
                    required property var model
                    readonly property bool isTransfer: model.kind === "upload"
                                                       || model.kind === "transfer"
                    width: ListView.view.width
                    implicitHeight: isTransfer ? tile.implicitHeight : entryRow.implicitHeight
                    DownloadTile {
                        id: tile
                        visible: slot.isTransfer
                        width: parent.width
                        // In line with the previews of the entry rows.
                        leadingWidth: 48
                        view: sharesView
                        transferId: slot.model.transferId ?? 0
                        name: slot.model.name ?? ""
                        transferState: slot.model.transferState ?? ""
                        upload: slot.model.upload ?? false
                        progress: slot.model.progress ?? -1
                        status: slot.model.status ?? ""
                        result: slot.model.result ?? ""
                        detail: slot.model.detail ?? ""
                        done: slot.model.done ?? 0
                        onOpen: (path) => opener.request(path)
                    }
                    EntryRow {
                        id: entryRow
                        visible: !slot.isTransfer
                        width: parent.width
                        index: slot.index
                        kind: slot.model.kind ?? ""
                        name: slot.model.name ?? ""
                        entryId: slot.model.entryId ?? ""
                        subtitle: slot.model.subtitle ?? ""
                        previewable: slot.model.previewable ?? false
                        streamable: slot.model.streamable ?? false
                    }
                }
            }
        }
    }

    component EntryRow: T.ItemDelegate {
        id: row
        property int index
        property string kind
        property string name
        property string entryId
        property string subtitle
        property bool previewable
        property bool streamable
        readonly property bool isDir: kind === "dir"
        // The preview has come and covers the icon.
        property bool thumbReady: false

        objectName: (isDir ? "folder_" : "file_") + name
        implicitHeight: 64
        padding: 10
        hoverEnabled: true
        Accessible.name: name
        onClicked: {
            if (isDir)
                screen.openFolder(entryId, name);
            else if (previewable || streamable)
                screen.openEntry(index, name, previewable);
            else
                browse.download(index, screen.path);
        }

        contentItem: RowLayout {
            spacing: 14
            Item {
                implicitWidth: 48
                implicitHeight: 48
                ShareIcon {
                    visible: row.isDir
                    anchors.centerIn: parent
                    folder: true
                }
                FileIcon {
                    visible: !row.isDir && !row.thumbReady
                    anchors.centerIn: parent
                    name: row.name
                }
                Rectangle {
                    visible: row.streamable && !row.previewable
                    width: 20
                    height: 20
                    radius: 10
                    x: 30
                    y: 30
                    color: Theme.signalSet.lime
                    MaterialIcon {
                        anchors.centerIn: parent
                        name: "play_arrow"
                        size: 16
                        tint: Theme.signalSet.ink
                    }
                }
                ShareThumbnail {
                    objectName: "remoteThumb"
                    anchors.fill: parent
                    radius: 10
                    controller: row.previewable ? screen.controller : null
                    share: screen.share
                    entry: row.previewable ? browse.entry(row.index) : ({})
                    onReadyChanged: row.thumbReady = ready
                }
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text {
                    text: Format.shownName(row.name)
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font: Theme.titleSmall
                    color: Theme.text
                    Layout.fillWidth: true
                }
                Text {
                    visible: !row.isDir
                    text: row.subtitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.bodySmall
                    color: Theme.signalSet.mutedText
                    Layout.fillWidth: true
                }
            }
            MaterialIcon {
                visible: row.isDir
                name: "chevron_right"
                tint: Theme.signalSet.mutedText
            }
            IconButton {
                objectName: "downloadEntry"
                visible: !row.isDir
                iconName: "download"
                text: "Download"
                onClicked: browse.download(row.index, screen.path)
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

    // qmllint enable unqualified

    Fab {
        id: addButton
        objectName: "addFiles"
        visible: screen.share.writable === true && browse.error.length === 0
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        iconName: "add"
        text: "Add files"
        onClicked: screen.addFiles()
    }

    FileChooser {
        id: addPicker
        objectName: "addFilesChooser"
        controller: screen.controller
        askDesktop: screen.askDesktop
        multiple: true
        title: "Add files to " + screen.shareName
        onChosen: (files) => screen._added(files)
    }

    AppDialog {
        id: syncAsk
        objectName: "syncDialog"
        title: "Keep a folder in sync with " + screen.shareName + "?"
        width: Math.min(screen.width - 48, 480)
        onAccepted: screen._chooseSyncFolder()

        Text {
            objectName: "syncExplained"
            width: parent.width
            text: "Choose a folder on this device. About once a minute, while " + screen.peerName
                  + " is on the network, new and changed files from " + screen.shareName
                  + " are copied into it"
                  + (screen.share.writable === true ? ", and new files you put in it are added to "
                                                      + screen.shareName : "")
                  + ".\n\nDeleting a file on one side never deletes it on the other."
                  + (screen.share.writable === true ? ""
                     : "\n\nYou can view this folder but not add to it, so your new files stay here.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.surfaceContent
        }
        footer: DialogButtons {
            TextButton {
                objectName: "cancelSync"
                text: "Cancel"
                onClicked: syncAsk.reject()
            }
            FilledButton {
                objectName: "chooseSyncFolder"
                text: "Choose folder"
                onClicked: syncAsk.accept()
            }
        }
    }

    FileChooser {
        id: syncPicker
        objectName: "syncFolderChooser"
        controller: screen.controller
        askDesktop: screen.askDesktop
        folders: true
        title: "Choose a folder to keep in sync with " + screen.shareName
        onChosen: (files) => {
            if (files.length > 0)
                screen._syncInto(files[0]);
        }
    }

    OpenFileDialog {
        id: opener
        onFailed: screen._say("No app on this device opens this file")
    }

    Component {
        id: photoPage
        RemotePhotoScreen {}
    }
    Component {
        id: playerPage
        StreamPlayerScreen {}
    }
}
