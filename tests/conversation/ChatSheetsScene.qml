import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tolvia.Conversation

// The composer and the chat's sheets on their own, one scene at a time, for the pictures of
// the screens: `scene` names what is open, `messageId` the message it is about.
ApplicationWindow {
    id: window

    required property AppController controller
    required property string conversationId
    property string messageId: ""
    property string scene: "composer"
    property bool dark: true

    width: 900
    height: 760
    visible: true
    color: Theme.surface
    font.family: Theme.bodyFamily
    Material.theme: dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.surfaceContent

    Component.onCompleted: {
        Theme.snap(dark);
        Qt.callLater(show);
    }

    function show() {
        if (scene === "reply")
            composer.startReply(messageId);
        else if (scene === "edit")
            composer.startEdit(messageId);
        else if (scene === "typing") {
            composer.field.text = "Running ten minutes late.\nSave me a seat by the window?";
            composer.field.cursorPosition = composer.field.length;
        } else if (scene === "actions")
            actions.showActions(messageId);
        else if (scene === "delete")
            actions.confirmDelete(messageId);
        else if (scene === "info")
            actions.showInfo(messageId);
        else if (scene === "forward") {
            actions.forward(messageId);
            if (actions.forwardSheet.targets.length > 0)
                actions.forwardSheet.toggle(actions.forwardSheet.targets[0].id, true);
        } else if (scene === "timer")
            actions.chooseTimer();
        else if (scene === "contact")
            actions.openContact();
        else if (scene === "menu")
            menuButton.openMenu();
    }

    Rectangle {
        id: header
        width: parent.width
        height: 64
        color: Theme.surface
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 20
            text: actions.tools.title
            font: Theme.titleLarge
            color: Theme.text
        }
        ChatMenu {
            id: menuButton
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            pinned: actions.tools.pinned
            muted: actions.tools.muted
            group: actions.tools.group
            legacy: actions.tools.legacy
            groupLeft: actions.tools.left
            timer: actions.tools.timer
            onSelected: (value) => actions.menuSelected(value)
        }
    }

    ChatActions {
        id: actions
        anchors.fill: parent
        controller: window.controller
        conversationId: window.conversationId
        composer: composer
    }

    ChatComposer {
        id: composer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        controller: window.controller
        conversationId: window.conversationId
        tools: actions.tools
    }
}
