import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A line of information: a small info icon and the text, both muted.
RowLayout {
    id: note
    property string text
    spacing: 10
    Rectangle {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 2
        width: 16
        height: 16
        radius: 8
        color: "transparent"
        border.width: 1.5
        border.color: Theme.surfaceVariantContent
        Text {
            anchors.centerIn: parent
            text: "i"
            font.pixelSize: 11
            font.weight: Font.Bold
            color: Theme.surfaceVariantContent
        }
    }
    Label {
        Layout.fillWidth: true
        text: note.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.bodyMedium
        color: Theme.surfaceVariantContent
    }
}
