import QtQuick

// A section heading, the one look of every heading above a group of rows: upper case, small
// and muted. The text stays as written; only its letters are drawn as capitals.
Text {
    property string label

    text: label
    textFormat: Text.PlainText
    font: Theme.overline
    color: Theme.surfaceVariantContent
    leftPadding: 4
    bottomPadding: 8
}
