import QtQuick

// A strip of ten segments 12 px high across its width, filled from the start up to `fraction`:
// each segment is (width - 27) / 10 wide with 3 px between them and 3 px corners; a segment is
// filled for its share of the fraction. Nothing shows when the strip is too narrow for segments.
Item {
    id: strip

    property real fraction: 0
    property color fill: Theme.primary
    property color track: Theme.alpha(fill, 0.15)

    readonly property real clamped: Math.max(0, Math.min(1, fraction))
    readonly property real segmentWidth: (width - 27) / 10
    // The filled share of segment i, 0 to 1.
    function filled(i: int): real {
        return Math.max(0, Math.min(1, clamped * 10 - i));
    }

    implicitHeight: 12
    Accessible.role: Accessible.ProgressBar
    Accessible.name: Math.floor(clamped * 100) + "%"

    // qmllint disable unqualified
    Repeater {
        model: strip.segmentWidth > 0 ? 10 : 0
        delegate: Rectangle {
            id: segment
            required property int index
            x: index * (strip.segmentWidth + 3)
            width: strip.segmentWidth
            height: strip.height
            radius: 3
            color: strip.track

            Item {
                objectName: "segmentFill"
                width: segment.width * strip.filled(segment.index)
                height: parent.height
                clip: true
                visible: width > 0
                Rectangle {
                    width: segment.width
                    height: segment.height
                    radius: 3
                    color: strip.fill
                }
            }
        }
    }
    // qmllint enable unqualified
}
