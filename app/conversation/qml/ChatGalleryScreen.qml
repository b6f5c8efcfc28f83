import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// The photos, videos and other files of one conversation, in two tabs that can also be swiped.
// Follows the controller: what arrives or goes shows at once.
Page {
    id: screen
    objectName: "chatGallery"

    required property AppController controller
    required property string conversationId
    readonly property ChatMedia library: library
    readonly property int tab: tabs.currentIndex

    background: Rectangle { color: Theme.surface }

    // 0 for media, 1 for files.
    function selectTab(index: int) {
        swipe.currentIndex = index;
    }

    OpenFileDialog {
        id: opener
        onFailed: (screen.ApplicationWindow.window as CorvaneApp)?.messages.show("Tolvia could not open this file", "", null)
    }
    readonly property OpenFileDialog opener: opener

    ChatMedia {
        id: library
        controller: screen.controller
        conversationId: screen.conversationId
    }

    // One square of the grid, or the box of a video or a photo that cannot be shown.
    component Tile: Rectangle {
        id: tile
        property string icon
        property string label
        color: Theme.surfaceContainerHighest
        Column {
            anchors.centerIn: parent
            width: parent.width - 12
            spacing: 4
            MaterialIcon {
                width: parent.width
                name: tile.icon
                size: 36
                tint: Theme.signalSet.mutedText
            }
            Text {
                width: parent.width
                visible: tile.label.length > 0
                text: tile.label
                textFormat: Text.PlainText
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.labelSmall.pixelSize
                color: Theme.signalSet.mutedText
                elide: Text.ElideRight
                maximumLineCount: 1
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    component Empty: Text {
        anchors.centerIn: parent
        textFormat: Text.PlainText
        font: Theme.bodyLarge
        color: Theme.signalSet.mutedText
    }

    header: Column {
        TopBar {
            width: parent.width
            title: library.title
            leading: IconButton {
                objectName: "back"
                iconName: "arrow_back"
                text: "Back"
                onClicked: if (screen.StackView.view) screen.StackView.view.pop()
            }
        }
        // The tabs, the grid and the list keep to the content column.
        AppTabBar {
            id: tabs
            objectName: "galleryTabs"
            x: Theme.readable(screen.width, 0)
            width: screen.width - 2 * x
            currentIndex: swipe.currentIndex
            AppTabButton {
                objectName: "mediaTab"
                text: "Media \u00B7 " + library.media.length
            }
            AppTabButton {
                objectName: "filesTab"
                text: "Files \u00B7 " + library.files.length
            }
        }
    }

    SwipeView {
        id: swipe
        objectName: "gallerySwipe"
        anchors.fill: parent
        currentIndex: tabs.currentIndex
        clip: true

        // Newest first; a tap opens the viewer on the list oldest first at the tapped item.
        Item {
            objectName: "mediaGrid"
            Empty {
                objectName: "noMedia"
                visible: library.media.length === 0
                text: "No photos or videos yet"
            }
            GridView {
                id: grid
                objectName: "mediaTiles"
                anchors.fill: parent
                anchors.margins: 2
                anchors.leftMargin: Theme.readable(screen.width, 2)
                anchors.rightMargin: Theme.readable(screen.width, 2)
                visible: library.media.length > 0
                readonly property int columns: Math.max(1, Math.ceil((width + 2) / 162))
                cellWidth: Math.floor(width / columns)
                cellHeight: cellWidth
                clip: true
                model: library.media.length
                delegate: Item {
                    id: cell
                    required property int index
                    readonly property var item: library.media[library.media.length - 1 - index] // qmllint disable unqualified
                    width: grid.cellWidth // qmllint disable unqualified
                    height: grid.cellHeight // qmllint disable unqualified

                    Image {
                        id: thumb
                        anchors.fill: parent
                        anchors.margins: 1
                        visible: cell.item.image && status !== Image.Error
                        source: cell.item.image ? cell.item.url : ""
                        sourceSize.width: 320
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                        autoTransform: true
                        clip: true
                    }
                    Tile {
                        anchors.fill: parent
                        anchors.margins: 1
                        visible: cell.item.video || thumb.status === Image.Error
                        icon: cell.item.video ? "play_circle" : "broken_image"
                        label: cell.item.video ? cell.item.fileName : ""
                    }
                    AbstractButton {
                        id: tap
                        objectName: "tile" + cell.index
                        anchors.fill: parent
                        Accessible.name: (cell.item.video ? "Video " : "Photo ") + cell.item.fileName
                        onClicked: MediaOpener.openMediaViewer(screen, screen.controller, library.media, // qmllint disable unqualified
                                                               library.media.length - 1 - cell.index) // qmllint disable unqualified
                        background: Rectangle {
                            color: "white"
                            opacity: tap.down ? 0.16 : 0
                        }
                    }
                }
            }
        }

        Item {
            objectName: "fileList"
            Empty {
                objectName: "noFiles"
                visible: library.files.length === 0
                text: "No files yet"
            }
            ListView {
                id: fileRows
                anchors.fill: parent
                anchors.leftMargin: Theme.readable(screen.width, 0)
                anchors.rightMargin: Theme.readable(screen.width, 0)
                visible: library.files.length > 0
                clip: true
                model: library.files
                delegate: ItemDelegate {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: "file" + index
                    width: fileRows.width // qmllint disable unqualified
                    height: 64
                    readonly property string detail: Format.formatBytes(modelData.size) + " \u00B7 "
                                                     + modelData.sender + " \u00B7 "
                                                     + Format.formatTime(modelData.ts)
                                                     + (modelData.missing ? " \u00B7 not on this device yet" : "")
                    onClicked: if (!modelData.missing) opener.request(modelData.path) // qmllint disable unqualified
                    background: Rectangle {
                        color: row.down ? Theme.faded(Theme.text) : "transparent"
                        opacity: 0.12
                    }
                    contentItem: RowLayout {
                        spacing: 16
                        MaterialIcon {
                            name: "description"
                            size: 24
                            tint: Theme.rowIcon
                            Layout.leftMargin: 8
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "fileName"
                                text: row.modelData.fileName.length > 0 ? row.modelData.fileName : "File"
                                textFormat: Text.PlainText
                                font: Theme.titleMedium
                                color: Theme.surfaceContent
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                            Text {
                                objectName: "fileDetail"
                                text: row.detail
                                textFormat: Text.PlainText
                                font: Theme.bodySmall
                                color: Theme.signalSet.mutedText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
        }
    }
}
