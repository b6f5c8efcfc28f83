import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "HelpContent.js" as Content
import Tolvia.Conversation

// The built-in help: one article per topic, then the questions and answers and the privacy
// explanation. Everything is part of the app, so it works with no network.
ReadingPage {
    id: screen
    objectName: "helpScreen"
    pageTitle: "Help"

    required property AppController controller

    function push(component: Component, properties) {
        return screen.StackView.view ? screen.StackView.view.push(component, properties) : null;
    }
    function openTopic(index: int) {
        return push(articlePage, { controller: controller, topic: Content.topics[index] });
    }

    Component { id: articlePage; HelpArticleScreen {} }
    Component { id: faqPage; FaqScreen {} }
    Component { id: privacyPage; PrivacyScreen {} }

    Panel {
        Layout.fillWidth: true
        Layout.topMargin: 4
        // Qt 6.4 has no bound components, so delegates reach the screen unqualified.
        // qmllint disable unqualified
        Repeater {
            model: Content.topics
            delegate: SettingsRow {
                required property var modelData
                required property int index
                objectName: "topic_" + index
                iconName: modelData.icon
                title: modelData.title
                subtitle: modelData.subtitle
                onActivated: screen.openTopic(index)
            }
        }
        // qmllint enable unqualified
    }

    Panel {
        Layout.fillWidth: true
        Layout.topMargin: 8
        SettingsRow {
            objectName: "helpFaq"
            iconName: "help_outline"
            title: "Questions and answers"
            onActivated: screen.push(faqPage, { controller: screen.controller })
        }
        SettingsRow {
            objectName: "helpPrivacy"
            iconName: "shield"
            title: "How Tolvia keeps things private"
            onActivated: screen.push(privacyPage, { controller: screen.controller })
        }
    }

    Text {
        text: "Help is part of the app, so it works without the internet."
        textFormat: Text.PlainText
        font: Theme.bodySmall
        color: Theme.signalSet.mutedText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.topMargin: 12
    }
}
