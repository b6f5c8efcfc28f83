import QtQuick

// One icon of the Material icon font, named as the font names it: "mic", "arrow_back",
// "done_all". It takes the space of its size whatever the name, so that rows keep their
// alignment while the font loads (a Text's implicit size is its own, read-only in Qt 6.4, so
// the glyph sits in an item of that size).
Item {
    id: icon

    property string name
    property color tint: Theme.text
    property int size: 24

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Text {
        anchors.fill: parent
        text: icon.name
        textFormat: Text.PlainText
        color: icon.tint
        font.family: Theme.iconFamily
        font.pixelSize: icon.size
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
