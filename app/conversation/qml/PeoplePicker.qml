import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// The people who can be added to a group, each with a check box: the contacts and the devices
// seen nearby, by name, without the excluded ones. It keeps no choice of its own: `chosen` is
// drawn as checked and every change is reported to the owner.
Column {
    id: picker

    required property AppController controller
    property var chosen: []
    property var excluded: []
    readonly property var candidates: view.candidates
    readonly property var rows: candidates.filter(c => picker.excluded.indexOf(c.id) < 0)
    signal toggled(var person, bool checked)

    GroupView {
        id: view
        controller: picker.controller
    }

    Text {
        objectName: "nobodyToAdd"
        visible: picker.rows.length === 0
        width: parent.width
        topPadding: 32
        bottomPadding: 32
        leftPadding: 24
        rightPadding: 24
        text: "Nobody to add yet. People appear here once they have been on this network with Tolvia open, or after you add them by address."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: Theme.bodyMedium
        color: Theme.surfaceVariantContent
    }

    Repeater {
        model: picker.rows
        delegate: ItemDelegate {
            id: row
            required property var modelData
            objectName: "person_" + modelData.name
            width: picker.width // qmllint disable unqualified
            height: 64
            readonly property bool picked: picker.chosen.indexOf(modelData.id) >= 0 // qmllint disable unqualified
            onClicked: picker.toggled({ id: modelData.id, name: modelData.name }, !picked) // qmllint disable unqualified
            background: Rectangle { color: row.down ? Theme.surfaceContainerHigh : "transparent" }
            contentItem: RowLayout {
                spacing: 16
                Avatar {
                    avatarId: row.modelData.id
                    name: row.modelData.name
                    radius: 20
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        font: Theme.titleMedium
                        color: Theme.surfaceContent
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Layout.fillWidth: true
                    }
                    Text {
                        objectName: "presence"
                        text: row.modelData.online ? "On this network" : "Not seen recently"
                        textFormat: Text.PlainText
                        font: Theme.bodySmall
                        color: Theme.surfaceVariantContent
                        Layout.fillWidth: true
                    }
                }
                AppCheckBox {
                    objectName: "check"
                    checked: row.picked
                    focusPolicy: Qt.NoFocus
                    onToggled: {
                        picker.toggled({ id: row.modelData.id, name: row.modelData.name }, checked); // qmllint disable unqualified
                        // The owner's choice draws the box, not the click.
                        checked = Qt.binding(() => row.picked);
                    }
                }
            }
        }
    }
}
