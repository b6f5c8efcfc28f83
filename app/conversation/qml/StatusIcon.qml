import QtQuick

// The delivery mark of an outgoing message: a clock while it waits, one tick while a relay holds
// it, two ticks once delivered (blue once everyone read it), a pause sign for a paused file and
// an error sign, which retries when tapped, when it failed. The read ticks differ from the
// delivered ones by colour alone, as the two ticks are the same shape. Counts show for several recipients.
Item {
    id: mark

    property string status: "pending"
    property bool paused: false
    property string relayName: ""
    property int deliveredCount: 0
    property int recipientCount: 0
    property bool readByAll: false
    property color foreground: Theme.text

    signal retry()

    // "relayed", "partial", "waiting", "read", "delivered", "paused" or "failed".
    readonly property string condition: status === "pending" ? (relayName.length > 0 ? "relayed"
                                                             : recipientCount >= 2 ? "partial"
                                                             : "waiting")
                                   : status === "delivered" ? (readByAll ? "read" : "delivered")
                                   : status === "failed" ? (paused ? "paused" : "failed")
                                   : ""
    readonly property string counts: (condition === "partial" || (condition === "relayed" && recipientCount > 1))
                                     ? deliveredCount + "/" + recipientCount : ""
    readonly property string tip: condition === "relayed" ? "Held by " + relayName + " until they're back"
                                : condition === "partial" ? "Delivered to " + deliveredCount + " of " + recipientCount
                                : condition === "waiting" ? "Waiting to deliver"
                                : condition === "read" ? (recipientCount < 2 ? "Read" : "Read by everyone")
                                : condition === "delivered" ? (recipientCount < 2 ? "Delivered" : "Delivered to everyone")
                                : condition === "failed" ? "Not delivered. Click to retry"
                                : ""
    // The glyph drawn: "clock", "tick", "ticks", "pause" or "error".
    readonly property string glyph: condition === "relayed" ? "tick"
                                  : condition === "partial" || condition === "waiting" ? "clock"
                                  : condition === "read" || condition === "delivered" ? "ticks"
                                  : condition === "paused" ? "pause"
                                  : condition === "failed" ? "error" : ""
    readonly property color readBlue: Theme.readMark
    readonly property color errorRed: Theme.failedMark

    visible: glyph.length > 0
    implicitWidth: row.implicitWidth
    implicitHeight: 16

    Accessible.role: Accessible.StaticText
    Accessible.name: tip

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3

        Text {
            objectName: "statusCounts"
            visible: mark.counts.length > 0
            anchors.verticalCenter: parent.verticalCenter
            text: mark.counts
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.labelSmall.pixelSize
            color: mark.foreground
        }

        MaterialIcon {
            objectName: "statusGlyph"
            visible: mark.glyph === "clock" || mark.glyph === "tick" || mark.glyph === "ticks"
            anchors.verticalCenter: parent.verticalCenter
            name: mark.glyph === "clock" ? "schedule" : mark.glyph === "tick" ? "done" : "done_all"
            size: mark.glyph === "clock" ? 14 : 16
            tint: mark.glyph === "ticks" && mark.readByAll ? mark.readBlue : mark.foreground
        }

        MaterialIcon {
            visible: mark.glyph === "pause"
            anchors.verticalCenter: parent.verticalCenter
            name: "pause_circle_outline"
            size: 16
            tint: mark.foreground
        }

        // Tapping it retries.
        MaterialIcon {
            objectName: "retryMark"
            visible: mark.glyph === "error"
            anchors.verticalCenter: parent.verticalCenter
            name: "error"
            size: 16
            tint: mark.errorRed
            TapHandler {
                enabled: mark.glyph === "error"
                onTapped: mark.retry()
            }
        }
    }

    HoverHandler { id: hover }
    // A tooltip of its own, so that it goes with the row when the list drops the row.
    PlainToolTip {
        objectName: "statusTip"
        visible: hover.hovered && mark.tip.length > 0
        text: mark.tip
        delay: 500
    }
}
