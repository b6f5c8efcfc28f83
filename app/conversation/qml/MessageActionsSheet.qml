import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import "Actions.js" as Actions

// What can be done to one message: six quick reactions, then Reply, Forward, Copy, Info, Edit
// and Delete, each only where it applies. It closes with what was chosen: "react:" and the
// emoji, "reply", "forward", "copy", "info", "edit" or "delete"; dismissed, it gives nothing.
Sheet {
    id: sheet

    required property ChatTools tools
    property string messageId: ""
    // What applies to the message, as the tools tell it when the sheet opens.
    property var actions: ({})

    readonly property list<string> reactions: Actions.reactions
    // The rows under the reactions, the same as the message's right-click menu.
    readonly property var entries: Actions.message(actions)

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
            model: sheet.entries
            delegate: T.ItemDelegate {
                id: entry
                required property var modelData
                readonly property bool danger: modelData.danger === true
                readonly property color ink: danger ? Theme.error : Theme.text
                objectName: "action_" + (danger ? "remove" : modelData.value)
                Layout.fillWidth: true
                implicitHeight: 52
                text: modelData.label
                onClicked: sheet._choose(modelData.value) // qmllint disable unqualified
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
