import QtQuick
import Tolvia.Conversation

// The chat header's "More" button and its menu: the contact's or group's info, disappearing
// messages, media and files, pin and mute. A choice gives "info", "timer", "media", "pin" or
// "mute".
IconButton {
    id: button

    property bool pinned: false
    property bool muted: false
    property bool group: false
    property bool legacy: false
    // A group this device has left: a timer could not be told to anyone.
    property bool groupLeft: false
    property int timer: 0
    // Whether the chat's media and files can be shown.
    property bool hasMedia: true
    // Made on the first tap: a chat opens without it. Null until then.
    readonly property AppMenu menu: menuLoader.item as AppMenu

    signal selected(string value)

    objectName: "chatMenuButton"
    iconName: "more_vert"
    text: "More"
    // The tooltip would cover the menu's first entry.
    tipAllowed: !(menu?.visible ?? false)
    onClicked: openMenu()

    function openMenu() {
        menuLoader.active = true;
        menu.open();
    }

    component Entry: AppMenuItem {
        property string value
        // A Material icon by name.
        property string mark
        icon.name: mark
        objectName: "menu_" + value
        implicitWidth: Math.max(220, implicitContentWidth + leftPadding + rightPadding)
    }

    // The entries reach the button by id from inside the menu's component.
    // qmllint disable unqualified
    Loader {
        id: menuLoader
        active: false
        sourceComponent: AppMenu {
            objectName: "chatMenu"
            // Below the button, its end edge at the button's.
            x: button.width - width
            y: button.height

            Entry {
                onTriggered: button.selected(value)
                value: "info"
                mark: "info"
                text: button.group ? "Group info" : "Contact info"
                enabled: !button.legacy
                height: enabled ? implicitHeight : 0
                visible: enabled
            }
            Entry {
                onTriggered: button.selected(value)
                value: "timer"
                mark: "timer"
                text: "Disappearing messages"
                detail: button.timer > 0 ? Format.timerLabel(button.timer) : ""
                enabled: !button.legacy && !button.groupLeft
                height: enabled ? implicitHeight : 0
                visible: enabled
            }
            Entry {
                onTriggered: button.selected(value)
                value: "media"
                mark: "photo_library"
                text: "Media and files"
                enabled: button.hasMedia
                height: enabled ? implicitHeight : 0
                visible: enabled
            }
            Entry {
                onTriggered: button.selected(value)
                value: "pin"
                mark: "push_pin"
                text: button.pinned ? "Unpin chat" : "Pin chat"
            }
            Entry {
                onTriggered: button.selected(value)
                value: "mute"
                mark: button.muted ? "notifications_active" : "notifications_off"
                text: button.muted ? "Unmute notifications" : "Mute notifications"
            }
        }
    }
    // qmllint enable unqualified
}
