import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// First start: the device's name, then on to the home screen.
Page {
    id: page

    required property AppController controller
    property bool busy: false
    property string error: ""

    background: Rectangle { color: Theme.surface }

    function finish() {
        if (busy)
            return;
        busy = true;
        error = "";
        controller.finishOnboarding(true, nameField.text, true).then(function (failure) {
            page.busy = false;
            page.error = failure;
        });
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16

        Wordmark {
            size: 44
            tint: Theme.surfaceContent
            Layout.alignment: Qt.AlignHCenter
        }

        Label {
            text: "What should people nearby see as this device's name?"
            wrapMode: Text.Wrap
            font: Theme.bodyLarge
            color: Theme.surfaceContent
            Layout.fillWidth: true
        }

        FilledField {
            id: nameField
            objectName: "nameField"
            label: "Name"
            text: page.controller.selfName
            Layout.fillWidth: true
            // Room for the label where it floats above the field.
            Layout.topMargin: 8
            onAccepted: page.finish()
        }

        Label {
            objectName: "errorText"
            visible: page.error.length > 0
            text: page.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.error
            Layout.fillWidth: true
        }

        FilledButton {
            objectName: "continueButton"
            text: "Continue"
            enabled: !page.busy && nameField.text.trim().length > 0
            Layout.fillWidth: true
            onClicked: page.finish()
        }
    }
}
