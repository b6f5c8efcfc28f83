import QtQuick
import Tolvia.Conversation

// The progress of a file under way, 240 px wide: ten segments over one line of text (how far,
// of how much, how fast and how long still), or a running bar while the size is unknown. Sent
// files have a pause button, and a resume button once paused; received ones have neither.
Item {
    id: bar

    // Bytes so far while it runs, -1 otherwise; where it stopped when paused, -1 if unknown.
    property real progress: -1
    property real lastProgress: -1
    property real size: 0
    property real speed: -1
    property bool paused: false
    property bool outgoing: false
    property color colour: Theme.primary
    // What the line of text fades into at its end.
    property color background: Theme.surface

    signal pause()
    signal resume()

    readonly property real shownProgress: paused ? lastProgress : progress
    readonly property bool hasShare: shownProgress >= 0 && size > 0
    readonly property int percent: hasShare ? Format.transferPercent(shownProgress, size) : 0
    readonly property string line: {
        if (paused)
            return hasShare ? "Paused at " + percent + "%" : "Paused";
        let text = percent + "% of " + Format.formatBytes(size);
        if (speed > 0)
            text += " \u00B7 " + Format.formatBytes(speed) + "/s \u00B7 "
                    + Format.transferLeft((size - progress) / speed);
        return text;
    }

    implicitWidth: 240
    implicitHeight: Math.max(column.implicitHeight, button.visible ? button.implicitHeight : 0)

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: button.visible ? button.left : parent.right
        anchors.rightMargin: button.visible ? 4 : 0
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        Segments {
            objectName: "segments"
            visible: bar.hasShare
            width: parent.width
            fraction: bar.hasShare ? Math.min(1, bar.shownProgress / bar.size) : 0
            fill: bar.paused ? Theme.alpha(bar.colour, 0.45) : bar.colour
            track: Theme.alpha(bar.colour, 0.15)
        }

        // Without a share to show: a stretch of the colour runs along a 6 px track.
        Rectangle {
            objectName: "runningBar"
            visible: !bar.hasShare
            width: parent.width
            height: 6
            radius: 3
            color: Theme.alpha(bar.colour, 0.15)
            clip: true
            Rectangle {
                id: stretch
                width: parent.width * 0.35
                height: parent.height
                radius: 3
                color: bar.colour
                NumberAnimation on x {
                    running: stretch.visible && !bar.hasShare
                    loops: Animation.Infinite
                    from: -stretch.width
                    to: stretch.parent.width
                    duration: 1400
                }
            }
        }

        Item {
            width: parent.width
            height: lineText.implicitHeight
            clip: true
            Text {
                id: lineText
                objectName: "transferLine"
                text: bar.line
                font.family: Theme.bodyFamily
                font.pixelSize: Theme.bodySmall.pixelSize
                color: bar.colour
            }
            // The line fades out where it is cut.
            Rectangle {
                visible: lineText.implicitWidth > parent.width
                anchors.right: parent.right
                width: 24
                height: parent.height
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.alpha(bar.background, 0) }
                    GradientStop { position: 1; color: bar.background }
                }
            }
        }
    }

    IconButton {
        id: button
        objectName: bar.paused ? "resumeButton" : "pauseButton"
        visible: bar.outgoing
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 36
        implicitHeight: 36
        text: bar.paused ? "Resume" : "Pause"
        iconName: bar.paused ? "play_circle" : "pause_circle"
        content: bar.colour
        onClicked: bar.paused ? bar.resume() : bar.pause()
    }
}
