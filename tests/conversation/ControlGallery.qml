import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// Every themed control of the module on one window, for the pictures of `make screens`:
// `scene` "controls" shows the controls in a page with a short message, "sheet" a sheet over
// them, "dialog" a dialog and "menu" a pop-up menu.
ApplicationWindow {
    id: gallery

    property bool dark: true
    property string scene: "controls"

    width: 1100
    height: 760
    visible: true
    color: Theme.background
    font.family: Theme.bodyFamily

    Component.onCompleted: {
        Theme.snap(dark);
        if (scene === "sheet") {
            sheet.open();
        } else if (scene === "dialog") {
            dialog.open();
        } else if (scene === "menu") {
            menu.popup(menuButton, 0, menuButton.height);
        } else {
            focusedField.forceActiveFocus();
            messages.show("Could not send the file to Bo Ekdahl.", "Retry", null);
        }
    }

    header: TopBar {
        title: "Controls"
        leading: IconButton { iconName: "arrow_back"; text: "Back" }
        actions: [
            IconButton { id: menuButton; iconName: "more_vert"; text: "More" }
        ]
    }

    GridLayout {
        anchors.fill: parent
        anchors.margins: 24
        columns: 3
        columnSpacing: 32
        rowSpacing: 16

        ColumnLayout {
            spacing: 12
            Layout.alignment: Qt.AlignTop
            SectionLabel { label: "Buttons" }
            RowLayout {
                spacing: 12
                FilledButton { text: "Continue" }
                FilledButton { text: "Send"; enabled: false }
            }
            RowLayout {
                spacing: 12
                OutlinedButton { text: "Not now" }
                OutlinedButton { text: "Off"; enabled: false }
                TextButton { text: "Undo" }
            }
            RowLayout {
                spacing: 12
                IconButton { iconName: "edit"; text: "Edit" }
                Fab { iconName: "add" }
                Fab { iconName: "add"; text: "New chat" }
            }
            SectionLabel { label: "Badges" }
            RowLayout {
                spacing: 12
                Badge { count: 3 }
                Badge { count: 42 }
                Badge { count: 1200 }
                Badge { count: 7; fill: Theme.signalSet.mutedText }
            }
        }

        ColumnLayout {
            spacing: 12
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 300
            SectionLabel { label: "Text fields" }
            FilledField { label: "Name"; Layout.fillWidth: true }
            FilledField { label: "Group name"; text: "Lunch crew"; Layout.fillWidth: true }
            FilledField {
                id: focusedField
                label: "Address"
                placeholderText: "192.168.1.20:53530"
                Layout.fillWidth: true
                Layout.topMargin: 8
            }
            SectionLabel { label: "Drop-down" }
            AppComboBox {
                objectName: "galleryCombo"
                model: ["1 day", "3 days", "7 days", "14 days"]
                currentIndex: 2
                Layout.preferredWidth: 160
            }
            SectionLabel { label: "Card" }
            Card {
                Layout.fillWidth: true
                Label {
                    text: "A card of the card colour with a hairline border."
                    wrapMode: Text.Wrap
                    width: parent.width
                    color: Theme.text
                }
            }
        }

        ColumnLayout {
            spacing: 8
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 300
            SectionLabel { label: "Tabs" }
            AppTabBar {
                Layout.fillWidth: true
                AppTabButton { text: "Photos" }
                AppTabButton { text: "Videos" }
                AppTabButton { text: "Files" }
            }
            SectionLabel { label: "Choices"; Layout.topMargin: 8 }
            AppSwitch { text: "Read receipts"; checked: true }
            AppSwitch { text: "Background receiving" }
            AppSwitch { text: "Off and disabled"; enabled: false }
            AppCheckBox { text: "Bo Ekdahl"; checked: true }
            AppCheckBox { text: "Ada Lovelace" }
            AppRadio { text: "Everyone"; checked: true }
            AppRadio { text: "Chosen people" }
            SectionLabel { label: "Progress"; Layout.topMargin: 8 }
            AppProgress { value: 0.4; Layout.fillWidth: true }
            AppProgress { indeterminate: true; Layout.fillWidth: true }
            Divider { Layout.fillWidth: true }
        }
    }

    Sheet {
        id: sheet
        ColumnLayout {
            width: parent.width
            spacing: 8
            Label { text: "Forward to"; font: Theme.titleLarge; color: Theme.text }
            AppCheckBox { text: "Bo Ekdahl"; checked: true }
            AppCheckBox { text: "Lunch crew" }
            FilledButton { text: "Send"; Layout.fillWidth: true }
        }
    }

    AppDialog {
        id: dialog
        title: "Delete this chat?"
        footer: DialogButtons {
            TextButton { text: "Cancel"; onClicked: dialog.reject() }
            FilledButton { text: "Delete"; danger: true; onClicked: dialog.accept() }
        }
        Label {
            width: parent.width
            text: "Its messages are removed from this device. Bo keeps their copy."
            wrapMode: Text.Wrap
            font: Theme.bodyMedium
            color: Theme.surfaceVariantContent
        }
    }

    AppMenu {
        id: menu
        AppMenuItem { text: "Reply" }
        AppMenuItem { text: "Copy text" }
        AppMenuItem { text: "Pin"; checkable: true; checked: true }
        AppMenuItem { text: "Delete"; enabled: false }
    }

    MessageHost { id: messages }
}
