import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// What can be done to one message: six quick reactions, then Reply, Forward, Copy, Info, Edit
// and Delete, each only where it applies. It closes with what was chosen: "react:" and the
// emoji, "reply", "forward", "copy", "info", "edit" or "delete"; dismissed, it gives nothing.
Sheet {
    id: sheet

    required property ChatTools tools
    property string messageId: ""
    // What applies to the message, as the tools tell it when the sheet opens.
    property var actions: ({})

    readonly property list<string> reactions: ["\u{1F44D}", "\u2764\uFE0F", "\u{1F602}",
                                               "\u{1F62E}", "\u{1F622}", "\u{1F64F}"]

    signal chosen(string value)

    function openFor(id: string, canSend: bool) {
        messageId = id;
        actions = tools.actionsFor(id, canSend);
        open();
    }

    function _choose(value: string) {
        close();
        chosen(value);
    }

    ColumnLayout {
        width: parent.width
        spacing: 4

        RowLayout {
            objectName: "reactionRow"
            visible: sheet.actions.reactions === true
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            Repeater {
                model: sheet.reactions
                delegate: Item {
                    id: slot
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    implicitHeight: 48
                    T.Button {
                        id: reaction
                        objectName: "reaction_" + slot.index
                        anchors.centerIn: parent
                        width: 48
                        height: 48
                        text: slot.modelData
                        readonly property bool mine: sheet.actions.ownReaction === slot.modelData // qmllint disable unqualified
                        Accessible.name: text
                        onClicked: sheet._choose("react:" + slot.modelData) // qmllint disable unqualified
                        contentItem: Text {
                            text: reaction.text
                            // Every reaction in colour, not the text forms some faces have.
                            font: Theme.reactionPick
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 24
                            color: reaction.mine ? Theme.primaryContainer
                                                 : Theme.surfaceContainerHighest
                            StateLayer {
                                control: reaction
                                tint: Theme.text
                                radius: parent.radius
                            }
                        }
                    }
                }
            }
        }

        Repeater {
            model: [
                { value: "reply", icon: "reply", label: "Reply" },
                { value: "forward", icon: "forward", label: "Forward" },
                { value: "copy", icon: "content_copy", label: "Copy" },
                { value: "info", icon: "info", label: "Info" },
                { value: "edit", icon: "edit", label: "Edit" },
                { value: "remove", icon: "delete", label: "Delete" }
            ]
            delegate: T.ItemDelegate {
                id: entry
                required property var modelData
                readonly property bool danger: modelData.value === "remove"
                readonly property color ink: danger ? Theme.error : Theme.text
                objectName: "action_" + modelData.value
                visible: sheet.actions[modelData.value] === true // qmllint disable unqualified
                Layout.fillWidth: true
                implicitHeight: 52
                text: modelData.label
                onClicked: sheet._choose(danger ? "delete" : modelData.value) // qmllint disable unqualified
                contentItem: RowLayout {
                    spacing: 16
                    MaterialIcon {
                        Layout.leftMargin: 8
                        name: entry.modelData.icon
                        size: 24
                        tint: entry.danger ? Theme.error : Theme.surfaceVariantContent
                    }
                    Text {
                        Layout.fillWidth: true
                        text: entry.text
                        textFormat: Text.PlainText
                        font: Theme.bodyLarge
                        color: entry.ink
                    }
                }
                background: Rectangle {
                    radius: 12
                    color: "transparent"
                    StateLayer {
                        control: entry
                        tint: entry.ink
                        radius: parent.radius
                    }
                }
            }
        }
    }
}
