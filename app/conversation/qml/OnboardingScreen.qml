import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvia.Conversation

// The first-run screen: the intro tour, then three steps (name this device, choose visibility,
// done). Nothing is stored until the end, where one call to the controller hands over the name
// and the choices; the root then shows the home screen.
Item {
    id: screen

    required property AppController controller

    // The steps this build shows. Background reception (a step for phones) is not among them.
    readonly property var _steps: ["name", "visibility", "done"]
    property int _index: 0
    property bool _forward: true
    property bool _showIntro: true
    property bool _busy: false
    // A device that never saved a name starts with an empty field, though it carries a default.
    // Read once: the controller notifies on every change (a new photo, one removed), which must
    // not put the saved name back over the one being typed.
    property string _name: ""
    property bool _visible: controller.visible
    // No shown step changes it; it is handed back as it was.
    readonly property bool _background: controller.backgroundEnabled
    // Why completing failed, shown on the last step so that it can be tried again.
    property string _error: ""
    // The name field while the name step is shown.
    property FilledField _nameField: null

    readonly property string _step: _steps[_index]
    readonly property string _trimmedName: _name.trim()
    readonly property bool _canContinue: _step !== "name" || _trimmedName.length > 0
    readonly property string _buttonLabel: _step === "done" ? "Start chatting" : "Continue"

    // The tour and the setup, for the code that tests and pictures the screen.
    readonly property IntroPages tour: tourLoader.item as IntroPages
    readonly property StackView pagesView: stack

    // The backup screen without a controller, which then offers restoring only, over the tour;
    // the tour shows again when it is closed.
    function _restore() {
        if (restorePages.depth < 2)
            restorePages.push(restorePage);
    }

    function _leaveIntro() {
        _showIntro = false;
        _go(0);
    }

    function _go(target: int) {
        screen.forceActiveFocus();
        _forward = _index < target;
        _index = target;
        stack.replace(null, _pageFor(_steps[target]));
        if (_steps[target] === "name")
            focusLater.restart();
    }

    function _pageFor(step: string): Component {
        return step === "name" ? namePage : step === "visibility" ? visibilityPage : donePage;
    }

    function _next() {
        if (!_canContinue || _busy)
            return;
        if (_step === "done")
            _finish();
        else
            _go(_index + 1);
    }

    function _finish() {
        _busy = true;
        _error = "";
        controller.finishOnboarding(_background, _trimmedName, _visible).then(function (failure) {
            if (failure.length === 0)
                return;
            screen._busy = false;
            screen._error = failure;
        });
    }

    // The cross-fade between the tour (1) and the setup (0).
    property real _tourShown: 1
    on_ShowIntroChanged: {
        tourFade.to = _showIntro ? 1 : 0;
        tourFade.restart();
    }
    NumberAnimation {
        id: tourFade
        target: screen
        property: "_tourShown"
        duration: 350
    }

    Timer {
        id: focusLater
        interval: 320
        onTriggered: {
            if (!screen._showIntro && screen._step === "name" && screen._nameField)
                screen._nameField.forceActiveFocus();
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.surface
    }

    Loader {
        id: tourLoader
        anchors.fill: parent
        opacity: screen._tourShown
        // Made anew each time it shows, so that it starts at its first page.
        active: screen._showIntro || opacity > 0
        enabled: screen._showIntro
        visible: opacity > 0
        // Qt 6.4 has no bound components: what a component makes reaches the screen unqualified.
        // qmllint disable unqualified
        sourceComponent: IntroPages {
            objectName: "tour"
            doneLabel: "Get started"
            restoreOffered: true
            onDone: screen._leaveIntro()
            onRestore: screen._restore()
        }
        // qmllint enable unqualified
    }

    ColumnLayout {
        id: setup
        objectName: "setup"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 24
        anchors.bottomMargin: 24
        width: parent ? Math.min(parent.width - 48, 480) : 0
        opacity: 1 - screen._tourShown
        enabled: !screen._showIntro
        visible: opacity > 0
        spacing: 16

        // One segment per step; those up to the current one are filled.
        RowLayout {
            objectName: "progress"
            Layout.fillWidth: true
            spacing: 6
            // qmllint disable unqualified
            Repeater {
                model: screen._steps.length
                delegate: Rectangle {
                    required property int index
                    readonly property bool filled: index <= screen._index
                    Layout.fillWidth: true
                    Layout.preferredHeight: 4
                    radius: 2
                    color: filled ? Theme.primary : Theme.surfaceContainerHighest
                    Behavior on color { ColorAnimation { duration: 300; easing.type: Easing.OutCubic } }
                }
            }
            // qmllint enable unqualified
        }

        StackView {
            id: stack
            objectName: "stepPages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            readonly property real slide: width * 0.12
            replaceEnter: Transition {
                ParallelAnimation {
                    NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.OutCubic }
                    NumberAnimation { property: "x"; from: screen._forward ? stack.slide : -stack.slide; to: 0; duration: 300; easing.type: Easing.OutCubic }
                }
            }
            replaceExit: Transition {
                ParallelAnimation {
                    NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 300; easing.type: Easing.InCubic }
                    NumberAnimation { property: "x"; from: 0; to: screen._forward ? -stack.slide : stack.slide; duration: 300; easing.type: Easing.InCubic }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true

            TextButton {
                objectName: "backButton"
                text: "Back"
                enabled: !screen._busy
                opacity: screen._busy ? 0 : 1
                Behavior on opacity { NumberAnimation { duration: 200 } }
                onClicked: {
                    if (screen._index === 0)
                        screen._showIntro = true;
                    else
                        screen._go(screen._index - 1);
                }
            }

            Item { Layout.fillWidth: true }

            FilledButton {
                id: mainButton
                objectName: "mainButton"
                Layout.minimumWidth: 148
                Layout.preferredHeight: 52
                text: screen._busy ? "" : screen._buttonLabel
                enabled: screen._canContinue && !screen._busy
                onClicked: screen._next()

                BusyIndicator {
                    objectName: "finishing"
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    padding: 0
                    running: screen._busy
                    visible: running
                }
            }
        }
    }

    Component.onCompleted: {
        _name = controller.selfNamed ? controller.selfName : "";
        stack.replace(null, _pageFor(_step));
    }

    // The steps' pages, made anew each time a step is shown. Qt 6.4 has no bound components:
    // they reach the screen unqualified.
    // qmllint disable unqualified
    Component {
        id: namePage
        StepPage {
            objectName: "namePage"
            title: "Name this device"
            subtitle: "This is how you'll appear to people nearby. Pick something they'll recognise."

            Component.onCompleted: screen._nameField = nameField
            Component.onDestruction: {
                if (screen._nameField === nameField)
                    screen._nameField = null;
            }

            // A photo picked here is saved at once; everything else waits for the end.
            header: Column {
                spacing: 10
                EditableAvatar {
                    id: nameAvatar
                    objectName: "nameAvatar"
                    anchors.horizontalCenter: parent.horizontalCenter
                    controller: screen.controller
                    radius: 48
                    name: screen._trimmedName
                }
                Label {
                    objectName: "photoHint"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: nameAvatar.hasPicture ? "Change photo" : "Add a photo (optional)"
                    textFormat: Text.PlainText
                    font: Theme.bodySmall
                    color: Theme.surfaceVariantContent
                }
            }

            FilledField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                placeholderText: "e.g. Elvari's computer"
                text: screen._name
                maximumLength: 30
                leftPadding: 44
                onTextEdited: screen._name = text
                onAccepted: screen._next()

                // The badge in front of the field.
                MaterialIcon {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    name: "badge"
                    size: 22
                    tint: Theme.surfaceVariantContent
                }
            }

            SectionLabel {
                text: "How others will see you"
            }

            // One row of people nearby, as this device will show there.
            Rectangle {
                objectName: "previewCard"
                Layout.fillWidth: true
                implicitHeight: 72
                radius: 16
                color: Theme.raised
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 14
                    Avatar {
                        id: previewAvatar
                        objectName: "previewAvatar"
                        avatarId: screen.controller.selfId
                        radius: 22
                        name: screen._trimmedName.length > 0 ? screen._trimmedName : "?"
                        // New initials cross-fade in.
                        onInitialsChanged: previewFade.restart()
                        NumberAnimation {
                            id: previewFade
                            target: previewAvatar
                            property: "opacity"
                            from: 0
                            to: 1
                            duration: 200
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "previewTitle"
                            Layout.fillWidth: true
                            text: screen._trimmedName.length > 0 ? screen._trimmedName : "Your name"
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font: Theme.titleMedium
                            color: screen._trimmedName.length > 0 ? Theme.surfaceContent : Theme.surfaceVariantContent
                        }
                        Label {
                            text: "Nearby · Click to start a chat"
                            font: Theme.bodyMedium
                            color: Theme.surfaceVariantContent
                        }
                    }
                }
            }
        }
    }

    Component {
        id: visibilityPage
        StepPage {
            objectName: "visibilityPage"
            title: "Who can find you?"
            subtitle: "Choose whether this device shows up for people on your Wi-Fi."

            ChoiceCard {
                objectName: "visibleChoice"
                Layout.fillWidth: true
                selected: screen._visible
                icon: "visibility"
                title: "Visible to people nearby"
                subtitle: "Anyone on this Wi-Fi can see you and start a chat."
                badge: "Recommended"
                onTapped: screen._visible = true
            }
            ChoiceCard {
                objectName: "hiddenChoice"
                Layout.fillWidth: true
                selected: !screen._visible
                icon: "visibility_off"
                title: "Hidden"
                subtitle: "You won't appear in anyone's Nearby list. You can still find and message others, and people you've chatted with can still reach you."
                onTapped: screen._visible = false
            }
            InfoNote {
                Layout.fillWidth: true
                text: "You can change this any time in your profile."
            }
            InfoNote {
                Layout.fillWidth: true
                text: "If a firewall runs on this computer, let Tolvia through on your Wi-Fi, or others can't reach this computer."
            }
        }
    }

    Component {
        id: donePage
        StepPage {
            objectName: "donePage"
            title: "You're all set!"
            subtitle: screen._visible
                      ? "People on this Wi-Fi can now find you as \"" + screen._trimmedName + "\"."
                      : "You're set up as \"" + screen._trimmedName + "\", hidden from Nearby lists. You can still start chats with people nearby."

            header: Item {
                id: doneHeader
                width: 96
                height: 96
                NumberAnimation on scale { from: 0.6; to: 1; duration: 500; easing.type: Easing.OutElastic }
                Avatar {
                    objectName: "doneAvatar"
                    avatarId: screen.controller.selfId
                    radius: 48
                    name: screen._trimmedName
                }
                Rectangle {
                    x: 68
                    y: 68
                    width: 28
                    height: 28
                    radius: 14
                    color: Theme.primary
                    border.width: 3
                    border.color: Theme.surface
                    MaterialIcon {
                        anchors.centerIn: parent
                        name: "check"
                        size: 18
                        tint: Theme.primaryContent
                    }
                }
            }

            Label {
                objectName: "finishError"
                Layout.fillWidth: true
                visible: screen._error.length > 0
                text: screen._error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.error
            }
        }
    }
    // qmllint enable unqualified

    Component {
        id: restorePage
        BackupScreen {}
    }
    // Its first page is an empty one: the stack shows only while a restore page is on it.
    PageStack {
        id: restorePages
        objectName: "restorePages"
        anchors.fill: parent
        z: 10
        visible: depth > 1
        initialItem: Item {}
    }
}
