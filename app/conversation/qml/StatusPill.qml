import QtQuick

// Whether this device is visible to people nearby.
Rectangle {
    id: pill

    property bool shown

    implicitWidth: content.implicitWidth + 24
    implicitHeight: content.implicitHeight + 12
    radius: 20
    color: shown ? Theme.primaryContainer : Theme.raised
    Behavior on color { ColorAnimation { duration: 200 } }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 8

        Rectangle {
            visible: pill.shown
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: Theme.signalSet.accent
        }

        // An eye, crossed out.
        MaterialIcon {
            visible: !pill.shown
            anchors.verticalCenter: parent.verticalCenter
            name: "visibility_off"
            size: 14
            tint: Theme.surfaceVariantContent
        }

        Text {
            objectName: "pillText"
            text: pill.shown ? "Visible to people nearby" : "Hidden from Nearby"
            font: Theme.labelLarge
            color: pill.shown ? Theme.primaryContainerContent : Theme.surfaceVariantContent
        }
    }
}
