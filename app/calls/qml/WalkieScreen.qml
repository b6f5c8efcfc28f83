import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Calls

// The walkie-talkie in full: who is in it on a stage around the hold-to-talk button, what is
// going on, and the ways out: minimise to the bar, or End. The space bar talks while held. Dark in
// either theme, as the call screen is: the views of a call are one family.
FocusScope {
    id: screen
    objectName: "walkieScreen"

    required property Call call
    signal closeRequested()
    signal minimiseRequested()

    readonly property int revision: call.revision
    readonly property bool ended: call.state === "ended"
    readonly property bool connected: call.state === "connected"
    readonly property bool someoneTalks: revision >= 0 && CallScreens.talkerCount(call) > 0
    readonly property string status: revision >= 0 ? CallScreens.walkieStatus(call) : ""

    focus: true
    Accessible.role: Accessible.Pane
    Accessible.name: "Walkie-talkie with " + call.title

    // Escape minimises: the walkie-talkie goes on in the bar.
    Keys.onEscapePressed: (event) => {
        event.accepted = true;
        screen.minimiseRequested();
    }

    function _end() {
        CallScreens.end(call);
        closeRequested();
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.darkScheme.surface
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        anchors.bottomMargin: 28
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            IconButton {
                objectName: "minimiseWalkie"
                iconName: "keyboard_arrow_down"
                content: Theme.darkScheme.text
                text: "Minimise walkie-talkie"
                onClicked: screen.minimiseRequested()
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "WALKIE-TALKIE"
                textFormat: Text.PlainText
                font: Theme.overline
                color: Theme.darkSignal.mutedText
            }
            StadiumButton {
                objectName: "endWalkie"
                text: "End"
                fill: Theme.darkScheme.errorContainer
                content: Theme.darkScheme.errorContainerContent
                font: Theme.strongLabel
                minHeight: 40
                horizontalPadding: 20
                onClicked: screen._end()
            }
        }

        Text {
            objectName: "walkieTitle"
            Layout.fillWidth: true
            Layout.topMargin: 20
            horizontalAlignment: Text.AlignHCenter
            text: screen.call.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: Theme.headlineSmall
            color: Theme.darkScheme.surfaceContent
        }

        // The status cross-fades when its text changes.
        Item {
            Layout.fillWidth: true
            Layout.topMargin: 6
            implicitHeight: statusText.implicitHeight
            Text {
                id: statusText
                objectName: "walkieStatus"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: screen.status
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: screen.someoneTalks ? Theme.strongLabel : Theme.bodyMedium
                color: screen.someoneTalks || screen.call.talkLive ? Theme.darkSignal.accent
                                                                : Theme.darkSignal.mutedText
                Behavior on text {
                    SequentialAnimation {
                        NumberAnimation { target: statusText; property: "opacity"; to: 0; duration: 75 }
                        PropertyAction {}
                        NumberAnimation { target: statusText; property: "opacity"; to: 1; duration: 75 }
                    }
                }
            }
        }

        WalkieStage {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            call: screen.call
            WalkieTalkButton {
                id: talkButton
                objectName: "talkButton"
                size: 150
                focus: true
                canTalk: screen.connected && screen.call.canTalk
                listenOnly: !screen.call.canTalk && !screen.ended
                // Talking shows once the sound goes out, not while the microphone opens.
                talking: screen.call.talkLive
                pulsing: screen.someoneTalks
                onTalk: (on) => CallScreens.talk(screen.call, on)
            }
        }

        Text {
            objectName: "walkieHint"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: screen.revision >= 0 ? CallScreens.walkieHint(screen.call) : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodySmall
            color: Theme.darkSignal.mutedText
        }
    }
}
