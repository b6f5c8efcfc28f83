import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// The page of one conversation, one to one or a group: the header with the title, presence and
// typing, the items newest at the bottom, and at the bottom the composer, or the notice why the
// chat cannot be continued. It marks what arrives as read while it is seen, and tells the
// controller which conversation is open so that no notification shows for it.
//
// The sheets and pages it opens come from their own files and plug in through the Component
// properties below; each is made with this screen as `chat`.
Page {
    id: page
    objectName: "chatScreen"

    required property AppController controller
    required property string conversationId
    // A message to show when the page opens (a search hit); empty for none.
    property string messageId: ""

    // The area at the bottom while the chat can be written to.
    property Component composer: fullComposer
    // Popups opened with {chat: page} (and the message for the actions); null shows no entry.
    property Component chatMenu: null
    property Component contactSheet: null
    property Component actionsSheet: null
    // Pages pushed with {controller, conversationId} (and the message for the viewer).
    property Component groupInfoScreen: null
    property Component mediaViewer: null

    // The same requests as signals, for whoever plugs in without a component.
    signal actionsRequested(string messageId)
    signal chatMenuRequested()
    signal contactRequested()
    signal infoRequested()

    // What the composer and the sheets share with the page.
    property string replyTarget: ""
    property string editTarget: ""
    property bool recording: false
    // The message the last jump went to, and the one shown highlighted.
    property string jumpTarget: ""
    property string highlighted: ""
    // The last short message this page showed.
    property string lastNotice: ""
    // Incoming items not read yet in the rows below the visible part of the list.
    property int newBelow: 0

    readonly property ChatView chat: view
    readonly property ThreadModel thread: threadModel
    readonly property ListView list: listView
    // Seen by the user: the page is the current one, and the window shows and has the focus.
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
                                     && Window.window.active
                                     && Window.window.visibility !== Window.Minimized
                                     && view.appInFront
    // The room at the bottom that short messages keep clear of: the composer or the notice in
    // its place, which they would otherwise cover while one types.
    readonly property real messageRoom: bottom.height

    ChatView {
        id: view
        controller: page.controller
        conversationId: page.conversationId
        onChanged: page._lookSoon()
    }

    ThreadModel {
        id: threadModel
        controller: page.controller
        conversationId: page.conversationId
    }

    onOnScreenChanged: _follow()
    Component.onCompleted: {
        _follow();
        if (messageId.length > 0)
            firstJump.start();
    }

    // After the first frame: the list has its size and can scroll.
    Timer {
        id: firstJump
        interval: 0
        onTriggered: page.jumpTo(page.messageId)
    }

    Timer {
        id: markSoon
        interval: 0
        onTriggered: page._markIfSeen()
    }
    Component.onDestruction: view.leave()

    // What is done to a message and to the chat: the actions sheet and the sheets it leads to,
    // the chat menu's choices and the contact sheet.
    readonly property ChatActions actions: actions
    ChatActions {
        id: actions
        objectName: "chatActions"
        controller: page.controller
        conversationId: page.conversationId
        composer: bottom.item as ChatComposer
        messages: (page.ApplicationWindow.window as CorvaneApp)?.messages ?? null
        canSend: view.canSend
        onGroupInfoRequested: page.openTitle()
        onGalleryRequested: {
            if (page.StackView.view !== null)
                page.StackView.view.push(gallery, { controller: page.controller, conversationId: page.conversationId });
        }
    }
    onActionsRequested: (id) => actions.showActions(id)
    onContactRequested: actions.openContact()

    Component {
        id: gallery
        ChatGalleryScreen {}
    }

    function _follow() {
        if (onScreen) {
            view.enter();
            markSoon.restart();
        } else {
            view.leave();
        }
    }

    function _lookSoon() {
        if (view.unread > 0 || newBelow > 0)
            markSoon.restart();
    }

    // A key on the focused row of the list: its menu or its sheet.
    function _rowKey(event) {
        const row = listView.currentItem;
        if (row === null || !listView.activeFocus)
            return;
        const menuKey = actions.isMenuKey(event);
        const enter = event.key === Qt.Key_Return || event.key === Qt.Key_Enter;
        if (!menuKey && !enter)
            return;
        event.accepted = true;
        row["openActions"](menuKey);
    }

    // A right click on a row gives it the keyboard focus, as a desktop list's does: the menu
    // then gives the focus back to that row, not to wherever it was before.
    function _focusRow(index: int) {
        listView.forceActiveFocus(Qt.MouseFocusReason);
        listView.currentIndex = index;
    }

    // The row at the bottom (or top) edge of the visible part of the list; -1 when none is
    // there. The edge may fall into the gap between two rows or into the list's margin.
    function _rowAtEdge(bottom: bool): int {
        for (let d = 0; d <= 64; d += 4) {
            const y = bottom ? listView.contentY + listView.height - 1 - d : listView.contentY + d;
            const row = listView.indexAt(listView.width / 2, y);
            if (row >= 0)
                return row;
        }
        return -1;
    }

    // After the frame that shows them: unread items count as read only while they can be seen,
    // and only once the newest of them has been in view. Marking reads the whole conversation,
    // and everything older than the newest lies on the way up to it. Items that have no row
    // (reactions, edits) have nothing to be seen.
    function _markIfSeen() {
        if (view.unread <= 0) {
            newBelow = 0;
            return;
        }
        const newest = threadModel.newestUnreadRow();
        const lowest = listView.visible ? _rowAtEdge(true) : -1;
        if (newest >= 0 && lowest < 0) {
            newBelow = 0;
            return;
        }
        // A list shorter than the view has nothing above its oldest row.
        const highest = newest >= 0 ? _rowAtEdge(false) : -1;
        const seen = newest < 0 || (newest >= lowest && (highest < 0 || newest <= highest));
        newBelow = seen ? 0 : threadModel.unreadBelow(lowest);
        if (seen && onScreen)
            view.markRead();
    }

    // A short message at the bottom of the window for 4 s.
    function say(text: string) {
        lastNotice = text;
        const root = ApplicationWindow.window as CorvaneApp;
        if (root !== null)
            root.messages.show(text, "", null);
    }

    // Scrolls to the message and highlights it for 1400 ms.
    function jumpTo(target: string) {
        const where = view.find(target);
        const row = where === "shown" ? threadModel.rowOf(target) : -1;
        if (row < 0) {
            say(where === "expired" ? "That message has disappeared" : "That message isn't on this device");
            return;
        }
        jumpTarget = target;
        listView.positionViewAtIndex(row, ListView.Center);
        // Rows made on the way have their real heights only once built: centre again.
        settle.target = target;
        settle.left = 3;
        settle.restart();
        highlighted = target;
        unhighlight.target = target;
        unhighlight.restart();
    }

    Timer {
        id: settle
        property string target
        property int left: 0
        interval: 16
        repeat: true
        onTriggered: {
            const row = threadModel.rowOf(target);
            if (row >= 0)
                listView.positionViewAtIndex(row, ListView.Center);
            if (--left <= 0 || row < 0)
                stop();
        }
    }

    Timer {
        id: unhighlight
        property string target
        interval: 1400
        onTriggered: if (page.highlighted === target) page.highlighted = ""
    }

    function showActions(id: string) {
        actionsRequested(id);
        if (actionsSheet !== null)
            (actionsSheet.createObject(page, { chat: page, messageId: id }) as Popup)?.open();
    }

    function openChatMenu() {
        chatMenuRequested();
        if (chatMenu !== null)
            (chatMenu.createObject(page, { chat: page }) as Popup)?.open();
    }

    function openTitle() {
        if (view.group) {
            infoRequested();
            if (groupInfoScreen !== null && page.StackView.view !== null)
                page.StackView.view.push(groupInfoScreen, { controller: controller, conversationId: conversationId });
        } else if (!view.legacy) {
            contactRequested();
            if (contactSheet !== null)
                (contactSheet.createObject(page, { chat: page }) as Popup)?.open();
        }
    }

    // A tapped photo or video: the viewer when there is one, else the system's.
    function openMedia(id: string, path: string) {
        if (mediaViewer !== null && page.StackView.view !== null)
            page.StackView.view.push(mediaViewer, { controller: controller, conversationId: conversationId, messageId: id });
        else
            openFile(path);
    }

    // A plain file opens in the system's default application; one that would run code is named
    // first and opens only when the user says so.
    // Calls from a chat that can be written to: with its person, or with the whole group.
    readonly property bool canCall: !view.legacy && view.canSend

    // Starts a call; a refusal shows as a short message, also when the page went meanwhile.
    function startCall(video: bool, dropIn: bool) {
        const host = (page.ApplicationWindow.window as CorvaneApp)?.messages ?? null;
        controller.placeCall(conversationId, dropIn, video).then((refusal) => {
            if (refusal.length > 0 && host !== null)
                host.show(refusal);
        });
    }

    // Opens a walkie-talkie with the chat's people; a refusal shows as a short message.
    function startWalkie() {
        const host = (page.ApplicationWindow.window as CorvaneApp)?.messages ?? null;
        controller.placeWalkie(conversationId).then((refusal) => {
            if (refusal.length > 0 && host !== null)
                host.show(refusal);
        });
    }

    function openFile(path: string) {
        runConfirm.active = true;
        (runConfirm.item as OpenFileDialog).request(path);
    }

    background: Rectangle { color: Theme.surface }

    header: Rectangle {
        objectName: "chatHeader"
        implicitHeight: 64
        color: Theme.background

        // In the column the messages keep to.
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.readable(page.width, 4)
            anchors.rightMargin: Theme.readable(page.width, 8)
            spacing: 4

            IconButton {
                objectName: "backButton"
                iconName: "arrow_back"
                text: "Back"
                onClicked: if (page.StackView.view !== null) page.StackView.view.pop()
            }

            Item {
                id: titleArea
                objectName: "titleArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // Reached by Tab as the header's buttons are: Enter or Space does what a click
                // does, the Menu key or Shift+F10 opens the person's menu as a right click does.
                activeFocusOnTab: !view.legacy
                Accessible.role: Accessible.Button
                Accessible.name: view.title
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                            || event.key === Qt.Key_Space) {
                        event.accepted = true;
                        page.openTitle();
                    } else if (page.actions.isMenuKey(event) && !view.group) {
                        event.accepted = true;
                        page.actions.showPersonMenuFor(titleArea);
                    }
                }

                Rectangle {
                    objectName: "titleFocusRing"
                    visible: titleArea.activeFocus
                    anchors.fill: parent
                    anchors.topMargin: 2
                    anchors.bottomMargin: 2
                    radius: 12
                    color: "transparent"
                    border.width: Theme.focusRingWidth
                    border.color: Theme.focusRing
                }

                RowLayout {
                    anchors.fill: parent
                    spacing: 12

                    Avatar {
                        objectName: "headerAvatar"
                        avatarId: page.conversationId
                        name: view.title
                        radius: 21
                        ring: view.present
                        icon: view.group ? "group" : ""
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            Text {
                                objectName: "chatTitle"
                                // Fills up to its own width and elides below it: a Text that does
                                // not fill keeps its whole width and runs under the menu button.
                                // Rounded up: the layout rounds a fraction of a pixel down, which
                                // would elide a name that fits ("B…").
                                Layout.fillWidth: true
                                Layout.maximumWidth: Math.ceil(implicitWidth)
                                text: view.title
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font: Theme.chatTitle
                                color: Theme.text
                            }
                            MaterialIcon {
                                objectName: "timerIcon"
                                visible: view.timer > 0
                                name: "timer"
                                size: 16
                                tint: Theme.signalSet.mutedText
                                Accessible.ignored: false
                                Accessible.role: Accessible.Graphic
                                Accessible.name: "Disappearing messages on"
                            }
                            Item { Layout.fillWidth: true }
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            Rectangle {
                                objectName: "presenceDot"
                                visible: view.present && view.typing.length === 0
                                width: 7
                                height: 7
                                radius: 3.5
                                color: Theme.signalSet.lime
                            }
                            Text {
                                objectName: "statusLine"
                                Layout.fillWidth: true
                                text: view.typing.length > 0 ? view.typing : view.statusLine
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font: Theme.bodySmall
                                color: view.typing.length > 0 || view.present ? Theme.signalSet.accent
                                                                              : Theme.signalSet.mutedText
                            }
                        }
                    }
                }

                TapHandler {
                    enabled: !view.legacy
                    onTapped: page.openTitle()
                }
                // The person's menu, with what their sheet offers; a group is no one person.
                TapHandler {
                    enabled: !view.legacy && !view.group
                    acceptedButtons: Qt.RightButton
                    onTapped: (point) => actions.showPersonMenu(titleArea, point.position.x, point.position.y)
                }
            }

            // Calls with the person of a one-to-one chat; a drop-in when they allow it.
            IconButton {
                objectName: "dropInButton"
                visible: page.canCall && !view.group && view.peerAllowsDropIn
                iconName: "sensors"
                text: "Drop in"
                onClicked: page.startCall(false, true)
            }
            IconButton {
                objectName: "voiceCallButton"
                visible: page.canCall
                iconName: "call"
                text: view.group ? "Group voice call" : "Voice call"
                onClicked: page.startCall(false, false)
            }
            IconButton {
                objectName: "videoCallButton"
                visible: page.canCall
                iconName: "videocam"
                text: view.group ? "Group video call" : "Video call"
                onClicked: page.startCall(true, false)
            }

            ChatMenu {
                pinned: view.pinned
                muted: view.muted
                group: view.group
                legacy: view.legacy
                groupLeft: actions.tools.left
                timer: view.timer
                onSelected: (value) => {
                    page.chatMenuRequested();
                    actions.menuSelected(value);
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Text {
                objectName: "emptyThread"
                visible: threadModel.count === 0
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: view.present ? "Say hello. Everything here stays on this network." : "Say hello."
                font: Theme.bodyLarge
                color: Theme.signalSet.mutedText
            }

            ListView {
                id: listView
                objectName: "threadList"
                visible: threadModel.count > 0
                anchors.fill: parent
                anchors.leftMargin: Theme.readable(page.width, 12)
                anchors.rightMargin: Theme.readable(page.width, 12)
                verticalLayoutDirection: ListView.BottomToTop
                spacing: 6
                clip: true
                topMargin: 8
                bottomMargin: 8
                reuseItems: true
                cacheBuffer: 400
                highlightFollowsCurrentItem: false
                model: threadModel
                delegate: rowDelegate
                // The keyboard reaches the messages as a desktop chat's do: Tab gives the list the
                // focus on the newest row in view, the arrows go from row to row, the Menu key or
                // Shift+F10 opens the focused message's menu at it and Enter its sheet, as a long
                // press does. The one ring of the list marks the focused row.
                activeFocusOnTab: true
                keyNavigationEnabled: true
                // qmllint disable unqualified
                highlight: Rectangle {
                    objectName: "focusRing"
                    readonly property Item row: listView.currentItem
                    visible: listView.activeFocus && row !== null
                    x: row ? row.x - 3 : 0
                    y: row ? row.y - 3 : 0
                    width: row ? row.width + 6 : 0
                    height: row ? row.height + 6 : 0
                    radius: 12
                    color: "transparent"
                    border.width: Theme.focusRingWidth
                    border.color: Theme.focusRing
                }
                // qmllint enable unqualified
                // Until the keyboard has been in the list, its current row is only the list's
                // first, whatever came after it.
                property bool _visited: false
                onActiveFocusChanged: {
                    if (!activeFocus)
                        return;
                    // The row the keyboard was on while it is in view, else the newest in view;
                    // a list shorter than the view has no row at its top edge, and all of it is
                    // in view.
                    const newest = page._rowAtEdge(true);
                    const top = page._rowAtEdge(false);
                    const oldest = top >= 0 ? top : count - 1;
                    if (newest >= 0 && (!_visited || currentIndex < newest || currentIndex > oldest))
                        currentIndex = newest;
                    _visited = true;
                }
                Keys.onPressed: (event) => page._rowKey(event)
                onContentYChanged: page._lookSoon()
                onHeightChanged: page._lookSoon()
                onContentHeightChanged: page._lookSoon()
            }

            // New items arrived below what is in view: a tap goes down to the newest.
            IconButton {
                id: toNewest
                objectName: "newBelow"
                visible: page.newBelow > 0
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                iconName: "arrow_downward"
                text: "Newest messages"
                background: Rectangle {
                    radius: width / 2
                    color: Theme.background
                    border.color: Theme.signalSet.line
                }
                onClicked: listView.positionViewAtBeginning()

                Badge {
                    objectName: "newBelowCount"
                    anchors.right: parent.right
                    anchors.top: parent.top
                    count: page.newBelow
                }
            }
        }

        Loader {
            id: bottom
            objectName: "composerArea"
            Layout.fillWidth: true
            sourceComponent: view.canSend ? page.composer : cannotContinue
            onLoaded: if (item.hasOwnProperty("chat")) item["chat"] = page
        }
    }

    // The rows reach the page and its view by id.
    // qmllint disable unqualified
    Component {
        id: rowDelegate

        Item {
            id: row

            required property int index
            required property string messageId
            required property string kind
            required property string text
            required property bool outgoing
            required property string time
            required property string status
            required property string senderLabel
            required property string fileName
            required property real fileSize
            required property string filePath
            required property real progress
            required property bool receiving
            required property bool paused
            required property bool edited
            required property bool deleted
            required property var reactions
            required property bool seenByAll
            required property int deliveredCount
            required property int recipientCount
            required property string relayName
            required property real ttl
            required property bool image
            required property bool video
            required property bool firstOfRun
            required property var quote
            required property string replyTo
            required property var call
            required property string eventText
            required property bool fileMissing
            required property var voice
            // Follows the progress: each step of the transfer reads it again.
            readonly property real speed: progress >= 0 ? threadModel.speedOf(messageId) : -1
            required property real lastProgress
            required property size imageSize

            readonly property bool isBubble: kind !== "call" && kind !== "event" && kind !== "timer"

            width: ListView.view.width
            height: content.height

            // From the keyboard: the message's menu at its box, or its sheet; the rows that
            // are no message have neither.
            function openActions(menu: bool) {
                const swipe = content.item as SwipeToReply;
                const bubble = swipe !== null && swipe.content.length > 0
                               ? swipe.content[0] as ChatBubble : null;
                if (bubble === null)
                    return;
                if (menu)
                    page.actions.showMenuFor(row.messageId, bubble.boxItem);
                else
                    page.showActions(row.messageId);
            }

            Rectangle {
                objectName: "highlight"
                anchors.fill: parent
                anchors.margins: -3
                radius: 12
                color: page.highlighted === row.messageId ? Theme.foundMessage : "transparent"
                Behavior on color { ColorAnimation { duration: 300 } }
            }

            Loader {
                id: content
                width: row.width
                sourceComponent: row.kind === "call" ? callItem
                               : row.kind === "event" || row.kind === "timer" ? eventItem
                               : bubbleItem
            }

            Component {
                id: callItem
                CallRow {
                    call: row.call
                    outgoing: row.outgoing
                    group: view.group
                    senderName: row.senderLabel
                    time: row.time
                    peerAllowsDropIn: view.peerAllowsDropIn
                    canCall: page.canCall
                    onCallRequested: (video, dropIn) => page.startCall(video, dropIn)
                }
            }

            Component {
                id: eventItem
                EventLine { text: row.eventText }
            }

            Component {
                id: bubbleItem
                // Pulled to the right, a bubble is answered; not in a chat that cannot send.
                SwipeToReply {
                    active: view.canSend && !row.deleted
                    onReplyRequested: (page.actions.composer as ChatComposer)?.startReply(row.messageId)
                    ChatBubble {
                        id: rowBubble
                        objectName: "bubble"
                        width: row.width
                        messageId: row.messageId
                        kind: row.kind
                        outgoing: row.outgoing
                        text: row.text
                        deleted: row.deleted
                        edited: row.edited
                        time: row.time
                        ttl: row.ttl
                        status: row.status
                        paused: row.paused
                        relayName: row.relayName
                        deliveredCount: row.deliveredCount
                        recipientCount: row.recipientCount
                        seenByAll: row.seenByAll
                        fileName: row.fileName
                        fileSize: row.fileSize
                        filePath: row.filePath
                        image: row.image
                        video: row.video
                        fileMissing: row.fileMissing
                        voice: row.voice
                        controller: page.controller
                        receiving: row.receiving
                        progress: row.progress
                        lastProgress: row.lastProgress
                        speed: row.speed
                        imageSize: row.imageSize
                        reactions: row.reactions
                        quote: row.quote
                        senderLabel: view.group && !row.outgoing && row.firstOfRun ? row.senderLabel : ""
                        canReact: view.canSend && !row.deleted
                        maxWidth: row.width * 0.78
                        onActionsRequested: page.showActions(row.messageId)
                        onMenuRequested: (item, x, y) => {
                            // A right click on the message, not its hover bar's More.
                            if (item === rowBubble.boxItem)
                                page._focusRow(row.index);
                            page.actions.showMenu(row.messageId, item, x, y, false);
                        }
                        onReactionsRequested: (item) => page.actions.showMenu(row.messageId, item, item.width / 2, item.height, true)
                        onReplyRequested: (page.actions.composer as ChatComposer)?.startReply(row.messageId)
                        onMediaRequested: page.openMedia(row.messageId, row.filePath)
                        onFileRequested: page.openFile(row.filePath)
                        onQuoteRequested: page.jumpTo(row.replyTo)
                        onRetryRequested: view.retry(row.messageId)
                        onPauseRequested: view.pause(row.messageId)
                        onReactRequested: (emoji) => view.react(row.messageId, emoji)
                    }
                }
            }
        }
    }


    Component {
        id: fullComposer
        ChatComposer {
            controller: page.controller
            conversationId: page.conversationId
            tools: actions.tools
            messages: actions.messages
            canDropIn: page.canCall && !view.group && view.peerAllowsDropIn
            onWalkieRequested: page.startWalkie()
            onDropInRequested: page.startCall(false, true)
        }
    }

    Component {
        id: cannotContinue
        Rectangle {
            implicitHeight: notice.implicitHeight + 32
            color: Theme.background
            Text {
                id: notice
                objectName: "cannotContinue"
                anchors.fill: parent
                anchors.margins: 16
                anchors.leftMargin: Theme.readable(page.width, 16)
                anchors.rightMargin: Theme.readable(page.width, 16)
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                text: view.legacy ? "This chat is from before encryption. Start a new one with this person from the home screen."
                                  : "You left this group and can no longer send messages."
                font: Theme.bodyMedium
                color: Theme.signalSet.mutedText
            }
        }
    }

    // Until the full composer plugs in: one line of text and a send button.
    Component {
        id: basicComposer
        Rectangle {
            implicitHeight: input.implicitHeight + 20
            color: Theme.background
            RowLayout {
                anchors.fill: parent
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                anchors.leftMargin: Theme.readable(page.width, 12)
                anchors.rightMargin: Theme.readable(page.width, 12)
                spacing: 8
                FilledField {
                    id: input
                    objectName: "composerField"
                    Layout.fillWidth: true
                    placeholderText: "Message"
                    onTextEdited: view.setTyping(length > 0)
                    onAccepted: send.clicked()
                }
                IconButton {
                    id: send
                    objectName: "sendButton"
                    iconName: "send"
                    text: "Send"
                    enabled: input.text.trim().length > 0
                    onClicked: {
                        view.sendText(input.text, page.replyTarget);
                        input.clear();
                        page.replyTarget = "";
                        view.setTyping(false);
                    }
                }
            }
        }
    }

    // qmllint enable unqualified

    // Made on the first file tapped: a chat opens without it.
    Loader {
        id: runConfirm
        active: false
        // qmllint disable unqualified
        sourceComponent: OpenFileDialog {
            onFailed: page.say("Tolvia could not open this file")
        }
        // qmllint enable unqualified
    }
}
