import QtQuick
import Tolvia.Conversation

// The start screen, the same in both themes: a dot pops up in the middle, rings and people
// appear round it while ripples keep running outwards, and the word mark slides in below.
Rectangle {
    id: splash

    // The one-off pop, 0 to 1 over 1100 ms from the first frame.
    readonly property real intro: introRun.value
    // The ripples, 0 to 1 every 1800 ms for as long as the view exists.
    readonly property real rings: ringsRun.value

    color: Theme.darkScheme.background

    QtObject {
        id: introRun
        property real value: 0
    }
    QtObject {
        id: ringsRun
        property real value: 0
    }
    NumberAnimation {
        target: introRun
        property: "value"
        from: 0
        to: 1
        duration: 1100
        running: true
    }
    NumberAnimation {
        target: ringsRun
        property: "value"
        from: 0
        to: 1
        duration: 1800
        loops: Animation.Infinite
        running: true
    }

    Column {
        anchors.centerIn: parent
        spacing: 8

        SplashPainter {
            objectName: "splashPainter"
            width: 220
            height: 220
            intro: splash.intro
            rings: splash.rings
        }

        // Fades in and rises from 40 % of its height below over the last 60 % of the pop.
        Item {
            width: mark.implicitWidth
            height: mark.implicitHeight
            anchors.horizontalCenter: parent.horizontalCenter

            Wordmark {
                id: mark
                objectName: "splashWordmark"
                readonly property real shown: {
                    const x = Math.min(1, Math.max(0, (splash.intro - 0.4) / 0.6));
                    return 1 - Math.pow(1 - x, 3);
                }
                size: 40
                tint: Theme.darkScheme.text
                opacity: shown
                y: (1 - shown) * 0.4 * implicitHeight
            }
        }
    }
}
