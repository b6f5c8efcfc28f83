import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// A name and a choice of people; Create makes the group, closes the screen and hands the new
// group's id to `done` (the home screen opens its chat). A failure is shown here and Create can
// be pressed again.
Page {
    id: screen
    objectName: "newGroupScreen"

    required property AppController controller
    // Called with the new group's id once the screen has closed, as `created` is emitted.
    property var done: null
    property bool busy: false
    property string error: ""
    // The chosen people, {id, name}, in the order they were checked.
    property var chosen: []
    readonly property var chosenIds: chosen.map(p => p.id)
    readonly property string name: nameField.text
    property bool _shown: true

    signal created(string groupId)

    background: Rectangle { color: Theme.surface }
    Component.onDestruction: _shown = false
    Component.onCompleted: nameField.forceActiveFocus()

    function setChosen(person, checked: bool) {
        const rest = chosen.filter(p => p.id !== person.id);
        chosen = checked ? rest.concat([person]) : rest;
    }

    // Once busy a second press does nothing, so a double press makes one group.
    function create() {
        if (busy || chosen.length === 0)
            return;
        busy = true;
        error = "";
        groups.createGroup(nameField.text, chosen).then(function (result) {
            if (!screen._shown)
                return;
            if (result.error !== undefined) {
                screen.error = result.error;
                screen.busy = false;
                return;
            }
            // Closed first, so that whoever opens the group's chat puts it where this was.
            const id = result.groupId;
            const view = screen.StackView.view;
            const done = screen.done;
            if (view && view.currentItem === screen)
                view.pop();
            screen.created(id);
            if (typeof done === "function")
                done(id);
        });
    }

    GroupView {
        id: groups
        controller: screen.controller
    }

    header: TopBar {
        title: "New group"
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: if (screen.StackView.view) screen.StackView.view.pop()
        }
    }

    Flickable {
        anchors.fill: parent
        // Above the button and its error where they stand at the end of the rows: over a row
        // they would hide its check box. In a wide window they stand beside the column.
        anchors.bottomMargin: createButton.visible && createButton.x < column.x + column.width
                              ? Theme.fabClearance
                                + (createError.visible ? createError.height + 12 : 0)
                              : 0
        contentHeight: column.implicitHeight
        clip: true

        ColumnLayout {
            id: column
            x: Theme.readable(screen.width, 16)
            width: screen.width - 2 * x
            spacing: 8

            FilledField {
                id: nameField
                objectName: "groupName"
                label: "Group name"
                inputMethodHints: Qt.ImhNoPredictiveText
                Layout.fillWidth: true
                Layout.topMargin: 16
            }
            SectionLabel {
                label: "Members"
                Layout.topMargin: 16
            }
            PeoplePicker {
                objectName: "picker"
                controller: screen.controller
                chosen: screen.chosenIds
                Layout.fillWidth: true
                onToggled: (person, checked) => screen.setChosen(person, checked)
            }
            Item { Layout.preferredHeight: 16 }
        }
    }

    Text {
        id: createError
        objectName: "createError"
        visible: screen.error.length > 0
        anchors.right: createButton.right
        anchors.bottom: createButton.top
        anchors.bottomMargin: 12
        width: Math.min(screen.width - 32, 420)
        text: "Couldn't create the group: " + screen.error
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignRight
        font: Theme.bodyMedium
        color: Theme.error
    }

    Fab {
        id: createButton
        objectName: "createButton"
        visible: screen.chosen.length > 0
        enabled: !screen.busy
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        iconName: "check"
        text: "Create with " + screen.chosen.length
        onClicked: screen.create()
    }
}
