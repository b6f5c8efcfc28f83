import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// Whether this device relays, for whom, what and how much; what it holds now, and clearing it.
// Nothing is kept here: every control saves one setting of the relay at once, and the screen
// follows the relay, the controller and discovery.
Page {
    id: screen
    objectName: "relayScreen"

    required property AppController controller
    readonly property RelayView relay: view

    background: Rectangle { color: Theme.surface }

    RelayView {
        id: view
        controller: screen.controller
    }

    function _mbLabel(n) {
        return n < 1024 ? n + " MB" : Math.floor(n / 1024 + 0.5) + " GB";
    }
    function _count(n) {
        return n === 1 ? "1 message" : n + " messages";
    }
    function _daysLabel(n) {
        return n === 1 ? "1 day" : n + " days";
    }
    function _shareLabel(n) {
        return n === 100 ? "No limit" : n + "%";
    }
    // Asks before clearing what one sender left here, or everything when `from` is empty.
    function _confirmClear(from: string, name: string) {
        confirm.from = from;
        confirm.title = from.length === 0
                ? "Clear held messages?"
                : "Clear what " + (name.length > 0 ? name : "they") + " left here?";
        confirm.open();
    }

    // One settings row with a drop-down of integer choices. A value that is not among the
    // choices (written by other means) shows no selection.
    component PickRow: Item {
        id: pick

        property string icon
        property string title
        property string subtitle
        property var choices: []
        property var label: (n) => String(n)
        property int value
        signal picked(int value)

        width: parent ? parent.width : 0
        implicitHeight: Math.max(64, pickRow.implicitHeight + 20)

        RowLayout {
            id: pickRow
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 12
            spacing: 10

            IconTile { icon: pick.icon }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    text: pick.title
                    font: Theme.titleMedium
                    color: Theme.surfaceContent
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    visible: pick.subtitle.length > 0
                    text: pick.subtitle
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            AppComboBox {
                id: box
                objectName: "pick"
                model: pick.choices.map(n => pick.label(n))
                currentIndex: pick.choices.indexOf(pick.value)
                displayText: currentIndex >= 0 ? currentText : ""
                Layout.preferredWidth: 132
                onActivated: (index) => {
                    pick.picked(pick.choices[index]);
                    // The relay's value decides what shows, not the last tap.
                    currentIndex = Qt.binding(() => pick.choices.indexOf(pick.value));
                }
            }
        }
    }

    component Muted: Label {
        wrapMode: Text.Wrap
        font: Theme.bodyMedium
        color: Theme.signalSet.mutedText
        Layout.fillWidth: true
    }

    header: TopBar {
        title: "Relay"
        leading: IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            onClicked: {
                if (screen.StackView.view)
                    screen.StackView.view.pop();
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "relayContent"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: Theme.readable(scroller.width, 16)
            y: 8
            width: scroller.width - 2 * x
            spacing: 12

            Muted {
                text: "When someone sends a message to a person who is away, a relay holds it and hands it on as soon as they are back. Best on a computer that stays on."
            }

            SectionLabel { label: "Hold messages for"; Layout.topMargin: 8 }
            Repeater {
                model: [
                    { mode: "off", icon: "block", title: "Nobody",
                      subtitle: "This device only sends and receives its own messages." },
                    { mode: "everyone", icon: "hub", title: "Everyone on this network",
                      subtitle: "Any Tolvia device here can leave messages with you." },
                    { mode: "chosen", icon: "group", title: "Only people I choose",
                      subtitle: "Holds a message only when it is from or to someone you pick below." }
                ]
                delegate: ChoiceCard {
                    required property var modelData
                    objectName: "mode_" + modelData.mode
                    icon: modelData.icon
                    title: modelData.title
                    subtitle: modelData.subtitle
                    selected: view.mode === modelData.mode // qmllint disable unqualified
                    Layout.fillWidth: true
                    onTapped: view.setMode(modelData.mode) // qmllint disable unqualified
                }
            }

            SectionLabel {
                visible: view.mode === "chosen"
                objectName: "peopleLabel"
                label: "People (" + view.people.length + ")"
                Layout.topMargin: 8
            }
            Panel {
                visible: view.mode === "chosen"
                Layout.fillWidth: true
                Item {
                    visible: view.candidates.length === 0
                    width: parent ? parent.width : 0
                    height: 56
                    Muted {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 16
                        width: parent.width - 32
                        text: "Nobody nearby or in your contacts yet"
                    }
                }
                Repeater {
                    model: view.candidates
                    delegate: Item {
                        id: person
                        required property var modelData
                        width: parent ? parent.width : 0
                        height: 60
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 8
                            spacing: 10
                            Avatar { avatarId: person.modelData.id; name: person.modelData.name; radius: 18 }
                            Label {
                                text: person.modelData.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font: Theme.titleMedium
                                color: Theme.surfaceContent
                                Layout.fillWidth: true
                            }
                            CheckBox {
                                objectName: "choose_" + person.modelData.name
                                checked: view.people.includes(person.modelData.id) // qmllint disable unqualified
                                onToggled: view.setPerson(person.modelData.id, checked) // qmllint disable unqualified
                            }
                        }
                    }
                }
            }

            ColumnLayout {
                visible: view.mode !== "off"
                spacing: 12
                Layout.fillWidth: true

                SectionLabel { label: "What it holds"; Layout.topMargin: 8 }
                Panel {
                    Layout.fillWidth: true
                    Repeater {
                        model: [
                            { holds: "text", icon: "chat_bubble", title: "Text only",
                              subtitle: "Messages, reactions, edits and read receipts" },
                            { holds: "media", icon: "photo", title: "Text, photos and voice messages",
                              subtitle: "No videos or other files" },
                            { holds: "everything", icon: "folder_open", title: "Everything",
                              subtitle: "Also videos and any other file" }
                        ]
                        delegate: Item {
                            id: kind
                            required property var modelData
                            readonly property bool current: view.holds === modelData.holds // qmllint disable unqualified
                            objectName: "holds_" + modelData.holds
                            width: parent ? parent.width : 0
                            implicitHeight: kindRow.implicitHeight + 20
                            TapHandler { onTapped: view.setHolds(kind.modelData.holds) } // qmllint disable unqualified
                            RowLayout {
                                id: kindRow
                                anchors.fill: parent
                                anchors.leftMargin: 10
                                anchors.rightMargin: 16
                                spacing: 10
                                IconTile { icon: kind.modelData.icon }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label {
                                        text: kind.modelData.title
                                        font: Theme.titleMedium
                                        color: Theme.surfaceContent
                                        wrapMode: Text.Wrap
                                        Layout.fillWidth: true
                                    }
                                    Label {
                                        text: kind.modelData.subtitle
                                        font: Theme.bodyMedium
                                        color: Theme.signalSet.mutedText
                                        wrapMode: Text.Wrap
                                        Layout.fillWidth: true
                                    }
                                }
                                Rectangle {
                                    objectName: "radio"
                                    implicitWidth: 22
                                    implicitHeight: 22
                                    radius: 11
                                    color: "transparent"
                                    border.width: 2
                                    border.color: kind.current ? Theme.primary : Theme.signalSet.mutedText
                                    Rectangle {
                                        visible: kind.current
                                        anchors.centerIn: parent
                                        width: 10
                                        height: 10
                                        radius: 5
                                        color: Theme.primary
                                    }
                                }
                            }
                        }
                    }
                }

                SectionLabel { label: "Limits"; Layout.topMargin: 8 }
                Panel {
                    Layout.fillWidth: true
                    PickRow {
                        objectName: "capRow"
                        icon: "storage"
                        title: "Space for held messages"
                        choices: [512, 1024, 2048, 5120, 10240]
                        label: (n) => screen._mbLabel(n)
                        value: view.capMb
                        onPicked: (value) => view.setCapMb(value)
                    }
                    PickRow {
                        objectName: "daysRow"
                        icon: "timer"
                        title: "Keep for"
                        choices: [1, 3, 7, 14, 30]
                        label: (n) => screen._daysLabel(n)
                        value: view.days
                        onPicked: (value) => view.setDays(value)
                    }
                    PickRow {
                        objectName: "fileRow"
                        visible: view.holds !== "text"
                        icon: "attach_file"
                        title: "Largest file"
                        choices: [10, 25, 100, 500, 1024]
                        label: (n) => screen._mbLabel(n)
                        value: view.maxFileMb
                        onPicked: (value) => view.setMaxFileMb(value)
                    }
                    PickRow {
                        objectName: "shareRow"
                        icon: "balance"
                        title: "Fair share per person"
                        subtitle: "The most of the space one sender can fill"
                        choices: [10, 25, 50, 100]
                        label: (n) => screen._shareLabel(n)
                        value: view.sharePercent
                        onPicked: (value) => view.setSharePercent(value)
                    }
                }

                Muted {
                    objectName: "claimsNote"
                    visible: view.holds !== "everything"
                    text: "Senders say what kind of file they are sending; the relay cannot look inside to check. Sizes it checks itself."
                }
                Label {
                    objectName: "hiddenNote"
                    visible: !view.visibleNearby
                    text: "You are hidden from people nearby, so their devices cannot find this relay. Turn on \"Visible to people nearby\" in your profile."
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: Theme.error
                    Layout.fillWidth: true
                }
            }

            SectionLabel { label: "Holding now"; Layout.topMargin: 8 }
            Panel {
                Layout.fillWidth: true
                Item {
                    width: parent ? parent.width : 0
                    implicitHeight: Math.max(64, totalRow.implicitHeight + 20)
                    RowLayout {
                        id: totalRow
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 12
                        spacing: 10
                        IconTile { icon: "inventory_2" }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "heldTitle"
                                text: view.heldCount === 0
                                      ? "Nothing"
                                      : screen._count(view.heldCount) + " for " + view.heldFor
                                        + " " + (view.heldFor === 1 ? "person" : "people")
                                font: Theme.titleMedium
                                color: Theme.surfaceContent
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                            Label {
                                objectName: "heldSubtitle"
                                visible: view.heldCount > 0
                                text: Format.formatBytes(view.heldBytes) + " of " + screen._mbLabel(view.capMb)
                                font: Theme.bodyMedium
                                color: Theme.signalSet.mutedText
                                Layout.fillWidth: true
                            }
                        }
                        TextButton {
                            objectName: "clearAll"
                            visible: view.heldCount > 0
                            text: "Clear all"
                            content: Theme.error
                            onClicked: screen._confirmClear("", "")
                        }
                    }
                }
                Repeater {
                    model: view.senders
                    delegate: Item {
                        id: sender
                        required property var modelData
                        objectName: "sender_" + modelData.name
                        width: parent ? parent.width : 0
                        implicitHeight: Math.max(64, senderRow.implicitHeight + 20)
                        RowLayout {
                            id: senderRow
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 12
                            spacing: 10
                            Avatar { avatarId: sender.modelData.from; name: sender.modelData.name; radius: 18 }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    text: "From " + sender.modelData.name
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font: Theme.titleMedium
                                    color: Theme.surfaceContent
                                    Layout.fillWidth: true
                                }
                                Label {
                                    objectName: "senderSubtitle"
                                    text: screen._count(sender.modelData.count) + " \u00B7 " // qmllint disable unqualified
                                          + Format.formatBytes(sender.modelData.bytes) + " \u00B7 for "
                                          + sender.modelData.recipients
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font: Theme.bodyMedium
                                    color: Theme.signalSet.mutedText
                                    Layout.fillWidth: true
                                }
                            }
                            TextButton {
                                objectName: "clear"
                                text: "Clear"
                                content: Theme.error
                                onClicked: screen._confirmClear(sender.modelData.from, sender.modelData.name) // qmllint disable unqualified
                            }
                        }
                    }
                }
            }

            Muted {
                Layout.topMargin: 8
                Layout.bottomMargin: 32
                text: "Messages stay end-to-end encrypted: this device cannot read or change them. It does see who is writing to whom, when, and how much."
            }
        }
    }

    AppDialog {
        id: confirm
        objectName: "confirmClear"

        property string from

        width: Math.min(screen.width - 48, 420)

        Label {
            width: parent.width
            text: "They are deleted from this device. Their senders still have them and try again later."
            wrapMode: Text.Wrap
            color: Theme.surfaceContent
        }

        footer: DialogButtons {
            TextButton {
                objectName: "cancelClear"
                text: "Cancel"
                onClicked: confirm.reject()
            }
            FilledButton {
                objectName: "confirmClearButton"
                text: "Clear"
                danger: true
                onClicked: confirm.accept()
            }
        }

        onAccepted: view.clear(confirm.from)
    }
}
