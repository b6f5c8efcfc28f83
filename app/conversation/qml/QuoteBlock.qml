import QtQuick

// The message a reply answers: a box tinted with the bubble's text colour, a 3 px accent bar on
// its leading edge, the author in the accent colour and two lines of the quoted text.
Rectangle {
    id: quote

    property string author: ""
    property string snippet: ""
    property color foreground: Theme.text
    property color accent: Theme.primary
    // Tapping jumps to the quoted message; off when it is not on this device.
    property bool tappable: false

    signal tapped()

    implicitWidth: Math.min(column.implicitWidth + 3 + 16, 100000)
    implicitHeight: column.implicitHeight + 12
    radius: 8
    color: Theme.alpha(foreground, 0.08)
    clip: true

    Rectangle {
        width: 3
        height: parent.height
        color: quote.accent
    }

    Column {
        id: column
        x: 3 + 8
        y: 6
        width: quote.width - x - 8
        spacing: 2
        Text {
            objectName: "quoteAuthor"
            visible: quote.author.length > 0
            width: parent.width
            text: quote.author
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: Theme.strongLabel
            color: quote.accent
        }
        Text {
            objectName: "quoteSnippet"
            width: parent.width
            text: quote.snippet
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font: Theme.bodySmall
            color: quote.foreground
        }
    }

    TapHandler {
        enabled: quote.tappable
        onTapped: quote.tapped()
    }
}
