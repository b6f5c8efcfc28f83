import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvia.Conversation

// The five-page tour of what the app does, each page with an animated scene. Onboarding shows
// it first ("Get started"), the settings screen again as a page of its own ("Done").
Item {
    id: tour

    // The text of the main button on the last page.
    property string doneLabel: "Done"
    // Whether the last page offers to restore a backup (`restore` is then emitted).
    property bool restoreOffered: false
    // A still frame (t = 0.62) in every scene: Qt 6.4 does not report the platform's wish for
    // less motion, so whoever knows of it sets this.
    property bool reducedMotion: false

    readonly property int count: pages.count
    readonly property int currentIndex: pages.currentIndex
    readonly property bool last: currentIndex === count - 1

    signal done()
    signal restore()

    function next() {
        if (last)
            done();
        else
            pages.currentIndex = currentIndex + 1;
    }

    readonly property var _pages: [
        { title: "Talk without the internet",
          body: "Messages, calls and files go straight between devices on the same Wi-Fi. No internet, no accounts, no servers in between.",
          scene: TourScene.Local, period: 3.6 },
        { title: "Calls and walkie-talkie",
          body: "Voice and video calls with one person or a whole group. Or hold to talk on the walkie-talkie, and they hear you straight away.",
          scene: TourScene.Talk, period: 3.0 },
        { title: "Share files and folders",
          body: "Send files of any size, or share whole folders and choose who can view or add to them. A computer without Tolvia can join in from its web browser.",
          scene: TourScene.Files, period: 3.6 },
        { title: "Delivered, even when they're away",
          body: "When someone is away, a computer that stays on can hold your message, still encrypted, and hand it over the moment they're back.",
          scene: TourScene.Relay, period: 5.0 },
        { title: "Private by design",
          body: "Everything is end-to-end encrypted between devices. Lock the app, let messages disappear, and keep an encrypted backup.",
          scene: TourScene.Privacy, period: 6.0 }
    ]

    ColumnLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: Math.min(parent.width, 520)
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 52

            TextButton {
                objectName: "skipButton"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "Skip"
                enabled: !tour.last
                opacity: tour.last ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 200 } }
                onClicked: tour.done()
            }
        }

        ListView {
            id: pages
            objectName: "tourPages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 380
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            model: tour._pages.length

            // Qt 6.4 has no bound components: a delegate reaches the tour unqualified.
            // qmllint disable unqualified
            delegate: Flickable {
                id: page
                required property int index
                readonly property var content: tour._pages[index]
                readonly property real side: Math.max(120, Math.min(340, Math.min(width - 48, height - 190)))

                width: pages.width
                height: pages.height
                contentWidth: width
                contentHeight: Math.max(height, column.implicitHeight + 32)
                boundsBehavior: Flickable.StopAtBounds
                clip: true

                ColumnLayout {
                    id: column
                    x: 28
                    width: page.width - 56
                    y: Math.max(16, (page.height - implicitHeight) / 2)
                    spacing: 0

                    TourScene {
                        id: scene
                        objectName: "tourScene"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: page.side
                        Layout.preferredHeight: page.side
                        scene: page.content.scene
                        dark: Theme.dark
                        card: Theme.signalSet.card
                        line: Theme.signalSet.line
                        muted: Theme.signalSet.mutedText
                        text: Theme.surfaceContent
                        t: tour.reducedMotion ? 0.62 : cycle.value
                        // The scene is decoration; the title and the text carry its meaning.
                        Accessible.ignored: true

                        QtObject {
                            id: cycle
                            property real value: 0
                        }
                        NumberAnimation {
                            target: cycle
                            property: "value"
                            from: 0
                            to: 1
                            duration: Math.round(page.content.period * 1000)
                            loops: Animation.Infinite
                            running: !tour.reducedMotion
                        }
                    }

                    Label {
                        objectName: "tourTitle"
                        Layout.topMargin: 28
                        Layout.fillWidth: true
                        text: page.content.title
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font: Theme.headlineSmall
                        color: Theme.surfaceContent
                    }

                    Label {
                        objectName: "tourBody"
                        Layout.topMargin: 12
                        Layout.fillWidth: true
                        text: page.content.body
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font: Theme.bodyLarge
                        lineHeight: 1.45
                        color: Theme.surfaceVariantContent
                    }
                }
            }
        }

        // qmllint enable unqualified

        Row {
            objectName: "tourDots"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 8

            // qmllint disable unqualified
            Repeater {
                model: tour.count
                delegate: Rectangle {
                    required property int index
                    readonly property bool current: index === tour.currentIndex
                    width: current ? 22 : 8
                    height: 8
                    radius: 4
                    color: current ? Theme.signalSet.lime : Theme.signalSet.line
                    Behavior on width { NumberAnimation { duration: 250 } }
                    Behavior on color { ColorAnimation { duration: 250 } }
                }
            }
            // qmllint enable unqualified
        }

        FilledButton {
            objectName: "tourNext"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.preferredHeight: 54
            text: tour.last ? tour.doneLabel : "Next"
            onClicked: tour.next()
        }

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 48

            TextButton {
                objectName: "restoreButton"
                anchors.centerIn: parent
                text: "Moving from another device? Restore a backup"
                readonly property bool offered: tour.last && tour.restoreOffered
                enabled: offered
                opacity: offered ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 200 } }
                onClicked: tour.restore()
            }
        }
    }
}
