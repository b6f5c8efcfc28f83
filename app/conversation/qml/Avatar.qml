import QtQuick
import Tolvia.Conversation

// The round picture of a person or a group: the picture known for `avatarId`, else the
// initials of `name` on the id's colour; with `icon` (a Material icon by name, "group" for a
// group), that icon instead and no picture. With `ring`, the face sits inside a lime ring and a
// gap as wide as the ring.
Item {
    id: avatar

    property string avatarId
    property string name
    property real radius: 20
    property bool ring: false
    property string icon

    readonly property real ringWidth: radius > 24 ? 3 : 2
    readonly property real faceRadius: ring ? radius - 2 * ringWidth : radius
    readonly property bool showsPicture: face.hasPicture
    readonly property string initials: Avatars.initials(name)

    // Counts the notices about this id, so that only they look the picture up again.
    property int _notices: 0
    readonly property string _file: icon.length > 0 ? "" : _pictureOf(avatarId, _notices)

    function _pictureOf(id: string, notices: int): string {
        return notices >= 0 ? AvatarImages.fileOf(id) : "";
    }

    implicitWidth: 2 * radius
    implicitHeight: 2 * radius

    Connections {
        target: AvatarImages
        function onPictureChanged(id: string) {
            if (id === avatar.avatarId)
                ++avatar._notices;
        }
    }

    Rectangle {
        objectName: "avatarRing"
        visible: avatar.ring
        anchors.centerIn: parent
        width: 2 * avatar.radius
        height: width
        radius: width / 2
        color: "transparent"
        border.width: avatar.ringWidth
        border.color: Theme.signalSet.lime
    }

    AvatarFace {
        id: face
        objectName: "avatarFace"
        anchors.centerIn: parent
        width: 2 * avatar.faceRadius
        height: width
        fill: Avatars.colorFor(avatar.avatarId)
        file: avatar._file
    }

    Text {
        objectName: "avatarText"
        anchors.centerIn: face
        visible: !face.hasPicture
        text: avatar.icon.length > 0 ? avatar.icon : avatar.initials
        textFormat: Text.PlainText
        color: "white"
        font.family: avatar.icon.length > 0 ? Theme.iconFamily : Theme.headingFamily
        font.weight: avatar.icon.length > 0 ? Font.Normal : Font.DemiBold
        font.pixelSize: Math.max(1, avatar.icon.length > 0 ? avatar.faceRadius : 0.8 * avatar.faceRadius)
    }
}
