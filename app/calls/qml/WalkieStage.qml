import QtQuick
import Tolvia.Conversation
import Tolvia.Calls

// The walkie-talkie's stage: rings around the talk button, and up to six participants on a
// circle around it, by name, each lit while they talk and faded until their link is connected.
Item {
    id: stage

    required property Call call
    default property alias centre: middle.data

    readonly property int revision: call.revision
    readonly property real side: CallScreens.stageSide(width, height)
    readonly property var people: revision >= 0 ? CallScreens.participants(call, 6) : []
    readonly property var spots: CallScreens.stageSpots(people.length, side)

    Item {
        id: square
        objectName: "stage"
        anchors.centerIn: parent
        width: stage.side
        height: stage.side

        Rectangle {
            anchors.centerIn: parent
            width: parent.width
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 1
            border.color: Theme.darkScheme.outlineVariant
        }
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 0.8
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 1
            border.color: Theme.darkScheme.outlineVariant
        }
        Rectangle {
            anchors.centerIn: parent
            width: parent.width * 0.62
            height: width
            radius: width / 2
            readonly property color lime: Theme.darkSignal.lime
            color: Theme.alpha(lime, 0.08)
            border.width: 1
            border.color: Theme.alpha(lime, 0.45)
        }
        Item {
            id: middle
            anchors.centerIn: parent
            width: childrenRect.width
            height: childrenRect.height
        }

        // qmllint disable unqualified
        Repeater {
            model: stage.people
            Column {
                id: person
                required property PeerLink modelData
                required property int index
                readonly property bool talks: stage.revision >= 0 && CallScreens.talks(stage.call, modelData)
                readonly property point spot: index < stage.spots.length ? stage.spots[index] : Qt.point(0, 0)
                objectName: "stagePerson"
                x: spot.x
                y: spot.y
                width: 76
                spacing: 12
                opacity: modelData.state === "connected" ? 1 : 0.45
                Avatar {
                    anchors.horizontalCenter: parent.horizontalCenter
                    avatarId: person.modelData.peerId
                    name: person.modelData.name
                    radius: 24
                    ring: person.talks
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: person.talks ? "Talking" : person.modelData.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: person.talks ? Theme.strongLabel : Theme.labelMedium
                    color: person.talks ? Theme.darkSignal.accent : Theme.darkSignal.mutedText
                }
            }
        }
        // qmllint enable unqualified
    }
}
