import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// One row of the access sheet: who, and a chip with their level that opens a menu of the levels
// offered.
Item {
    id: row

    property alias leading: leadingSlot.data
    property string title
    property string subtitle
    property string level: "none"
    property var levels: ["none", "view"]
    property bool folder: true
    readonly property AppMenu menu: levelMenu

    signal chosen(string level)

    function levelName(level: string): string {
        if (level === "view")
            return folder ? "Can view" : "Can download";
        if (level === "add")
            return "Can view and add";
        return "No access";
    }

    implicitHeight: 64
    Accessible.name: title

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        spacing: 14

        Item {
            id: leadingSlot
            implicitWidth: 40
            implicitHeight: 40
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.titleSmall
                color: Theme.text
                Layout.fillWidth: true
            }
            Text {
                objectName: "levelSubtitle"
                text: row.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.bodySmall
                color: Theme.signalSet.mutedText
                Layout.fillWidth: true
            }
        }
        T.Button {
            id: chip
            objectName: "levelChip"
            readonly property bool on: row.level !== "none"
            implicitHeight: 32
            implicitWidth: implicitContentWidth + 24
            hoverEnabled: true
            Accessible.name: "Change access for " + row.title
            PlainToolTip {
                visible: chip.hovered
                text: "Change access for " + row.title
                delay: 500
            }
            onClicked: levelMenu.popup(chip, 0, chip.height)

            contentItem: Item {
                implicitWidth: children[0].implicitWidth
                implicitHeight: children[0].implicitHeight
                RowLayout {
                    anchors.centerIn: parent
                    spacing: 2
                    Text {
                        objectName: "levelName"
                        text: row.levelName(row.level)
                        textFormat: Text.PlainText
                        font: chip.on ? Theme.strongLabel : Theme.labelLarge
                        color: chip.on ? Theme.signalSet.accent : Theme.text
                    }
                    MaterialIcon {
                        name: "arrow_drop_down"
                        size: 20
                        tint: chip.on ? Theme.signalSet.accent : Theme.text
                    }
                }
            }
            background: Rectangle {
                radius: height / 2
                color: chip.on ? Qt.rgba(Theme.signalSet.lime.r, Theme.signalSet.lime.g,
                                         Theme.signalSet.lime.b, 0.14) : "transparent"
                border.width: 1
                border.color: chip.on ? Theme.signalSet.accent : Theme.signalSet.line
                StateLayer {
                    control: chip
                    tint: Theme.text
                    radius: parent.radius
                }
            }
        }
    }

    AppMenu {
        id: levelMenu
        objectName: "levelMenu"
        Repeater {
            model: row.levels
            // qmllint disable unqualified
            AppMenuItem {
                required property string modelData
                objectName: "level_" + modelData
                text: row.levelName(modelData)
                onTriggered: row.chosen(modelData)
            }
            // qmllint enable unqualified
        }
    }
}
