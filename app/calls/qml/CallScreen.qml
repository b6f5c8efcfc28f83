import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Calls

// The whole window for the current call that is not a walkie-talkie: who is on the other side
// (a pulsing picture, the people of a group, or their video), a status line, the notice of a
// camera that cannot be used, and the buttons for the call's state. Dark in either theme. Every
// button calls one operation of the call; after the end, Close asks for the screen to go.
FocusScope {
    id: screen
    objectName: "callScreen"

    required property Call call
    signal closeRequested()

    // The call's clock, read again on every change of the call and every second while connected.
    property double _now: CallScreens.now(call)
    readonly property int revision: call.revision
    readonly property string callState: call.state
    readonly property bool ended: callState === "ended"
    readonly property string status: revision >= 0 ? CallScreens.status(call, _now) : ""
    readonly property PeerLink peer: call.peer

    // Which body shows: "video" (the peer's picture fills the window), "grid", "group" or "solo".
    readonly property string body: {
        if (call.video && !call.group && callState === "connected" && peer !== null && peer.hasVideo
                && peer.remoteCamera)
            return "video";
        if (call.video && call.group && callState !== "ringing" && !ended)
            return "grid";
        if (call.group && callState !== "ringing")
            return "group";
        return "solo";
    }
    readonly property bool showsSelf: call.hasLocalVideo && call.cameraOn && body !== "grid" && !ended
    // One to one: the other side has turned its microphone off.
    readonly property bool peerMuted: !call.group && peer !== null && !peer.remoteMic

    focus: true
    Accessible.role: Accessible.Pane
    Accessible.name: "Call with " + call.title

    Connections {
        target: screen.call
        function onChanged() { screen._now = CallScreens.now(screen.call); }
    }
    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: {
            if (screen.callState === "connected")
                screen._now = CallScreens.now(screen.call);
        }
    }

    // Escape closes an ended call; it never hangs up a live one.
    Keys.onEscapePressed: (event) => {
        if (screen.ended)
            screen.closeRequested();
        event.accepted = true;
    }

    CallBackdrop {
        id: backdrop
        anchors.fill: parent
        visible: screen.body !== "video"
    }
    Rectangle {
        anchors.fill: parent
        visible: screen.body === "video"
        color: Theme.scrim
    }
    // The loaded views below reach the screen by its id.
    // qmllint disable unqualified
    Loader {
        objectName: "remoteVideo"
        anchors.fill: parent
        active: screen.body === "video"
        sourceComponent: CallVideo {
            renderer: CallScreens.rendererOf(screen.peer)
        }
    }
    // qmllint enable unqualified
    // Legibility of the texts over the peer's picture.
    Rectangle {
        visible: screen.body === "video"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 180
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.mediaShade }
            GradientStop { position: 1; color: "transparent" }
        }
    }
    Rectangle {
        visible: screen.body === "video"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 200
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Theme.mediaShade }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 12
        anchors.bottomMargin: 28
        spacing: 0

        Row {
            objectName: "encryptedLabel"
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            MaterialIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: "lock"
                size: 14
                tint: Theme.onMediaSoft
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "End-to-end encrypted"
                textFormat: Text.PlainText
                font: Theme.labelMedium
                color: Theme.onMediaSoft
            }
        }

        Loader {
            objectName: "callBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 12
            sourceComponent: screen.body === "video" ? videoHeader
                           : screen.body === "grid" ? videoGrid
                           : screen.body === "group" ? groupBody : soloBody
        }

        Rectangle {
            objectName: "mediaNotice"
            visible: screen.call.mediaNotice.length > 0 && !screen.ended
            Layout.fillWidth: true
            Layout.maximumWidth: 560
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 20
            implicitHeight: noticeRow.implicitHeight + 24
            radius: 16
            // Dark enough to be read over the peer's picture too.
            color: Theme.mediaPanel
            border.color: Theme.mediaLine
            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.margins: 12
                anchors.leftMargin: 14
                spacing: 12
                MaterialIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "videocam_off"
                    size: 20
                    tint: Theme.onMedia
                }
                Text {
                    objectName: "mediaNoticeText"
                    Layout.fillWidth: true
                    text: screen.call.mediaNotice
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: Theme.onMediaStrong
                }
            }
        }

        // The buttons of the state, spread evenly; after the end only Close.
        RowLayout {
            objectName: "callControls"
            visible: !screen.ended
            Layout.fillWidth: true
            Layout.maximumWidth: 440
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 8

            Item { Layout.fillWidth: true; visible: screen.callState === "ringing" }
            CallRoundButton {
                objectName: "declineButton"
                visible: screen.callState === "ringing"
                Layout.fillWidth: true
                text: "Decline"
                iconName: "call_end"
                fill: Theme.hangUp
                onClicked: screen.call.hangUpCall()
            }
            CallRoundButton {
                objectName: "acceptButton"
                visible: screen.callState === "ringing"
                Layout.fillWidth: true
                text: "Accept"
                iconName: screen.call.video ? "videocam" : "call"
                fill: Theme.signalSet.lime
                onClicked: screen.call.acceptCall()
            }
            Item { Layout.fillWidth: true; visible: screen.callState === "ringing" }

            CallRoundButton {
                objectName: "muteButton"
                visible: screen.callState !== "ringing"
                Layout.fillWidth: true
                text: screen.call.micOn ? "Mute" : "Unmute"
                iconName: screen.call.micOn ? "mic" : "mic_off"
                highlighted: !screen.call.micOn
                onClicked: screen.call.switchMic()
            }
            CallRoundButton {
                objectName: "cameraButton"
                visible: screen.callState !== "ringing" && screen.call.video
                Layout.fillWidth: true
                text: screen.call.cameraOn ? "Camera" : "Camera off"
                iconName: screen.call.cameraOn ? "videocam" : "videocam_off"
                highlighted: !screen.call.cameraOn
                active: screen.call.hasLocalVideo
                onClicked: screen.call.switchCamera()
            }
            CallRoundButton {
                objectName: "endButton"
                visible: screen.callState !== "ringing"
                Layout.fillWidth: true
                text: screen.call.group ? "Leave" : "End"
                iconName: screen.call.group ? "logout" : "call_end"
                fill: Theme.hangUp
                onClicked: screen.call.hangUpCall()
            }
        }

        Button {
            id: closeButton
            objectName: "closeButton"
            visible: screen.ended
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.max(160, implicitWidth)
            Layout.preferredHeight: 52
            text: "Close"
            focus: screen.ended
            focusPolicy: Qt.StrongFocus
            font: Theme.labelLarge
            onClicked: screen.closeRequested()
            contentItem: Text {
                text: closeButton.text
                textFormat: Text.PlainText
                font: closeButton.font
                color: Theme.onMedia
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 26
                color: closeButton.pressed ? Theme.alpha(Theme.onMedia, 0.26)
                     : closeButton.hovered ? Theme.alpha(Theme.onMedia, 0.2) : Theme.mediaControl
                border.width: closeButton.visualFocus ? 2 : 0
                border.color: Theme.onMedia
            }
        }
    }

    // The own camera, over everything but the grid (which has its own tile).
    CallVideoTile {
        objectName: "selfView"
        visible: screen.showsSelf
        x: screen.width - width - 16
        y: 56
        width: 108
        height: 156
        avatarId: screen.call.myId
        name: screen.call.myName
        caption: ""
        renderer: screen.showsSelf ? CallScreens.selfRenderer(screen.call) : null
        mirror: true
        ground: screen.body === "video" ? null : backdrop
        captionShown: false
        radius: 16
        framed: true
    }

    // qmllint disable unqualified
    Component {
        id: soloBody
        ColumnLayout {
            spacing: 0
            Item { Layout.fillHeight: true }
            CallPulse {
                objectName: "pulse"
                Layout.alignment: Qt.AlignHCenter
                active: screen.callState === "ringing" || screen.callState === "dialing"
                Item {
                    width: 128
                    height: 128
                    Avatar {
                        objectName: "callAvatar"
                        anchors.fill: parent
                        // A group's colour comes from its id, as in its chat.
                        avatarId: screen.call.conversationId
                        name: screen.call.title
                        icon: screen.call.group ? "group" : ""
                        radius: 64
                    }
                    Rectangle {
                        objectName: "peerMuteMark"
                        visible: screen.peerMuted
                        width: 36
                        height: 36
                        radius: 18
                        x: parent.width - width
                        y: parent.height - height
                        color: Theme.onMedia
                        MaterialIcon {
                            anchors.centerIn: parent
                            name: "mic_off"
                            size: 22
                            tint: Theme.buttonContent
                        }
                    }
                }
            }
            Text {
                objectName: "callTitle"
                Layout.fillWidth: true
                Layout.topMargin: 28 - (220 - 128) / 2
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                text: screen.call.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.headlineMedium
                color: Theme.onMedia
            }
            Text {
                objectName: "callStatus"
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                text: screen.status
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyLarge
                color: Theme.onMediaSoft
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: groupBody
        ColumnLayout {
            id: group
            spacing: 0
            readonly property var entries: screen.revision >= 0 ? CallScreens.entries(screen.call) : []
            Text {
                objectName: "callTitle"
                Layout.fillWidth: true
                Layout.topMargin: 24
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                text: screen.call.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.headlineSmall
                color: Theme.onMedia
            }
            Text {
                objectName: "callStatus"
                Layout.fillWidth: true
                Layout.topMargin: 6
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                text: screen.status
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.onMediaSoft
            }
            Flickable {
                id: people
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 24
                clip: true
                contentWidth: width
                contentHeight: wrap.height + 24
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                // A centred wrap: 96-px tiles 20 px apart, rows 24 px apart.
                readonly property int perRow: Math.max(1, Math.floor((width - 24 + 20) / (96 + 20)))
                Item {
                    id: wrap
                    width: people.width
                    height: Math.ceil(group.entries.length / people.perRow) * (rowHeight + 24)
                    readonly property real rowHeight: 128
                    Repeater {
                        model: group.entries
                        CallParticipantTile {
                            required property var modelData
                            required property int index
                            readonly property int row: Math.floor(index / people.perRow)
                            readonly property int inRow: Math.min(people.perRow,
                                                                  group.entries.length - row * people.perRow)
                            readonly property int column: index % people.perRow
                            x: (wrap.width - (inRow * 96 + (inRow - 1) * 20)) / 2 + column * (96 + 20)
                            y: row * (wrap.rowHeight + 24)
                            avatarId: modelData.id
                            name: modelData.name
                            label: modelData.label
                            muted: modelData.muted
                            linkState: modelData.state
                        }
                    }
                }
            }
        }
    }

    Component {
        id: videoGrid
        ColumnLayout {
            id: grid
            spacing: 0
            readonly property var links: screen.revision >= 0 ? CallScreens.participants(screen.call) : []
            readonly property var rects: screen.revision >= 0
                                         ? CallScreens.gridTiles(links.length + 1, area.width, area.height) : []
            Text {
                objectName: "callStatus"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                horizontalAlignment: Text.AlignHCenter
                text: screen.call.title + " · " + screen.status
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.titleSmall
                color: Theme.onMedia
            }
            Item {
                id: area
                objectName: "videoGrid"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 12
                Layout.bottomMargin: 20
                CallVideoTile {
                    objectName: "ownTile"
                    readonly property rect place: grid.rects.length > 0 ? grid.rects[0] : Qt.rect(0, 0, 0, 0)
                    x: place.x
                    y: place.y
                    width: place.width
                    height: place.height
                    avatarId: screen.call.myId
                    name: screen.call.myName
                    caption: "You"
                    renderer: screen.call.hasLocalVideo && screen.call.cameraOn ? CallScreens.selfRenderer(screen.call) : null
                    mirror: true
                    muted: !screen.call.micOn
                    ground: backdrop
                }
                Repeater {
                    model: grid.links
                    CallVideoTile {
                        required property PeerLink modelData
                        required property int index
                        readonly property rect place: index + 1 < grid.rects.length ? grid.rects[index + 1]
                                                                                    : Qt.rect(0, 0, 0, 0)
                        x: place.x
                        y: place.y
                        width: place.width
                        height: place.height
                        avatarId: modelData.peerId
                        name: modelData.name
                        caption: modelData.name
                        renderer: modelData.state === "connected" && modelData.hasVideo && modelData.remoteCamera
                                  ? CallScreens.rendererOf(modelData) : null
                        muted: !modelData.remoteMic
                        status: modelData.state === "waiting" ? "Ringing…"
                              : modelData.state === "connecting" ? "Joining…" : ""
                        ground: backdrop
                    }
                }
            }
        }
    }

    Component {
        id: videoHeader
        ColumnLayout {
            spacing: 4
            Text {
                objectName: "callTitle"
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.leftMargin: 24
                Layout.rightMargin: 140
                text: screen.call.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                style: Text.Raised
                styleColor: Theme.mediaShade
                font: Theme.headlineSmall
                color: Theme.onMedia
            }
            Text {
                objectName: "callStatus"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 140
                text: screen.status
                textFormat: Text.PlainText
                elide: Text.ElideRight
                style: Text.Raised
                styleColor: Theme.mediaShade
                font: Theme.bodyMedium
                color: Theme.onMediaStrong
            }
            Rectangle {
                objectName: "peerMuteMark"
                visible: screen.peerMuted
                Layout.leftMargin: 24
                Layout.topMargin: 4
                implicitWidth: 34
                implicitHeight: 26
                radius: 13
                color: Theme.mediaShade
                MaterialIcon {
                    anchors.centerIn: parent
                    name: "mic_off"
                    size: 14
                    tint: Theme.onMedia
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
    // qmllint enable unqualified
}
