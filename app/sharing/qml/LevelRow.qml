import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// One row of the access sheet: who, and a chip with what they get that opens a menu of the
// levels offered. A person whom everyone's level already gives as much as their own is shown at
// everyone's level, for that is what they get, and their menu starts there.
Item {
    id: row

    property alias leading: leadingSlot.data
    property string title
    property string subtitle
    property string level: "none"
    property var levels: ["none", "view"]
    property bool folder: true
    // What the row's person gets anyway, as part of everyone; "none" for the everyone row.
    property string floor: "none"
    readonly property AppMenu menu: levelMenu
    // What they get: their own level, or everyone's when that is as high.
    readonly property bool fromEveryone: floor !== "none" && rank(level) <= rank(floor)
    readonly property string shownLevel: fromEveryone ? floor : level
    // Levels below the floor would change nothing they get: not offered.
    readonly property var offered: levels.filter(l => rank(l) >= rank(floor))

    signal chosen(string level)

    function rank(level: string): int {
        return level === "add" ? 2 : level === "view" ? 1 : 0;
    }
    // The menu's name of a level: the floor reads as what choosing it means.
    function choiceName(level: string): string {
        return level === floor && floor !== "none" ? levelName(level) + " as part of everyone"
                                                   : levelName(level);
    }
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
            readonly property bool on: row.level !== "none" && !row.fromEveryone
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
                        text: row.levelName(row.shownLevel)
                        textFormat: Text.PlainText
                        font: chip.on ? Theme.strongLabel : Theme.labelLarge
                        color: chip.on ? Theme.signalSet.accent
                               : row.fromEveryone ? Theme.signalSet.mutedText : Theme.text
                    }
                    MaterialIcon {
                        name: "arrow_drop_down"
                        size: 20
                        tint: chip.on ? Theme.signalSet.accent
                              : row.fromEveryone ? Theme.signalSet.mutedText : Theme.text
                    }
                }
            }
            background: Rectangle {
                radius: height / 2
                color: chip.on ? Theme.alpha(Theme.signalSet.lime, 0.14) : "transparent"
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
            model: row.offered
            // qmllint disable unqualified
            AppMenuItem {
                required property string modelData
                objectName: "level_" + modelData
                text: row.choiceName(modelData)
                // Everyone's level is theirs without a level of their own.
                onTriggered: row.chosen(modelData === row.floor ? "none" : modelData)
            }
            // qmllint enable unqualified
        }
    }
}
