import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import "HelpContent.js" as Content
import Tolvia.Conversation

// Twelve common questions, each opening to its answer, and the way on to the full help.
ReadingPage {
    id: screen
    objectName: "faqScreen"
    pageTitle: "Questions and answers"

    required property AppController controller
    // The rows of the questions, for the code that pictures the screen.
    readonly property Column questionRows: questions

    // Always a new help screen on top, even when one lies below. By its address: the help
    // screen leads here too, and two types cannot name each other.
    function moreHelp() {
        return screen.StackView.view
                ? screen.StackView.view.push("qrc:/Tolvia/Conversation/HelpScreen.qml",
                                             { controller: controller })
                : null;
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 4
        implicitHeight: questions.implicitHeight
        radius: 16
        color: Theme.raised
        clip: true
        Column {
            id: questions
            width: parent.width
            // Qt 6.4 has no bound components, so delegates reach the screen unqualified.
            // qmllint disable unqualified
            Repeater {
                model: Content.questions
                delegate: T.AbstractButton {
                    id: question
                    required property var modelData
                    required property int index
                    objectName: "question_" + index
                    property bool open: false
                    width: questions.width
                    implicitHeight: body.implicitHeight + 28
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.q
                    Accessible.description: open ? modelData.a : ""
                    onClicked: open = !open
                    background: Rectangle {
                        color: Theme.text
                        opacity: question.down ? 0.1 : question.visualFocus ? 0.1 : question.hovered ? 0.05 : 0
                    }
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    ColumnLayout {
                        id: body
                        x: 16
                        y: 14
                        width: parent.width - 32
                        spacing: 8
                        RowLayout {
                            spacing: 12
                            Layout.fillWidth: true
                            Text {
                                text: question.modelData.q
                                textFormat: Text.PlainText
                                font: Theme.titleMedium
                                color: Theme.surfaceContent
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                            MaterialIcon {
                                name: question.open ? "expand_less" : "expand_more"
                                tint: Theme.signalSet.mutedText
                            }
                        }
                        Text {
                            objectName: "answer"
                            visible: question.open
                            text: question.modelData.a
                            textFormat: Text.PlainText
                            font: Theme.bodyMedium
                            lineHeight: 1.5
                            color: Theme.signalSet.mutedText
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }

    TextButton {
        objectName: "moreHelp"
        text: "More in Help"
        iconName: "help_outline"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 8
        onClicked: screen.moreHelp()
    }
}
