import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A line of information: a small info icon and the text, both muted.
RowLayout {
    id: note
    property string text
    spacing: 10
    MaterialIcon {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 1
        name: "info_outline"
        size: 18
        tint: Theme.surfaceVariantContent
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
