import QtQml
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Browser
import Tolvia.Calls
import Tolvia.Sharing

// The root of the app: the theme, the first screen (splash, onboarding or home), the pages on a
// StackView, the layers above every page, dialog and sheet, and the two ways in which the rest
// of the system opens a conversation or a share.
ApplicationWindow {
    id: app

    required property AppController controller

    // Screens still to come plug in here; an empty slot shows nothing.
    property Component chatScreen: chatPage
    property Component searchScreen: searchPage
    property Component newGroupScreen: newGroupPage
    property Component browserAccessScreen: browserAccessPage
    property Component shareScreen: shareTargetPage
    property Component pairingCard: floatingPairingCard
    property Component lockScreen: lockPage
    property Component callScreen: callPage
    property Component walkieScreen: walkiePage
    property Component walkieBar: walkieBarPage

    property bool _splashElapsed: false
    property string _minimisedWalkie: ""
    property string _expandedWalkie: ""
    // Opening requests made before start-up finished, in the order they were made.
    property var _waiting: []
    // The newest share that arrived before start-up finished.
    property var _waitingShare: undefined

    // "splash", "home" or "onboarding".
    readonly property string firstScreen: {
        if (!controller.failed && (!controller.ready || !_splashElapsed))
            return "splash";
        if (!controller.ready || controller.onboarded)
            return "home";
        return "onboarding";
    }
    // Which view of the current call shows: "none", "bar", "walkie" or "call".
    function callLayerFor(callId: string, walkie: bool, incoming: bool): string {
        if (callId.length === 0)
            return "none";
        if (!walkie)
            return "call";
        if (callId === _minimisedWalkie || (incoming && callId !== _expandedWalkie))
            return "bar";
        return "walkie";
    }
    readonly property Call currentCall: controller.call
    readonly property string callLayer: currentCall ? callLayerFor(currentCall.callId, currentCall.walkie,
                                                                 currentCall.incoming)
                                                    : "none"
    // The navigator and the layers, for the code that tests and pictures the root.
    readonly property StackView navigator: nav
    readonly property Popup pairingLayer: pairingLayer
    readonly property Popup lockLayer: lockLayer
    readonly property Popup callLayerPopup: callLayerPopup
    readonly property bool walkieBarShown: callLayer === "bar" && walkieBar !== null
    // What the root hears from outside QML, for the code that tests the root.
    readonly property RootState hostState: rootState
    // The one host of short messages, for every screen.
    readonly property MessageHost messages: messageHost

    width: 1280
    height: 800
    visible: true
    title: "Tolvia"
    color: Theme.surface

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.surfaceContent
    font.family: Theme.bodyFamily

    // The desktop's preference, from its portal; where none is told (Qt 6.4 reads no colour
    // scheme of its own), the brightness of the platform's window colour.
    SystemPalette { id: platformColours }
    readonly property bool systemDark: DesktopScheme.known ? DesktopScheme.dark
                                                           : platformColours.window.hslLightness < 0.5
    readonly property bool wantDark: controller.themeMode.mode === "system" ? systemDark
                                                                         : controller.themeMode.mode !== "light"
    onWantDarkChanged: Theme.dark = wantDark

    RootState {
        id: rootState
        controller: app.controller
        onOpenRequested: (conversationId) => app._openConversation(conversationId)
        onShareRequested: (payload) => app._openShare(payload)
    }

    Timer {
        id: splashTimer
        interval: 1500
        running: true
        onTriggered: app._splashElapsed = true
    }

    Component.onCompleted: {
        Theme.snap(wantDark);
        rootState.watchWindow(app);
        rootState.onVisible();
    }

    Connections {
        target: app.controller
        function onChanged() {
            if (app.controller.ready && app._waitingShare !== undefined) {
                const share = app._waitingShare;
                app._waitingShare = undefined;
                app._openShare(share);
            }
            if (app.controller.ready && app._waiting.length > 0) {
                const waiting = app._waiting;
                app._waiting = [];
                for (const id of waiting)
                    app._open(id);
            }
        }
    }

    // Opens the conversation on top of the home screen, closing every page, sheet and popup
    // above the first; before start-up has finished it waits for it.
    function _openConversation(conversationId: string) {
        if (!controller.ready) {
            _waiting.push(conversationId);
            return;
        }
        _open(conversationId);
    }

    function _open(conversationId: string) {
        _closeAboveFirst();
        const screen = conversationId === "web-access" ? browserAccessScreen : chatScreen;
        if (screen === null)
            return;
        nav.push(screen, { controller: controller, conversationId: conversationId });
    }

    // The pushed pages of search, the gallery and the group screens, for the screens that lead
    // to them. A new group's chat opens once it is made.
    function openSearch() {
        nav.push(searchScreen, { controller: controller });
    }
    function openNewGroup() {
        nav.push(newGroupScreen, {
            controller: controller,
            done: (groupId) => nav.push(chatScreen, { controller: controller, conversationId: groupId })
        });
    }
    function openGroupInfo(groupId: string) {
        nav.push(groupInfoPage, { controller: controller, groupId: groupId });
    }
    function openGallery(conversationId: string) {
        nav.push(galleryScreen, { controller: controller, conversationId: conversationId });
    }

    function _closeAboveFirst() {
        rootState.closePopups(app);
        nav.pop(null);
    }

    // Opens the share-target screen for files and text shared into the app, over the first
    // screen, in place of one already open; before start-up has finished it waits for it, and
    // a share before onboarding is finished is dropped. Sending to exactly one chat opens it.
    function _openShare(payload) {
        if (payload === undefined || payload === null)
            return;
        if (!controller.ready) {
            _waitingShare = payload;
            return;
        }
        if (!controller.onboarded || shareScreen === null)
            return;
        _closeAboveFirst();
        nav.push(shareScreen, {
            controller: controller,
            payload: payload,
            messages: messageHost,
            done: (chats) => {
                if (chats.length === 1)
                    app._open(chats[0]);
            }
        });
    }

    // Layer 1: the pages, on the surface colour; inset at the bottom while the walkie bar shows.
    // Under a call's full-window screen they are not drawn (opacity 0 keeps them, their state
    // and their focus as they are): each frame of that screen's pulse would draw them too, all
    // of the window again on the processor under a software renderer.
    PageStack {
        id: nav
        objectName: "navigator"
        anchors.fill: parent
        anchors.bottomMargin: app.walkieBarShown ? 96 : 0
        opacity: callLayerPopup.visible && app.callLayer !== "bar" ? 0 : 1
        initialItem: firstPage
    }

    Component {
        id: chatPage
        ChatScreen {
            groupInfoScreen: groupInfoPage // qmllint disable unqualified
            mediaViewer: mediaViewerPage // qmllint disable unqualified
        }
    }

    Component {
        id: shareTargetPage
        ShareScreen {}
    }

    Component {
        id: relayScreen
        RelayScreen {}
    }

    // Browser access: its screen, and the card of the oldest browser asking to connect.
    WebAccessView {
        id: webAccess
        controller: app.controller
    }
    Component {
        id: browserAccessPage
        WebAccessScreen {
            messages: messageHost // qmllint disable unqualified
        }
    }
    Component {
        id: floatingPairingCard
        WebPairingCard {
            controller: app.controller // qmllint disable unqualified
            pairing: webAccess.firstWaiting // qmllint disable unqualified
            floating: true
        }
    }

    Component {
        id: lockPage
        LockScreen {}
    }
    Component {
        id: lockSettingsPage
        AppLockSettingsScreen {}
    }
    Component {
        id: backupScreen
        BackupScreen {}
    }

    Component {
        id: searchPage
        SearchScreen {}
    }
    Component {
        id: newGroupPage
        NewGroupScreen {}
    }
    Component {
        id: groupInfoPage
        GroupInfoScreen {}
    }
    Component {
        id: mediaViewerPage
        MediaViewer {}
    }
    Component {
        id: galleryScreen
        ChatGalleryScreen {}
    }

    Item {
        id: firstPage
        objectName: "firstPage"

        // The splash is made with the root and goes once it has faded out: its animations run
        // only while it can be seen.
        Loader {
            id: splash
            objectName: "splash"
            anchors.fill: parent
            readonly property bool shown: app.firstScreen === "splash"
            opacity: shown ? 1 : 0
            visible: opacity > 0
            active: visible
            Behavior on opacity {
                NumberAnimation { duration: 450; easing.type: splash.shown ? Easing.OutCubic : Easing.Linear }
            }
            sourceComponent: SplashView {}
        }

        // Onboarding is made when it is to be shown and goes once it has faded out; a page
        // pushed over it (the photo crop screen) hides it without ending it.
        Loader {
            id: onboarding
            objectName: "onboarding"
            anchors.fill: parent
            readonly property bool shown: app.firstScreen === "onboarding"
            enabled: shown
            opacity: shown ? 1 : 0
            visible: opacity > 0
            active: opacity > 0
            Behavior on opacity {
                NumberAnimation { duration: 450; easing.type: onboarding.shown ? Easing.OutCubic : Easing.Linear }
            }
            sourceComponent: OnboardingScreen {
                // Qt 6.4 has no bound components, so the screen reaches the root unqualified.
                controller: app.controller // qmllint disable unqualified
            }
        }

        // One and the same home screen, whether start-up failed or not.
        HomeScreen {
            id: home
            objectName: "home"
            anchors.fill: parent
            controller: app.controller
            navigator: nav
            messages: messageHost
            chatScreen: app.chatScreen
            relayScreen: relayScreen
            lockSettingsScreen: lockSettingsPage
            backupScreen: backupScreen
            searchScreen: app.searchScreen
            newGroupScreen: app.newGroupScreen
            readonly property bool shown: app.firstScreen === "home"
            enabled: shown
            opacity: shown ? 1 : 0
            visible: opacity > 0
            Behavior on opacity {
                NumberAnimation { duration: 450; easing.type: home.shown ? Easing.OutCubic : Easing.Linear }
            }
        }
    }

    // Short messages lie above the pages and their sheets and below the layers; they stay clear
    // of the walkie bar and, on the home screen, of its tab bar, and in a chat of its composer.
    MessageHost {
        id: messageHost
        objectName: "messageHost"
        bottomOffset: (app.walkieBarShown ? 96 : 0)
                      + (nav.depth === 1 && home.shown ? home.barRoom : 0)
                      + ((nav.currentItem as ChatScreen)?.messageRoom ?? 0)
    }

    // Layers 2 to 4 lie in the window's overlay in the order the theme gives: the pairing card
    // beneath every sheet and dialog, the lock and the call above them all.
    Popup {
        id: pairingLayer
        objectName: "pairingLayer"
        readonly property bool persistent: true
        z: Theme.cardLayer
        parent: Overlay.overlay
        visible: app.controller.ready && !rootState.locked && app.pairingCard !== null
                 && webAccess.waiting.length > 0
        closePolicy: Popup.NoAutoClose
        modal: false
        padding: 0
        background: null
        x: (app.width - width) / 2
        y: 8
        width: Math.min(480, app.width - 24)
        contentItem: Loader { sourceComponent: app.pairingCard }
    }

    // The lock covers every page, sheet and dialog and takes the keyboard from them; the call
    // layer above it stays usable, so that a call can be answered while the app is locked.
    Popup {
        id: lockLayer
        objectName: "lockLayer"
        readonly property bool persistent: true
        z: Theme.lockLayer
        focus: true
        parent: Overlay.overlay
        visible: rootState.locked && app.lockScreen !== null
        closePolicy: Popup.NoAutoClose
        modal: true
        padding: 0
        x: 0
        y: 0
        width: app.width
        height: app.height
        // A new lock screen, empty, every time the app locks.
        contentItem: Loader {
            objectName: "lockLoader"
            focus: true
            active: rootState.locked
            sourceComponent: app.lockScreen
        }
    }

    // A dialog that opens by itself beneath the lock (a restore finishing, a browser asking)
    // takes the keyboard as it opens; while locked it goes back to the lock screen at once, so
    // that nothing typed lands beneath it. A call's full screen above the lock keeps it.
    onActiveFocusItemChanged: {
        if (_keyboardLeftLock())
            lockFocus.restart();
    }
    function _keyboardLeftLock(): bool {
        return lockLayer.visible && activeFocusItem !== null && !lockLayer.activeFocus
               && !callLayerPopup.activeFocus;
    }
    // Once the dialog has finished taking the focus.
    Timer {
        id: lockFocus
        interval: 0
        onTriggered: {
            if (app._keyboardLeftLock())
                lockLayer.forceActiveFocus();
        }
    }

    Popup {
        id: callLayerPopup
        objectName: "callLayer"
        readonly property bool persistent: true
        readonly property Component shownScreen: app.callLayer === "call" ? app.callScreen
                                               : app.callLayer === "walkie" ? app.walkieScreen
                                               : app.callLayer === "bar" ? app.walkieBar : null
        z: Theme.callLayer
        parent: Overlay.overlay
        // Shown once its screen has been built, whole.
        property bool screenBuilt: false
        visible: shownScreen !== null && app.currentCall !== null && screenBuilt
        // The full screens take the keyboard from the lock screen and the pages below; the bar
        // leaves it where it is, so that typing goes on underneath.
        focus: app.callLayer !== "bar"
        closePolicy: Popup.NoAutoClose
        modal: app.callLayer !== "bar"
        // The full screens hide everything: no dimming to draw under them on every frame.
        Overlay.modal: Item {}
        padding: 0
        background: null
        // A call shows at once and goes at once: no scaling or fading over the window.
        enter: null
        exit: null
        x: 0
        y: app.callLayer === "bar" ? app.height - 96 : 0
        width: app.width
        height: app.callLayer === "bar" ? 96 : app.height
        // Built a piece at a time between frames: made in one go, the call screen held the
        // loop for a good part of a tenth of a second just as the call began to ring.
        contentItem: Loader {
            objectName: "callLayerLoader"
            asynchronous: true
            focus: true
            onStatusChanged: callLayerPopup.screenBuilt = status === Loader.Ready
            active: app.currentCall !== null
            sourceComponent: callLayerPopup.shownScreen
        }
    }

    // The views of the current call. Each is made for the call it shows and goes with it.
    Component {
        id: callPage
        CallScreen {
            call: app.currentCall // qmllint disable unqualified
            onCloseRequested: app.controller.clearCall() // qmllint disable unqualified
        }
    }
    Component {
        id: walkiePage
        WalkieScreen {
            call: app.currentCall // qmllint disable unqualified
            onCloseRequested: app.controller.clearCall() // qmllint disable unqualified
            onMinimiseRequested: {
                app._expandedWalkie = ""; // qmllint disable unqualified
                app._minimisedWalkie = call.callId; // qmllint disable unqualified
            }
        }
    }
    Component {
        id: walkieBarPage
        WalkieBar {
            call: app.currentCall // qmllint disable unqualified
            onCloseRequested: app.controller.clearCall() // qmllint disable unqualified
            onOpenRequested: {
                app._minimisedWalkie = ""; // qmllint disable unqualified
                app._expandedWalkie = call.callId; // qmllint disable unqualified
            }
        }
    }
}
