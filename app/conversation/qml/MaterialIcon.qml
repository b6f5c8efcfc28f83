import QtQuick

// One icon of the Material icon font, named as the font names it: "mic", "arrow_back",
// "done_all". It takes the space of its size whatever the name, so that rows keep their
// alignment while the font loads, and draws the glyph in the middle of the space it is given.
Item {
    id: icon

    property string name
    property color tint: Theme.text
    property int size: 24
    // What is drawn, for those who read the icon's colour back.
    readonly property alias color: glyph.color

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Text {
        id: glyph
        anchors.centerIn: parent
        text: icon.name
        textFormat: Text.PlainText
        color: icon.tint
        font.family: Theme.iconFamily
        font.pixelSize: icon.size
        font.capitalization: Font.MixedCase
    }
}
