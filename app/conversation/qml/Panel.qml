import QtQuick

// A card of rows: the rows stand in one full-width column, with a hairline between each two
// neighbours, indented 56 px from the start edge.
Rectangle {
    id: panel

    default property alias rows: column.data

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight
    radius: 16
    color: Theme.raised
    clip: true
    Behavior on color { ColorAnimation { duration: 200 } }

    Column {
        id: column
        width: panel.width
    }

    Repeater {
        model: Math.max(0, column.visibleChildren.length - 1)
        delegate: Rectangle {
            required property int index
            objectName: "divider"
            x: 56
            // Below the rows up to this one; the column has no spacing.
            y: {
                let bottom = 0;
                const rows = column.visibleChildren;
                for (let i = 0; i <= index && i < rows.length; ++i)
                    bottom += rows[i].height;
                return bottom;
            }
            width: panel.width - 56
            height: 1
            color: Theme.outlineVariant
            opacity: 0.5
        }
    }
}
