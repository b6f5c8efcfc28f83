import QtQuick
import Tolvia.Conversation
import QtQuick.Layouts

// A call in the history of a conversation: a Material icon in a tinted circle, the call's title and a
// line of who, how long, how many and when; missed calls in the error colour. With a call action
// a button at the end calls back (or drops in again). Nothing shows for an unreadable record.
Item {
    id: row

    // {result, video, dropIn, seconds, people, label, duration}, or null.
    property var call: null
    property bool outgoing: false
    property bool group: false
    property string senderName: ""
    // The time as the list shows it.
    property string time
    property bool peerAllowsDropIn: false
    property bool canCall: false

    signal callRequested(bool video, bool dropIn)

    readonly property bool valid: call !== null && call !== undefined
    readonly property bool missed: valid && (call.result === "missed"
                                             || (!outgoing && call.result === "unanswered"))
    readonly property color tint: missed ? Theme.error : Theme.primary
    readonly property string icon: !valid ? ""
                                 : call.dropIn ? "sensors"
                                 : call.video ? (missed ? "videocam_off" : "videocam")
                                 : missed ? "phone_missed" : outgoing ? "call_made" : "call_received"
    readonly property string subtitle: {
        if (!valid)
            return "";
        const parts = [];
        if (group && !outgoing && senderName.length > 0)
            parts.push("from " + senderName);
        if (call.result === "answered")
            parts.push(call.duration);
        if (group && call.people > 0)
            parts.push((call.people + 1) + " people");
        parts.push(time);
        return parts.join(" \u00B7 ");
    }
    readonly property bool againIsDropIn: valid && call.dropIn && peerAllowsDropIn

    implicitHeight: valid ? card.height + 4 : 0
    visible: valid

    Rectangle {
        id: card
        objectName: "callCard"
        y: 2
        // At least 320 px, wider where its lines need it ("from Bartholomew · 12 min · 3
        // people · 09:05"), and never wider than the list.
        width: Math.min(row.width, Math.max(320, content.implicitWidth + content.anchors.leftMargin
                                                      + content.anchors.rightMargin))
        height: content.implicitHeight + 20
        x: row.group ? (row.width - width) / 2 : row.outgoing ? row.width - width : 0
        radius: 18
        color: Theme.surfaceContainerHigh

        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 10
            anchors.leftMargin: 12
            spacing: 12

            Rectangle {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                radius: 18
                color: Theme.alpha(row.tint, 0.14)
                MaterialIcon {
                    objectName: "callIcon"
                    anchors.centerIn: parent
                    name: row.icon
                    size: 20
                    tint: row.tint
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "callTitle"
                    Layout.fillWidth: true
                    text: row.valid ? row.call.label : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.titleSmall
                    color: row.missed ? Theme.error : Theme.surfaceContent
                }
                Text {
                    objectName: "callSubtitle"
                    Layout.fillWidth: true
                    text: row.subtitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.bodySmall
                    color: Theme.signalSet.mutedText
                }
            }

            IconButton {
                objectName: "callBack"
                visible: row.canCall
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                text: row.againIsDropIn ? "Drop in again" : row.valid && row.call.video ? "Video call" : "Call"
                iconName: row.againIsDropIn ? "sensors" : row.valid && row.call.video ? "videocam" : "call"
                iconSize: 18
                content: Theme.primary
                onClicked: row.callRequested(row.valid && row.call.video, row.againIsDropIn)
            }
        }
    }
}
