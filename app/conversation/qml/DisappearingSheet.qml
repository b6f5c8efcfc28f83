import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// How long new messages of a chat live: off, an hour, a day or a week. Choosing closes it with
// the seconds; dismissed, it gives nothing.
Sheet {
    id: sheet

    property int current: 0
    readonly property list<int> choices: [0, 3600, 86400, 604800]

    signal chosen(int seconds)

    function openWith(seconds: int) {
        current = seconds;
        open();
    }

    ColumnLayout {
        width: parent.width
        spacing: 8
        Text {
            Layout.fillWidth: true
            text: "Disappearing messages"
            textFormat: Text.PlainText
            font: Theme.titleLarge
            color: Theme.text
        }
        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            text: "New messages in this chat, and their photos and files, are deleted from every device after this time. Everyone in the chat is told, and anyone can change it."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.surfaceVariantContent
        }
        Repeater {
            model: sheet.choices
            delegate: AppRadio {
                required property int modelData
                objectName: "timer_" + modelData
                Layout.fillWidth: true
                text: modelData === 0 ? "Off" : Format.timerLabel(modelData)
                checked: modelData === sheet.current // qmllint disable unqualified
                // A tap closes with the choice; the ring shows the current one until then.
                onClicked: {
                    checked = Qt.binding(() => modelData === sheet.current);
                    sheet.close();
                    sheet.chosen(modelData);
                }
            }
        }
    }
}
