import QtQuick

// One icon of the Material icon font, named as the font names it: "mic", "arrow_back",
// "done_all". It takes the space of its size whatever the name, so that rows keep their
// alignment while the font loads.
Text {
    id: icon

    property string name
    property color tint: Theme.text
    property int size: 24

    implicitWidth: size
    implicitHeight: size
    text: name
    textFormat: Text.PlainText
    color: tint
    font.family: Theme.iconFamily
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
