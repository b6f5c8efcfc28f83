import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Sharing

// One synced folder: the local folder and the share it follows, how the last sync went or how
// far the one under way is, and a menu to sync now or to stop.
T.ItemDelegate {
    id: tile

    required property SharesView view
    required property string pairId
    required property string title
    required property string subtitle
    required property bool busy
    required property bool failed
    // The failure as it came, where the subtitle says it in other words.
    required property string detail
    // The pointer is over the status line, and the line is cut short.
    property bool _statusHovered: false
    property bool _statusCut: false

    objectName: "syncTile"
    implicitHeight: Math.max(64, implicitContentHeight + topPadding + bottomPadding)
    padding: 10
    Accessible.name: title + ". " + subtitle
    // The same menu at the pointer, or from the keyboard.
    readonly property AppMenu menu: menu
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            event.accepted = true;
            menu.popup(tile, Math.min(24, tile.width / 2), tile.height / 2);
        }
    }
    // On an item of its own: a handler for the right button on the delegate itself would let
    // the right button click it too.
    Item {
        anchors.fill: parent
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: (point) => menu.popup(tile, point.position.x, point.position.y)
        }
    }

    contentItem: RowLayout {
        spacing: 14

        Rectangle {
            implicitWidth: 40
            implicitHeight: 40
            radius: 20
            color: Theme.signalSet.lime
            Layout.alignment: Qt.AlignVCenter
            LoadingRing {
                objectName: "syncBusy"
                visible: tile.busy
                anchors.centerIn: parent
                width: 22
                height: 22
                colour: Theme.signalSet.ink
            }
            MaterialIcon {
                visible: !tile.busy
                anchors.centerIn: parent
                name: "sync"
                size: 22
                tint: Theme.signalSet.ink
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Text {
                objectName: "syncTitle"
                text: tile.title
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font: Theme.titleSmall
                color: Theme.text
                Layout.fillWidth: true
            }
            AppProgress {
                objectName: "syncProgress"
                visible: tile.busy
                indeterminate: true
                Layout.fillWidth: true
            }
            Text {
                objectName: "syncStatus"
                text: tile.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font: Theme.bodySmall
                color: tile.failed ? Theme.signalSet.danger : Theme.signalSet.mutedText
                Layout.fillWidth: true
                onTruncatedChanged: tile._statusCut = truncated
                HoverHandler {
                    onHoveredChanged: tile._statusHovered = hovered
                }
                // The whole line when it is cut, and what the other device answered.
                PlainToolTip {
                    objectName: "syncDetail"
                    visible: tile._statusHovered && text.length > 0
                    text: tile.detail.length > 0 ? tile.subtitle + "\n" + tile.detail
                          : tile._statusCut ? tile.subtitle : ""
                    delay: 500
                }
            }
        }
        IconButton {
            objectName: "syncOptions"
            iconName: "more_vert"
            text: "Sync options"
            // Under the button, at the tile's end.
            onClicked: menu.popup(tile, tile.width - menu.implicitWidth - 8, tile.height - 8)
        }
    }

    AppMenu {
        id: menu
        objectName: "syncMenu"
        AppMenuItem {
            objectName: "syncNow"
            text: "Sync now"
            onTriggered: tile.view.syncNow(tile.pairId)
        }
        AppMenuItem {
            objectName: "stopSync"
            text: "Stop syncing"
            onTriggered: tile.view.stopSync(tile.pairId)
        }
    }

    background: Rectangle {
        radius: 18
        color: "transparent"
    }
}
