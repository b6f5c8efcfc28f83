import QtQuick
import Tolvia.Conversation

// A round badge: a folder for a folder share, copied files for a files share.
Rectangle {
    id: badge

    property bool folder: true
    property real size: 40

    width: size
    height: size
    radius: size / 2
    color: Theme.signalSet.lime

    MaterialIcon {
        anchors.centerIn: parent
        name: badge.folder ? "folder" : "file_copy"
        size: Math.round(badge.size * 0.55)
        tint: Theme.signalSet.ink
    }
}
