import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// A group's details: its members with their presence, and rename, add people and leave. Every
// change goes through the controller; the screen follows what it notifies.
Page {
    id: screen
    objectName: "groupInfoScreen"

    required property AppController controller
    // The chat screen names the group by its conversation id, which is the group's id.
    property string conversationId
    property string groupId: conversationId
    readonly property GroupView group: group
    // The chosen people of the open "Add people" sheet, {id, name}, in checking order.
    property var adding: []

    background: Rectangle { color: Theme.surface }

    GroupView {
        id: group
        controller: screen.controller
        groupId: screen.groupId
    }

    function rename() {
        renameDialog.currentName = group.name;
        renameDialog.open();
    }
    function add() {
        adding = [];
        addSheet.open();
    }
    function leave() {
        leaveDialog.open();
    }
    function setAdding(person, checked: bool) {
        const rest = adding.filter(p => p.id !== person.id);
        adding = checked ? rest.concat([person]) : rest;
    }

    header: TopBar {
        title: group.found ? group.name : ""
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: if (screen.StackView.view) screen.StackView.view.pop()
        }
    }

    // A row of a panel: its sign in the 36 px lead that the panel's hairlines start after.
    component ActionRow: ItemDelegate {
        id: action
        property string iconName
        property color tint: Theme.surfaceContent
        width: parent ? parent.width : 0
        height: 56
        leftPadding: 0
        rightPadding: 0
        background: Rectangle { color: action.down ? Theme.surfaceContainerHigh : "transparent" }
        contentItem: RowLayout {
            spacing: 12
            MaterialIcon {
                name: action.iconName
                size: 24
                tint: action.tint
                Layout.preferredWidth: 36
                Layout.leftMargin: 12
            }
            Text {
                text: action.text
                textFormat: Text.PlainText
                font: Theme.titleMedium
                color: action.tint
                Layout.fillWidth: true
            }
        }
    }

    Text {
        objectName: "groupNotFound"
        anchors.centerIn: parent
        visible: !group.found
        text: "Group not found"
        textFormat: Text.PlainText
        font: Theme.bodyLarge
        color: Theme.surfaceVariantContent
    }

    // Laid out as the contact sheet lays out one person: the picture and name at the top, then
    // the rows in panels under their headings, in the content column.
    Flickable {
        id: scroller
        anchors.fill: parent
        visible: group.found
        contentHeight: column.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: Theme.readable(screen.width, 16)
            width: screen.width - 2 * x
            spacing: 8

            Avatar {
                objectName: "groupAvatar"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                avatarId: screen.groupId
                name: group.name
                icon: "group"
                radius: 44
                ring: false
            }
            Text {
                objectName: "groupName"
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 16
                text: group.name
                textFormat: Text.PlainText
                font: Theme.headlineSmall
                color: Theme.text
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }

            Panel {
                Layout.fillWidth: true
                ActionRow {
                    objectName: "leftNote"
                    visible: group.left
                    iconName: "info"
                    text: "You left this group"
                    enabled: false
                }
                ActionRow {
                    objectName: "renameRow"
                    visible: !group.left
                    iconName: "edit"
                    text: "Rename group"
                    onClicked: screen.rename()
                }
                ActionRow {
                    objectName: "addRow"
                    visible: !group.left
                    iconName: "person_add"
                    text: "Add people"
                    onClicked: screen.add()
                }
            }

            SectionLabel {
                objectName: "memberCount"
                Layout.topMargin: 16
                label: Format.counted(group.memberIds.length, "member", "members")
            }
            Panel {
                Layout.fillWidth: true
                Repeater {
                    model: group.members
                    delegate: Item {
                        id: member
                        required property var modelData
                        required property int index
                        objectName: "member" + index
                        readonly property string title: modelData.title
                        width: parent ? parent.width : 0
                        height: 56
                        RowLayout {
                            anchors.fill: parent
                            spacing: 12
                            Avatar {
                                avatarId: member.modelData.id
                                name: member.modelData.name
                                radius: 18
                                Layout.leftMargin: 12
                            }
                            Text {
                                text: member.modelData.title
                                textFormat: Text.PlainText
                                font: Theme.titleMedium
                                color: Theme.surfaceContent
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Rectangle {
                                objectName: "presenceDot"
                                visible: !member.modelData.self
                                width: 10
                                height: 10
                                radius: 5
                                color: member.modelData.online ? Theme.signalSet.accent : Theme.outline
                                Layout.rightMargin: 16
                            }
                        }
                    }
                }
            }

            Panel {
                visible: !group.left
                Layout.fillWidth: true
                Layout.topMargin: 16
                ActionRow {
                    objectName: "leaveRow"
                    iconName: "logout"
                    text: "Leave group"
                    tint: Theme.error
                    onClicked: screen.leave()
                }
            }
        }
    }

    RenameDialog {
        id: renameDialog
        onEntered: (text) => group.rename(text)
    }

    AppDialog {
        id: leaveDialog
        objectName: "leaveDialog"
        title: "Leave this group?"
        width: Math.min(screen.width - 48, 420)
        onAccepted: group.leave()

        Label {
            width: parent.width
            text: "You will keep the messages so far but stop getting new ones."
            wrapMode: Text.Wrap
            color: Theme.surfaceContent
        }
        footer: DialogButtons {
            TextButton {
                objectName: "cancelLeave"
                text: "Cancel"
                onClicked: leaveDialog.reject()
            }
            FilledButton {
                objectName: "confirmLeave"
                text: "Leave"
                danger: true
                onClicked: leaveDialog.accept()
            }
        }
    }

    Sheet {
        id: addSheet
        objectName: "addSheet"
        // Only "Add" hands the people over; closing any other way adds nobody.
        property bool confirmed: false
        onAboutToShow: confirmed = false
        onClosed: {
            if (confirmed && screen.adding.length > 0)
                group.addPeople(screen.adding);
            screen.adding = [];
        }

        ColumnLayout {
            width: parent.width
            spacing: 8
            Text {
                text: "Add people"
                textFormat: Text.PlainText
                font: Theme.titleLarge
                color: Theme.text
            }
            Flickable {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(addPicker.implicitHeight, screen.height - 240)
                contentHeight: addPicker.implicitHeight
                clip: true
                PeoplePicker {
                    id: addPicker
                    objectName: "addPicker"
                    width: parent.width
                    controller: screen.controller
                    chosen: screen.adding.map(p => p.id)
                    excluded: group.memberIds
                    onToggled: (person, checked) => screen.setAdding(person, checked)
                }
            }
            FilledButton {
                objectName: "addButton"
                text: "Add"
                Layout.fillWidth: true
                onClicked: {
                    addSheet.confirmed = true;
                    addSheet.close();
                }
            }
        }
    }
}
