import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Calls

// The walkie-talkie while its screen is closed: a raised bar at the bottom of every screen with
// what is going on (opens the screen), the talk button and a close button that ends it. Dark in
// either theme, as the walkie-talkie screen it opens.
FocusScope {
    id: bar
    objectName: "walkieBar"

    required property Call call
    signal closeRequested()
    signal openRequested()

    readonly property int revision: call.revision
    readonly property bool someoneTalks: revision >= 0 && CallScreens.talkerCount(call) > 0
    readonly property string status: revision >= 0 ? CallScreens.walkieStatus(call) : ""

    implicitHeight: 96

    Rectangle {
        id: card
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        width: Math.min(480, parent.width - 24)
        height: 76
        radius: 24
        color: Theme.darkScheme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.darkSignal.line

        // A soft shadow under the raised bar.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 3
            anchors.bottomMargin: -3
            radius: parent.radius
            color: Theme.alpha(Theme.shadow, 0.4)
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 6
            spacing: 4

            T.AbstractButton {
                id: openArea
                objectName: "openWalkie"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                text: "Open walkie-talkie"
                Accessible.role: Accessible.Button
                Accessible.name: text
                focusPolicy: Qt.StrongFocus
                onClicked: bar.openRequested()
                background: Rectangle {
                    radius: 18
                    color: Theme.darkScheme.surfaceContent
                    opacity: openArea.pressed ? 0.12 : openArea.hovered ? 0.06 : 0
                    border.width: openArea.visualFocus ? 2 : 0
                    border.color: Theme.darkScheme.primary
                }
                contentItem: Item {
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        width: parent.width - 16
                        spacing: 2
                        Text {
                            objectName: "walkieBarTitle"
                            width: parent.width
                            text: "Walkie-talkie · " + bar.call.title
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: Theme.titleSmall
                            color: Theme.darkScheme.surfaceContent
                        }
                        Text {
                            objectName: "walkieBarStatus"
                            width: parent.width
                            text: bar.status
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: Theme.bodySmall
                            color: bar.someoneTalks ? Theme.darkSignal.accent : Theme.darkSignal.mutedText
                        }
                    }
                }
            }

            WalkieTalkButton {
                objectName: "talkButton"
                size: 58
                Layout.preferredWidth: 58
                Layout.preferredHeight: 58
                canTalk: bar.call.state === "connected" && bar.call.canTalk
                listenOnly: !bar.call.canTalk && bar.call.state !== "ended"
                talking: bar.call.talkLive
                pulsing: bar.someoneTalks
                onTalk: (on) => CallScreens.talk(bar.call, on)
            }

            IconButton {
                objectName: "closeWalkie"
                iconName: "close"
                content: Theme.darkScheme.text
                text: "Close walkie-talkie"
                onClicked: {
                    CallScreens.end(bar.call);
                    bar.closeRequested();
                }
            }
        }
    }
}
