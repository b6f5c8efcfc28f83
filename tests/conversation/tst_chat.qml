import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "ChatScreen"
    when: windowShown
    visible: true
    width: 800
    height: 900

    readonly property int timeout: 30000
    // The devices of the running test: hidden from the others when it ends, so that the screens
    // tested after these list only their own people nearby.
    property var made: []

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 900);
        window.requestActivate();
        tryVerify(() => window.active, 5000, "the test window has the focus");
    }

    // Every test starts with the app in front and the test window focused.
    function init() {
        Devices.setLifecycle("resumed");
        const window = test.Window.window;
        window.requestActivate();
        tryVerify(() => window.active, 5000, "the test window has the focus");
    }

    Component {
        id: stack
        StackView {
            width: 800
            height: 900
        }
    }

    function cleanup() {
        for (const controller of made)
            Devices.setVisible(controller, false);
        const gone = made.map(controller => " \u00B7 " + controller.selfId.slice(0, 4));
        made = [];
        tryVerify(() => Devices.advertised().every(name => gone.every(suffix => !name.endsWith(suffix))),
                  timeout, "the test's devices are hidden");
    }

    function device(name) {
        const controller = Devices.make(true);
        made.push(controller);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }

    // Two devices that see each other.
    function pair() {
        const a = device("Ada");
        const b = device("Bo");
        tryVerify(() => a.isOnline(b.selfId) && b.isOnline(a.selfId), timeout, "devices meet");
        return [a, b];
    }

    function open(controller, conversationId, messageId) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/ChatScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        const nav = createTemporaryObject(stack, test);
        nav.push(component, { controller: controller, conversationId: conversationId,
                              messageId: messageId === undefined ? "" : messageId });
        tryVerify(() => nav.currentItem !== null && nav.busy === false);
        return nav.currentItem;
    }

    // The delegate of the message in the list, once built.
    function rowOf(screen, messageId) {
        const row = screen.thread.rowOf(messageId);
        return row < 0 ? null : screen.list.itemAtIndex(row);
    }

    function bubbleOf(screen, messageId) {
        const row = rowOf(screen, messageId);
        return row === null ? null : findChild(row, "bubbleBox");
    }

    // The row lies inside the visible part of the list.
    function inView(screen, item) {
        const list = screen.list;
        const top = item.mapToItem(list, 0, 0).y;
        return top >= -1 && top + item.height <= list.height + 1;
    }

    function test_aTextFromTheOtherDeviceShowsAtTheBottomAndIsReadOnlyWhileSeen() {
        const [a, b] = pair();
        const screen = open(a, b.selfId);
        compare(screen.chat.statusLine, "Here now");
        verify(findChild(screen, "presenceDot").visible);
        verify(findChild(screen, "headerAvatar").ring);
        verify(findChild(screen, "emptyThread").visible);
        compare(findChild(screen, "emptyThread").text, "Say hello. Everything here stays on this network.");
        compare(a.activeConversation, b.selfId);

        Devices.sendText(b, a.selfId, "Are you in?");
        tryCompare(screen.thread, "count", 1, timeout);
        const first = Devices.newest(a, b.selfId);
        // Row 0 is the newest, drawn at the bottom of the list.
        compare(screen.thread.rowOf(first), 0);
        waitForRendering(screen);
        const row = rowOf(screen, first);
        verify(row !== null);
        const bottom = row.mapToItem(screen.list, 0, row.height).y;
        verify(Math.abs(bottom - (screen.list.height - screen.list.bottomMargin)) < 2, "at the bottom: " + bottom);
        tryVerify(() => Devices.messageState(a, first).read, timeout);
        // The sender learns it was read.
        const sent = Devices.newest(b, a.selfId);
        tryVerify(() => Devices.messageState(b, sent).seenByAll, timeout);

        // The app in the background: what arrives stays unread and no read mark goes out.
        Devices.setLifecycle("inactive");
        verify(!screen.onScreen);
        compare(a.activeConversation, "");
        Devices.sendText(b, a.selfId, "Still there?");
        tryCompare(screen.thread, "count", 2, timeout);
        const second = Devices.newest(a, b.selfId);
        compare(screen.thread.rowOf(second), 0);
        wait(1200);
        verify(!Devices.messageState(a, second).read);
        verify(!Devices.messageState(b, Devices.newest(b, a.selfId)).seenByAll);

        // Back in front: read at once, and the sender sees it.
        Devices.setLifecycle("resumed");
        tryVerify(() => Devices.messageState(a, second).read, timeout);
        compare(a.activeConversation, b.selfId);
        tryVerify(() => Devices.messageState(b, Devices.newest(b, a.selfId)).seenByAll, timeout);
    }

    function test_aScreenInAHiddenWindowMarksNothingRead() {
        const [a, b] = pair();
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/ChatScreen.qml");
        const window = createTemporaryQmlObject("import QtQuick; Window { width: 500; height: 600; visible: false }", test);
        // Sized as the window: a screen of no size shows no row, and nothing in it is seen.
        const screen = component.createObject(window.contentItem, { controller: a, conversationId: b.selfId,
                                                                    width: 500, height: 600 });
        verify(screen !== null);
        verify(!screen.onScreen);
        compare(a.activeConversation, "");
        Devices.sendText(b, a.selfId, "Hello?");
        tryCompare(screen.thread, "count", 1, timeout);
        const id = Devices.newest(a, b.selfId);
        wait(1000);
        verify(!Devices.messageState(a, id).read);
        window.show();
        window.requestActivate();
        tryVerify(() => Devices.messageState(a, id).read, timeout);
        screen.destroy();
        window.close();
    }

    function test_ticksGoFromSentToDeliveredToRead() {
        const a = device("Ada");
        const b = Devices.make(true);
        made.push(b);
        tryVerify(() => b.ready, timeout);
        Devices.onboardHidden(b, "Bo");
        tryVerify(() => b.onboarded, timeout);
        // Ada knows Bo from before, without an address: her message waits for him.
        Devices.receive(a, b.selfId, "Bo", "Hi from before");
        const screen = open(a, b.selfId);
        const field = findChild(screen, "composerField");
        verify(field !== null);
        mouseClick(field);
        keyClick("O");
        keyClick("k");
        mouseClick(findChild(screen, "sendButton"));
        tryCompare(screen.thread, "count", 2, timeout);
        const sent = Devices.newest(a, b.selfId);
        waitForRendering(screen);
        const mark = findChild(rowOf(screen, sent), "statusIcon");
        verify(mark !== null);
        compare(mark.glyph, "clock");
        compare(mark.tip, "Waiting to deliver");

        Devices.setVisible(b, true);
        tryCompare(mark, "glyph", "ticks", timeout);
        compare(mark.tip, "Delivered");
        compare(mark.readByAll, false);

        // Bo opens the chat: his device marks it read and Ada's mark turns blue.
        const other = open(b, a.selfId);
        tryCompare(mark, "readByAll", true, timeout);
        compare(mark.tip, "Read");
        compare(findChild(mark, "statusGlyph").color, Qt.color("#FF1552A0"));
        verify(other.onScreen);
    }

    function test_aTransferShowsItsProgressAndCompletes() {
        const a = Devices.makeRepainting(10);
        made.push(a);
        tryVerify(() => a.ready, timeout);
        Devices.onboard(a, "Ada");
        const b = Devices.makeRepainting(10);
        made.push(b);
        tryVerify(() => b.ready, timeout);
        Devices.onboard(b, "Bo");
        tryVerify(() => a.isOnline(b.selfId) && b.isOnline(a.selfId), timeout);
        const screen = open(b, a.selfId);
        let sawBar = false;
        let lines = [];
        const seen = () => {
            const bar = findChild(screen.list, "transfer");
            if (bar !== null && bar.visible) {
                sawBar = true;
                const line = findChild(bar, "transferLine").text;
                if (lines.indexOf(line) < 0)
                    lines.push(line);
            }
        };
        const watch = createTemporaryQmlObject("import QtQuick; Timer { interval: 5; repeat: true; running: true }", test);
        watch.triggered.connect(seen);
        Devices.sendFile(a, b.selfId, "slides.pdf", 96 * 1024 * 1024);
        tryCompare(screen.thread, "count", 1, timeout);
        const id = Devices.newest(b, a.selfId);
        tryVerify(() => Devices.messageState(b, id).filePath.length > 0, 60000, "the file arrives");
        watch.stop();
        verify(sawBar, "the bar showed while the bytes came");
        verify(lines.some(line => /^\d+% of 101 MB/.test(line)), lines.join(" | "));
        // Done: the file row without a bar, and delivered on the sender's side.
        waitForRendering(screen);
        const row = rowOf(screen, id);
        tryVerify(() => !findChild(row, "transfer").visible, timeout);
        compare(findChild(row, "fileName").text, "slides.pdf");
        // The state is a snapshot: it is read afresh on every try.
        const sent = Devices.newest(a, b.selfId);
        tryVerify(() => Devices.messageState(a, sent).status === "delivered", timeout,
                  "delivered on the sender's side");
    }

    // A file this device sent shows as sent once it is through, on the sender's side as well:
    // no bar at 100% with a pause button under a photo that has long arrived.
    function test_aSentFileShowsAsFinished() {
        const a = Devices.makeRepainting(10);
        made.push(a);
        tryVerify(() => a.ready, timeout);
        Devices.onboard(a, "Ada");
        const b = Devices.makeRepainting(10);
        made.push(b);
        tryVerify(() => b.ready, timeout);
        Devices.onboard(b, "Bo");
        tryVerify(() => a.isOnline(b.selfId) && b.isOnline(a.selfId), timeout);
        const screen = open(a, b.selfId);
        Devices.sendFile(a, b.selfId, "notes.pdf", 15 * 1024);
        tryCompare(screen.thread, "count", 1, timeout);
        const sent = Devices.newest(a, b.selfId);
        tryVerify(() => Devices.messageState(a, sent).status === "delivered", timeout,
                  "delivered on the sender's side");
        compare(Devices.messageState(a, sent).progress, -1);
        waitForRendering(screen);
        tryVerify(() => rowOf(screen, sent) !== null, timeout);
        tryVerify(() => !findChild(rowOf(screen, sent), "transfer").visible, timeout,
                  "the bar is gone once the file is through");
        compare(findChild(rowOf(screen, sent), "bubble").progress, -1);
    }

    // A received file whose bytes are still arriving shows as arriving: the file row with its
    // bar, and a tap opens nothing; once the bytes are whole it is complete: no bar, and a tap
    // opens it.
    function test_aFileArrivesUntilItsBytesAreWhole() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        const screen = open(a, peer);
        const id = Devices.postFileHeld(a, peer, "plans.pdf", "", 5 * 1024 * 1024, 3 * 1024 * 1024);
        tryCompare(screen.thread, "count", 1, timeout);
        // Held part-way: the bytes are coming, and not all of them can have come.
        tryVerify(() => Devices.messageState(a, id).receiving === true, timeout, "bytes arrive");
        verify(Devices.messageState(a, id).filePath === "");
        waitForRendering(screen);
        const row = rowOf(screen, id);
        const bubble = findChild(row, "bubble");
        verify(bubble !== null);
        compare(bubble.content, "file");
        const bar = findChild(row, "transfer");
        tryVerify(() => bar.visible, timeout, "the bar shows while the bytes come");
        verify(/^\d+% of /.test(findChild(bar, "transferLine").text), findChild(bar, "transferLine").text);
        compare(findChild(row, "fileName").text, "plans.pdf");
        const before = Devices.opened().length;
        mouseClick(findChild(row, "bubbleBox"));
        wait(50);
        compare(Devices.opened().length, before, "nothing opens while the file arrives");

        Devices.releaseUpload();
        tryVerify(() => Devices.messageState(a, id).filePath.length > 0, timeout, "the file is whole");
        tryVerify(() => !findChild(rowOf(screen, id), "transfer").visible, timeout);
        compare(findChild(rowOf(screen, id), "bubble").content, "file");
        mouseClick(findChild(rowOf(screen, id), "bubbleBox"));
        tryCompare(Devices.opened(), "length", before + 1, timeout);
    }

    function test_aJumpScrollsToTheMessageAndHighlightsIt() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        Devices.receive(a, peer, "Cleo", "hello");
        const ids = Devices.fill(a, peer, 400);
        const target = ids[20];
        const screen = open(a, peer, target);
        tryCompare(screen, "highlighted", target, timeout);
        compare(screen.jumpTarget, target);
        tryVerify(() => rowOf(screen, target) !== null && inView(screen, rowOf(screen, target)), timeout);
        tryVerify(() => findChild(rowOf(screen, target), "highlight").color.a > 0.1);
        // The highlight goes after its time; the target stays.
        tryCompare(screen, "highlighted", "", 4000);
        compare(screen.jumpTarget, target);

        screen.jumpTo("no-such-message");
        compare(screen.lastNotice, "That message isn't on this device");
        compare(screen.highlighted, "");

        // Expired but not yet purged: said so, no scrolling to the oldest.
        const gone = Devices.file(a, peer, "text", false, peer, "Cleo", "brief", 60000, 5);
        const before = screen.list.contentY;
        screen.jumpTo(gone);
        compare(screen.lastNotice, "That message has disappeared");
        compare(screen.list.contentY, before);
        compare(screen.thread.rowOf(gone), -1);
    }

    function test_aLeftGroupShowsTheNotice() {
        const [a, b] = pair();
        const group = Devices.makeGroup(a, "Lunch crew", b);
        const screen = open(a, group);
        compare(screen.chat.title, "Lunch crew");
        tryCompare(screen.chat, "statusLine", "1 of 1 here \u00B7 2 members", timeout);
        verify(screen.chat.canSend);
        verify(findChild(screen, "composerField") !== null);
        Devices.sendText(b, group, "Pizza?");
        tryCompare(screen.thread, "count", 1, timeout);

        Devices.leaveGroup(a, group);
        tryCompare(screen.chat, "canSend", false, timeout);
        compare(screen.chat.statusLine, "You left this group");
        verify(!findChild(screen, "presenceDot").visible);
        verify(!findChild(screen, "headerAvatar").ring);
        tryVerify(() => findChild(screen, "cannotContinue") !== null);
        compare(findChild(screen, "cannotContinue").text, "You left this group and can no longer send messages.");
        tryVerify(() => findChild(screen, "composerField") === null);
        // The messages stay readable.
        verify(screen.thread.count >= 1);
    }

    function test_typingShowsInTheHeader() {
        const [a, b] = pair();
        const screen = open(a, b.selfId);
        const other = open(b, a.selfId);
        const line = findChild(screen, "statusLine");
        compare(line.text, "Here now");
        // Typing is heard from contacts: a first message makes Bo one.
        other.chat.sendText("hi");
        tryCompare(screen.thread, "count", 1, timeout);
        other.chat.setTyping(true);
        tryCompare(line, "text", "typing\u2026", timeout);
        verify(!findChild(screen, "presenceDot").visible);
        compare(line.color, Theme.signalSet.accent);
        // A message ends the typing.
        other.chat.sendText("done");
        tryCompare(line, "text", "Here now", timeout);
        verify(findChild(screen, "presenceDot").visible);
    }

    function test_aGroupOfOneAndReactions() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        Devices.receive(a, peer, "Cleo", "hello");
        const solo = Devices.makeGroup(a, "Just me", a);
        const alone = open(a, solo);
        compare(alone.chat.statusLine, "0 of 0 here \u00B7 1 member");
        verify(!findChild(alone, "presenceDot").visible);

        // A reaction of one shows the emoji alone; the own one is marked and taken back by a tap.
        const screen = open(a, peer);
        const id = Devices.newest(a, peer);
        screen.chat.react(id, "\u{1F44D}");
        tryVerify(() => findChild(rowOf(screen, id), "reactions") !== null
                  && findChild(rowOf(screen, id), "reactions").visible, timeout);
        // The row grows by the chips: tap only once the list has laid it out where it is drawn.
        waitForRendering(screen);
        const chip = findChild(rowOf(screen, id), "chipLabel");
        compare(chip.text, "\u{1F44D}");
        compare(chip.parent.mine, true);
        compare(chip.parent.names, "You");
        mouseClick(chip.parent);
        tryVerify(() => !findChild(rowOf(screen, id), "reactions").visible, timeout);
    }

    function test_tappingAQuoteJumpsToTheQuotedMessage() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        Devices.receive(a, peer, "Cleo", "hello");
        const ids = Devices.fill(a, peer, 60);
        const screen = open(a, peer);
        screen.chat.sendText("About that", ids[2]);
        // Not sent anywhere (Cleo has no address), but shown at once.
        tryCompare(screen.thread, "count", 62, timeout);
        const reply = Devices.newest(a, peer);
        waitForRendering(screen);
        const quote = findChild(rowOf(screen, reply), "quote");
        verify(quote.visible);
        compare(findChild(quote, "quoteSnippet").text, "Message 2 of the long conversation");
        compare(findChild(quote, "quoteAuthor").text, "Cleo");
        mouseClick(quote);
        tryCompare(screen, "highlighted", ids[2], timeout);
        tryVerify(() => rowOf(screen, ids[2]) !== null && inView(screen, rowOf(screen, ids[2])), timeout);
    }

    function test_aLegacyChatCannotBeContinued() {
        const a = device("Ada");
        const screen = open(a, "old-peer");
        compare(screen.chat.statusLine, "From before encryption");
        verify(!screen.chat.canSend);
        compare(findChild(screen, "cannotContinue").text,
                "This chat is from before encryption. Start a new one with this person from the home screen.");
        compare(findChild(screen, "emptyThread").text, "Say hello.");
    }

    function test_anOlderPageClosingKeepsTheNewerPagesConversation() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/ChatScreen.qml");
        const first = component.createObject(test, { controller: a, conversationId: peer, width: 400, height: 600 });
        compare(a.activeConversation, peer);
        const second = component.createObject(test, { controller: a, conversationId: peer, width: 400, height: 600 });
        first.destroy();
        wait(0);
        compare(a.activeConversation, peer);
        second.destroy();
        wait(0);
        compare(a.activeConversation, "");
    }

    function test_theListKeepsItsPlaceWhenAMessageArrives() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        Devices.receive(a, peer, "Cleo", "hello");
        const ids = Devices.fill(a, peer, 2000);
        const screen = open(a, peer);
        const anchor = ids[1000];
        screen.list.positionViewAtIndex(screen.thread.rowOf(anchor), ListView.Center);
        waitForRendering(screen);
        const item = rowOf(screen, anchor);
        verify(item !== null);
        const y = item.mapToItem(screen.list, 0, 0).y;
        Devices.receive(a, peer, "Cleo", "a new one");
        waitForRendering(screen);
        compare(screen.thread.rowOf(anchor), 1001);
        const moved = rowOf(screen, anchor);
        verify(moved !== null);
        compare(moved.mapToItem(screen.list, 0, 0).y, y);
    }

    Component {
        id: rootStateComponent
        RootState {}
    }

    // Back from the background with the chat scrolled up: what arrived meanwhile below the view
    // stays unread and is counted, as on screen, until its row is seen. The root state is made
    // after the chat, so that it hears of the return after the chat has taken the focus again.
    function test_theReturnFromTheBackgroundReadsOnlyWhatIsInView() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        const ids = Devices.fill(a, peer, 200);
        const screen = open(a, peer);
        const root = createTemporaryObject(rootStateComponent, test, { controller: a });
        verify(root !== null);
        tryCompare(screen.chat, "unread", 0, timeout);
        screen.list.positionViewAtIndex(screen.thread.rowOf(ids[50]), ListView.Center);
        waitForRendering(screen);

        Devices.setLifecycle("inactive");
        verify(!screen.onScreen);
        Devices.receive(a, peer, "Cleo", "while you were away");
        const away = Devices.newest(a, peer);
        Devices.setLifecycle("resumed");
        tryVerify(() => screen.onScreen, timeout);
        compare(a.activeConversation, peer);
        tryCompare(screen, "newBelow", 1, timeout);
        waitForRendering(screen);
        wait(50);
        verify(!Devices.messageState(a, away).read, "not read on the return alone");
        compare(screen.chat.unread, 1);

        mouseClick(findChild(screen, "newBelow"));
        tryVerify(() => Devices.messageState(a, away).read, timeout, "read once in view");
        tryCompare(screen, "newBelow", 0, timeout);
    }

    // Scrolled up, what arrives below the view stays unread and is counted on the way down;
    // once its row is in view it is read.
    function test_whatArrivesBelowTheViewIsReadOnlyOnceSeen() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        const ids = Devices.fill(a, peer, 200);
        const screen = open(a, peer);
        tryCompare(screen.chat, "unread", 0, timeout);
        screen.list.positionViewAtIndex(screen.thread.rowOf(ids[50]), ListView.Center);
        waitForRendering(screen);
        const down = findChild(screen, "newBelow");
        verify(!down.visible);

        Devices.receive(a, peer, "Cleo", "while you were reading");
        const first = Devices.newest(a, peer);
        Devices.receive(a, peer, "Cleo", "and another");
        const second = Devices.newest(a, peer);
        tryCompare(screen, "newBelow", 2, timeout);
        verify(down.visible);
        compare(findChild(screen, "newBelowCount").count, 2);
        waitForRendering(screen);
        wait(50);
        verify(!Devices.messageState(a, first).read);
        verify(!Devices.messageState(a, second).read);
        compare(screen.chat.unread, 2);

        // Scrolling up further keeps them unread.
        screen.list.positionViewAtIndex(screen.thread.rowOf(ids[20]), ListView.Center);
        waitForRendering(screen);
        verify(!Devices.messageState(a, second).read);
        compare(screen.newBelow, 2);

        mouseClick(down);
        tryVerify(() => Devices.messageState(a, first).read && Devices.messageState(a, second).read,
                  timeout, "read once in view");
        const row = rowOf(screen, second);
        verify(row !== null && inView(screen, row));
        tryCompare(screen, "newBelow", 0, timeout);
        verify(!down.visible);
    }

    function test_theSenderHeadsEachRunInAGroup() {
        const [a, b] = pair();
        const group = Devices.makeGroup(a, "Crew", b);
        const screen = open(a, group);
        const one = Devices.file(a, group, "text", false, b.selfId, "Bo", "one");
        const two = Devices.file(a, group, "text", false, b.selfId, "Bo", "two");
        const call = Devices.file(a, group, "call", false, b.selfId, "Bo",
                                  "{\"result\":\"missed\",\"video\":false,\"dropIn\":false,\"seconds\":0,\"people\":0}");
        const three = Devices.file(a, group, "text", false, b.selfId, "Bo", "three");
        const event = Devices.file(a, group, "event", false, b.selfId, "Bo", "renamed the group");
        const four = Devices.file(a, group, "text", false, b.selfId, "Bo", "four");
        const mine = Devices.file(a, group, "text", true, a.selfId, "Ada", "mine");
        const five = Devices.file(a, group, "text", false, b.selfId, "Bo", "five");
        waitForRendering(screen);
        const cases = [[one, "Bo"], [two, ""], [three, "Bo"], [four, "Bo"], [mine, ""], [five, "Bo"]];
        for (const [id, label] of cases) {
            const row = rowOf(screen, id);
            verify(row !== null, id);
            const sender = findChild(row, "senderLabel");
            compare(sender.visible ? sender.text : "", label, "label of " + findChild(row, "bodyText").text);
        }
        compare(findChild(rowOf(screen, call), "callTitle").color, Theme.error);
        compare(findChild(rowOf(screen, event), "eventText").text, "Bo renamed the group");
    }

    function test_aFileThatWouldRunIsNotOpenedWithOneTap() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        const script = Devices.attach(a, peer, "cleanup.sh", "#!/bin/sh\nrm -rf ~\n");
        const screen = open(a, peer);
        waitForRendering(screen);
        const bubble = bubbleOf(screen, script);
        verify(bubble !== null);
        compare(findChild(bubble, "fileName").text, "cleanup.sh");
        // The dialog is made on the first file tapped.
        verify(findChild(screen, "runConfirm") === null);
        mouseClick(bubble);
        let confirm = null;
        tryVerify(() => (confirm = findChild(screen, "runConfirm")) !== null);
        tryCompare(confirm, "opened", true);
        compare(confirm.title, "Open this shell script?");
        mouseClick(findChild(confirm, "runCancel"));
        tryCompare(confirm, "visible", false);
    }

    function test_aPhotoTakesItsSizeBeforeItIsDecoded() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        const wide = Devices.attach(a, peer, "wide.png", "", 1200, 600);
        const broken = Devices.attach(a, peer, "broken.png", "not a picture at all");
        const screen = open(a, peer);
        waitForRendering(screen);
        const photo = findChild(bubbleOf(screen, wide), "photo");
        verify(photo !== null);
        // 240 wide with the picture's proportions, from the header alone.
        compare(photo.width, 240);
        compare(photo.height, 120);
        tryCompare(photo, "status", "ready", timeout);
        // Decoded at the size shown, not the file's.
        verify(photo.decodedSize.width <= 240 * Screen.devicePixelRatio + 1, photo.decodedSize.width);
        // A picture that cannot be read shows as a file.
        const other = bubbleOf(screen, broken);
        compare(findChild(other, "photo"), null);
        compare(findChild(other, "fileName").text, "broken.png");
        compare(findChild(other, "fileIcon").name, "description");
    }

    // However the sender's picture is shaped, the photo fits in 240 x 320 with its proportions,
    // and a reaction's chip stays a chip whatever text came as its emoji.
    function test_photosAndReactionsStayInBounds() {
        const a = device("Ada");
        const peer = Devices.stranger("Cleo");
        const needle = Devices.attach(a, peer, "needle.png", "", 1, 60000);
        const portrait = Devices.attach(a, peer, "portrait.png", "", 600, 1200);
        Devices.receive(a, peer, "Cleo", "look");
        const text = Devices.newest(a, peer);
        Devices.reactFrom(a, peer, text, "\u{1F600}".repeat(400));
        Devices.reactFrom(a, a.selfId, text, "\u{1F600}\n".repeat(200));
        const screen = open(a, peer);
        waitForRendering(screen);

        const cases = [[needle, 1, 320], [portrait, 160, 320]];
        for (const [id, width, height] of cases) {
            const photo = findChild(bubbleOf(screen, id), "photo");
            verify(photo !== null, id);
            compare(photo.width, width);
            compare(photo.height, height);
            verify(rowOf(screen, id).height < height + 60, rowOf(screen, id).height);
        }

        tryVerify(() => findChild(rowOf(screen, text), "reactions") !== null
                  && findChild(rowOf(screen, text), "reactions").visible, timeout);
        const chips = findChild(rowOf(screen, text), "reactions");
        let seen = 0;
        for (let i = 0; i < chips.children.length; ++i) {
            const chip = chips.children[i];
            if (findChild(chip, "chipLabel") === null)
                continue;
            ++seen;
            verify(chip.width <= 48 + 16, chip.width);
            verify(chip.height <= 32, chip.height);
        }
        compare(seen, 2);
        verify(rowOf(screen, text).height < 120, rowOf(screen, text).height);
    }

    TextMetrics { id: metrics }

    // The tooltip shows the text as it came: no markup is read from it.
    function shownAsWritten(tip, text) {
        tryVerify(() => tip.opened, timeout);
        const label = tip.contentItem;
        compare(label.text, text);
        compare(label.textFormat, Text.PlainText);
        metrics.font = label.font;
        metrics.text = text;
        fuzzyCompare(label.contentWidth, metrics.advanceWidth, 1);
    }

    function test_namesInTooltipsShowAsWritten() {
        const a = device("Ada");
        const name = "<b>Eve</b> &amp; <i>co</i>";
        const peer = Devices.stranger("Eve");
        Devices.receive(a, peer, name, "hello");
        const id = Devices.newest(a, peer);
        Devices.reactFrom(a, peer, id, "\u{1F44D}");
        const screen = open(a, peer);
        tryVerify(() => findChild(rowOf(screen, id), "reactions") !== null
                  && findChild(rowOf(screen, id), "reactions").visible, timeout);
        waitForRendering(screen);
        const chip = findChild(rowOf(screen, id), "chipLabel").parent;
        compare(chip.names, name);
        mouseMove(chip, chip.width / 2, chip.height / 2);
        shownAsWritten(findChild(chip, "chipTip"), name);
        mouseMove(screen, 1, 1);

        const relay = "<i>Hub</i> <img src=\"x.png\">";
        const mark = createTemporaryObject(statusIcon, test, { status: "pending", relayName: relay,
                                                               deliveredCount: 0, recipientCount: 1 });
        waitForRendering(mark);
        mouseMove(mark, mark.width / 2, mark.height / 2);
        shownAsWritten(findChild(mark, "statusTip"), "Held by " + relay + " until they're back");
    }

    // The delivery mark for each state of a message.
    Component {
        id: statusIcon
        StatusIcon {}
    }

    function test_statusMark_data() {
        return [
            { tag: "waiting", status: "pending", relay: "", done: 0, total: 1, read: false, paused: false,
              glyph: "clock", counts: "", tip: "Waiting to deliver" },
            { tag: "partly delivered", status: "pending", relay: "", done: 1, total: 2, read: false, paused: false,
              glyph: "clock", counts: "1/2", tip: "Delivered to 1 of 2" },
            { tag: "held by a relay, one recipient", status: "pending", relay: "Rhea", done: 0, total: 1, read: false, paused: false,
              glyph: "tick", counts: "", tip: "Held by Rhea until they're back" },
            { tag: "held by a relay, two recipients", status: "pending", relay: "a relay", done: 1, total: 2, read: false, paused: false,
              glyph: "tick", counts: "1/2", tip: "Held by a relay until they're back" },
            { tag: "delivered", status: "delivered", relay: "", done: 1, total: 1, read: false, paused: false,
              glyph: "ticks", counts: "", tip: "Delivered" },
            { tag: "delivered to a group", status: "delivered", relay: "", done: 3, total: 3, read: false, paused: false,
              glyph: "ticks", counts: "", tip: "Delivered to everyone" },
            { tag: "read", status: "delivered", relay: "", done: 1, total: 1, read: true, paused: false,
              glyph: "ticks", counts: "", tip: "Read" },
            { tag: "read by a group", status: "delivered", relay: "", done: 3, total: 3, read: true, paused: false,
              glyph: "ticks", counts: "", tip: "Read by everyone" },
            { tag: "paused", status: "failed", relay: "", done: 0, total: 1, read: false, paused: true,
              glyph: "pause", counts: "", tip: "" },
            { tag: "failed", status: "failed", relay: "", done: 0, total: 1, read: false, paused: false,
              glyph: "error", counts: "", tip: "Not delivered. Click to retry" },
        ];
    }

    function test_statusMark(data) {
        const mark = createTemporaryObject(statusIcon, test, {
            status: data.status, relayName: data.relay, deliveredCount: data.done,
            recipientCount: data.total, readByAll: data.read, paused: data.paused });
        compare(mark.glyph, data.glyph);
        compare(mark.counts, data.counts);
        compare(mark.tip, data.tip);
        compare(findChild(mark, "statusCounts").visible, data.counts.length > 0);
        // Only a failed one retries when tapped.
        let retried = false;
        mark.retry.connect(() => retried = true);
        const retry = findChild(mark, "retryMark");
        if (retry.visible)
            mouseClick(retry);
        compare(retried, data.glyph === "error");
    }

    // The timer mark of a disappearing message takes the bubble's foreground: on the lime bubble
    // it is drawn in ink, with no light pixel of a colour emoji's watch.
    Component {
        id: bubble
        ChatBubble { width: 400; text: "Gone soon"; time: "12:00"; ttl: 3600; status: "delivered"; recipientCount: 1 }
    }

    function test_timerMarkIsDrawnInTheForeground_data() {
        return [{ tag: "own", outgoing: true }, { tag: "incoming", outgoing: false }];
    }

    function test_timerMarkIsDrawnInTheForeground(data) {
        for (const dark of [true, false]) {
            Theme.snap(dark);
            const shown = createTemporaryObject(bubble, test, { outgoing: data.outgoing });
            const mark = findChild(shown, "timerMark");
            verify(mark.visible);
            verify(Qt.colorEqual(mark.color, shown.foreground));
            waitForRendering(shown);
            // grabImage cuts a child's rectangle at its place in its parent, not in the window:
            // grab the whole test and read the mark's place in it.
            const image = grabImage(test);
            const at = mark.mapToItem(test, 0, 0);
            const fill = shown.fill, fore = shown.foreground;
            // Every pixel lies between the fill and the foreground, and some reach near the
            // foreground (the mark is there at all).
            const along = (c) => {
                const span = [fore.r - fill.r, fore.g - fill.g, fore.b - fill.b];
                const length = span[0] * span[0] + span[1] * span[1] + span[2] * span[2];
                const t = ((c.r - fill.r) * span[0] + (c.g - fill.g) * span[1] + (c.b - fill.b) * span[2]) / length;
                const off = Math.hypot(fill.r + t * span[0] - c.r, fill.g + t * span[1] - c.g, fill.b + t * span[2] - c.b);
                return { t: t, off: off };
            };
            let darkest = 0;
            for (let x = Math.ceil(at.x); x < Math.floor(at.x + mark.width); ++x) {
                for (let y = Math.ceil(at.y); y < Math.floor(at.y + mark.height); ++y) {
                    const p = along(image.pixel(x, y));
                    verify(p.off < 0.08 && p.t > -0.05 && p.t < 1.05,
                           "pixel " + x + "," + y + " " + image.pixel(x, y) + " is neither fill nor mark");
                    darkest = Math.max(darkest, p.t);
                }
            }
            verify(darkest > 0.5, "the mark is drawn");
        }
        Theme.snap(true);
    }

    Component {
        id: segments
        Segments { height: 12 }
    }

    function test_segments_data() {
        return [
            { tag: "12 %", width: 297, fraction: 0.12, filled: [27, 5.4, 0, 0, 0, 0, 0, 0, 0, 0] },
            { tag: "none", width: 297, fraction: 0, filled: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
            { tag: "all, and more than all", width: 297, fraction: 1.4, filled: [27, 27, 27, 27, 27, 27, 27, 27, 27, 27] },
            { tag: "too narrow", width: 27, fraction: 0.5, filled: [] },
        ];
    }

    function test_segments(data) {
        const strip = createTemporaryObject(segments, test, { width: data.width, fraction: data.fraction });
        const fills = [];
        for (let i = 0; i < strip.children.length; ++i) {
            const child = strip.children[i];
            if (child.objectName !== "" || child.children.length === 0)
                continue;
            fills.push(findChild(child, "segmentFill").width);
        }
        compare(fills.length, data.filled.length);
        for (let i = 0; i < fills.length; ++i)
            fuzzyCompare(fills[i], data.filled[i], 0.01, "segment " + i);
        compare(strip.Accessible.name, Math.floor(Math.min(1, data.fraction) * 100) + "%");
    }

    Component {
        id: transferBar
        TransferBar {}
    }

    function test_transferLine_data() {
        return [
            { tag: "running", progress: 1200000, last: -1, size: 10000000, speed: -1, paused: false, out: true,
              line: "12% of 10.0 MB", button: "pauseButton" },
            { tag: "running with a speed", progress: 1000000, last: -1, size: 10000000, speed: 2000000, paused: false, out: false,
              line: "10% of 10.0 MB \u00B7 2.0 MB/s \u00B7 5s", button: "" },
            { tag: "paused at a share", progress: -1, last: 4500000, size: 10000000, speed: -1, paused: true, out: true,
              line: "Paused at 45%", button: "resumeButton" },
            { tag: "paused without a share", progress: -1, last: -1, size: 10000000, speed: -1, paused: true, out: true,
              line: "Paused", button: "resumeButton" },
        ];
    }

    function test_transferLine(data) {
        const bar = createTemporaryObject(transferBar, test, {
            progress: data.progress, lastProgress: data.last, size: data.size, speed: data.speed,
            paused: data.paused, outgoing: data.out });
        compare(findChild(bar, "transferLine").text, data.line);
        compare(findChild(bar, "segments").visible, data.progress >= 0 || data.last >= 0);
        compare(findChild(bar, "runningBar").visible, data.progress < 0 && data.last < 0);
        if (data.button.length > 0)
            verify(findChild(bar, data.button).visible);
        else
            verify(!findChild(bar, "pauseButton").visible);
    }
}
