import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation

// The full licence text of one thing Tolvia is built with.
ReadingPage {
    id: screen
    objectName: "licenceText"

    // {package, kind, licence, use} of Licences.entries, and its place there.
    required property var entry
    required property int index

    pageTitle: entry.package

    Text {
        text: screen.entry.licence
        textFormat: Text.PlainText
        font: Theme.titleMedium
        color: Theme.text
        Layout.topMargin: 4
    }
    TextEdit {
        objectName: "licenceBody"
        text: Licences.text(screen.index)
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.family: "monospace"
        font.pixelSize: Theme.bodySmall.pixelSize
        color: Theme.text
        selectionColor: Theme.selection
        selectedTextColor: Theme.text
        Layout.fillWidth: true
    }
}
