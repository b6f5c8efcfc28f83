import QtQml.Models
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Qt.labs.folderlistmodel
import Tolvia.Conversation

// Where files are chosen, for every screen that asks for some. `choose()` asks the desktop's own
// chooser where the desktop offers one, and otherwise opens this dialog: the app's colours in
// both themes, over a dimmed window, starting in the folder of the last choice (kept in the
// settings across starts), or else in the home folder. A choice gives `chosen` with the files in
// the order they were picked; a cancelled one gives nothing.
AppDialog {
    id: chooser
    objectName: "fileChooser"

    required property AppController controller
    // Several files may be chosen at once.
    property bool multiple: false
    // A folder is chosen instead: the one shown when "Choose this folder" is pressed.
    property bool folders: false
    // "Name (*.a *.b)", the first shown at first; none shows every file.
    property var nameFilters: []
    // Off, only this dialog is used: where a screen is pictured for review.
    property bool askDesktop: true

    // The folder shown, and the filter in use.
    property url folder
    property int filterIndex: 0
    // The addresses of the chosen files of the folder shown, in the order they were picked.
    property var selection: []
    // The desktop's chooser is open: the dialog waits for its answer.
    readonly property bool asking: _asking
    property bool _asking: false

    // The addresses of the chosen files.
    signal chosen(var files)

    function choose() {
        if (_asking || visible)
            return;
        if (!askDesktop) {
            openOwn();
            return;
        }
        _asking = true;
        picker.ask(chooser.parent as Item, title, multiple, nameFilters, folders);
    }

    // This dialog, whether or not the desktop has a chooser.
    function openOwn() {
        picker.openingOwnDialog();
        filterIndex = 0;
        show(picker.startFolder());
        open();
    }

    // Shows the folder, with nothing chosen in it.
    function show(where: url) {
        folder = where;
        selection = [];
        pathField.text = picker.pathOf(where);
    }

    function up() {
        show(picker.parentOf(folder));
    }

    function isChosen(file: string): bool {
        return selection.indexOf(file) >= 0;
    }

    // A file tapped: the one choice, or in and out of the choice when several may be chosen.
    function toggle(file: string) {
        if (!multiple) {
            selection = [file];
            return;
        }
        const next = [];
        let found = false;
        for (const f of selection) {
            if (f === file)
                found = true;
            else
                next.push(f);
        }
        if (!found)
            next.push(file);
        selection = next;
    }

    function takeChoice() {
        if (folders) {
            const where = String(folder);
            picker.remember(folder);
            close();
            chosen([where]);
            return;
        }
        if (selection.length === 0)
            return;
        const files = selection;
        picker.remember(folder);
        close();
        chosen(files);
    }

    // The name and the patterns of a filter written as "Name (*.a *.b)".
    function _filterName(text: string): string {
        const open = text.lastIndexOf("(");
        return open > 0 ? text.substring(0, open).trim() : text;
    }
    function _filterPatterns(text: string): var {
        const open = text.lastIndexOf("(");
        const close = text.lastIndexOf(")");
        const inner = open >= 0 && close > open ? text.substring(open + 1, close) : text;
        return inner.split(" ").filter(p => p.length > 0);
    }

    FilePicker {
        id: picker
        controller: chooser.controller
        onChosen: (files) => {
            chooser._asking = false;
            const addresses = [];
            for (let i = 0; i < files.length; ++i)
                addresses.push(String(files[i]));
            chooser.chosen(addresses);
        }
        onCancelled: chooser._asking = false
        onUnavailable: {
            chooser._asking = false;
            chooser.openOwn();
        }
    }

    width: parent ? Math.min(640, parent.width - 48) : 640
    height: parent ? Math.min(600, parent.height - 48) : 600

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        // Where the list is: up, home, and the path, which can be typed.
        RowLayout {
            objectName: "chooserPathBar"
            spacing: 4
            Layout.fillWidth: true
            IconButton {
                objectName: "chooserUp"
                iconName: "arrow_upward"
                text: "Parent folder"
                onClicked: chooser.up()
            }
            IconButton {
                objectName: "chooserHome"
                iconName: "home"
                text: "Home folder"
                onClicked: chooser.show(picker.folderAt("~"))
            }
            FilledField {
                id: pathField
                objectName: "chooserPath"
                Layout.fillWidth: true
                topPadding: 10
                bottomPadding: 10
                leftPadding: 14
                rightPadding: 14
                font: Theme.bodyMedium
                // At rest the path is drawn cut in its middle, so that a narrow window still
                // shows where it starts and the folder's own name; the field's own text, which
                // scrolls to its end, shows while it is typed in.
                color: activeFocus ? Theme.text : "transparent"
                Accessible.name: "Folder"
                onAccepted: {
                    const where = picker.folderAt(text);
                    if (where.toString().length > 0)
                        chooser.show(where);
                    else
                        text = picker.pathOf(chooser.folder);
                }

                Text {
                    id: pathShown
                    objectName: "chooserPathShown"
                    visible: !pathField.activeFocus
                    x: pathField.leftPadding
                    y: pathField.topPadding
                    width: pathField.width - pathField.leftPadding - pathField.rightPadding
                    height: pathField.height - pathField.topPadding - pathField.bottomPadding
                    text: pathField.text
                    textFormat: Text.PlainText
                    font: pathField.font
                    color: Theme.text
                    elide: Text.ElideMiddle
                    verticalAlignment: Text.AlignVCenter
                }
                PlainToolTip {
                    objectName: "chooserPathTip"
                    visible: pathField.hovered && pathShown.visible && pathShown.truncated
                    text: pathField.text
                    delay: 500
                }
            }
        }

        Rectangle {
            objectName: "chooserListBox"
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 16
            color: Theme.background
            border.width: 1
            border.color: Theme.outlineVariant
            clip: true

            ListView {
                id: entries
                objectName: "chooserList"
                anchors.fill: parent
                anchors.margins: 4
                boundsBehavior: Flickable.StopAtBounds
                model: FolderListModel {
                    id: listing
                    folder: chooser.folder
                    showDirsFirst: true
                    showDotAndDotDot: false
                    showHidden: false
                    showFiles: !chooser.folders
                    sortCaseSensitive: false
                    nameFilters: chooser.nameFilters.length > 0
                                 ? chooser._filterPatterns(chooser.nameFilters[chooser.filterIndex])
                                 : []
                }

                delegate: entryDelegate

                Text {
                    objectName: "chooserEmpty"
                    anchors.centerIn: parent
                    visible: entries.count === 0 && listing.status === FolderListModel.Ready
                    text: "Nothing to choose here"
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                }
            }
        }

        // Which files are listed: the one filter, or a choice of them.
        RowLayout {
            visible: chooser.nameFilters.length > 0
            spacing: 8
            Layout.fillWidth: true
            Text {
                objectName: "chooserFilterLabel"
                text: "Showing"
                font: Theme.bodyMedium
                color: Theme.signalSet.mutedText
            }
            Text {
                objectName: "chooserFilter"
                visible: chooser.nameFilters.length === 1
                text: chooser.nameFilters.length > 0 ? chooser._filterName(chooser.nameFilters[0]) : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.bodyMedium
                color: Theme.text
                Layout.fillWidth: true
            }
            TextButton {
                id: filterButton
                objectName: "chooserFilterButton"
                visible: chooser.nameFilters.length > 1
                text: chooser.nameFilters.length > 1
                      ? chooser._filterName(chooser.nameFilters[chooser.filterIndex]) : ""
                iconName: "arrow_drop_down"
                onClicked: filters.popup(filterButton, 0, filterButton.height)
            }
            Item {
                visible: chooser.nameFilters.length > 1
                Layout.fillWidth: true
            }
        }
    }

    AppMenu {
        id: filters
        Instantiator {
            model: chooser.nameFilters
            delegate: filterDelegate
            onObjectAdded: (index, object) => filters.insertItem(index, object as AppMenuItem)
            onObjectRemoved: (index, object) => filters.removeItem(object as AppMenuItem)
        }
    }

    // The rows of the list and the entries of the filter menu reach the dialog by id.
    // qmllint disable unqualified
    Component {
        id: entryDelegate
        T.ItemDelegate {
            id: entry
            required property string fileName
            required property url fileUrl
            required property bool fileIsDir
            required property real fileSize
            readonly property string address: String(fileUrl)
            readonly property bool picked: !entry.fileIsDir && chooser.isChosen(entry.address)

            objectName: "entry_" + fileName
            width: ListView.view.width
            implicitHeight: 44
            leftPadding: 12
            rightPadding: 12

            background: Rectangle {
                objectName: "entryFill"
                radius: 12
                color: entry.picked ? Theme.primaryContainer : "transparent"
                StateLayer {
                    control: entry
                    tint: Theme.text
                    radius: parent.radius
                }
            }

            contentItem: RowLayout {
                spacing: 12
                MaterialIcon {
                    name: entry.fileIsDir ? "folder" : "description"
                    tint: Theme.signalSet.mutedText
                    Layout.preferredWidth: 24
                }
                Text {
                    objectName: "entryName"
                    text: entry.fileName
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font: Theme.bodyMedium
                    color: entry.picked ? Theme.primaryContainerContent : Theme.text
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "entrySize"
                    visible: !entry.fileIsDir
                    text: Format.formatBytes(Math.max(0, entry.fileSize))
                    font: Theme.bodySmall
                    color: entry.picked ? Theme.primaryContainerContent : Theme.signalSet.mutedText
                }
            }

            onClicked: {
                if (entry.fileIsDir)
                    chooser.show(entry.fileUrl);
                else
                    chooser.toggle(entry.address);
            }
            onDoubleClicked: {
                if (entry.fileIsDir)
                    return;
                if (!chooser.isChosen(entry.address))
                    chooser.toggle(entry.address);
                chooser.takeChoice();
            }
        }
    }

    Component {
        id: filterDelegate
        AppMenuItem {
            id: filterEntry
            required property string modelData
            required property int index
            text: chooser._filterName(filterEntry.modelData)
            onTriggered: {
                chooser.filterIndex = filterEntry.index;
                chooser.selection = [];
            }
        }
    }
    // qmllint enable unqualified

    footer: DialogButtons {
        note.objectName: "chooserCount"
        note.text: chooser.multiple && chooser.selection.length > 1
                   ? chooser.selection.length + " chosen" : ""
        TextButton {
            objectName: "chooserCancel"
            text: "Cancel"
            onClicked: chooser.close()
        }
        FilledButton {
            objectName: "chooserOpen"
            text: chooser.folders ? "Choose this folder" : "Open"
            enabled: chooser.folders || chooser.selection.length > 0
            onClicked: chooser.takeChoice()
        }
    }
}
