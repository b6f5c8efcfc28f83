import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The window shown while the screens of the app are still to come: it tells honestly whether the
// device is starting, could not start, or is ready, and shows the activity log.
ApplicationWindow {
    id: window

    required property var controller

    width: 1280
    height: 720
    x: 10
    y: 10
    visible: true
    title: "Tolvia"
    color: "#101412"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        Label {
            text: "Tolvia"
            font.pixelSize: 32
            font.bold: true
            color: "#c8f560"
        }

        Label {
            id: state
            objectName: "stateText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 18
            color: window.controller.failed ? "#ff6b6b" : "#e8ece9"
            text: {
                window.controller.revision;
                if (window.controller.failed)
                    return "Tolvia could not start:\n" + window.controller.startError;
                if (!window.controller.ready)
                    return "Starting…";
                return "Ready. " + window.controller.selfName + " is listening on port "
                        + window.controller.port
                        + (window.controller.addresses.length > 0
                           ? " (" + window.controller.addresses.join(", ") + ")" : "")
                        + ".\nNearby discovery: " + window.controller.discoveryStatus;
            }
        }

        Label {
            text: "Activity"
            font.pixelSize: 14
            color: "#8a948e"
        }

        ListView {
            id: logView
            objectName: "logView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: window.controller.logLines
            delegate: Label {
                required property string modelData
                width: logView.width
                wrapMode: Text.Wrap
                text: modelData
                font.family: "monospace"
                color: "#c9d1cc"
            }
            onCountChanged: positionViewAtEnd()
        }
    }
}
