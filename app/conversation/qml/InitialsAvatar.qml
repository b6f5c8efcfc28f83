import QtQuick

// The round picture of the own device: its initials on the brand colour.
Rectangle {
    id: avatar
    property string name
    property real radiusPx: 22
    width: 2 * radiusPx
    height: 2 * radiusPx
    radius: radiusPx
    color: Theme.primaryContainer
    border.width: 2
    border.color: "#FFC6F432"
    // Up to two letters: of the first and the last word; "?" for no name.
    readonly property string letters: initials(name)
    // New initials fade in over 200 ms.
    onLettersChanged: fadeIn.restart()

    function initials(fullName: string): string {
        const words = [];
        for (const word of fullName.trim().split(" ")) {
            if (word.length > 0)
                words.push(word);
        }
        if (words.length === 0)
            return "?";
        const first = String.fromCodePoint(words[0].codePointAt(0));
        const second = words.length > 1 ? String.fromCodePoint(words[words.length - 1].codePointAt(0)) : "";
        return (first + second).toUpperCase();
    }

    Text {
        id: lettersText
        anchors.centerIn: parent
        text: avatar.letters
        textFormat: Text.PlainText
        font.family: Theme.headingFamily
        font.weight: Font.DemiBold
        font.pixelSize: avatar.radiusPx * 0.8
        color: Theme.primaryContainerContent
    }

    NumberAnimation {
        id: fadeIn
        target: lettersText
        property: "opacity"
        from: 0
        to: 1
        duration: 200
    }
}
