import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Sharing

// The Files tab: what nearby people share with this device, what it shares and with whom, and
// the transfer queue. It keeps nothing of its own; every list reads the share hub, and the home
// screen makes it anew each time the tab is shown, so that each visit starts with a refresh.
Item {
    id: screen

    required property AppController controller
    property StackView navigator: null
    property MessageHost messages: null
    // Off where the screen is pictured: only the app's own dialogs are used.
    property bool askDesktop: true
    // 0 Nearby, 1 My shares, 2 Transfers.
    property alias tab: tabs.currentIndex
    property bool _alive: true

    readonly property SharesView view: sharesView
    readonly property AccessSheet accessSheet: access
    readonly property Sheet newShareSheet: newShare
    readonly property Sheet manageSheet: manage
    readonly property ContextMenu shareMenu: shareMenu
    readonly property FileChooser folderChooser: folderPicker
    readonly property FileChooser filesChooser: filesPicker

    objectName: "sharesScreen"
    Component.onDestruction: _alive = false

    SharesView {
        id: sharesView
        controller: screen.controller
    }
    NearbySharesModel {
        id: nearbyShares
        controller: screen.controller
    }
    MySharesModel {
        id: myShares
        controller: screen.controller
    }
    TransfersModel {
        id: transferList
        controller: screen.controller
    }
    SyncPairsModel {
        id: syncPairs
        controller: screen.controller
    }

    // Nearby shares are asked for now and every 15 s while the tab is shown.
    Timer {
        interval: 15000
        repeat: true
        running: screen._alive
        onTriggered: sharesView.refresh()
    }
    Component.onCompleted: sharesView.refresh()

    function _say(text: string) {
        if (messages !== null)
            messages.show(text, "", null);
    }

    function browse(share) {
        if (navigator === null || !share.id)
            return;
        sharesView.opened(share.peerId, share.name);
        navigator.push(browsePage, {
            controller: controller,
            share: share,
            folderId: "",
            path: "",
            messages: messages
        });
    }

    // The Share button: a folder or files, who may use it, and what was decided.
    function newShareFlow() {
        newShare.open();
    }
    function _pickFolder() {
        newShare.close();
        sharesView.expectAway();
        folderPicker.choose();
    }
    function _pickFiles() {
        newShare.close();
        sharesView.expectAway();
        filesPicker.choose();
    }
    function _shared(answer) {
        if (!_alive)
            return;
        if (answer.error !== undefined) {
            _say("Could not share: " + answer.error);
            return;
        }
        if (!answer.id)
            return;
        access.isNew = true;
        access.edit(answer.id);
    }

    function _manage(shareId: string) {
        if (_aim(shareId))
            manage.open();
    }

    // The same choices as a menu at the pointer.
    function _manageMenu(shareId: string, item: Item, x: real, y: real) {
        if (!_aim(shareId))
            return;
        shareMenu.subject = shareId;
        shareMenu.openAt(item, x, y);
    }

    // What the sheet and the menu act on; false when the share has gone.
    function _aim(shareId: string): bool {
        const s = sharesView.share(shareId);
        if (Object.keys(s).length === 0)
            return false;
        manage.shareId = shareId;
        manage.name = s.name;
        manage.folder = s.folder;
        manage.summary = s.summary;
        return true;
    }

    // What can be done to one of this device's shares, in the sheet and in its menu alike.
    readonly property var manageEntries: [
        { value: "access", name: "whoCanUse", icon: "group", label: "Who can use it" },
        { value: "rename", name: "renameShare", icon: "edit", label: "Rename" },
        { value: "stop", name: "stopSharing", icon: "block", label: "Stop sharing", danger: true }
    ]

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        Text {
            text: "Files"
            textFormat: Text.PlainText
            font: Theme.headlineMedium
            color: Theme.text
            Accessible.role: Accessible.Heading
            Layout.topMargin: 16
        }

        AppTabBar {
            id: tabs
            objectName: "sharesTabs"
            Layout.fillWidth: true
            AppTabButton {
                objectName: "nearbySharesButton"
                text: "Nearby"
            }
            AppTabButton {
                objectName: "mySharesButton"
                text: "My shares"
            }
            AppTabButton {
                id: transfersButton
                objectName: "transfersButton"
                text: "Transfers"
                contentItem: Item {
                    implicitWidth: children[0].implicitWidth
                    implicitHeight: children[0].implicitHeight
                    Row {
                        anchors.centerIn: parent
                        spacing: 6
                        Text {
                            text: transfersButton.text
                            textFormat: Text.PlainText
                            font: transfersButton.font
                            color: transfersButton.content
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Badge {
                            objectName: "transfersBadge"
                            visible: sharesView.running > 0
                            count: sharesView.running
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }

        StackLayout {
            currentIndex: tabs.currentIndex
            Layout.fillWidth: true
            Layout.fillHeight: true
            // The tabs end above the Share button, which stands at the end of their rows: over
            // a row it would hide the row's own buttons, such as a transfer's Resume and Cancel.
            Layout.bottomMargin: Theme.fabClearance - 4

            SharesNearbyTab {
                view: sharesView
                shares: nearbyShares
                onBrowse: (share) => screen.browse(share)
            }
            SharesMineTab {
                view: sharesView
                shares: myShares
                onManage: (shareId) => screen._manage(shareId)
                onMenuRequested: (shareId, item, x, y) => screen._manageMenu(shareId, item, x, y)
            }
            SharesTransfersTab {
                view: sharesView
                transfers: transferList
                syncs: syncPairs
                onOpen: (path) => opener.request(path)
            }
        }
    }

    Fab {
        objectName: "shareButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        // Above a short message while one shows, which would otherwise lie over the button.
        anchors.bottomMargin: 12 + (screen.messages !== null && screen.messages.visible
                                    ? screen.messages.height + 8 : 0)
        Behavior on anchors.bottomMargin { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        iconName: "drive_folder_upload"
        text: "Share"
        onClicked: screen.newShareFlow()
    }

    component Row2: SheetRow {
        id: choice
        property string detail
        implicitHeight: 64
        Layout.fillWidth: true
        contentItem: RowLayout {
            spacing: 16
            MaterialIcon {
                name: choice.iconName
                tint: Theme.rowIcon
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text {
                    text: choice.text
                    textFormat: Text.PlainText
                    font: Theme.bodyLarge
                    color: choice.content
                    Layout.fillWidth: true
                }
                Text {
                    text: choice.detail
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodySmall
                    color: Theme.signalSet.mutedText
                    Layout.fillWidth: true
                }
            }
        }
    }

    Sheet {
        id: newShare
        objectName: "newShareSheet"
        contentItem: ColumnLayout {
            spacing: 0
            Row2 {
                objectName: "shareFolderRow"
                iconName: "folder"
                text: "Share a folder"
                detail: "Everything inside, including what you add later"
                onClicked: screen._pickFolder()
            }
            Row2 {
                objectName: "shareFilesRow"
                iconName: "file_copy"
                text: "Share files"
                detail: "Pick one or more files"
                onClicked: screen._pickFiles()
            }
        }
    }

    Sheet {
        id: manage
        objectName: "manageSheet"
        property string shareId
        property string name
        property bool folder
        property string summary
        function choose(action: string) {
            close();
            if (!screen._alive)
                return;
            if (action === "access") {
                access.isNew = false;
                access.edit(shareId);
            } else if (action === "rename") {
                renamer.shareId = shareId;
                renamer.currentName = name;
                renamer.open();
            } else if (action === "stop") {
                sharesView.stopSharing(shareId);
            }
        }
        contentItem: ColumnLayout {
            spacing: 0
            RowLayout {
                spacing: 14
                Layout.fillWidth: true
                Layout.leftMargin: 8
                Layout.bottomMargin: 8
                ShareIcon { folder: manage.folder }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text {
                        text: manage.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.titleMedium
                        color: Theme.text
                        Layout.fillWidth: true
                    }
                    Text {
                        text: manage.summary
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.bodySmall
                        color: Theme.signalSet.mutedText
                        Layout.fillWidth: true
                    }
                }
            }
            Divider { Layout.fillWidth: true }
            Repeater {
                model: screen.manageEntries
                delegate: SheetRow {
                    required property var modelData
                    objectName: modelData.name
                    iconName: modelData.icon
                    text: modelData.label
                    content: modelData.danger === true ? Theme.signalSet.danger : Theme.text
                    Layout.fillWidth: true
                    onClicked: manage.choose(modelData.value) // qmllint disable unqualified
                }
            }
        }
    }

    ContextMenu {
        id: shareMenu
        objectName: "shareMenu"
        entries: screen.manageEntries
        onChosen: (value) => {
            if (screen._aim(subject))
                manage.choose(value);
        }
    }

    AccessSheet {
        id: access
        view: sharesView
        // A new share never stays without a decision: dismissing its sheet withdraws it.
        property bool isNew: false
        onDecided: (everyone, people) => {
            const id = shareId;
            const name = shareName;
            const fresh = isNew;
            sharesView.setAccess(id, everyone, people).then(() => {
                if (fresh && screen._alive)
                    screen._say("Sharing \u201C" + name + "\u201D: " + sharesView.summary(id));
            });
        }
        onDismissed: {
            if (isNew)
                sharesView.stopSharing(shareId);
        }
    }

    RenameDialog {
        id: renamer
        objectName: "renameShareDialog"
        property string shareId
        title: "Name shown to others"
        onEntered: (text) => sharesView.rename(shareId, text)
    }

    FileChooser {
        id: folderPicker
        objectName: "shareFolderChooser"
        controller: screen.controller
        askDesktop: screen.askDesktop
        folders: true
        title: "Choose a folder to share"
        onChosen: (files) => {
            if (files.length > 0)
                sharesView.shareFolder(files[0]).then(answer => screen._shared(answer));
        }
    }
    FileChooser {
        id: filesPicker
        objectName: "shareFilesChooser"
        controller: screen.controller
        askDesktop: screen.askDesktop
        multiple: true
        title: "Choose files to share"
        onChosen: (files) => {
            if (files.length > 0)
                sharesView.shareFiles(files).then(answer => screen._shared(answer));
        }
    }

    OpenFileDialog {
        id: opener
        onFailed: screen._say("No app on this device opens this file")
    }

    Component {
        id: browsePage
        BrowseShareScreen {}
    }
}
