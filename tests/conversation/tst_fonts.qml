import QtQuick
import QtQuick.Controls
import QtMultimedia
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// Every text of the chat screens, and the tooltips their buttons show, asks for one of the app's
// own fonts and is drawn in it, never in whatever the system would fall back to: also the texts
// and tooltips of the style's controls, which take their font from the style unless told.
TestCase {
    id: test
    name: "AppFonts"
    when: windowShown
    visible: true
    width: 800
    height: 900

    readonly property int timeout: 30000
    property var made: []

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 900);
    }

    function cleanup() {
        mouseMove(test, 1, 1);
        for (const controller of made)
            Devices.setVisible(controller, false);
        const gone = made.map(controller => " \u00B7 " + controller.selfId.slice(0, 4));
        made = [];
        tryVerify(() => Devices.advertised().every(name => gone.every(suffix => !name.endsWith(suffix))),
                  timeout, "the test's devices are hidden");
    }

    Component {
        id: stack
        StackView {
            width: 800
            height: 900
        }
    }
    Component {
        id: videoComponent
        VideoView {
            width: 480
            height: 320
            player: MediaPlayer {}
        }
    }

    function device(name) {
        const controller = Devices.make(true);
        made.push(controller);
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, name);
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }
    function pair() {
        const a = device("Ada");
        const b = device("Bo");
        tryVerify(() => a.isOnline(b.selfId) && b.isOnline(a.selfId), timeout, "devices meet");
        return [a, b];
    }
    function open(controller, conversationId) {
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/ChatScreen.qml");
        verify(component.status === Component.Ready, component.errorString());
        const nav = createTemporaryObject(stack, test);
        nav.push(component, { controller: controller, conversationId: conversationId });
        tryVerify(() => nav.currentItem !== null && nav.busy === false);
        return nav.currentItem;
    }
    function child(item, name) {
        const found = findChild(item, name);
        verify(found !== null, name);
        return found;
    }

    // Whatever under an item has a font: the texts, the fields and areas one types in, and the
    // controls, whose font their content and popups inherit (and the style measures with), also
    // those of a control's content and of its popups while they are open.
    function fontsOf(item, out) {
        if (item === null || item === undefined)
            return out;
        if (item.font !== undefined && item.font !== null && typeof item.font.family === "string")
            out.push(item);
        const children = item.children || [];
        let content = item.contentItem !== undefined ? item.contentItem : null;
        for (let i = 0; i < children.length; ++i) {
            if (children[i] === content)
                content = null;
            fontsOf(children[i], out);
        }
        // A popup sits among the data, not the children.
        const data = item.data || [];
        for (let i = 0; i < data.length; ++i)
            if (data[i] && data[i].children === undefined && data[i].contentItem !== undefined)
                fontsOf(data[i], out);
        // A loader's item, or a control's content item when it is not among the children.
        fontsOf(item.item !== undefined ? item.item : null, out);
        return fontsOf(content, out);
    }
    // What of these is not in the app's fonts: asked for, and, for a text that shows any, what it
    // is actually drawn in.
    function wrongFonts(texts) {
        const allowed = [Theme.bodyFamily, Theme.headingFamily, Theme.iconFamily];
        const wrong = [];
        for (const t of texts) {
            const name = String(t) + (t.text ? " \"" + t.text + "\"" : "");
            if (allowed.indexOf(t.font.family) < 0)
                wrong.push(name + ": " + t.font.family + " " + t.font.pixelSize + " px");
            else if (t.fontInfo !== undefined && t.text !== undefined && t.text.length > 0
                     && !t.fontInfo.family.startsWith(t.font.family))
                wrong.push(name + " drawn in " + t.fontInfo.family);
        }
        return wrong.join("; ");
    }
    // The tooltip a button shows while hovered, through the attached property: the style's own
    // one, shared by every button.
    function hoverTip(button) {
        // As on a desktop with a mouse, where the buttons follow the pointer.
        button.hoverEnabled = true;
        mouseMove(button, button.width / 2, button.height / 2);
        const tip = button.ToolTip.toolTip;
        tryVerify(() => tip.visible && tip.text === button.text, timeout, button.objectName);
        return tip;
    }
    function checkTip(button) {
        const tip = hoverTip(button);
        waitForRendering(tip.contentItem);
        compare(wrongFonts(fontsOf(tip, [])), "", button.objectName);
        mouseMove(test, 1, 1);
        tryVerify(() => !tip.visible, timeout);
    }

    function test_aChat() {
        const [a, b] = pair();
        Devices.sendText(b, a.selfId, "Hello there");
        const screen = open(a, b.selfId);
        tryCompare(screen.thread, "count", 1, timeout);
        waitForRendering(screen);
        const texts = fontsOf(screen, []);
        verify(texts.length > 3, String(texts.length));
        compare(wrongFonts(texts), "");
    }

    // Just made, before anyone wrote in it.
    function test_aGroupChatJustMade() {
        const [a, b] = pair();
        const group = Devices.makeGroup(a, "Lunch", b);
        const screen = open(a, group);
        compare(screen.chat.title, "Lunch");
        waitForRendering(screen);
        const texts = fontsOf(screen, []);
        verify(texts.length > 3, String(texts.length));
        compare(wrongFonts(texts), "");
    }

    function test_theComposersTooltips() {
        const [a, b] = pair();
        const screen = open(a, b.selfId);
        waitForRendering(screen);
        checkTip(child(screen, "attachButton"));
        checkTip(child(screen, "sendButton"));
    }

    function test_theVideoViewsTooltip() {
        const view = createTemporaryObject(videoComponent, test);
        waitForRendering(view);
        checkTip(child(view, "bigPlay"));
    }
}
