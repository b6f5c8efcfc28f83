import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import "Actions.js" as Actions

// The long-press sheet of a conversation: pin, mute and, with unread messages, mark as read.
// What it offers is fixed when it opens, the same as the chat's right-click menu; choosing a row
// closes it with "pin", "mute" or "read".
Sheet {
    id: sheet

    property string conversationId
    property string title
    property bool group
    property bool pinned
    property bool muted
    property bool hasUnread

    readonly property var entries: Actions.chat(pinned, muted, hasUnread)

    signal chosen(string action)

    objectName: "chatOptions"

    function choose(action: string) {
        close();
        chosen(action);
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            Layout.leftMargin: 8
            Avatar {
                avatarId: sheet.conversationId
                name: sheet.title
                radius: 20
                ring: false
                icon: sheet.group ? "group" : ""
            }
            Text {
                objectName: "optionsTitle"
                text: sheet.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.titleMedium
                color: Theme.text
                Layout.fillWidth: true
            }
        }
        Divider { Layout.fillWidth: true }
        Repeater {
            model: sheet.entries
            delegate: OptionRow {
                required property var modelData
                objectName: modelData.value + "Option"
                iconName: modelData.icon
                text: modelData.label
                onClicked: sheet.choose(modelData.value) // qmllint disable unqualified
            }
        }
    }

    component OptionRow: T.ItemDelegate {
        id: row
        property string iconName
        Layout.fillWidth: true
        implicitHeight: 56
        leftPadding: 16
        rightPadding: 16
        hoverEnabled: true
        Accessible.name: text

        contentItem: RowLayout {
            spacing: 16
            MaterialIcon {
                name: row.iconName
                tint: Theme.rowIcon
            }
            Text {
                text: row.text
                textFormat: Text.PlainText
                font: Theme.bodyLarge
                color: Theme.text
                Layout.fillWidth: true
            }
        }
        background: Rectangle {
            radius: 12
            color: "transparent"
            StateLayer {
                control: row
                tint: Theme.text
                radius: parent.radius
            }
        }
    }
}
