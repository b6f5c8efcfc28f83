import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// In a wide window every screen keeps its bars, fields and rows to the one centred content
// column that the messages keep to, not only some of them.
TestCase {
    id: test
    name: "ContentColumn"
    when: windowShown
    visible: true
    width: 1100
    height: 700

    readonly property int timeout: 30000

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, test.width);
        window.height = Math.max(window.height, test.height);
    }

    Component {
        id: stackComponent
        StackView {
            width: test.width
            height: test.height
        }
    }
    Component {
        id: groupViewComponent
        GroupView {}
    }
    Component {
        id: chatStandIn
        Page {
            property AppController controller
            property string conversationId
            property string messageId
        }
    }

    property AppController device: null
    property string peer
    property string groupId

    // One device with a chat holding a photo and a file, and a group.
    function fixture() {
        if (device !== null)
            return;
        const controller = Devices.makeOn("column");
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, "Rhea");
        tryVerify(() => controller.onboarded, timeout);
        const ada = Devices.stranger("Ada");
        Devices.receive(controller, ada, "Ada", "Board meeting at noon");
        Devices.receiveFile(controller, ada, "Ada", "a.png", Devices.photo("a.png", "red"), "image/png");
        Devices.receiveFile(controller, ada, "Ada", "notes.pdf",
                            Devices.bytesFile("notes.pdf", "%PDF"), "application/pdf");
        const groups = createTemporaryObject(groupViewComponent, test, { controller: controller });
        let answer = null;
        groups.createGroup("Lunch crew", [{ id: ada, name: "Ada" }]).then(a => { answer = a; });
        tryVerify(() => answer !== null, timeout);
        verify(answer.groupId !== undefined, answer.error);
        const made = answer.groupId;
        device = controller;
        peer = ada;
        groupId = made;
    }

    function open(file, properties) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/" + file);
        verify(component.status === Component.Ready, component.errorString());
        const stack = createTemporaryObject(stackComponent, test);
        stack.push(component, properties, StackView.Immediate);
        tryVerify(() => stack.currentItem !== null && !stack.busy);
        return stack;
    }

    function test_keepsToTheColumn_data() {
        return [
            { tag: "gallery", file: "ChatGalleryScreen.qml", conversation: "peer",
              items: ["back", "topBarTitle", "galleryTabs", "mediaTiles"] },
            { tag: "search", file: "SearchScreen.qml", query: "board",
              items: ["back", "searchField", "searchResults"] },
            { tag: "chat", file: "ChatScreen.qml", conversation: "peer",
              items: ["backButton", "chatTitle", "threadList", "composerField", "sendButton",
                      "attachButton"] },
            { tag: "group info", file: "GroupInfoScreen.qml", conversation: "group",
              items: ["back", "topBarTitle", "groupAvatar", "groupName", "renameRow", "member0",
                      "leaveRow"] },
            { tag: "backup", file: "BackupScreen.qml",
              items: ["back", "topBarTitle", "createCard", "createBackup", "restoreCard"] },
        ];
    }

    function test_keepsToTheColumn(data) {
        fixture();
        const properties = { controller: device };
        if (data.conversation !== undefined)
            properties.conversationId = data.conversation === "peer" ? peer : groupId;
        if (data.file === "SearchScreen.qml")
            properties.chatScreen = chatStandIn;
        const stack = open(data.file, properties);
        const screen = stack.currentItem;
        if (data.query !== undefined) {
            const field = findChild(screen, "searchField");
            field.text = data.query;
            tryVerify(() => findChild(screen, "searchResults").visible, timeout);
        }
        waitForRendering(screen);
        // The column of the messages: 720 px, centred.
        const left = (stack.width - 720) / 2;
        const right = left + 720;
        for (const name of data.items) {
            const item = findChild(screen, name);
            verify(item !== null, name);
            tryVerify(() => item.visible && item.width > 0, timeout, name + " is shown");
            const start = item.mapToItem(stack, 0, 0).x;
            const end = item.mapToItem(stack, item.width, 0).x;
            verify(start >= left - 0.5 && end <= right + 0.5,
                   name + " runs from " + start + " to " + end + ", outside " + left + " to " + right);
        }
    }

    Component {
        id: switchRowComponent
        SettingsRow { width: 368; title: "Read receipts"; switchable: true }
    }

    function named(item, name) {
        if (item.objectName === name)
            return item;
        const kids = item.children || [];
        for (let i = 0; i < kids.length; ++i) {
            const found = named(kids[i], name);
            if (found !== null)
                return found;
        }
        return null;
    }

    // The App lock page's switch ends as far inside the column's edge as the switch of a
    // settings row ends inside its card, which reaches that edge.
    function test_theLockSwitchEndsWhereTheSettingsSwitchesEnd_data() {
        return [ { tag: "narrow", width: 400 }, { tag: "wide", width: 1100 } ];
    }
    function test_theLockSwitchEndsWhereTheSettingsSwitchesEnd(data) {
        const settingsRow = createTemporaryObject(switchRowComponent, test);
        const rowTrack = named(settingsRow, "switchTrack");
        verify(rowTrack !== null);
        const rowInset = settingsRow.width - rowTrack.mapToItem(settingsRow, rowTrack.width, 0).x;

        const component = Qt.createComponent("qrc:/Tolvia/Conversation/AppLockSettingsScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        const stack = createTemporaryObject(stackComponent, test);
        stack.width = data.width;
        stack.push(component, {}, StackView.Immediate);
        tryVerify(() => stack.currentItem !== null && !stack.busy);
        const row = findChild(stack.currentItem, "lockSwitchRow");
        const track = named(row, "switchTrack");
        verify(track !== null);
        tryVerify(() => track.visible && track.width > 0, timeout);
        compare(stack.width, data.width);
        const columnEnd = data.width - Theme.readable(data.width, 16);
        const inset = () => columnEnd - track.mapToItem(stack, track.width, 0).x;
        tryVerify(() => Math.abs(inset() - rowInset) < 0.5, timeout,
                  "the lock switch ends " + inset() + " px inside the column, a settings switch " + rowInset);
    }

    // The group's details read as the contact sheet reads for one person: its picture and
    // name at the top, then its rows.
    function test_groupInfoLeadsWithTheGroup() {
        fixture();
        const stack = open("GroupInfoScreen.qml", { controller: device, conversationId: groupId });
        const screen = stack.currentItem;
        compare(findChild(screen, "groupName").text, "Lunch crew");
        const avatar = findChild(screen, "groupAvatar");
        const rename = findChild(screen, "renameRow");
        verify(avatar.mapToItem(screen, 0, avatar.height).y <= rename.mapToItem(screen, 0, 0).y);
        compare(findChild(screen, "memberCount").text, "2 members");
    }
}
