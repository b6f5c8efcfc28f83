import QtQuick
import Tolvia.Conversation

// A file in a bubble: a film for a video, a document otherwise, the name on up to two lines and
// its size.
Row {
    id: file

    property string name: ""
    property real size: 0
    property bool video: false
    property color foreground: Theme.text
    // The widest the row may be.
    property real maxWidth: 280

    spacing: 10

    MaterialIcon {
        objectName: "fileIcon"
        anchors.verticalCenter: parent.verticalCenter
        name: file.video ? "movie" : "description"
        size: 32
        tint: file.foreground
    }

    Column {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        width: Math.min(Math.max(nameText.implicitWidth, sizeText.implicitWidth),
                        file.maxWidth - 42)
        Text {
            id: nameText
            objectName: "fileName"
            width: parent.width
            text: file.name.length > 0 ? file.name : "File"
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 2
            elide: Text.ElideRight
            font: Theme.titleSmall
            color: file.foreground
        }
        Text {
            id: sizeText
            text: Format.formatBytes(Math.max(0, file.size))
            font.family: Theme.bodyFamily
            font.pixelSize: Theme.bodySmall.pixelSize
            color: file.foreground
            opacity: 0.75
        }
    }
}
