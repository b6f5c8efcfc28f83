import QtQuick
import QtQuick.Templates as T
import Tolvia.Conversation

// One text or file message: its box (lime for own messages, the incoming fill with a hairline
// for others), at most `maxWidth` wide and narrowed to its widest line, the corner on the
// sender's side at the bottom less rounded. Inside, top to bottom: the sender (group chats), the
// quote of a reply, the content, the progress of a transfer and the time with the delivery mark;
// under the box the reactions. A long press asks for the message's actions sheet, a right click
// or the Menu key for its menu at the pointer; while a mouse is over the message, its most used
// actions (react, reply, more) show beside the box.
Item {
    id: bubble

    property string messageId
    property string kind: "text"
    property bool outgoing: false
    property string text
    property bool deleted: false
    property bool edited: false
    // The time as the list shows it.
    property string time
    property real ttl: 0
    property string status: "pending"
    property bool paused: false
    property string relayName
    property int deliveredCount: 0
    property int recipientCount: 0
    property bool seenByAll: false
    property string fileName
    property real fileSize: -1
    property string filePath
    property bool image: false
    property bool video: false
    property bool fileMissing: false
    property bool receiving: false
    property real progress: -1
    property real lastProgress: -1
    property real speed: -1
    property size imageSize
    property var reactions: []
    // null, or {present, author, snippet}.
    property var quote: null
    // Shown above the content when not empty.
    property string senderLabel
    property bool canReact: false
    property real maxWidth: 400
    // null, or the voice message's {ms, wave}; played through the controller's messages.
    property var voice: null
    property AppController controller: null
    // The tallest a photo is shown.
    readonly property int photoMaxHeight: 320
    // The box, where the keyboard opens the message's menu.
    readonly property Item boxItem: box

    signal actionsRequested()
    // The menu at `x`, `y` in `item`; from the keyboard and the hover bar, near the item.
    signal menuRequested(Item item, real x, real y)
    signal reactionsRequested(Item item)
    signal replyRequested()
    signal mediaRequested()
    signal fileRequested()
    signal quoteRequested()
    signal retryRequested()
    signal pauseRequested()
    signal reactRequested(string emoji)

    readonly property color fill: outgoing ? Theme.signalSet.bubbleOut : Theme.signalSet.bubbleIn
    readonly property color foreground: outgoing ? Theme.signalSet.bubbleOutContent : Theme.surfaceContent
    readonly property color accent: outgoing ? Theme.signalSet.bubbleOutContent : Theme.primary
    readonly property bool isFile: kind === "file"
    readonly property bool hasQuote: quote !== null && quote !== undefined
    // What the box shows: "deleted", "voice", "photo", "file", "waiting" or "text".
    readonly property string content: deleted ? "deleted"
                                    : isFile && voice !== null && voice !== undefined ? "voice"
                                    : isFile && image && filePath.length > 0 && imageSize.width > 0 && !_pictureFailed ? "photo"
                                    : isFile && fileMissing && receiving ? "file"
                                    : isFile && fileMissing ? "waiting"
                                    : isFile ? "file"
                                    : "text"
    readonly property bool showsTransfer: isFile && !deleted && (progress >= 0 || paused)
    readonly property real padding: isFile && !deleted && image && !hasQuote ? 4 : 10
    readonly property real innerMax: maxWidth - 2 * padding
    property bool _pictureFailed: false
    // The list hands the bubble on to other rows: a failure belongs to one file.
    onFilePathChanged: _pictureFailed = false

    implicitHeight: box.height + (chips.visible ? chips.height - 6 : 0)

    // The box: two layers, the outer one the hairline of incoming bubbles. Qt 6.4 rounds all
    // corners alike, so a square patch with a small radius makes the one sharper corner.
    Item {
        id: box
        objectName: "bubbleBox"
        x: bubble.outgoing ? bubble.width - width : 0
        width: Math.min(bubble.maxWidth, column.width + 2 * bubble.padding)
        height: column.height + 2 * bubble.padding

        Rectangle {
            anchors.fill: parent
            radius: 20
            color: bubble.outgoing ? bubble.fill : Theme.signalSet.line
        }
        Rectangle {
            width: 20
            height: 20
            x: bubble.outgoing ? parent.width - width : 0
            y: parent.height - height
            radius: 6
            color: bubble.outgoing ? bubble.fill : Theme.signalSet.line
        }
        Rectangle {
            visible: !bubble.outgoing
            anchors.fill: parent
            anchors.margins: 1
            radius: 19
            color: bubble.fill
        }
        Rectangle {
            visible: !bubble.outgoing
            width: 19
            height: 19
            x: 1
            y: parent.height - height - 1
            radius: 5
            color: bubble.fill
        }

        Column {
            id: column
            x: bubble.padding
            y: bubble.padding
            spacing: 4
            // As wide as the widest part, and no wider than the box may be.
            width: Math.min(bubble.innerMax, Math.max(senderText.visible ? senderText.implicitWidth : 0,
                                                      quoteBlock.visible ? quoteBlock.implicitWidth : 0,
                                                      contentLoader.width,
                                                      transfer.visible ? transfer.implicitWidth : 0,
                                                      meta.implicitWidth))

            Text {
                id: senderText
                objectName: "senderLabel"
                visible: bubble.senderLabel.length > 0
                width: parent.width
                text: bubble.senderLabel
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.strongLabel
                color: bubble.accent
            }

            // Made only for a bubble that quotes: most do not, and a list builds many bubbles. The
            // loaded parts here reach the bubble by id.
            // qmllint disable unqualified
            Loader {
                id: quoteBlock
                objectName: "quote"
                readonly property bool tappable: bubble.hasQuote && bubble.quote.present
                active: bubble.hasQuote && !bubble.deleted
                visible: active
                width: parent.width
                sourceComponent: QuoteBlock {
                    author: bubble.hasQuote ? bubble.quote.author : ""
                    snippet: bubble.hasQuote ? bubble.quote.snippet : ""
                    tappable: quoteBlock.tappable
                    foreground: bubble.foreground
                    accent: bubble.accent
                }
            }
            // qmllint enable unqualified

            // Sized by what it loads: each content is as wide as it needs.
            Loader {
                id: contentLoader
                objectName: "content"
                sourceComponent: bubble.content === "deleted" ? deletedContent
                               : bubble.content === "voice" ? voiceContent
                               : bubble.content === "photo" ? photoContent
                               : bubble.content === "waiting" ? waitingContent
                               : bubble.content === "file" ? fileContent
                               : textContent
            }

            // Made only while a transfer shows.
            Loader {
                id: transfer
                objectName: "transfer"
                active: bubble.showsTransfer
                visible: active
                width: parent.width
                sourceComponent: transferBar
            }

            Item {
                width: parent.width
                height: meta.implicitHeight
                Row {
                    id: meta
                    objectName: "meta"
                    anchors.right: parent.right
                    spacing: 4
                    MaterialIcon {
                        objectName: "timerMark"
                        visible: bubble.ttl > 0
                        anchors.verticalCenter: parent.verticalCenter
                        name: "timer"
                        size: 13
                        tint: bubble.foreground
                        opacity: 0.7
                        Accessible.ignored: false
                        Accessible.role: Accessible.Graphic
                        Accessible.name: "Disappears"
                    }
                    Text {
                        objectName: "editedMark"
                        visible: bubble.edited && !bubble.deleted
                        anchors.verticalCenter: parent.verticalCenter
                        text: "edited \u00B7 "
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.labelSmall.pixelSize
                        font.italic: true
                        color: bubble.foreground
                        opacity: 0.7
                    }
                    Text {
                        objectName: "time"
                        anchors.verticalCenter: parent.verticalCenter
                        text: bubble.time
                        font.family: Theme.bodyFamily
                        font.pixelSize: Theme.labelSmall.pixelSize
                        color: bubble.foreground
                        opacity: 0.7
                    }
                    // Only what this device sent has a delivery state to show.
                    // qmllint disable unqualified
                    Loader {
                        active: bubble.outgoing
                        visible: item !== null && (item as StatusIcon).glyph.length > 0
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: StatusIcon {
                            objectName: "statusIcon"
                            status: bubble.status
                            paused: bubble.paused
                            relayName: bubble.relayName
                            deliveredCount: bubble.deliveredCount
                            recipientCount: bubble.recipientCount
                            readByAll: bubble.seenByAll
                            foreground: bubble.foreground
                            onRetry: bubble.retryRequested()
                        }
                    }
                    // qmllint enable unqualified
                }
            }
        }

        TapHandler {
            acceptedButtons: Qt.LeftButton
            onTapped: (point) => bubble._tapped(box.mapToItem(quoteBlock, point.position))
            onLongPressed: bubble.actionsRequested()
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: (point) => bubble.menuRequested(box, point.position.x, point.position.y)
        }
    }

    function _tapped(inQuote: point) {
        if (quoteBlock.visible && quoteBlock.contains(inQuote)) {
            if (quoteBlock.tappable)
                bubble.quoteRequested();
            return;
        }
        if (!isFile || deleted || filePath.length === 0 || content === "voice")
            return;
        if (image || video)
            bubble.mediaRequested();
        else
            bubble.fileRequested();
    }

    // qmllint disable unqualified
    Component {
        id: transferBar
        TransferBar {
            progress: bubble.progress
            lastProgress: bubble.lastProgress
            size: Math.max(0, bubble.fileSize)
            speed: bubble.paused ? -1 : bubble.speed
            paused: bubble.paused
            outgoing: bubble.outgoing
            colour: bubble.outgoing ? bubble.foreground : Theme.primary
            background: bubble.fill
            onPause: bubble.pauseRequested()
            onResume: bubble.retryRequested()
        }
    }
    // qmllint enable unqualified

    // The reactions, under the box and overlapping its lower edge. The chips and the contents
    // below reach the bubble by id.
    // qmllint disable unqualified
    Flow {
        id: chips
        objectName: "reactions"
        visible: !bubble.deleted && bubble.reactions.length > 0
        y: box.height - 6
        x: bubble.outgoing ? bubble.width - width - 10 : 10
        width: Math.min(implicitWidth, bubble.maxWidth - 20)
        spacing: 4
        Repeater {
            model: chips.visible ? bubble.reactions : []
            delegate: ReactionChip {
                required property var modelData
                emoji: modelData.emoji
                count: modelData.count
                mine: modelData.mine
                names: modelData.names
                tappable: bubble.canReact
                onTapped: bubble.reactRequested(modelData.emoji)
            }
        }
    }

    Component {
        id: deletedContent
        Row {
            spacing: 6
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "block"
                size: 16
                tint: bubble.foreground
                opacity: 0.8
            }
            Text {
                objectName: "deletedText"
                anchors.verticalCenter: parent.verticalCenter
                text: bubble.outgoing ? "You deleted this message" : "This message was deleted"
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.bodyLarge.pixelSize
                font.italic: true
                color: bubble.foreground
                opacity: 0.8
            }
        }
    }

    Component {
        id: textContent
        // Wrapped at the widest the box allows; the box is narrowed to the widest line.
        Item {
            width: Math.ceil(Math.min(body.contentWidth, body.width))
            height: body.height
            Text {
                id: body
                objectName: "bodyText"
                width: Math.min(fullWidth.advanceWidth + 1, bubble.innerMax)
                text: bubble.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: fullWidth.font
                color: bubble.foreground
            }
            TextMetrics {
                id: fullWidth
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.bodyLarge.pixelSize
                text: bubble.text
            }
        }
    }

    Component {
        id: voiceContent
        VoiceBubble {
            controller: bubble.controller
            messageId: bubble.messageId
            filePath: bubble.filePath
            ms: bubble.voice.ms
            wave: bubble.voice.wave
            color: bubble.foreground
        }
    }

    Component {
        id: fileContent
        FileRow {
            name: bubble.fileName
            size: bubble.fileSize
            video: bubble.video
            foreground: bubble.foreground
            maxWidth: bubble.innerMax
        }
    }

    Component {
        id: waitingContent
        Row {
            spacing: 8
            Item {
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    anchors.fill: parent
                    radius: 8
                    color: "transparent"
                    border.width: 2
                    border.color: Theme.alpha(bubble.foreground, 0.25)
                }
                Rectangle {
                    width: 6
                    height: 6
                    radius: 3
                    x: 5
                    y: -1
                    color: bubble.foreground
                }
                RotationAnimation on rotation {
                    loops: Animation.Infinite
                    from: 0
                    to: 360
                    duration: 1000
                }
            }
            Text {
                objectName: "waitingText"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, bubble.innerMax - 24)
                text: "Waiting for " + (bubble.fileName.length > 0 ? bubble.fileName : "file") + "\u2026"
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font: Theme.bodyMedium
                color: bubble.foreground
            }
        }
    }

    Component {
        id: photoContent
        RoundedPicture {
            objectName: "photo"
            // The size from the file's header holds the place while the picture decodes, at
            // the size it is shown: 240 wide, and no taller than the cap whatever shape the
            // sender's picture has; a picture taller than that is narrowed to keep its shape.
            readonly property real fit: Math.min(Math.min(240, bubble.innerMax) / Math.max(1, bubble.imageSize.width),
                                                 bubble.photoMaxHeight / Math.max(1, bubble.imageSize.height))
            width: Math.max(1, Math.round(bubble.imageSize.width * fit))
            height: Math.max(1, Math.round(bubble.imageSize.height * fit))
            path: bubble.filePath
            radius: 16
            placeholder: Theme.alpha(bubble.foreground, 0.08)
            onStatusChanged: if (status === "error") bubble._pictureFailed = true
        }
    }
    // qmllint enable unqualified

    // A mouse over the message, not a finger: touch keeps the long press and the swipe.
    readonly property bool pointerOver: hover.hovered
    HoverHandler {
        id: hover
        acceptedDevices: PointerDevice.Mouse | PointerDevice.TouchPad
    }

    // Beside the box on its free side, so that it never covers the text; the box is at most
    // `maxWidth` wide and the row leaves room for it.
    Row {
        id: hoverBar
        objectName: "hoverActions"
        visible: !bubble.deleted && (bubble.pointerOver || _anyHovered)
        readonly property bool _anyHovered: reactButton.hovered || replyButton.hovered
                                            || moreButton.hovered
        x: bubble.outgoing ? Math.max(0, box.x - width - 4)
                           : Math.min(bubble.width - width, box.x + box.width + 4)
        y: Math.max(0, (box.height - height) / 2)
        spacing: 0

        HoverAction {
            id: reactButton
            objectName: "hoverReact"
            visible: bubble.canReact
            iconName: "add_reaction"
            text: "React"
            onClicked: bubble.reactionsRequested(reactButton)
        }
        HoverAction {
            id: replyButton
            objectName: "hoverReply"
            visible: bubble.canReact
            iconName: "reply"
            text: "Reply"
            onClicked: bubble.replyRequested()
        }
        HoverAction {
            id: moreButton
            objectName: "hoverMore"
            iconName: "more_horiz"
            text: "More"
            onClicked: bubble.menuRequested(moreButton, moreButton.width / 2, moreButton.height)
        }
    }

    component HoverAction: T.Button {
        id: action
        property string iconName
        implicitWidth: 28
        implicitHeight: 28
        hoverEnabled: true
        focusPolicy: Qt.NoFocus
        Accessible.name: text
        PlainToolTip {
            objectName: "hoverTip"
            visible: action.hovered
            text: action.text
            delay: 500
        }
        contentItem: MaterialIcon {
            name: action.iconName
            size: 18
            tint: Theme.surfaceVariantContent
        }
        background: Rectangle {
            radius: width / 2
            color: "transparent"
            StateLayer {
                control: action
                tint: Theme.text
                radius: parent.radius
            }
        }
    }
}
