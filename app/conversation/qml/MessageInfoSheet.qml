import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// When an own message was sent and who has it: in a group who read it, who it reached and who
// holds it for others; in a one-to-one chat how far it got. Taken once when it opens; it does
// not follow later changes.
Sheet {
    id: sheet

    required property ChatTools tools
    property var info: ({})
    readonly property color readBlue: Theme.readMark

    function openFor(id: string) {
        info = tools.messageInfo(id);
        open();
    }

    readonly property bool group: info.group === true
    readonly property var seen: info.seen ?? []
    readonly property var delivered: info.delivered ?? []
    readonly property var held: info.held ?? []
    // Delivered holds only those who have not seen it yet.
    readonly property bool reached: seen.length > 0 || delivered.length > 0

    Flickable {
        width: parent.width
        implicitHeight: body.implicitHeight
        height: Math.min(body.implicitHeight, sheet.availableHeight)
        contentHeight: body.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: body
            width: parent.width
            spacing: 10

            Text {
                objectName: "infoSent"
                Layout.fillWidth: true
                text: sheet.info.sent ?? ""
                textFormat: Text.PlainText
                font: Theme.titleMedium
                color: Theme.text
            }

            // A group: a section per state, each listing the devices in it.
            Repeater {
                model: sheet.group
                       ? [{ name: "readBy", title: "Read by", icon: "done_all", blue: true, people: sheet.seen },
                          { name: "deliveredTo", title: "Delivered to", icon: "done_all", blue: false, people: sheet.delivered }]
                         .concat(sheet.held.length > 0
                                 ? [{ name: "heldBy", title: "Held by " + sheet.info.relay + " for", icon: "done", blue: false, people: sheet.held }]
                                 : [])
                       : []
                delegate: ColumnLayout {
                    id: section
                    required property var modelData
                    objectName: "section_" + modelData.name
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 6
                    RowLayout {
                        spacing: 8
                        MaterialIcon {
                            name: section.modelData.icon
                            size: 18
                            tint: section.modelData.blue ? sheet.readBlue : Theme.text
                        }
                        Text {
                            text: section.modelData.title
                            textFormat: Text.PlainText
                            font: Theme.titleSmall
                            color: Theme.text
                        }
                    }
                    Text {
                        visible: section.modelData.people.length === 0
                        text: "Nobody yet"
                        font: Theme.bodyMedium
                        color: Theme.surfaceVariantContent
                    }
                    Repeater {
                        model: section.modelData.people
                        delegate: RowLayout {
                            id: person
                            required property var modelData
                            spacing: 10
                            Avatar {
                                avatarId: person.modelData.id
                                name: person.modelData.name
                                radius: 16
                                ring: false
                            }
                            Text {
                                Layout.fillWidth: true
                                text: person.modelData.name
                                textFormat: Text.PlainText
                                font: Theme.bodyLarge
                                color: Theme.text
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }

            // One to one: how far it got.
            RowLayout {
                visible: !sheet.group
                spacing: 8
                MaterialIcon {
                    Layout.alignment: Qt.AlignTop
                    name: sheet.reached || sheet.held.length === 0 ? "done_all" : "done"
                    size: 18
                    tint: sheet.seen.length > 0 ? sheet.readBlue : Theme.text
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "infoState"
                        Layout.fillWidth: true
                        text: sheet.seen.length > 0 ? "Read"
                              : sheet.reached ? "Delivered, not read yet"
                              : sheet.held.length === 0 ? "Not delivered yet"
                              : "Held by " + sheet.info.relay
                        textFormat: Text.PlainText
                        font: Theme.bodyLarge
                        color: Theme.text
                    }
                    Text {
                        objectName: "infoNote"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: sheet.seen.length > 0 ? ""
                              : sheet.reached ? "They may have read receipts turned off."
                              : sheet.held.length === 0 ? ""
                              : "It reaches them when they're back on this network."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Theme.bodyMedium
                        color: Theme.surfaceVariantContent
                    }
                }
            }
        }
    }
}
