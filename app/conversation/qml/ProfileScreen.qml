import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// How this device appears to others: its picture, its name and whether people nearby can find
// it. A typed name is saved only with the check button or Enter; leaving the page drops it.
ReadingPage {
    id: screen
    objectName: "profileScreen"
    pageTitle: "Profile"

    required property AppController controller
    readonly property SettingsView settings: view
    // The field's text, trimmed, and whether it is a new name that can be saved.
    readonly property string typed: nameField.text.trim()
    readonly property bool dirty: typed.length > 0 && typed !== controller.selfName
    readonly property string shownName: typed.length > 0 ? typed : controller.selfName

    SettingsView {
        id: view
        controller: screen.controller
    }

    Component.onCompleted: view.refreshAddresses()

    function saveName() {
        if (!dirty)
            return;
        nameField.focus = false;
        // The page follows the controller: once the name is stored it equals the field, and the
        // button goes.
        view.rename(typed);
    }

    EditableAvatar {
        objectName: "profileAvatar"
        controller: screen.controller
        name: screen.shownName
        radius: 44
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
    }

    Text {
        objectName: "shownName"
        text: screen.shownName
        textFormat: Text.PlainText
        font: Theme.headlineSmall
        color: Theme.text
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.topMargin: 4
    }

    StatusPill {
        objectName: "profilePill"
        shown: screen.controller.visible
        Layout.alignment: Qt.AlignHCenter
    }

    SectionLabel { label: "Device name"; Layout.topMargin: 16 }
    FilledField {
        id: nameField
        objectName: "nameField"
        Layout.fillWidth: true
        text: screen.controller.selfName
        maximumLength: 30
        leftPadding: 44
        rightPadding: 52
        inputMethodHints: Qt.ImhNoPredictiveText
        onAccepted: screen.saveName()

        // The badge in front of the field.
        MaterialIcon {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            name: "badge"
            size: 22
            tint: Theme.surfaceVariantContent
        }

        // The save button, while there is a new name to save.
        Rectangle {
            objectName: "saveName"
            readonly property bool shown: screen.dirty
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            radius: 20
            color: Theme.primary
            opacity: shown ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
            Accessible.role: Accessible.Button
            Accessible.name: "Save name"
            Accessible.onPressAction: screen.saveName()
            MaterialIcon {
                anchors.centerIn: parent
                name: "check"
                size: 22
                tint: Theme.primaryContent
            }
            PlainToolTip {
                visible: saveHover.hovered
                text: "Save name"
                delay: 500
            }
            HoverHandler {
                id: saveHover
                cursorShape: Qt.PointingHandCursor
            }
            TapHandler { onTapped: screen.saveName() }
        }
    }
    Text {
        text: "This is how you appear to people nearby."
        textFormat: Text.PlainText
        font: Theme.bodySmall
        color: Theme.signalSet.mutedText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.leftMargin: 4
    }

    SectionLabel { label: "Who can find you"; Layout.topMargin: 16 }
    ChoiceCard {
        objectName: "visibleCard"
        icon: "visibility"
        title: "Visible to people nearby"
        subtitle: "Anyone on this Wi-Fi can see you and start a chat."
        selected: screen.controller.visible
        Layout.fillWidth: true
        onTapped: view.setVisible(true)
    }
    ChoiceCard {
        objectName: "hiddenCard"
        icon: "visibility_off"
        title: "Hidden"
        subtitle: "You won't appear in Nearby lists. You can still message others, and people you've chatted with can still reach you."
        selected: !screen.controller.visible
        Layout.fillWidth: true
        onTapped: view.setVisible(false)
    }

    SectionLabel { label: "This device\u2019s id"; Layout.topMargin: 16 }
    TextEdit {
        objectName: "ownId"
        text: screen.controller.selfId
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        font.pixelSize: Theme.bodyMedium.pixelSize
        color: Theme.signalSet.mutedText
        selectionColor: Theme.selection
        selectedTextColor: Theme.text
        Layout.fillWidth: true
        Layout.leftMargin: 4
    }
}
