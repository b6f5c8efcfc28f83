import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "SearchScreen"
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
        }
    }
    // Takes the place of the chat page: it keeps what it was opened with.
    Component {
        id: chatStandIn
        Page {
            objectName: "chatStandIn"
            property AppController controller
            property string conversationId
            property string messageId
        }
    }
    Component {
        id: searchComponent
        SearchScreen {
            chatScreen: chatStandIn
        }
    }

    function type(text) {
        for (const ch of text)
            keyClick(ch);
    }

    function test_findsChatsTextsAndFileNamesWhileTyping() {
        const controller = Devices.makeOn("search");
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, "Rhea");
        tryVerify(() => controller.onboarded, timeout);
        const ann = Devices.stranger("Annika");
        Devices.receive(controller, ann, "Annika", "See you at the Straße café\non Friday");
        Devices.receiveFile(controller, ann, "Annika", "Budget İstanbul.pdf",
                            Devices.bytesFile("budget.pdf", "%PDF"), "application/pdf");
        const bob = Devices.stranger("Bob");
        Devices.receive(controller, bob, "Bob", "The budget is fine");

        const stack = createTemporaryObject(stackComponent, test);
        stack.push(searchComponent, { controller: controller }, StackView.Immediate);
        const screen = stack.currentItem;
        tryVerify(() => screen.field.activeFocus);
        verify(findChild(screen, "searchHint").visible);
        verify(!findChild(screen, "clear").visible);

        // A chat name, letter by letter: only the chats section.
        type("ann");
        tryCompare(screen.results.chats, "length", 1);
        compare(screen.results.chats[0].title, "Annika");
        compare(screen.results.count, 0);
        verify(findChild(screen, "clear").visible);
        waitForRendering(screen);
        verify(findChild(screen, "chatsHeading").visible);
        verify(!findChild(screen, "messagesHeading").visible);
        const chatTitle = findChild(findChild(screen, "chat_Annika"), "chatTitle");
        verify(chatTitle.text.indexOf(">Ann</font></b>ika") > 0, chatTitle.text);

        // A file name, whatever the case: both hits of "budget", newest first.
        findChild(screen, "clear").clicked();
        compare(screen.query, "");
        verify(findChild(screen, "searchHint").visible);
        type("BUDGET");
        tryCompare(screen.results, "count", 2);
        compare(screen.results.chats.length, 0);
        waitForRendering(screen);
        compare(findChild(screen, "messagesHeading").text, "Messages (2)");
        compare(findChild(findChild(screen, "hit0"), "who").text, "Bob");
        const file = findChild(findChild(screen, "hit1"), "snippet").text;
        verify(file.startsWith("\uD83D\uDCCE <b>"), file);
        verify(file.indexOf(">Budget</font></b> İstanbul.pdf") > 0, file);

        // A lowered form longer than the text: "İ" in the query finds the file's "İ".
        screen.field.text = "  İstanbul ";
        tryCompare(screen.results, "count", 1);
        waitForRendering(screen);
        verify(findChild(findChild(screen, "hit0"), "snippet").text.indexOf(">İstanbul</font></b>.pdf") > 0);

        // A text, shown with its line break as a blank; nothing matches otherwise.
        screen.field.text = "straße";
        tryCompare(screen.results, "count", 1);
        waitForRendering(screen);
        const hit = findChild(screen, "hit0");
        compare(findChild(hit, "who").text, "Annika");
        verify(findChild(hit, "snippet").text.indexOf("café on Friday") > 0);
        screen.field.text = "cat";
        tryVerify(() => findChild(screen, "nothingMatches").visible);
        compare(findChild(screen, "nothingMatches").text, "Nothing matches \"cat\"");

        // A message opens its chat at that message; going back keeps the query.
        screen.field.text = "straße";
        tryCompare(screen.results, "count", 1);
        waitForRendering(screen);
        mouseClick(findChild(screen, "hit0"));
        tryCompare(stack, "depth", 2);
        const chat = stack.currentItem;
        compare(chat.objectName, "chatStandIn");
        compare(chat.conversationId, ann);
        compare(chat.messageId, screen.results.data(screen.results.index(0, 0), SearchModel.IdRole));
        compare(chat.controller, controller);
        stack.pop(StackView.Immediate);
        compare(stack.currentItem, screen);
        compare(screen.query, "straße");
        compare(screen.results.count, 1);

        // A chat opens without a message.
        screen.field.text = "bob";
        tryCompare(screen.results.chats, "length", 1);
        waitForRendering(screen);
        mouseClick(findChild(screen, "chat_Bob"));
        tryCompare(stack, "depth", 2);
        compare(stack.currentItem.conversationId, bob);
        compare(stack.currentItem.messageId, "");
    }

    function test_whoLinesAndTheLimit() {
        const controller = Devices.makeOn("search");
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, "Rhea");
        tryVerify(() => controller.onboarded, timeout);
        const bob = Devices.stranger("Bob");
        for (let i = 0; i < 201; ++i)
            Devices.receive(controller, bob, "Bob", "ping " + i);
        const stack = createTemporaryObject(stackComponent, test);
        stack.push(searchComponent, { controller: controller }, StackView.Immediate);
        const screen = stack.currentItem;
        screen.field.text = "ping";
        tryCompare(screen.results, "count", 200);
        compare(screen.label(screen.results.count), "Messages (first 200)");
        compare(screen.label(199), "Messages (199)");
    }

    Component { id: plainField; FilledField { width: 300; placeholderText: "Name" } }

    function cleanup() {
        Theme.snap(true);
    }

    // The query field is the app's one text field in either theme: its height, corners, fill,
    // outline at rest and with the keyboard focus, hint colour and type are a FilledField's, and
    // its Clear sits at its end, inside it.
    function test_theSearchFieldIsTheAppsField_data() {
        return [{ tag: "dark", dark: true }, { tag: "light", dark: false }];
    }
    function test_theSearchFieldIsTheAppsField(data) {
        Theme.snap(data.dark);
        const controller = Devices.makeOn("search");
        tryVerify(() => controller.ready, timeout);
        const stack = createTemporaryObject(stackComponent, test);
        stack.push(searchComponent, { controller: controller }, StackView.Immediate);
        const screen = stack.currentItem;
        const field = screen.field;
        tryVerify(() => field.activeFocus);
        verify(field instanceof FilledField, "the query field is " + field);
        const reference = createTemporaryObject(plainField, test);
        compare(field.height, reference.height);
        compare(field.background.radius, reference.background.radius);
        verify(Qt.colorEqual(field.background.color, reference.background.color));
        verify(Qt.colorEqual(field.placeholderTextColor, reference.placeholderTextColor));
        verify(Qt.colorEqual(findChild(field, "fieldHint").color, reference.placeholderTextColor));
        verify(findChild(field, "fieldHint").visible, "the hint shows while the field is empty");
        compare(field.font, reference.font);
        verify(Qt.colorEqual(field.color, reference.color));

        // With the focus, the outline is the accent's; without it, the quiet line of any field.
        const outline = item => ({ width: item.background.border.width,
                                   colour: String(item.background.border.color) });
        const fieldFocused = outline(field);
        reference.forceActiveFocus();
        tryVerify(() => !field.activeFocus);
        const referenceFocused = outline(reference);
        const fieldAtRest = outline(field);
        field.forceActiveFocus();
        tryVerify(() => field.activeFocus);
        const referenceAtRest = outline(reference);
        compare(fieldFocused, referenceFocused);
        compare(fieldAtRest, referenceAtRest);
        verify(fieldFocused.colour !== fieldAtRest.colour, "the focus shows");
        verify(fieldAtRest.width > 0, "the field has its outline at rest");

        type("ann");
        const clear = findChild(screen, "clear");
        tryVerify(() => clear.visible);
        const at = clear.mapToItem(field, 0, 0);
        verify(at.x >= 0 && at.x + clear.width <= field.width, "Clear inside the field");
        verify(at.y >= 0 && at.y + clear.height <= field.height, "Clear inside the field");
        verify(field.rightPadding >= field.width - at.x, "the text stops before Clear");
        // The pointer reaches it there, over the field.
        waitForRendering(screen);
        mouseClick(clear);
        compare(screen.query, "");
        verify(field.activeFocus);
    }
}
