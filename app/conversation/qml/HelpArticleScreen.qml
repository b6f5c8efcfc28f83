import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// One help topic: its icon and title, then its blocks.
ReadingPage {
    id: screen
    objectName: "helpArticle"

    required property AppController controller
    // {icon, title, subtitle, blocks} of HelpContent.js.
    required property var topic

    RowLayout {
        spacing: 14
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 8
        IconTile { icon: screen.topic.icon }
        Text {
            objectName: "articleTitle"
            text: screen.topic.title
            textFormat: Text.PlainText
            font: Theme.headlineSmall
            color: Theme.text
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
        }
    }

    HelpBlocks {
        controller: screen.controller
        model: screen.topic.blocks
        navigator: screen.StackView.view
        messages: screen.messages
        Layout.fillWidth: true
    }
}
