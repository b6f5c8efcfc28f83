import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Sharing
import Tolvia.Testing

// The share-target screen in the app root, with real devices: what the host shares opens it, and
// one press sends to chats, people nearby, folders of other devices and paired browsers.
TestCase {
    id: test
    name: "ShareTarget"
    when: windowShown
    width: 480
    height: 800

    readonly property int timeout: 20000

    function init() {
        Devices.newNetwork();
    }

    function devices(count) {
        const names = ["Alice", "Bob", "Carol"];
        const out = [];
        for (let i = 0; i < count; ++i)
            out.push(Devices.make(names[i]));
        for (let i = 1; i < count; ++i)
            tryVerify(() => Devices.sees(out[0], out[i]) && Devices.sees(out[i], out[0]), timeout);
        return out;
    }

    function rootOf(controller) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null, { controller: controller });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        return app;
    }

    // The screen the host's "shared" opened.
    function shared(app, argument) {
        compare(Devices.share(argument), "null");
        tryVerify(() => app.navigator.currentItem && app.navigator.currentItem.objectName === "shareScreen", timeout);
        const screen = app.navigator.currentItem;
        tryVerify(() => !app.navigator.busy);
        return screen;
    }

    function targetRow(screen, key) {
        return findChild(screen, "target_" + key);
    }

    function test_aChatAFolderAndABrowserAllGetThePhoto() {
        const [alice, bob, carol] = devices(3);
        Devices.say(alice, bob, "hi");
        const bobId = Devices.idOf(bob);
        const folder = Devices.shareFolder(bob, alice, "Drop");
        const session = Devices.pairBrowser(alice, "Work laptop");
        const photo = Devices.file("photo.jpg", 0);
        const size = Devices.sizeOf(photo);
        const app = rootOf(alice);
        const screen = shared(app, { paths: [photo] });
        const view = screen.view;
        compare(view.title, "Send photo.jpg");

        const keys = [bobId, Devices.idOf(carol), "share:" + bobId + ":" + folder, "web:" + session];
        tryVerify(() => keys.every(k => targetRow(screen, k) !== null), timeout);
        // Ticked by a tap on the row, in this order.
        for (const key of keys)
            mouseClick(targetRow(screen, key));
        compare(view.chosen, keys);
        compare(screen.sendButton.text, "Send to 4");
        verify(screen.sendButton.enabled);
        mouseClick(screen.sendButton);

        // The screen closes and says where the folder's copy is going.
        tryCompare(app.navigator, "depth", 1, timeout);
        tryCompare(app.messages, "message", "Adding to Drop on Bob. Progress is under Files › Transfers.", timeout);
        const got = "photo.jpg " + size;
        tryVerify(() => Devices.received(bob, alice).indexOf(got) >= 0, timeout);
        tryVerify(() => Devices.received(carol, alice).indexOf(got) >= 0, timeout);
        verify(Devices.isContact(alice, carol));
        tryVerify(() => Devices.folderFiles(folder).indexOf(got) >= 0, timeout);
        compare(Devices.offered(alice, session), [got]);
        // The user's own file stays where it was.
        verify(Devices.exists(photo));
    }

    function test_aPersonNearbyBecomesAContactAndTheirChatOpens() {
        const [alice, bob] = devices(2);
        const photo = Devices.file("photo.jpg", 0);
        const app = rootOf(alice);
        const screen = shared(app, { paths: [photo] });
        const bobId = Devices.idOf(bob);
        tryVerify(() => targetRow(screen, bobId) !== null, timeout);
        compare(findChild(targetRow(screen, bobId), "subtitle").text, "On this network");
        verify(!Devices.isContact(alice, bob));
        screen.noteField.text = "  for you  ";
        mouseClick(targetRow(screen, bobId));
        compare(screen.sendButton.text, "Send");
        mouseClick(screen.sendButton);
        tryVerify(() => app.navigator.currentItem && app.navigator.currentItem.conversationId === bobId, timeout);
        verify(Devices.isContact(alice, bob));
        receivedAs(bob, alice, ["photo.jpg " + Devices.sizeOf(photo), "for you"]);
    }

    function test_whatTheScreenShows_data() {
        return [
            { tag: "text alone", payload: { text: "  hello there " }, chosen: 0,
              title: "Share text", strip: false, summary: "", hint: "Message", note: "hello there",
              label: "Send", enabled: false },
            { tag: "one item", payload: { items: [{ name: "a.pdf", size: 2048, path: "/nonexistent/a.pdf" }] },
              chosen: 1, title: "Send a.pdf", strip: true, summary: "", hint: "Add a message", note: "",
              label: "Send", enabled: true },
            { tag: "three items", payload: { items: [{ name: "a", size: 1000, path: "/x/a" }, { name: "b", size: 24, path: "/x/b" }, { name: "c", path: "/x/c" }] },
              chosen: 3, title: "Send 3 files", strip: true, summary: "3 files · 1 KB", hint: "Add a message",
              note: "", label: "Send to 3", enabled: true },
            { tag: "two items of unknown size", payload: { items: [{ name: "a", path: "/x/a" }, { name: "b", path: "/x/b" }] },
              chosen: 2, title: "Send 2 files", strip: true, summary: "", hint: "Add a message", note: "",
              label: "Send to 2", enabled: true },
        ];
    }
    function test_whatTheScreenShows(data) {
        const [alice] = devices(1);
        const app = rootOf(alice);
        app._openShare(Devices.payload(data.payload));
        tryVerify(() => app.navigator.currentItem && app.navigator.currentItem.objectName === "shareScreen");
        const screen = app.navigator.currentItem;
        const view = screen.view;
        compare(view.title, data.title);
        compare(findChild(screen, "filesStrip").visible, data.strip);
        compare(view.summary, data.summary);
        compare(screen.noteField.placeholderText, data.hint);
        compare(screen.noteField.text, data.note);
        // Nobody here: only the strip, the field and the line that says so.
        verify(findChild(screen, "nobody").visible);
        compare(view.targets.count, 0);
        // Choosing is by key, whether or not the target is on offer.
        for (let i = 0; i < data.chosen; ++i)
            view.toggle("k" + i, true);
        compare(screen.sendButton.text, data.label);
        compare(screen.sendButton.enabled, data.enabled);
        for (let i = 0; i < data.chosen; ++i)
            view.toggle("k" + i, false);
        verify(!screen.sendButton.enabled);
    }

    function test_theStagingGoesWithTheScreenAndCloseSendsNothing() {
        const [alice, bob] = devices(2);
        Devices.say(alice, bob, "hi");
        Devices.hold("held-1", 300);
        const app = rootOf(alice);
        // One item the host holds, one it refuses to copy.
        const screen = shared(app, { items: [{ id: "held-1", name: "a/b:c.txt" }, { id: "gone", name: "lost.bin" }] });
        const view = screen.view;
        const staging = view.staging;
        tryVerify(() => Devices.exists(staging + "/a_b_c.txt"), timeout);
        compare(Devices.sizeOf(staging + "/a_b_c.txt"), 300);
        tryCompare(view, "error", "Could not read lost.bin", timeout);
        const strip = findChild(screen, "filesStrip").contentItem.children;
        const cards = [];
        for (let i = 0; i < strip.length; ++i)
            if (strip[i].objectName === "itemCard")
                cards.push(strip[i]);
        compare(cards.map(c => findChild(c, "badge").state), ["ready", "failed"]);
        // A send is refused while an item could not be read.
        view.toggle(Devices.idOf(bob), true);
        screen.send();
        tryCompare(view, "sending", false);
        compare(app.navigator.depth, 2);

        // Closed without sending: nothing went, and the copies go.
        screen.close();
        tryCompare(app.navigator, "depth", 1);
        tryVerify(() => !Devices.exists(staging), timeout);
        wait(300);
        compare(Devices.received(bob, alice), ["hi"]);
    }

    function test_aFolderKeepsTheStagingAndHeldItemsAreCopiedIntoEveryChat() {
        const [alice, bob, carol] = devices(3);
        Devices.say(alice, bob, "hi");
        Devices.say(alice, carol, "hi");
        const bobId = Devices.idOf(bob);
        const folder = Devices.shareFolder(bob, alice, "Drop");
        Devices.hold("held-2", 500);
        const app = rootOf(alice);
        const screen = shared(app, { items: [{ id: "held-2", name: "scan.pdf", size: 500 }] });
        const view = screen.view;
        const staging = view.staging;
        const keys = [bobId, Devices.idOf(carol), "share:" + bobId + ":" + folder];
        tryVerify(() => keys.every(k => targetRow(screen, k) !== null), timeout);
        for (const key of keys)
            view.toggle(key, true);
        screen.send();
        tryCompare(app.navigator, "depth", 1, timeout);
        tryVerify(() => Devices.received(bob, alice).indexOf("scan.pdf 500") >= 0, timeout);
        tryVerify(() => Devices.received(carol, alice).indexOf("scan.pdf 500") >= 0, timeout);
        tryVerify(() => Devices.folderFiles(folder).indexOf("scan.pdf 500") >= 0, timeout);
        // The upload read from the staged copy, which outlives the screen.
        verify(Devices.exists(staging + "/scan.pdf"));
    }

    // What `to` has from `from`, once it is all of `expected`: a file's message comes before its
    // bytes, so a count of messages says nothing of the files' sizes yet.
    function receivedAs(to, from, expected) {
        tryVerify(() => String(Devices.received(to, from)) === String(expected), timeout);
        compare(Devices.received(to, from), expected);
    }

    function test_aRetryAfterAPartialFailureSendsOnlyWhatFailed() {
        const [alice, bob] = devices(2);
        Devices.say(alice, bob, "hi");
        const bobId = Devices.idOf(bob);
        const session = Devices.pairBrowser(alice, "Work laptop");
        const photo = Devices.file("photo.jpg", 0);
        const notes = Devices.file("notes.txt", 700);
        const app = rootOf(alice);
        const screen = shared(app, { paths: [photo, notes] });
        const view = screen.view;
        tryVerify(() => targetRow(screen, bobId) !== null && targetRow(screen, "web:" + session) !== null, timeout);
        view.toggle("web:" + session, true);
        view.toggle(bobId, true);
        screen.noteField.text = "the notes";
        // The second file goes missing: the browser gets the photo, then the send stops.
        Devices.rename(notes, notes + ".away");
        screen.send();
        tryVerify(() => view.error.startsWith("Could not send: "), timeout);
        compare(view.sending, false);
        compare(app.navigator.depth, 2);
        const size = Devices.sizeOf(photo);
        compare(Devices.offered(alice, session), ["photo.jpg " + size]);
        compare(findChild(targetRow(screen, "web:" + session), "subtitle").text.startsWith("Not sent"), true);
        compare(Devices.received(bob, alice), ["hi"]);

        // Back again: the browser gets only the notes, the chat everything, once.
        Devices.rename(notes + ".away", notes);
        screen.send();
        tryCompare(app.navigator, "depth", 2, timeout);
        tryVerify(() => app.navigator.currentItem.conversationId === bobId, timeout);
        compare(Devices.offered(alice, session), ["photo.jpg " + size, "notes.txt 700"]);
        receivedAs(bob, alice, ["hi", "photo.jpg " + size, "notes.txt 700", "the notes"]);
    }
}
