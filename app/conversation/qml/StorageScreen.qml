import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// How much room the files of the chats take on this device, by kind and by chat, and what the
// relay holds for others. It measures each time it is made; it follows nothing while open.
ReadingPage {
    id: screen
    objectName: "storageScreen"
    pageTitle: "Storage"

    required property AppController controller
    readonly property StorageView storage: view
    readonly property var icons: ["photo", "movie", "mic", "description"]

    StorageView {
        id: view
        controller: screen.controller
    }

    function shade(position: int): color {
        return Theme.alpha(Theme.signalSet.lime, 1 - 0.22 * position);
    }

    Component { id: relayPage; RelayScreen {} }

    LoadingRing {
        objectName: "measuring"
        visible: view.measuring
        colour: Theme.primary
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 80
    }

    ColumnLayout {
        objectName: "measured"
        visible: !view.measuring
        spacing: 12
        Layout.fillWidth: true

        Text {
            objectName: "storageTotal"
            text: Format.formatBytes(view.total)
            textFormat: Text.PlainText
            font: Theme.displaySmall
            color: Theme.text
            Layout.topMargin: 8
        }
        Text {
            text: "of photos, videos and files in your chats, on this device"
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.signalSet.mutedText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        // The bar: one segment per kind with bytes, as wide as its share of 1000, on a track
        // with rounded ends. Each segment clips its own piece, and only the outer ends of the
        // first and the last are rounded.
        Rectangle {
            id: bar
            objectName: "storageBar"
            // The shares of the kinds, in kind order (0 for an empty kind).
            readonly property var shares: {
                const out = [];
                for (const kind of view.kinds)
                    out.push(kind.share);
                return out;
            }
            readonly property int sum: shares.reduce((a, b) => a + b, 0)
            readonly property int first: shares.findIndex(share => share > 0)
            readonly property int last: {
                for (let i = shares.length - 1; i >= 0; --i)
                    if (shares[i] > 0)
                        return i;
                return -1;
            }
            Layout.fillWidth: true
            Layout.topMargin: 4
            implicitHeight: 12
            radius: 6
            color: Theme.surfaceContainerHighest

            Row {
                anchors.fill: parent
                // Qt 6.4 has no bound components, so a segment reaches the bar unqualified.
                // qmllint disable unqualified
                Repeater {
                    model: bar.shares
                    delegate: Item {
                        id: segment
                        required property int modelData
                        required property int index
                        objectName: "segment"
                        visible: modelData > 0
                        // Rounding can make the shares add up to a little more or less than
                        // 1000: the segments fill the bar in proportion.
                        width: bar.sum > 0 ? bar.width * modelData / bar.sum : 0
                        height: bar.height
                        clip: true
                        readonly property bool roundStart: index === bar.first
                        readonly property bool roundEnd: index === bar.last
                        Rectangle {
                            x: segment.roundStart ? 0 : -bar.radius
                            width: segment.width + (segment.roundStart ? 0 : bar.radius)
                                   + (segment.roundEnd ? 0 : bar.radius)
                            height: segment.height
                            radius: segment.roundStart || segment.roundEnd ? bar.radius : 0
                            color: screen.shade(segment.index)
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }

        Panel {
            Layout.fillWidth: true
            Layout.topMargin: 8
            Repeater {
                model: view.kinds
                delegate: Item {
                    id: kindRow
                    required property var modelData
                    objectName: "kind_" + modelData.name
                    width: parent ? parent.width : 0
                    implicitHeight: 60
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 16
                        spacing: 10
                        IconTile {
                            fill: screen.shade(kindRow.modelData.position) // qmllint disable unqualified
                            icon: screen.icons[kindRow.modelData.position] // qmllint disable unqualified
                            tint: Theme.buttonContent
                        }
                        Text {
                            text: kindRow.modelData.name
                            textFormat: Text.PlainText
                            font: Theme.titleMedium
                            color: Theme.surfaceContent
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Text {
                            objectName: "kindBytes"
                            text: Format.formatBytes(kindRow.modelData.bytes)
                            textFormat: Text.PlainText
                            font: Theme.bodyMedium
                            color: Theme.signalSet.mutedText
                        }
                    }
                }
            }
        }

        SectionLabel {
            objectName: "byChatLabel"
            visible: view.chats.length > 0
            label: "By chat"
            Layout.topMargin: 12
        }
        Panel {
            objectName: "byChat"
            visible: view.chats.length > 0
            Layout.fillWidth: true
            Repeater {
                model: view.chats
                delegate: Item {
                    id: chatRow
                    required property var modelData
                    objectName: "chat_" + modelData.id
                    width: parent ? parent.width : 0
                    implicitHeight: 56
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 16
                        spacing: 10
                        Avatar {
                            avatarId: chatRow.modelData.id
                            name: chatRow.modelData.name
                            icon: chatRow.modelData.group ? "group" : ""
                            radius: 18
                        }
                        Text {
                            objectName: "chatName"
                            text: chatRow.modelData.name
                            textFormat: Text.PlainText
                            font: Theme.titleMedium
                            color: Theme.surfaceContent
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Text {
                            text: Format.formatBytes(chatRow.modelData.bytes)
                            textFormat: Text.PlainText
                            font: Theme.bodyMedium
                            color: Theme.signalSet.mutedText
                        }
                    }
                }
            }
        }

        SectionLabel {
            visible: view.heldCount > 0
            label: "Held for others"
            Layout.topMargin: 12
        }
        Panel {
            visible: view.heldCount > 0
            Layout.fillWidth: true
            SettingsRow {
                objectName: "heldRow"
                iconName: "hub"
                title: "Relay"
                subtitle: Format.counted(view.heldCount, "message", "messages") + " for "
                          + Format.counted(view.heldFor, "person", "people")
                chevron: false
                onActivated: {
                    if (screen.StackView.view)
                        screen.StackView.view.push(relayPage, { controller: screen.controller });
                }
                Text {
                    text: Format.formatBytes(view.heldBytes)
                    textFormat: Text.PlainText
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                }
            }
        }

        Text {
            text: "To free space, delete messages or files in a chat (Delete for me removes this device\u2019s copy), or turn on disappearing messages for a chat."
            textFormat: Text.PlainText
            font: Theme.bodySmall
            color: Theme.signalSet.mutedText
            wrapMode: Text.Wrap
            lineHeight: 1.3
            Layout.fillWidth: true
            Layout.topMargin: 12
        }
    }
}
