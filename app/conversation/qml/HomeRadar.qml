import QtQuick

// Who is nearby as a picture: two rings, this device in the middle and up to four peers at fixed
// angles on the inner ring. Only a picture: the lists beside it say the same in words.
Item {
    id: radar

    // Ids and names side by side, as lists of text.
    property var peerIds: []
    property var peerNames: []
    property real size: 124

    // Where the peers sit, in radians, in list order.
    readonly property list<real> angles: [-0.95, 2.55, 0.6, 4.1]
    readonly property int shown: Math.min(4, peerIds.length)

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    clip: true
    Accessible.ignored: true

    // Qt 6.4 has no bound components, so the rings and peers reach the radar unqualified.
    // qmllint disable unqualified
    Repeater {
        model: [1.0, 0.66]
        delegate: Rectangle {
            required property real modelData
            width: radar.size * modelData
            height: width
            radius: width / 2
            anchors.centerIn: parent
            color: "transparent"
            border.width: 1
            border.color: Theme.outline
        }
    }

    Rectangle {
        objectName: "radarCentre"
        width: radar.size * 0.34
        height: width
        radius: width / 2
        anchors.centerIn: parent
        color: Theme.alpha(Theme.signalSet.lime, 0.12)
        border.width: 1
        border.color: Theme.signalSet.lime

        Rectangle {
            width: 14
            height: 14
            radius: 7
            anchors.centerIn: parent
            color: Theme.signalSet.lime
        }
    }

    Repeater {
        objectName: "radarPeers"
        model: radar.shown
        delegate: Rectangle {
            id: spot
            required property int index
            readonly property real r: 0.78 * radar.size / 2
            objectName: "radarPeer"
            readonly property string peerName: radar.peerNames[index]
            x: Math.cos(radar.angles[index]) * r + radar.size / 2 - 15
            y: Math.sin(radar.angles[index]) * r + radar.size / 2 - 15
            width: 30
            height: 30
            radius: 15
            color: Theme.signalSet.card

            Avatar {
                anchors.centerIn: parent
                avatarId: radar.peerIds[spot.index]
                name: spot.peerName
                radius: 13
                ring: false
            }
        }
    }
    // qmllint enable unqualified
}
