import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// The chats tab, one scrolling list: the word mark with search, new group and the own picture;
// the discovery warning while discovery fails; who is on this network; then every conversation,
// pinned first.
ListView {
    id: list

    required property AppController controller
    required property HomeView view
    required property ChatsModel chats
    property bool canSearch: true
    property bool canStartGroup: true

    signal openChat(string conversationId)
    // The tile's values, for the options sheet.
    signal options(var conversation)
    // The same, with where the chat's menu opens; `keyboard` when the keyboard opened it.
    signal menuRequested(var conversation, Item item, real x, real y, bool keyboard)
    signal search()
    signal newGroup()
    signal showNearby()
    signal showSettings()

    objectName: "chatsList"
    clip: true
    spacing: 2
    bottomMargin: 16
    model: chats
    boundsBehavior: Flickable.StopAtBounds

    // The keyboard reaches the chats as a desktop list's: Tab gives the list the focus on the
    // chat it was on, the arrows go from chat to chat, Enter opens the focused one and the Menu
    // key or Shift+F10 its menu (the tile's own). The one ring of the list marks the focused row.
    activeFocusOnTab: true
    keyNavigationEnabled: true
    highlightFollowsCurrentItem: false
    // qmllint disable unqualified
    highlight: Rectangle {
        objectName: "focusRing"
        readonly property Item row: list.currentItem
        visible: list.activeFocus && row !== null
        x: row ? row.x - 2 : 0
        y: row ? row.y - 2 : 0
        width: row ? row.width + 4 : 0
        height: row ? row.height + 4 : 0
        radius: 20
        color: "transparent"
        border.width: Theme.focusRingWidth
        border.color: Theme.focusRing
    }
    // qmllint enable unqualified
    Keys.onPressed: (event) => {
        const tile = list.currentItem as HomeChatTile;
        if (tile === null || (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter))
            return;
        event.accepted = true;
        list.openChat(tile.conversationId);
    }
    // A right click on a chat gives it the keyboard focus, for its menu to give it back.
    function _focusRow(index: int) {
        list.forceActiveFocus(Qt.MouseFocusReason);
        list.currentIndex = index;
    }

    // The header, rows and footer are components: Qt 6.4 has no bound components, so they reach
    // the list unqualified.
    // qmllint disable unqualified
    header: ColumnLayout {
        width: list.width
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            spacing: 8

            Text {
                objectName: "homeWordmark"
                text: "tolvia<font color=\"" + Theme.signalSet.accent + "\">.</font>"
                textFormat: Text.StyledText
                font: Theme.homeWordmark
                color: Theme.text
                Accessible.role: Accessible.Heading
                Accessible.name: "Tolvia"
                Layout.fillWidth: true
            }
            HomeRoundButton {
                objectName: "searchButton"
                visible: list.canSearch
                iconName: "search"
                text: "Search"
                onClicked: list.search()
            }
            HomeRoundButton {
                objectName: "newGroupButton"
                visible: list.canStartGroup
                iconName: "group_add"
                text: "New group"
                onClicked: list.newGroup()
            }
            OwnPicture {
                objectName: "ownPicture"
                ownId: list.controller.selfId
                ownName: list.controller.selfName
                onClicked: list.showSettings()
            }
        }

        HomePanel {
            objectName: "discoveryWarning"
            visible: list.view.discoveryFailed
            fill: Theme.signalSet.dangerSoft
            Layout.fillWidth: true

            RowLayout {
                width: parent.width
                spacing: 14
                MaterialIcon {
                    name: "wifi_off"
                    tint: Theme.signalSet.danger
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        text: "Nearby devices cannot be found"
                        textFormat: Text.PlainText
                        font: Theme.titleSmall
                        color: Theme.text
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    // What is wrong and what to do first; the failure as reported, second.
                    Text {
                        objectName: "discoveryWarningText"
                        text: "Tolvia finds them through this computer's Avahi service, which is not running or has failed. Start it with \u201Csudo systemctl start avahi-daemon\u201D in a terminal, then press Retry. You can still add someone by address under Nearby.\n"
                              + list.view.discoveryError
                        textFormat: Text.PlainText
                        font: Theme.bodyMedium
                        color: Theme.signalSet.mutedText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    // Said once Retry has tried again and it still fails, so that a press
                    // that changes nothing is seen to have been tried.
                    Text {
                        objectName: "discoveryRetried"
                        visible: text.length > 0
                        text: list.view.discoveryRetriedAt.length > 0
                              ? "Still not working \u2014 tried again at " + list.view.discoveryRetriedAt
                              : ""
                        textFormat: Text.PlainText
                        font: Theme.bodyMedium
                        color: Theme.text
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    TextButton {
                        objectName: "discoveryRetry"
                        // Disabled while the attempt lasts, which it says.
                        enabled: !list.view.discoveryRetrying
                        text: list.view.discoveryRetrying ? "Trying\u2026" : "Retry"
                        Layout.leftMargin: -horizontalPadding
                        onClicked: list.view.retryDiscovery()
                    }
                }
            }
        }

        HomeNetworkCard {
            view: list.view
            canStartGroup: list.canStartGroup
            Layout.fillWidth: true
            onClicked: list.showNearby()
            onNewGroup: list.newGroup()
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Text {
                text: "Conversations"
                textFormat: Text.PlainText
                font: Theme.titleLarge
                color: Theme.text
                Accessible.role: Accessible.Heading
                Layout.fillWidth: true
            }
            Text {
                objectName: "unreadHeading"
                visible: list.chats.unreadChats >= 1
                text: list.chats.unreadChats + " unread"
                textFormat: Text.PlainText
                font: Theme.bodyMedium
                color: Theme.signalSet.mutedText
            }
        }

        Text {
            objectName: "noConversations"
            visible: list.chats.count === 0
            text: "No conversations yet. Anyone on this Wi-Fi with Tolvia shows up under Nearby; click them to start chatting."
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.signalSet.mutedText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.bottomMargin: 8
        }
    }

    delegate: HomeChatTile {
        id: tile
        required property int index
        width: ListView.view.width
        onClicked: list.openChat(tile.conversationId)
        readonly property var values: ({
            conversationId: tile.conversationId,
            title: tile.title,
            group: tile.group,
            pinned: tile.pinned,
            muted: tile.muted,
            unread: tile.unread
        })
        onOptions: list.options(values)
        onMenuRequested: (x, y, keyboard) => {
            if (!keyboard)
                list._focusRow(tile.index);
            list.menuRequested(values, tile, x, y, keyboard);
        }
    }

    // qmllint enable unqualified

    // The own picture in a 2 px lime ring; it leads to the settings.
    component OwnPicture: T.AbstractButton {
        id: own
        property string ownId
        property string ownName
        implicitWidth: 44
        implicitHeight: 44
        text: "Settings"
        Accessible.role: Accessible.Button
        Accessible.name: text
        PlainToolTip {
            visible: own.hovered
            text: own.text
            delay: 500
        }

        background: Rectangle {
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: Theme.signalSet.lime
        }
        contentItem: Item {}
        Avatar {
            anchors.centerIn: parent
            avatarId: own.ownId
            name: own.ownName
            radius: 18
            ring: false
        }
    }
}
