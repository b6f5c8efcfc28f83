import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// The content of a voice message's bubble, 230 px wide in the bubble's foreground colour: play
// or pause, the waveform with the played share, and the time (the position while this message
// plays, else the length of its file), or that the audio has not arrived yet. It follows the one
// player.
Item {
    id: voice

    required property AppController controller
    required property string messageId
    property string filePath
    property real ms: 0
    property list<real> wave
    property color color: Theme.text

    readonly property bool hasFile: filePath.length > 0
    readonly property bool isCurrent: VoicePlayer.current === messageId
    readonly property bool playing: isCurrent && VoicePlayer.playing
    // The length is the file's: what the message says may be off by the recorder's start-up,
    // or wrong altogether when another device wrote it. Seeking and progress go by it too.
    readonly property real fileMs: hasFile ? VoicePlayer.lengthOf(filePath, ms) : ms
    readonly property real lengthMs: isCurrent && VoicePlayer.duration > 0 ? VoicePlayer.duration
                                                                           : fileMs
    readonly property real progress: isCurrent && lengthMs >= 1
                                     ? Math.max(0, Math.min(1, Math.floor(VoicePlayer.position) / lengthMs))
                                     : 0

    implicitWidth: 230
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        width: parent.width
        spacing: 6

        IconButton {
            objectName: "voicePlay"
            iconName: voice.playing ? "pause" : "play_arrow"
            text: voice.playing ? "Pause" : "Play"
            enabled: voice.hasFile
            content: enabled ? voice.color : Theme.alpha(voice.color, 0.38)
            iconSize: 28
            onClicked: VoicePlayer.toggle(voice.controller, voice.messageId)
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            WavePainter {
                id: wave
                objectName: "voiceWave"
                Layout.fillWidth: true
                implicitHeight: 28
                levels: voice.wave
                progress: voice.progress
                playedColor: voice.color
                restColor: Theme.alpha(voice.color, 0.35)

                TapHandler {
                    enabled: voice.hasFile
                    onTapped: (point) => VoicePlayer.seek(voice.controller, voice.messageId, voice.lengthMs,
                                                          point.position.x / wave.width)
                }
            }

            Text {
                objectName: "voiceTime"
                text: !voice.hasFile ? "Waiting for audio\u2026"
                      : VoicePlayer.formatDuration(voice.isCurrent && VoicePlayer.position > 0
                                                   ? VoicePlayer.position : voice.lengthMs)
                textFormat: Text.PlainText
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.labelSmall.pixelSize
                color: voice.color
                opacity: 0.8
            }
        }
    }
}
