import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Browser

// The content of a help article or a privacy section, block by block (see HelpContent.js):
// paragraphs, small headings, numbered points and buttons that open the screen of a feature.
ColumnLayout {
    id: blocks

    required property AppController controller
    property var model: []
    // Where a link's screen opens: the page's StackView (attached, so not typed here).
    property var navigator: null
    // The app root's short messages, for the lock settings.
    property MessageHost messages: null

    spacing: 0

    // The screens that links open; a link to a screen this version does not have says so.
    readonly property var available: ({ relay: true, backup: true, lock: true, web: true })

    function open(to: string) {
        if (navigator === null || !available[to])
            return null;
        if (to === "relay")
            return navigator.push(relayPage, { controller: controller });
        if (to === "backup")
            return navigator.push(backupPage, { controller: controller });
        if (to === "lock")
            return navigator.push(lockPage, { messages: messages });
        if (to === "web")
            return navigator.push(webPage, { controller: controller, messages: messages });
        return null;
    }

    Component { id: relayPage; RelayScreen {} }
    Component { id: backupPage; BackupScreen {} }
    Component { id: lockPage; AppLockSettingsScreen {} }
    Component { id: webPage; WebAccessScreen {} }

    // Qt 6.4 has no bound components, so delegates reach the screen unqualified.
    // qmllint disable unqualified
    Repeater {
        model: blocks.model
        delegate: Loader {
            id: block
            required property var modelData
            required property int index
            readonly property bool lastBlock: index === blocks.model.length - 1
            Layout.fillWidth: true
            Layout.topMargin: modelData.h !== undefined ? 14 : 0
            Layout.bottomMargin: lastBlock ? 0 : modelData.h !== undefined ? 6 : 12
            sourceComponent: modelData.p !== undefined ? paragraph
                           : modelData.h !== undefined ? heading
                           : modelData.points !== undefined ? points : link

            Component {
                id: paragraph
                Text {
                    text: block.modelData.p
                    textFormat: Text.PlainText
                    font: Theme.bodyLarge
                    lineHeight: 1.5
                    color: Theme.text
                    wrapMode: Text.Wrap
                }
            }
            Component {
                id: heading
                Text {
                    text: block.modelData.h
                    textFormat: Text.PlainText
                    font: Theme.titleSmall
                    color: Theme.text
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                }
            }
            Component {
                id: points
                Column {
                    spacing: 10
                    Repeater {
                        model: block.modelData.points
                        delegate: RowLayout {
                            id: point
                            required property string modelData
                            required property int index
                            width: parent ? parent.width : 0
                            spacing: 12
                            Rectangle {
                                objectName: "pointNumber"
                                implicitWidth: 24
                                implicitHeight: 24
                                radius: 12
                                color: Theme.signalSet.lime
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: -1
                                Text {
                                    anchors.centerIn: parent
                                    text: String(point.index + 1)
                                    textFormat: Text.PlainText
                                    font.family: Theme.bodyFamily
                                    font.weight: Font.Bold
                                    font.pixelSize: Theme.bodySmall.pixelSize
                                    color: Theme.signalSet.ink
                                }
                            }
                            Text {
                                text: point.modelData
                                textFormat: Text.PlainText
                                font: Theme.bodyLarge
                                lineHeight: 1.5
                                color: Theme.text
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
            Component {
                id: link
                Item {
                    implicitHeight: linkButton.implicitHeight
                    OutlinedButton {
                        id: linkButton
                        objectName: "link_" + block.modelData.to
                        readonly property bool there: blocks.available[block.modelData.to] === true
                        text: there ? block.modelData.link
                                    : block.modelData.link + " (not in this version yet)"
                        iconName: "arrow_forward"
                        enabled: there
                        onClicked: blocks.open(block.modelData.to)
                    }
                }
            }
        }
    }
}
    // qmllint enable unqualified
