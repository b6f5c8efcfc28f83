import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "GroupScreens"
    when: windowShown
    visible: true
    width: 800
    height: 700

    readonly property int timeout: 30000

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 700);
    }

    Component {
        id: stackComponent
        StackView {
            width: 800
            height: 700
            initialItem: Item {}
        }
    }
    Component {
        id: newGroupComponent
        NewGroupScreen {}
    }
    Component {
        id: infoComponent
        GroupInfoScreen {}
    }
    Component {
        id: viewComponent
        GroupView {}
    }

    function device(name) {
        const controller = Devices.makeOn("groups");
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }
    function groupOn(controller, id) {
        return createTemporaryObject(viewComponent, test, { controller: controller, groupId: id });
    }
    function row(screen, name) {
        const found = findChild(screen, name);
        verify(found !== null, name);
        return found;
    }

    function test_madeOnOneDeviceRenamedGrownAndLeft() {
        const ada = device("Ada");
        const bea = device("Bea");
        const cy = device("Cy");
        // Every device of the test run is on the same network: wait for these two.
        const candidates = groupOn(ada, "");
        const known = () => candidates.candidates.map(p => p.id);
        tryVerify(() => known().indexOf(bea.selfId) >= 0 && known().indexOf(cy.selfId) >= 0, timeout);

        const stack = createTemporaryObject(stackComponent, test);
        let made = [];
        stack.push(newGroupComponent, { controller: ada, done: (id) => made.push(id) }, StackView.Immediate);
        const screen = stack.currentItem;
        waitForRendering(screen);
        const create = row(screen, "createButton");
        verify(!create.visible);

        // Two checked, then both unchecked: no button; then Bea alone.
        mouseClick(row(screen, "person_Bea"));
        mouseClick(row(screen, "person_Cy"));
        compare(create.text, "Create with 2");
        verify(create.visible);
        mouseClick(row(row(screen, "person_Bea"), "check"));
        mouseClick(row(screen, "person_Cy"));
        verify(!create.visible);
        mouseClick(row(screen, "person_Bea"));
        compare(create.text, "Create with 1");
        compare(row(row(screen, "person_Bea"), "presence").text, "On this network");

        // Pressed twice: one group, and the screen hands its id back once closed.
        create.clicked();
        create.clicked();
        verify(!create.enabled);
        tryCompare(stack, "depth", 1, timeout);
        compare(made.length, 1);
        compare(Devices.groupIds(ada).length, 1);
        const id = made[0];
        compare(id, Devices.groupIds(ada)[0]);

        const onAda = groupOn(ada, id);
        compare(onAda.name, "New group");
        compare(onAda.memberIds.length, 2);
        const onBea = groupOn(bea, id);
        tryVerify(() => onBea.found, timeout);
        compare(onBea.name, "New group");
        const onCy = groupOn(cy, id);
        verify(!onCy.found);

        // Rename: the same name or blanks change nothing; a new one reaches Bea.
        stack.push(infoComponent, { controller: ada, groupId: id }, StackView.Immediate);
        const info = stack.currentItem;
        // The stack takes no taps while the new-group screen still slides away.
        tryCompare(stack, "busy", false);
        waitForRendering(info);
        compare(row(info, "memberCount").text, "2 members");
        // The heading over the members in the one look of every section heading.
        verify(row(info, "memberCount") instanceof SectionLabel);
        compare(row(info, "member0").title, "You");
        compare(row(info, "member1").title, "Bea");
        mouseClick(row(info, "renameRow"));
        const dialog = row(info, "renameDialog");
        tryCompare(dialog, "opened", true);
        compare(row(dialog, "renameField").text, "New group");
        row(dialog, "renameField").text = "   ";
        mouseClick(row(dialog, "saveRename"));
        tryCompare(dialog, "visible", false);
        mouseClick(row(info, "renameRow"));
        tryCompare(dialog, "opened", true);
        row(dialog, "renameField").text = "Crew ";
        keyClick(Qt.Key_Return);
        tryCompare(dialog, "visible", false);
        tryCompare(onAda, "name", "Crew", timeout);
        tryCompare(onBea, "name", "Crew", timeout);
        tryCompare(row(info, "topBarTitle"), "text", "Crew");

        // Add people lists only those not in the group; "Add" with Cy makes Cy a member.
        mouseClick(row(info, "addRow"));
        const sheet = row(info, "addSheet");
        tryCompare(sheet, "opened", true);
        const picker = row(sheet.contentItem, "addPicker");
        const listed = picker.rows.map(p => p.id);
        verify(listed.indexOf(cy.selfId) >= 0);
        verify(listed.indexOf(bea.selfId) < 0);
        verify(listed.indexOf(ada.selfId) < 0);
        mouseClick(row(picker, "person_Cy"));
        mouseClick(row(sheet.contentItem, "addButton"));
        tryCompare(sheet, "visible", false);
        tryCompare(onAda.memberIds, "length", 3, timeout);
        tryVerify(() => onCy.found, timeout);
        tryCompare(onCy, "name", "Crew", timeout);
        tryCompare(onBea.memberIds, "length", 3, timeout);
        tryCompare(row(info, "memberCount"), "text", "3 members");

        // Cancel keeps Ada in; Leave takes her out everywhere.
        mouseClick(row(info, "leaveRow"));
        const leave = row(info, "leaveDialog");
        tryCompare(leave, "opened", true);
        compare(leave.title, "Leave this group?");
        mouseClick(row(leave, "cancelLeave"));
        tryCompare(leave, "visible", false);
        verify(!onAda.left);
        mouseClick(row(info, "leaveRow"));
        tryCompare(leave, "opened", true);
        mouseClick(row(leave, "confirmLeave"));
        tryVerify(() => onAda.left, timeout);
        tryVerify(() => row(info, "leftNote").visible);
        verify(!row(info, "renameRow").visible);
        verify(!row(info, "addRow").visible);
        verify(!row(info, "leaveRow").visible);
        compare(row(info, "memberCount").text, "2 members");
        tryCompare(onBea.memberIds, "length", 2, timeout);
        verify(onBea.memberIds.indexOf(ada.selfId) < 0);
        tryCompare(onCy.memberIds, "length", 2, timeout);
    }

    function test_aFailedCreateShowsItsErrorAndFreesTheButton() {
        const ada = device("Eve");
        const stranger = Devices.stranger("Dee");
        Devices.receive(ada, stranger, "Dee", "hi");
        const stack = createTemporaryObject(stackComponent, test);
        stack.push(newGroupComponent, { controller: ada }, StackView.Immediate);
        const screen = stack.currentItem;
        waitForRendering(screen);
        // Choosing is immediate, so a tap that lands before the list settles is simply repeated.
        tryVerify(() => {
            if (screen.chosen.length === 0)
                mouseClick(row(screen, "person_Dee"));
            return screen.chosen.length === 1;
        }, timeout);
        compare(row(row(screen, "person_Dee"), "presence").text, "Not seen recently");
        verify(Devices.breakGroups(ada));
        const create = row(screen, "createButton");
        create.clicked();
        // Busy until the answer, which may already be there: the store can fail at once.
        verify(!create.enabled || row(screen, "createError").visible);
        tryVerify(() => row(screen, "createError").visible, timeout);
        verify(row(screen, "createError").text.startsWith("Couldn't create the group: "));
        verify(create.enabled);
        compare(stack.depth, 2);
        // Nothing half-made stays behind.
        compare(Devices.groupIds(ada).length, 0);
    }

    function test_membersReadInOrderAndUnknownGroups() {
        const ada = device("Fay");
        const people = [];
        for (const name of ["Anna", "bob", "Carl"]) {
            const id = Devices.stranger(name);
            Devices.receive(ada, id, name, "hello");
            people.push({ id: id, name: name });
        }
        const view = groupOn(ada, "");
        let made = null;
        view.createGroup("  Team  ", people).then((result) => made = result);
        tryVerify(() => made !== null, timeout);
        const group = groupOn(ada, made.groupId);
        compare(group.name, "Team");
        compare(group.members.map(m => m.title), ["You", "Anna", "Carl", "bob"]);
        compare(group.members.map(m => m.badge), ["F", "A", "C", "B"]);
        // The avatars take the names, "You" being this device's own.
        compare(group.members.map(m => m.name), ["Fay", "Anna", "Carl", "bob"]);

        const stack = createTemporaryObject(stackComponent, test);
        stack.push(infoComponent, { controller: ada, groupId: "g_unknown" }, StackView.Immediate);
        verify(row(stack.currentItem, "groupNotFound").visible);
        // The chat screen names the group by its conversation id.
        stack.push(infoComponent, { controller: ada, conversationId: made.groupId }, StackView.Immediate);
        verify(!row(stack.currentItem, "groupNotFound").visible);
        compare(row(stack.currentItem, "topBarTitle").text, "Team");
        // Each member is drawn as everywhere else: the avatar of the id, with its initials.
        const first = row(stack.currentItem, "member1");
        compare(row(first, "avatarText").text, "A");
        verify(Qt.colorEqual(row(first, "avatarFace").fill, Avatars.colorFor(first.modelData.id)));
    }
}
