import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The composer, the message actions and their sheets, and the contact sheet, on real devices
// that talk over loopback: whatever is done on one device is checked on the other.
TestCase {
    id: test
    name: "ChatComposer"
    when: windowShown
    visible: true
    width: 800
    height: 900

    readonly property int timeout: 30000

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 900);
    }

    Component {
        id: chatComponent
        Item {
            id: chat
            required property AppController controller
            required property string conversationId
            readonly property ChatComposer composer: composer
            readonly property ChatActions actions: actions
            anchors.fill: parent

            MessageHost {
                id: host
            }
            ChatActions {
                id: actions
                anchors.fill: parent
                controller: chat.controller
                conversationId: chat.conversationId
                composer: composer
                messages: host
            }
            ChatComposer {
                id: composer
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                controller: chat.controller
                conversationId: chat.conversationId
                tools: actions.tools
                messages: host
            }
        }
    }

    Component {
        id: stack
        StackView {
            anchors.fill: parent
        }
    }

    Component {
        id: voiceBubbleComponent
        VoiceBubble {}
    }

    Component {
        id: menuComponent
        ChatMenu {}
    }

    Component {
        id: swipeComponent
        SwipeToReply {
            width: 400
            height: 60
            property int replies: 0
            onReplyRequested: ++replies
            Rectangle {
                width: 400
                height: 60
                color: "grey"
            }
        }
    }

    // Two started, onboarded devices that are each other's contacts.
    property var pair: null
    function devices() {
        if (pair !== null)
            return pair;
        const a = Devices.make(true);
        const b = Devices.make(true);
        const c = Devices.make(true);
        tryVerify(() => a.ready && b.ready && c.ready, timeout);
        Devices.onboard(a, "Ada");
        Devices.onboard(b, "Bo");
        Devices.onboard(c, "Cy");
        tryVerify(() => a.onboarded && b.onboarded && c.onboarded, timeout);
        let met = 0;
        Devices.befriend(a, b).then(done => { if (done) ++met; });
        Devices.befriend(a, c).then(done => { if (done) ++met; });
        tryVerify(() => met === 2, timeout);
        pair = { a: a, b: b, c: c };
        return pair;
    }

    function openChat(from, to) {
        const chat = createTemporaryObject(chatComponent, test,
                                           { controller: from, conversationId: to.selfId });
        verify(chat !== null);
        waitForRendering(chat);
        return chat;
    }

    function lastOf(controller, conv) {
        const thread = Devices.thread(controller, conv);
        return thread.length > 0 ? thread[thread.length - 1] : null;
    }

    function waitForText(controller, conv, text) {
        tryVerify(() => Devices.thread(controller, conv).some(m => m.text === text), timeout,
                  "\"" + text + "\" arrives");
        return Devices.thread(controller, conv).find(m => m.text === text);
    }

    function type(chat, text) {
        const field = chat.composer.field;
        field.forceActiveFocus();
        field.text = text;
        field.cursorPosition = field.length;
    }

    function choose(chat, messageId, action) {
        chat.actions.showActions(messageId);
        const sheet = chat.actions.actionsSheet;
        tryCompare(sheet, "opened", true);
        const entry = findChild(sheet.contentItem, action);
        verify(entry !== null, action);
        verify(entry.visible, action + " offered");
        mouseClick(entry);
        tryCompare(sheet, "visible", false);
    }

    function test_enterShiftEnterAndComposition() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        const field = chat.composer.field;
        const before = Devices.thread(d.a, d.b.selfId).length;

        // Shift+Enter breaks the line and sends nothing.
        type(chat, "first line");
        keyClick(Qt.Key_Return, Qt.ShiftModifier);
        compare(field.text, "first line\n");
        keyClick(Qt.Key_A);
        compare(field.text, "first line\na");

        // Enter on a blank composer neither sends nor breaks the line.
        type(chat, "   ");
        keyClick(Qt.Key_Return);
        keyClick(Qt.Key_Enter);
        compare(field.text, "   ");
        verify(!chat.composer.field.activeFocus || chat.composer.blank);
        // A blank composer's button records a voice message instead.
        compare(findChild(chat.composer, "sendButton").text, "Record a voice message");

        // While an input method composes, Enter is the input method's.
        type(chat, "kon");
        Devices.preedit(field, "nichiwa");
        compare(field.preeditText, "nichiwa");
        keyClick(Qt.Key_Return);
        Devices.commit(field, "nichiwa");
        verify(field.text.startsWith("kon"), field.text);
        verify(field.text.indexOf("nichiwa") > 0, field.text);
        wait(200);
        compare(Devices.thread(d.a, d.b.selfId).length, before);

        // Enter sends the text as typed; the controller trims it.
        type(chat, "  konnichiwa Bo  ");
        keyClick(Qt.Key_Return);
        compare(field.text, "");
        const sent = waitForText(d.b, d.a.selfId, "konnichiwa Bo");
        verify(!sent.outgoing);
    }

    function test_replyEditReactAndDelete() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        const composer = chat.composer;
        const banner = findChild(composer, "composeBanner");

        // Bo writes; Ada answers it from the actions sheet.
        const bChat = openChat(d.b, d.a);
        type(bChat, "Lunch at one?");
        keyClick(Qt.Key_Return);
        // Both chats lie on the same spot: Bo's stays out of the way of Ada's taps.
        bChat.visible = false;
        const question = waitForText(d.a, d.b.selfId, "Lunch at one?");
        choose(chat, question.id, "action_reply");
        compare(composer.mode, "replying");
        verify(banner.visible);
        compare(findChild(composer, "bannerTitle").text, "Replying to Bo");
        compare(findChild(composer, "bannerSnippet").text, "Lunch at one?");
        verify(!findChild(composer, "quickActions").visible);
        type(chat, "Sure");
        verify(composer.field.activeFocus);
        keyClick(Qt.Key_Return);
        compare(composer.field.text, "");
        compare(composer.mode, "plain");
        verify(!banner.visible);
        const answer = waitForText(d.b, d.a.selfId, "Sure");
        compare(answer.replyTo, question.id);

        // Editing an own message: the field takes its text, the button saves, Enter saves.
        const own = waitForText(d.a, d.b.selfId, "Sure");
        choose(chat, own.id, "action_edit");
        compare(composer.mode, "editing");
        compare(composer.field.text, "Sure");
        compare(findChild(composer, "sendButton").text, "Save edit");
        compare(findChild(composer, "bannerTitle").text, "Editing message");
        type(chat, "Sure, see you there");
        keyClick(Qt.Key_Return);
        compare(composer.mode, "plain");
        waitForText(d.b, d.a.selfId, "Sure, see you there");

        // A reply started while editing drops the edit and its text.
        choose(chat, own.id, "action_edit");
        choose(chat, question.id, "action_reply");
        compare(composer.mode, "replying");
        compare(composer.field.text, "");
        // Cancelling a reply keeps what was typed.
        type(chat, "half a thought");
        mouseClick(findChild(composer, "cancelCompose"));
        compare(composer.mode, "plain");
        compare(composer.field.text, "half a thought");
        composer.field.clear();

        // A reaction shows on Bo's device; the same one again takes it back.
        choose(chat, question.id, "reaction_1");
        tryVerify(() => lastOf(d.b, d.a.selfId) !== null
                        && Devices.thread(d.b, d.a.selfId).find(m => m.id === question.id)
                               .reactions[d.a.selfId] === "\u2764\uFE0F", timeout);
        chat.actions.showActions(question.id);
        compare(chat.actions.actionsSheet.actions.ownReaction, "\u2764\uFE0F");
        chat.actions.actionsSheet.close();
        choose(chat, question.id, "reaction_1");
        tryVerify(() => Devices.thread(d.b, d.a.selfId).find(m => m.id === question.id)
                            .reactions[d.a.selfId] === undefined, timeout);

        // Copy puts the shown text on the clipboard.
        choose(chat, own.id, "action_copy");
        compare(Devices.clipboard(), "Sure, see you there");
        tryCompare(chat.actions.messages, "message", "Copied");

        // The info of an own message, as it stands when the sheet opens.
        choose(chat, own.id, "action_info");
        const info = chat.actions.infoSheet;
        tryCompare(info, "opened", true);
        verify(findChild(info.contentItem, "infoSent").text.startsWith("Sent "));
        const state = findChild(info.contentItem, "infoState").text;
        verify(state === "Read" || state === "Delivered, not read yet", state);
        info.close();
        tryCompare(info, "visible", false);

        // Cancelling the delete dialog of the message being edited keeps the edit and its text.
        choose(chat, own.id, "action_edit");
        type(chat, "Sure, half past");
        choose(chat, own.id, "action_remove");
        const dialog = chat.actions.deleteDialog;
        tryCompare(dialog, "opened", true);
        verify(findChild(dialog, "deleteEveryone").visible);
        mouseClick(findChild(dialog, "deleteCancel"));
        tryCompare(dialog, "visible", false);
        compare(composer.mode, "editing");
        compare(composer.field.text, "Sure, half past");
        // Cancelling the one of the message being replied to ends the reply.
        composer.cancelCompose();
        choose(chat, question.id, "action_reply");
        choose(chat, question.id, "action_remove");
        tryCompare(dialog, "opened", true);
        verify(!findChild(dialog, "deleteEveryone").visible);
        compare(findChild(dialog, "deleteText").text, "This removes it from this device only.");
        mouseClick(findChild(dialog, "deleteCancel"));
        tryCompare(dialog, "visible", false);
        compare(composer.mode, "plain");

        // Deleted for everyone: gone on Bo's device too, and the edit of it ends.
        choose(chat, own.id, "action_edit");
        choose(chat, own.id, "action_remove");
        tryCompare(dialog, "opened", true);
        mouseClick(findChild(dialog, "deleteEveryone"));
        tryCompare(dialog, "visible", false);
        compare(composer.mode, "plain");
        compare(composer.field.text, "");
        tryVerify(() => Devices.thread(d.b, d.a.selfId).find(m => m.id === answer.id).deleted,
                  timeout);
        // A deleted message offers only Delete.
        const left = chat.actions.tools.actionsFor(own.id, true);
        verify(left.remove && !left.reply && !left.reactions && !left.forward && !left.copy
               && !left.info && !left.edit);

        // Deleted for me: gone here, still there.
        choose(chat, question.id, "action_remove");
        tryCompare(dialog, "opened", true);
        mouseClick(findChild(dialog, "deleteMe"));
        tryVerify(() => !Devices.thread(d.a, d.b.selfId).some(m => m.id === question.id), timeout);
        verify(Devices.thread(d.b, d.a.selfId).some(m => m.id === question.id && !m.deleted));
    }

    function test_actionsOffered() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        const tools = chat.actions.tools;
        type(chat, "offered");
        keyClick(Qt.Key_Return);
        const own = waitForText(d.a, d.b.selfId, "offered");
        const mine = tools.actionsFor(own.id, true);
        verify(mine.reactions && mine.reply && mine.forward && mine.copy && mine.info && mine.edit
               && mine.remove);
        compare(mine.copyText, "offered");
        // In a chat that cannot send: no reactions and no reply; the rest stays.
        const frozen = tools.actionsFor(own.id, false);
        verify(!frozen.reactions && !frozen.reply && frozen.forward && frozen.copy && frozen.info
               && frozen.remove);
        // An incoming message has no Info and cannot be edited.
        const bChat = openChat(d.b, d.a);
        const incoming = bChat.actions.tools.actionsFor(
                  waitForText(d.b, d.a.selfId, "offered").id, true);
        verify(!incoming.info && !incoming.edit && incoming.reply && incoming.copy);
        // A file message is never copied; here its file is, so it can be forwarded.
        chat.composer.sendPicked([Devices.blob("notes.txt", 300)], false);
        tryVerify(() => Devices.thread(d.a, d.b.selfId).some(m => m.fileName === "notes.txt"),
                  timeout);
        const file = Devices.thread(d.a, d.b.selfId).find(m => m.fileName === "notes.txt");
        const fileActions = tools.actionsFor(file.id, true);
        verify(!fileActions.copy && fileActions.forward && !fileActions.edit);
    }

    function test_filesWhileReplying() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        const bChat = openChat(d.b, d.a);
        type(bChat, "Send me the files");
        keyClick(Qt.Key_Return);
        const asked = waitForText(d.a, d.b.selfId, "Send me the files");
        chat.composer.startReply(asked.id);
        // A pick of nothing keeps the reply.
        chat.composer.sendPicked([], false);
        compare(chat.composer.mode, "replying");
        chat.composer.sendPicked([Devices.blob("one.txt", 10), Devices.blob("two.txt", 20),
                                  Devices.blob("three.txt", 30)], false);
        compare(chat.composer.mode, "plain");
        tryVerify(() => Devices.thread(d.b, d.a.selfId).filter(m => m.kind === "file"
                                                                  && m.replyTo === asked.id)
                            .length === 3, timeout);
        const names = Devices.thread(d.a, d.b.selfId).filter(m => m.replyTo === asked.id)
                          .map(m => m.fileName);
        compare(names, ["one.txt", "two.txt", "three.txt"]);
    }

    // The microphone face of a blank composer opens the recording bar; discarding keeps the
    // reply, and a recording sent while replying goes as a voice message answering it, which
    // the other device shows in a voice bubble.
    function test_voiceMessageWhileReplying() {
        const d = devices();
        // Ada's chat on top, where the clicks go.
        const bChat = openChat(d.b, d.a);
        const chat = openChat(d.a, d.b);
        type(bChat, "Say it out loud");
        keyClick(Qt.Key_Return);
        const asked = waitForText(d.a, d.b.selfId, "Say it out loud");
        chat.composer.startReply(asked.id);
        const record = findChild(chat.composer, "sendButton");
        compare(record.text, "Record a voice message");

        mouseClick(record);
        verify(chat.composer.recording);
        let bar = findChild(chat.composer, "voiceRecorderArea").item;
        verify(bar !== null);
        verify(!findChild(chat.composer, "composerField").visible);
        tryVerify(() => bar.recorder.liveLevels[35] > 0.05, timeout, "levels come in");
        mouseClick(findChild(bar, "discardVoice"));
        tryCompare(chat.composer, "recording", false);
        compare(chat.composer.mode, "replying");
        verify(findChild(chat.composer, "composeBanner").visible);

        mouseClick(record);
        bar = findChild(chat.composer, "voiceRecorderArea").item;
        tryVerify(() => bar.recorder.elapsed > 900, timeout);
        compare(findChild(bar, "recordingTime").text, "0:01");
        mouseClick(findChild(bar, "sendVoice"));
        tryCompare(chat.composer, "recording", false, timeout);
        compare(chat.composer.mode, "plain");
        tryVerify(() => Devices.thread(d.b, d.a.selfId).some(m => m.fileName === "Voice message.m4a"
                                                             && m.replyTo === asked.id
                                                             && m.filePath.length > 0), timeout);
        const got = Devices.thread(d.b, d.a.selfId).find(m => m.fileName === "Voice message.m4a");
        verify(got.text.startsWith("{\"voice\":true,\"ms\":"), got.text);
        const info = JSON.parse(got.text);
        compare(info.wave.length, 40);

        // On Bo's side a tap on the waveform of the message that is not playing starts it at
        // that point; the button pauses it; Ada deleting it for everyone stops it.
        const bubble = createTemporaryObject(voiceBubbleComponent, test, {
            controller: d.b, messageId: got.id, filePath: got.filePath, ms: info.ms,
            wave: info.wave.map(v => v / 100), color: "black"
        });
        waitForRendering(bubble);
        const play = findChild(bubble, "voicePlay");
        const wave = findChild(bubble, "voiceWave");
        // The length shown is the file's own, which the recorder's count may miss by a little.
        const fileMs = VoicePlayer.lengthOf(got.filePath, -1);
        verify(Math.abs(fileMs - info.ms) <= 100, fileMs + " against " + info.ms);
        compare(findChild(bubble, "voiceTime").text, VoicePlayer.formatDuration(fileMs));
        compare(play.text, "Play");
        mouseClick(wave, wave.width / 2, wave.height / 2);
        tryCompare(VoicePlayer, "current", got.id, timeout);
        verify(VoicePlayer.playing);
        verify(VoicePlayer.position >= info.ms / 2 - info.ms / 20, String(VoicePlayer.position));
        compare(play.text, "Pause");
        mouseClick(play);
        verify(!VoicePlayer.playing);
        compare(VoicePlayer.current, got.id);
        mouseClick(play);
        verify(VoicePlayer.playing);
        chat.actions.tools.deleteForEveryone(got.id);
        tryCompare(VoicePlayer, "current", "", timeout);
        verify(!VoicePlayer.playing);

        // Without its file: it says so and does not play.
        bubble.filePath = "";
        compare(findChild(bubble, "voiceTime").text, "Waiting for audio\u2026");
        verify(!play.enabled);
    }

    function test_photosGoSmaller() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        chat.composer.sendPicked(["file://" + Devices.photo("wide.png", "#4a6600", 4000, 2000),
                                  "file://" + Devices.photo("small.png", "#4a6600", 800, 600)],
                                 true);
        tryVerify(() => Devices.thread(d.b, d.a.selfId).some(m => m.fileName === "small.png"
                                                                && m.filePath.length > 0),
                  timeout);
        const received = Devices.thread(d.b, d.a.selfId);
        const wide = received.find(m => m.fileName === "wide.jpg");
        verify(wide !== undefined && wide.filePath.length > 0);
        compare(Devices.imageSize(wide.filePath), Qt.size(2560, 1280));
        const small = received.find(m => m.fileName === "small.png");
        compare(Devices.imageSize(small.filePath), Qt.size(800, 600));
    }

    function test_forwardToAnotherChat() {
        const d = devices();
        // Only chats that have begun can be forwarded to.
        const cyChat = openChat(d.a, d.c);
        type(cyChat, "Hello Cy");
        keyClick(Qt.Key_Return);
        waitForText(d.c, d.a.selfId, "Hello Cy");
        const chat = openChat(d.a, d.b);
        type(chat, "Worth passing on");
        keyClick(Qt.Key_Return);
        const own = waitForText(d.a, d.b.selfId, "Worth passing on");
        choose(chat, own.id, "action_forward");
        const sheet = chat.actions.forwardSheet;
        tryCompare(sheet, "opened", true);
        compare(findChild(sheet.contentItem, "forwardSnippet").text, "Worth passing on");
        const send = findChild(sheet.contentItem, "forwardSend");
        verify(!send.enabled);
        const toCy = findChild(sheet.contentItem, "target_Cy");
        const toBo = findChild(sheet.contentItem, "target_Bo");
        verify(toCy !== null && toBo !== null);
        // The sheet is as tall as its two chats: Send follows the last of them.
        const bottomOf = (item) => item.mapToItem(null, 0, item.height).y;
        const gap = send.mapToItem(null, 0, 0).y - Math.max(bottomOf(toCy), bottomOf(toBo));
        verify(gap >= 0 && gap <= 16, gap + " px between the last chat and Send");
        mouseClick(toBo);
        compare(send.text, "Send");
        compare(send.iconName, "send");
        mouseClick(toCy);
        compare(send.text, "Send to 2 chats");
        compare(sheet.chosenIds, [d.b.selfId, d.c.selfId]);
        mouseClick(toBo);
        compare(sheet.chosenIds, [d.c.selfId]);
        mouseClick(send);
        tryCompare(sheet, "visible", false);
        waitForText(d.c, d.a.selfId, "Worth passing on");
        tryCompare(chat.actions.messages, "message", "Forwarded to Cy", timeout);
    }

    function test_disappearingTimer() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        chat.actions.menuSelected("timer");
        const sheet = chat.actions.timerSheet;
        tryCompare(sheet, "opened", true);
        verify(findChild(sheet.contentItem, "timer_0").checked);
        mouseClick(findChild(sheet.contentItem, "timer_3600"));
        tryCompare(sheet, "visible", false);
        tryCompare(chat.actions.tools, "timer", 3600, timeout);
        tryVerify(() => Devices.disappearing(d.b, d.a.selfId) === 3600, timeout);
        const timers = () => Devices.thread(d.b, d.a.selfId).filter(m => m.kind === "timer").length;
        tryVerify(() => timers() > 0, timeout);
        const count = timers();
        // The current choice again changes nothing.
        chat.actions.chooseTimer();
        tryCompare(sheet, "opened", true);
        verify(findChild(sheet.contentItem, "timer_3600").checked);
        mouseClick(findChild(sheet.contentItem, "timer_3600"));
        tryCompare(sheet, "visible", false);
        wait(300);
        compare(timers(), count);
        // Off again.
        chat.actions.chooseTimer();
        tryCompare(sheet, "opened", true);
        mouseClick(findChild(sheet.contentItem, "timer_0"));
        tryVerify(() => Devices.disappearing(d.b, d.a.selfId) === 0, timeout);
    }

    function test_chatMenu() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        const menuButton = createTemporaryObject(menuComponent, chat, { timer: 3600 });
        verify(menuButton !== null);
        let picked = "";
        menuButton.selected.connect(value => picked = value);
        mouseClick(menuButton);
        tryCompare(menuButton.menu, "opened", true);
        const timer = findChild(menuButton.menu.contentItem, "menu_timer");
        verify(timer.visible);
        compare(timer.detail, "1 hour");
        compare(findChild(menuButton.menu.contentItem, "menu_info").text, "Contact info");
        mouseClick(findChild(menuButton.menu.contentItem, "menu_pin"));
        compare(picked, "pin");
        tryCompare(menuButton.menu, "visible", false);
        // A left group has no timer to offer; a legacy chat neither, nor info.
        menuButton.group = true;
        menuButton.groupLeft = true;
        verify(!findChild(menuButton.menu.contentItem, "menu_timer").visible);
        compare(findChild(menuButton.menu.contentItem, "menu_info").text, "Group info");
        menuButton.group = false;
        menuButton.groupLeft = false;
        menuButton.legacy = true;
        verify(!findChild(menuButton.menu.contentItem, "menu_timer").visible);
        verify(!findChild(menuButton.menu.contentItem, "menu_info").visible);

        // Pin and mute flip what the controller holds.
        verify(!chat.actions.tools.pinned);
        chat.actions.menuSelected("pin");
        tryCompare(chat.actions.tools, "pinned", true, timeout);
        chat.actions.menuSelected("mute");
        tryCompare(chat.actions.tools, "muted", true, timeout);
        chat.actions.menuSelected("mute");
        tryCompare(chat.actions.tools, "muted", false, timeout);
    }

    // The pieces in their places on the chat screen: the composer at the bottom, the actions
    // on a right click, swipe to reply on a bubble, the contact sheet from the menu.
    function test_inTheChatScreen() {
        const d = devices();
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/ChatScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        const nav = createTemporaryObject(stack, test);
        nav.push(component, { controller: d.a, conversationId: d.b.selfId });
        tryVerify(() => nav.currentItem !== null && !nav.busy);
        const screen = nav.currentItem;
        const composer = screen.actions.composer;
        verify(composer !== null);
        mouseClick(findChild(screen, "composerField"));
        keyClick("H");
        keyClick("i");
        keyClick(Qt.Key_Return);
        waitForText(d.b, d.a.selfId, "Hi");
        const own = Devices.thread(d.a, d.b.selfId).find(m => m.text === "Hi" && m.outgoing);
        tryVerify(() => screen.thread.rowOf(own.id) >= 0);
        waitForRendering(screen);
        const row = screen.list.itemAtIndex(screen.thread.rowOf(own.id));
        const box = findChild(row, "bubbleBox");
        verify(box !== null);

        // A right click opens the actions of that message as a menu at the pointer.
        mouseClick(box, box.width / 2, box.height / 2, Qt.RightButton);
        const menu = screen.actions.messageMenu;
        tryCompare(menu, "opened", true);
        compare(menu.subject, own.id);
        menu.close();
        tryCompare(menu, "visible", false);
        // A long press, the sheet.
        mousePress(box, box.width / 2, box.height / 2);
        const sheet = screen.actions;
        tryVerify(() => sheet.actionsSheet !== null && sheet.actionsSheet.opened, 5000);
        mouseRelease(box, box.width / 2, box.height / 2);
        compare(sheet.actionsSheet.messageId, own.id);
        sheet.actionsSheet.close();
        tryCompare(sheet.actionsSheet, "visible", false);

        // Pulled to the right past the mark, the bubble is answered.
        const y = box.height / 2;
        mousePress(box, 10, y);
        for (let x = 20; x <= 120; x += 10)
            mouseMove(box, x, y);
        mouseRelease(box, 120, y);
        tryCompare(composer, "mode", "replying");
        compare(composer.replyTo, own.id);
        composer.cancelCompose();

        // The menu's info is the contact sheet.
        screen.actions.menuSelected("info");
        tryCompare(screen.actions.contactSheet, "opened", true);
        screen.actions.contactSheet.close();
        tryCompare(screen.actions.contactSheet, "visible", false);
    }

    function test_swipeThreshold() {
        const swipe = createTemporaryObject(swipeComponent, test);
        waitForRendering(swipe);
        const y = 30;
        // Below 64 px: it springs back without replying.
        mousePress(swipe, 20, y);
        for (let x = 30; x <= 80; x += 10)
            mouseMove(swipe, x, y);
        verify(swipe.offset > 0 && swipe.offset < 64);
        verify(!swipe.armed);
        mouseRelease(swipe, 80, y);
        tryCompare(swipe, "offset", 0);
        compare(swipe.replies, 0);

        // Beyond the limit it stops at 83.2 px; crossing 64 px arms it once; release replies.
        mousePress(swipe, 20, y);
        for (let x = 30; x <= 200; x += 10)
            mouseMove(swipe, x, y);
        compare(swipe.offset, 83.2);
        verify(swipe.armed);
        compare(swipe.clicks, 1);
        mouseRelease(swipe, 200, y);
        compare(swipe.replies, 1);
        tryCompare(swipe, "offset", 0);

        // Back under 64 px before the release: no reply.
        mousePress(swipe, 20, y);
        for (let x = 30; x <= 160; x += 10)
            mouseMove(swipe, x, y);
        verify(swipe.armed);
        for (let x = 150; x >= 60; x -= 10)
            mouseMove(swipe, x, y);
        verify(!swipe.armed);
        mouseRelease(swipe, 60, y);
        compare(swipe.replies, 1);
        tryCompare(swipe, "offset", 0);

        // Leftward never moves it.
        mousePress(swipe, 300, y);
        for (let x = 290; x >= 100; x -= 10)
            mouseMove(swipe, x, y);
        compare(swipe.offset, 0);
        mouseRelease(swipe, 100, y);
        compare(swipe.replies, 1);
    }

    function test_contactSheetDropIns() {
        const d = devices();
        const chat = openChat(d.a, d.b);
        chat.actions.menuSelected("info");
        const sheet = chat.actions.contactSheet;
        tryCompare(sheet, "opened", true);
        const content = sheet.contentItem;
        compare(findChild(content, "contactName").text, "Bo");
        tryCompare(findChild(content, "contactPresence"), "text", "On this network", timeout);
        compare(findChild(content, "canTitle").text, "Bo hasn't allowed you to drop in");

        // The same code on both devices: twelve groups of five digits.
        const bChat = openChat(d.b, d.a);
        const code = sheet.view.securityCode;
        verify(/^(\d{5} ){11}\d{5}$/.test(code), code);
        // Bo's sheet is made when it first opens.
        bChat.actions.openContact();
        const bSheet = bChat.actions.contactSheet;
        tryCompare(bSheet, "opened", true);
        compare(bSheet.view.securityCode, code);
        bSheet.close();
        tryCompare(bSheet, "visible", false);
        verify(findChild(content, "securityCode").visible);

        // Cancel leaves the switch off and tells nobody.
        const toggle = findChild(content, "allowSwitch");
        const dialog = findChild(sheet, "dropInDialog");
        verify(toggle.enabled);
        verify(!toggle.checked);
        mouseClick(toggle);
        tryCompare(dialog, "opened", true);
        compare(dialog.title, "Let Bo drop in?");
        verify(!toggle.checked);
        mouseClick(findChild(dialog, "dropInCancel"));
        tryCompare(dialog, "visible", false);
        verify(!toggle.checked);
        verify(!sheet.view.allow);

        // Allowing stores it and tells Bo's device.
        mouseClick(toggle);
        tryCompare(dialog, "opened", true);
        mouseClick(findChild(dialog, "dropInAllow"));
        // The view reads the permission as soon as it is set; the switch shows it once it is
        // stored and the controller tells, which takes longer on a busy machine.
        tryCompare(toggle, "checked", true, timeout);
        verify(sheet.view.allow);
        compare(findChild(content, "allowSubtitle").text,
                "Their calls connect straight away, without you answering. You hear a chime and can end it.");
        const bView = bSheet.view;
        tryCompare(bView, "can", true, timeout);

        // Off asks nothing.
        mouseClick(toggle);
        wait(100);
        verify(!dialog.visible);
        tryCompare(sheet.view, "allow", false, timeout);
        tryCompare(bView, "can", false, timeout);
    }
}
