import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// One conversation in the chats list: its picture with the presence ring, the title with the
// muted and pinned marks and the time, and the second line with the unread count. A row with
// unread messages stands out on `card`.
T.ItemDelegate {
    id: tile

    required property string conversationId
    required property string title
    required property bool group
    required property bool pinned
    required property bool muted
    required property int unread
    required property bool hasLast
    required property string lastTime
    required property string line
    required property string typingLine
    required property bool online

    signal options()
    // The chat's menu at `x`, `y` in the tile: a right click, or the Menu key while focused.
    signal menuRequested(real x, real y, bool keyboard)

    objectName: "chatTile"
    implicitHeight: 76
    padding: 12
    leftPadding: 12
    rightPadding: 16
    hoverEnabled: true
    Accessible.name: title + ". " + line + (unread >= 1 ? ". " + unread + " unread" : "")
    onPressAndHold: options()
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            event.accepted = true;
            tile.menuRequested(Math.min(24, tile.width / 2), tile.height / 2, true);
        }
    }
    // On an item of its own: a handler for the right button on the delegate itself would let
    // the right button click it too.
    Item {
        anchors.fill: parent
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: (point) => tile.menuRequested(point.position.x, point.position.y, false)
        }
    }

    contentItem: RowLayout {
        spacing: 14

        Avatar {
            objectName: "chatAvatar"
            avatarId: tile.conversationId
            name: tile.title
            radius: 26
            ring: tile.online
            icon: tile.group ? "group" : ""
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    objectName: "chatTitle"
                    text: tile.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: Theme.titleMedium
                    color: Theme.text
                    // Fills up to its own width and elides below it, so that the marks and the
                    // time keep their room in a narrow window. Rounded up: the layout rounds a
                    // fraction of a pixel down, which would elide a name that fits ("B…").
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    Layout.fillHeight: false
                }
                MaterialIcon {
                    objectName: "mutedMark"
                    visible: tile.muted
                    name: "notifications_off"
                    tint: Theme.signalSet.mutedText
                    size: 16
                    Accessible.ignored: false
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Muted"
                }
                MaterialIcon {
                    objectName: "pinnedMark"
                    visible: tile.pinned
                    name: "push_pin"
                    tint: Theme.signalSet.mutedText
                    size: 16
                    Accessible.ignored: false
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Pinned"
                }
                Item { Layout.fillWidth: true }
                Text {
                    objectName: "chatTime"
                    visible: tile.hasLast
                    text: tile.lastTime
                    textFormat: Text.PlainText
                    font.family: Theme.bodySmall.family
                    font.pixelSize: Theme.bodySmall.pixelSize
                    font.weight: tile.unread >= 1 ? Font.DemiBold : Font.Normal
                    color: tile.unread >= 1 ? Theme.signalSet.accent : Theme.signalSet.mutedText
                    Layout.minimumWidth: implicitWidth
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: "chatLine"
                    text: tile.line
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: Theme.bodyMedium
                    color: tile.typingLine.length > 0 ? Theme.signalSet.accent
                         : tile.unread >= 1 ? Theme.text : Theme.signalSet.mutedText
                    Layout.fillWidth: true
                }
                Badge {
                    objectName: "chatBadge"
                    visible: tile.unread >= 1
                    count: tile.unread
                    fill: tile.muted ? Theme.signalSet.mutedText : Theme.badgeFill
                }
            }
        }
    }

    background: Rectangle {
        radius: 18
        color: tile.unread >= 1 ? Theme.signalSet.card : "transparent"
        Behavior on color { ColorAnimation { duration: 200 } }

        StateLayer {
            control: tile
            tint: Theme.text
            radius: parent.radius
        }
    }
}
