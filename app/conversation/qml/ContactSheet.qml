import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvia.Conversation

// The person of a one-to-one chat: picture, name and presence, the drop-in permissions both
// ways, and the security code both people compare. It follows the controller while open: a
// permission from the other device, the person coming onto the network or a key learned shows
// at once.
Sheet {
    id: sheet

    required property AppController controller
    required property string peerId
    readonly property ContactView view: view

    height: parent ? Math.round(parent.height * 0.8) : implicitHeight

    ContactView {
        id: view
        controller: sheet.controller
        peerId: sheet.peerId
    }

    // Turning drop-ins on asks first; turning them off does not.
    function setDropIn(on: bool) {
        if (on)
            dropInDialog.open();
        else
            view.setAllowDropIn(false);
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        objectName: "contactContent"
        contentHeight: body.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: body
            width: scroller.width
            spacing: 8

            Avatar {
                objectName: "contactAvatar"
                Layout.alignment: Qt.AlignHCenter
                avatarId: sheet.peerId
                name: view.name
                radius: 44
                ring: false
            }
            Text {
                objectName: "contactName"
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: view.name
                textFormat: Text.PlainText
                font: Theme.headlineSmall
                color: Theme.text
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "contactPresence"
                Layout.fillWidth: true
                text: view.online ? "On this network" : "Not seen on this network"
                font: Theme.bodyMedium
                color: Theme.surfaceVariantContent
                horizontalAlignment: Text.AlignHCenter
            }

            SectionLabel {
                label: "Drop-ins"
                Layout.topMargin: 16
            }
            Panel {
                // The sheet is itself raised: its panels stand out one step further.
                color: Theme.surfaceContainerHighest
                Layout.fillWidth: true
                implicitHeight: rows.implicitHeight

                Column {
                    id: rows
                    width: parent.width

                    RowLayout {
                        width: parent.width
                        spacing: 12
                        IconTile {
                            Layout.leftMargin: 12
                            icon: "sensors"
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 12
                            Layout.bottomMargin: 12
                            spacing: 2
                            Text {
                                objectName: "allowTitle"
                                Layout.fillWidth: true
                                text: "Let " + view.name + " drop in"
                                textFormat: Text.PlainText
                                font: Theme.bodyLarge
                                color: Theme.text
                                wrapMode: Text.Wrap
                            }
                            Text {
                                objectName: "allowSubtitle"
                                Layout.fillWidth: true
                                text: view.allow
                                      ? "Their calls connect straight away, without you answering. You hear a chime and can end it."
                                      : "Their calls ring like normal and you choose whether to answer."
                                textFormat: Text.PlainText
                                font: Theme.bodyMedium
                                color: Theme.surfaceVariantContent
                                wrapMode: Text.Wrap
                            }
                        }
                        AppSwitch {
                            id: allowSwitch
                            objectName: "allowSwitch"
                            Layout.rightMargin: 8
                            enabled: view.known
                            checked: view.allow
                            Accessible.name: "Let " + view.name + " drop in"
                            onToggled: {
                                const wanted = checked;
                                // The switch shows what is stored; a change shows once made.
                                checked = Qt.binding(() => view.allow);
                                sheet.setDropIn(wanted);
                            }
                        }
                    }

                    RowLayout {
                        width: parent.width
                        spacing: 12
                        IconTile {
                            Layout.leftMargin: 12
                            icon: view.can ? "check_circle" : "block"
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 12
                            Layout.bottomMargin: 12
                            Layout.rightMargin: 12
                            spacing: 2
                            Text {
                                objectName: "canTitle"
                                Layout.fillWidth: true
                                text: view.can ? view.name + " lets you drop in"
                                               : view.name + " hasn't allowed you to drop in"
                                textFormat: Text.PlainText
                                font: Theme.bodyLarge
                                color: Theme.text
                                wrapMode: Text.Wrap
                            }
                            Text {
                                objectName: "canSubtitle"
                                Layout.fillWidth: true
                                text: view.can ? "Use Drop in to talk to them right away."
                                               : "They can turn it on from your name in their chat with you."
                                textFormat: Text.PlainText
                                font: Theme.bodyMedium
                                color: Theme.surfaceVariantContent
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }

            SectionLabel {
                label: "Encryption"
                Layout.topMargin: 16
            }
            Panel {
                // The sheet is itself raised: its panels stand out one step further.
                color: Theme.surfaceContainerHighest
                Layout.fillWidth: true
                implicitHeight: encryption.implicitHeight

                Column {
                    id: encryption
                    width: parent.width
                    bottomPadding: view.securityCode.length > 0 ? 16 : 0

                    RowLayout {
                        width: parent.width
                        spacing: 12
                        IconTile {
                            Layout.leftMargin: 12
                            icon: "lock"
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 12
                            Layout.bottomMargin: 12
                            Layout.rightMargin: 12
                            spacing: 2
                            Text {
                                Layout.fillWidth: true
                                text: "End-to-end encrypted"
                                font: Theme.bodyLarge
                                color: Theme.text
                            }
                            Text {
                                objectName: "codeSubtitle"
                                Layout.fillWidth: true
                                text: view.securityCode.length === 0
                                      ? "The security code appears after you first connect."
                                      : "Check that " + view.name + " sees the same code to be sure nobody is in the middle."
                                textFormat: Text.PlainText
                                font: Theme.bodyMedium
                                color: Theme.surfaceVariantContent
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                    TextEdit {
                        objectName: "securityCode"
                        visible: view.securityCode.length > 0
                        x: 24
                        width: parent.width - 48
                        // Digits and blanks made on this device; rich text only for the line
                        // height, which plain text in a TextEdit cannot set.
                        text: "<p style=\"line-height:160%\">" + view.securityCode + "</p>"
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.RichText
                        wrapMode: TextEdit.Wrap
                        horizontalAlignment: TextEdit.AlignHCenter
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: Theme.bodyLarge.pixelSize
                        font.letterSpacing: 1.5
                        color: Theme.text
                        selectionColor: Theme.selection
                        selectedTextColor: Theme.text
                    }
                }
            }
        }
    }

    AppDialog {
        id: dropInDialog
        objectName: "dropInDialog"
        // The window's overlay, as the sheet's: the sheet's content has no window before the
        // sheet first opens, and the person's menu asks from the header without it.
        parent: sheet.parent
        title: "Let " + view.name + " drop in?"
        width: parent ? Math.min(parent.width - 48, 480) : 480

        property bool _allow: false
        onAboutToShow: _allow = false
        onClosed: {
            if (_allow)
                view.setAllowDropIn(true);
        }

        ColumnLayout {
            width: parent.width
            spacing: 12
            MaterialIcon {
                Layout.alignment: Qt.AlignHCenter
                name: "sensors"
                size: 28
                tint: Theme.primary
            }
            Label {
                objectName: "dropInText"
                Layout.fillWidth: true
                text: view.name + " will be able to start a voice call with this device that connects straight away, without you answering. They'll hear what's around this device.\n\nYou'll hear a chime when they drop in and can end it at any time. You can turn this off whenever you like."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.surfaceContent
            }
        }

        footer: DialogButtons {
            TextButton {
                objectName: "dropInCancel"
                text: "Cancel"
                onClicked: dropInDialog.close()
            }
            FilledButton {
                objectName: "dropInAllow"
                text: "Allow drop-ins"
                onClicked: {
                    dropInDialog._allow = true;
                    dropInDialog.close();
                }
            }
        }
    }
}
