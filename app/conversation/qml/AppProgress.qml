import QtQuick
import QtQuick.Templates as T

// A linear progress indicator: the accent colour on a track of the highest surface; without a
// known value, a stretch of accent runs along the track.
T.ProgressBar {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    background: Rectangle {
        objectName: "progressTrack"
        implicitWidth: 200
        implicitHeight: 4
        y: (control.height - height) / 2
        height: 4
        radius: 2
        color: Theme.highest
    }

    contentItem: Item {
        implicitWidth: 200
        implicitHeight: 4
        clip: true

        Rectangle {
            objectName: "progressBar"
            visible: !control.indeterminate
            x: control.mirrored ? parent.width - width : 0
            y: (parent.height - height) / 2
            width: control.position * parent.width
            height: 4
            radius: 2
            color: Theme.primary
        }

        Rectangle {
            visible: control.indeterminate
            y: (parent.height - height) / 2
            width: 0.4 * parent.width
            height: 4
            radius: 2
            color: Theme.primary
            // From just before the start of the track to just past its end.
            x: -width + (parent.width + width) * control._phase
        }
    }

    property real _phase
    NumberAnimation on _phase {
        running: control.indeterminate && control.visible
        loops: Animation.Infinite
        from: 0
        to: 1
        duration: 1500
        easing.type: Easing.InOutQuad
    }
}
