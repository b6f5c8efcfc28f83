import QtQuick
import QtQuick.Controls
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// The app in a small window, 400 × 640: long names elide before the controls beside them, and
// the times in the chats list stay whole.
TestCase {
    id: test
    name: "SmallWindow"
    when: windowShown

    readonly property int timeout: 20000
    readonly property string longName: "Bartholomew Featherstonehaugh-Worthington the Third"

    function init() {
        Devices.newNetwork();
    }

    function appOf(controller, width, height) {
        const w = width === undefined ? 400 : width;
        const h = height === undefined ? 640 : height;
        const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
        verify(component.status === Component.Ready, component.errorString());
        const app = createTemporaryObject(component, null,
                                          { controller: controller, width: w, height: h });
        app._splashElapsed = true;
        tryCompare(app, "firstScreen", "home", timeout);
        compare(app.width, w);
        compare(app.height, h);
        return app;
    }

    // The left and right edges of an item in the window.
    function edges(item) {
        const left = item.mapToItem(null, 0, 0).x;
        return { left: left, right: left + item.width };
    }

    function test_longNamesElideAndTimesStayWhole() {
        const ada = Devices.make(true);
        tryVerify(() => ada.ready, timeout);
        Devices.onboard(ada, "Ada");
        tryVerify(() => ada.onboarded, timeout);
        Devices.receive(ada, "long-name-device", longName, "hello from far away");

        const app = appOf(ada);
        const home = findChild(app.contentItem, "home");
        tryCompare(home, "opacity", 1);
        const list = findChild(home, "chatsList");
        tryCompare(list, "count", 1, timeout);
        const tile = list.itemAtIndex(0);
        const time = findChild(tile, "chatTime");
        const title = findChild(tile, "chatTitle");
        verify(time.visible);
        verify(time.text.length > 0);
        // The time keeps its whole width, inside the tile and the window; the title gives way.
        tryVerify(() => time.width >= time.implicitWidth);
        verify(edges(time).right <= edges(tile).right);
        verify(edges(time).right <= app.width);
        verify(edges(title).right <= edges(time).left);
        verify(title.truncated);

        app._openConversation("long-name-device");
        let chat = null;
        tryVerify(() => (chat = findChild(app.contentItem, "chatScreen")) !== null, timeout);
        const chatTitle = findChild(chat, "chatTitle");
        const menu = findChild(chat, "chatMenuButton");
        tryCompare(chatTitle, "text", longName);
        tryVerify(() => chat.width === 400);
        verify(menu.visible);
        // The page has slid in: the menu button stands inside the window.
        tryVerify(() => edges(menu).right <= app.width, timeout);
        verify(edges(chatTitle).right <= edges(menu).left,
               "title ends at " + edges(chatTitle).right + ", menu starts at " + edges(menu).left);
        verify(chatTitle.truncated);
    }

    // Every name in the chats list uses the room its row has: whole where it fits, and elided
    // only where it reaches the time, in a small window and a wide one.
    function test_namesUseTheRoomOfTheRow_data() {
        return [
            { tag: "400 x 640", width: 400, height: 640 },
            { tag: "1100 x 760", width: 1100, height: 760 },
        ];
    }
    function test_namesUseTheRoomOfTheRow(data) {
        const names = ["Bo", "Ada Lovelace", "Annika Lindqvist-Holmberg", longName,
                       longName + " of the Outer Hebrides, Keeper of the Northern Lighthouses"];
        const ada = Devices.make(true);
        tryVerify(() => ada.ready, timeout);
        Devices.onboard(ada, "Ada");
        tryVerify(() => ada.onboarded, timeout);
        for (let i = 0; i < names.length; ++i)
            Devices.receive(ada, "device-" + i, names[i], "hi");

        const app = appOf(ada, data.width, data.height);
        const home = findChild(app.contentItem, "home");
        tryCompare(home, "opacity", 1);
        const list = findChild(home, "chatsList");
        tryCompare(list, "count", names.length, timeout);
        const wrong = [];
        const cut = {};
        for (let i = 0; i < names.length; ++i) {
            let tile = null;
            list.positionViewAtIndex(i, ListView.Contain);
            tryVerify(() => (tile = list.itemAtIndex(i)) !== null);
            const title = findChild(tile, "chatTitle");
            const time = findChild(tile, "chatTime");
            tryVerify(() => title.width > 0 && time.width > 0);
            waitForRendering(tile);
            // Between the title and the time lie only the row's two spacings.
            const gap = edges(time).left - edges(title).right;
            if (title.truncated && gap > 13)
                wrong.push(title.text + " cut " + gap + " px before the time");
            if (!title.truncated && title.width < title.implicitWidth - 0.5)
                wrong.push(title.text + " given " + title.width + " of " + title.implicitWidth);
            if (gap < 0)
                wrong.push(title.text + " over the time");
            cut[title.text] = title.truncated;
        }
        compare(wrong.join("; "), "");
        // The longest does not fit even in the wide window; the short ones fit in both.
        compare(cut[names[names.length - 1]], true);
        compare(cut["Bo"], false);
        compare(cut["Ada Lovelace"], false);
    }

    // The selected tab of the bottom bar shows its whole label inside its pill, also in a small
    // window, where the four cannot share the bar evenly; in a wide one they do.
    function test_theSelectedTabShowsItsWholeLabel_data() {
        return [
            { tag: "400 x 640", width: 400, height: 640 },
            { tag: "1100 x 760", width: 1100, height: 760 },
        ];
    }
    function test_theSelectedTabShowsItsWholeLabel(data) {
        const ada = Devices.make(true);
        tryVerify(() => ada.ready, timeout);
        Devices.onboard(ada, "Ada");
        tryVerify(() => ada.onboarded, timeout);
        const app = appOf(ada, data.width, data.height);
        const home = findChild(app.contentItem, "home");
        tryCompare(home, "opacity", 1);
        const bar = findChild(home, "navBar");
        for (const label of ["Settings", "Nearby", "Files", "Chats"]) {
            const tab = findChild(bar, "nav-" + label);
            mouseClick(tab);
            tryVerify(() => tab.current);
            const text = findChild(tab, "navLabel");
            tryVerify(() => text.visible && text.width > 0);
            const inside = () => edges(text).left >= edges(tab).left + 8
                                 && edges(text).right <= edges(tab).right - 8;
            tryVerify(inside, 5000, label + " from " + edges(text).left + " to "
                      + edges(text).right + " in a tab from " + edges(tab).left + " to "
                      + edges(tab).right);
            for (const other of ["Chats", "Nearby", "Files", "Settings"])
                verify(edges(findChild(bar, "nav-" + other)).right <= edges(bar).right);
            // In a wide window the four share the bar evenly, the selected one too.
            if (data.width > 800) {
                waitForRendering(bar);
                verify(Math.abs(tab.width - findChild(bar, "nav-Files").width) < 1,
                       label + " " + tab.width);
            }
        }
    }

    // A short name is shown whole: the title's room is its own width, which is rarely a whole
    // number of pixels, and the layout must not round it down and elide "Bob" to "B…".
    function test_shortNamesShowWhole() {
        const names = ["Bob", "Eve", "Tom", "Bo", "Ann", "Pat", "Ida", "Kai"];
        const ada = Devices.make(true);
        tryVerify(() => ada.ready, timeout);
        Devices.onboard(ada, "Ada");
        tryVerify(() => ada.onboarded, timeout);
        for (const name of names)
            Devices.receive(ada, "device-" + name, name, "hi");

        const app = appOf(ada);
        const home = findChild(app.contentItem, "home");
        tryCompare(home, "opacity", 1);
        const list = findChild(home, "chatsList");
        tryCompare(list, "count", names.length, timeout);
        const cut = [];
        for (let i = 0; i < names.length; ++i) {
            let tile = null;
            list.positionViewAtIndex(i, ListView.Contain);
            tryVerify(() => (tile = list.itemAtIndex(i)) !== null);
            const title = findChild(tile, "chatTitle");
            tryVerify(() => title.width > 0);
            if (title.truncated)
                cut.push(title.text + " in the list");
        }

        app._openConversation("device-Bob");
        let chat = null;
        tryVerify(() => (chat = findChild(app.contentItem, "chatScreen")) !== null, timeout);
        const chatTitle = findChild(chat, "chatTitle");
        tryCompare(chatTitle, "text", "Bob");
        tryVerify(() => chatTitle.width > 0);
        if (chatTitle.truncated)
            cut.push("Bob over the chat");
        compare(cut.join(", "), "");
    }
}
