import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// Where to forward a message: the chats that can take it, ticked in any number. Sending closes
// it with the chosen ids in the order they were ticked.
Sheet {
    id: sheet

    required property ChatTools tools
    property string messageId: ""
    property string snippet: ""
    property var targets: []
    // The ticked ids in the order ticked; ticking again puts an id last.
    property var chosenIds: []

    signal chosen(var ids)

    function openFor(id: string) {
        messageId = id;
        snippet = Format.snippetOf(tools.controller, id);
        targets = tools.forwardTargets();
        chosenIds = [];
        open();
    }

    function toggle(id: string, on: bool) {
        const rest = chosenIds.filter(other => other !== id);
        chosenIds = on ? rest.concat([id]) : rest;
    }

    // As tall as its chats, up to 70 % of the window, where the list scrolls.
    height: parent ? Math.min(Math.round(parent.height * 0.7), implicitHeight) : implicitHeight

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        Text {
            Layout.fillWidth: true
            text: "Forward to\u2026"
            textFormat: Text.PlainText
            font: Theme.titleLarge
            color: Theme.text
        }
        Text {
            objectName: "forwardSnippet"
            Layout.fillWidth: true
            text: sheet.snippet
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.surfaceVariantContent
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text {
            objectName: "noTargets"
            visible: sheet.targets.length === 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: "No chats to forward to yet"
            font: Theme.bodyLarge
            color: Theme.surfaceVariantContent
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        ListView {
            id: list
            objectName: "forwardList"
            visible: sheet.targets.length > 0
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: contentHeight
            clip: true
            model: sheet.targets
            boundsBehavior: Flickable.StopAtBounds
            delegate: T.ItemDelegate {
                id: row
                required property var modelData
                readonly property bool ticked: sheet.chosenIds.indexOf(modelData.id) >= 0 // qmllint disable unqualified
                objectName: "target_" + modelData.title
                width: ListView.view.width
                implicitHeight: 60
                onClicked: sheet.toggle(modelData.id, !ticked) // qmllint disable unqualified
                contentItem: RowLayout {
                    spacing: 12
                    Avatar {
                        avatarId: row.modelData.id
                        name: row.modelData.title
                        radius: 20
                        ring: false
                        icon: row.modelData.group ? "group" : ""
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            Layout.fillWidth: true
                            text: row.modelData.title
                            textFormat: Text.PlainText
                            font: Theme.bodyLarge
                            color: Theme.text
                            elide: Text.ElideRight
                        }
                        Text {
                            Layout.fillWidth: true
                            text: row.modelData.subtitle
                            textFormat: Text.PlainText
                            font: Theme.bodySmall
                            color: Theme.surfaceVariantContent
                            elide: Text.ElideRight
                        }
                    }
                    AppCheckBox {
                        objectName: "tick"
                        checked: row.ticked
                        onClicked: sheet.toggle(row.modelData.id, checked) // qmllint disable unqualified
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
        FilledButton {
            objectName: "forwardSend"
            Layout.fillWidth: true
            enabled: sheet.chosenIds.length > 0
            iconName: "send"
            text: sheet.chosenIds.length > 1 ? "Send to " + sheet.chosenIds.length + " chats" : "Send"
            onClicked: {
                const ids = sheet.chosenIds;
                sheet.close();
                sheet.chosen(ids);
            }
        }
    }
}
