import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// What the composer shows while a voice message is recorded: Discard, the pill with the blinking
// dot, the time so far and the live waveform, and Send. Recording starts as soon as the bar is
// made; it ends with exactly one of send (the recording: its file, length and levels) and cancel
// (no microphone, discarded, too short). Going away before either cancels the recording.
Item {
    id: bar

    required property AppController controller

    signal send(string path, real ms, var wave)
    signal cancel()

    readonly property VoiceRecorder recorder: recorder

    implicitHeight: 48

    VoiceRecorder {
        id: recorder
        controller: bar.controller
        onRecorded: (path, ms, wave) => bar.send(path, ms, wave)
        onCancelled: bar.cancel()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 8

        IconButton {
            objectName: "discardVoice"
            iconName: "delete"
            text: "Discard"
            content: Theme.error
            onClicked: recorder.discard()
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 48
            radius: 24
            color: Theme.surfaceContainerHigh

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 10

                Rectangle {
                    objectName: "recordingDot"
                    implicitWidth: 10
                    implicitHeight: 10
                    radius: 5
                    color: Theme.error
                    SequentialAnimation on opacity {
                        loops: Animation.Infinite
                        NumberAnimation { from: 1; to: 0.2; duration: 700; easing.type: Easing.InOutQuad }
                        NumberAnimation { from: 0.2; to: 1; duration: 700; easing.type: Easing.InOutQuad }
                    }
                }

                Text {
                    objectName: "recordingTime"
                    // As wide as the widest time, so that the waveform does not move with it.
                    Layout.preferredWidth: widest.advanceWidth
                    text: VoicePlayer.formatDuration(recorder.elapsed)
                    textFormat: Text.PlainText
                    font: Theme.labelLarge
                    color: Theme.text
                    TextMetrics {
                        id: widest
                        font: Theme.labelLarge
                        text: "00:00"
                    }
                }

                WavePainter {
                    objectName: "liveWave"
                    Layout.fillWidth: true
                    implicitHeight: 28
                    levels: recorder.liveLevels
                    progress: 1
                    playedColor: Theme.primary
                    restColor: Theme.primary
                }
            }
        }

        T.Button {
            id: sendVoice
            objectName: "sendVoice"
            implicitWidth: 50
            implicitHeight: 50
            text: "Send voice message"
            Accessible.name: text
            onClicked: recorder.send()
            PlainToolTip {
                visible: sendVoice.hovered
                text: sendVoice.text
                delay: 500
            }
            contentItem: MaterialIcon {
                name: "send"
                tint: Theme.signalSet.ink
            }
            background: Rectangle {
                radius: 25
                color: Theme.signalSet.lime
                StateLayer {
                    control: sendVoice
                    tint: Theme.signalSet.ink
                    radius: parent.radius
                }
            }
        }
    }
}
