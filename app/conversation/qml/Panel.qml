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

    // Where the dividers go: below each row but the last (the column has no spacing).
    readonly property list<real> dividerPositions: {
        const rows = column.visibleChildren;
        const out = [];
        let bottom = 0;
        for (let i = 0; i < rows.length - 1; ++i) {
            bottom += rows[i].height;
            out.push(bottom);
        }
        return out;
    }

    Repeater {
        model: panel.dividerPositions
        delegate: Rectangle {
            required property real modelData
            objectName: "divider"
            x: 56
            y: modelData
            width: parent ? parent.width - 56 : 0
            height: 1
            color: Theme.outlineVariant
            opacity: 0.5
        }
    }
}
