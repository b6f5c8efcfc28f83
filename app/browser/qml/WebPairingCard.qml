import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Browser

// One browser that asks to use Tolvia: who asks, from where, the code to compare, and Deny and
// Allow. Inline on the browser-access screen, or floating above every screen (raised). It keeps
// no state: once answered, the pairing leaves the waiting list and the card goes with it.
Item {
    id: card
    objectName: "pairingCard"

    required property AppController controller
    // {id, name, kind, address, code}; an empty map shows nothing.
    property var pairing: ({})
    property bool floating: false
    readonly property bool shown: pairing !== null && pairing !== undefined && pairing.id !== undefined

    visible: shown
    implicitWidth: 420
    implicitHeight: shown ? body.implicitHeight + 40 : 0

    WebAccessView {
        id: view
        controller: card.controller
    }

    // Elevation: a soft shade below the card, for the floating one only.
    // qmllint disable unqualified
    Repeater {
        model: card.floating ? 3 : 0
        delegate: Rectangle {
            required property int index
            x: -index
            y: 2 + index * 2
            width: card.width + 2 * index
            height: card.height
            radius: 20 + index
            color: Theme.shadow
            opacity: Theme.dark ? 0.22 - index * 0.06 : 0.12 - index * 0.035
        }
    }
    // qmllint enable unqualified

    Rectangle {
        anchors.fill: parent
        radius: 20
        color: card.floating ? Theme.surfaceContainerHighest : Theme.raised
        border.width: card.floating ? 1 : 0
        border.color: Theme.outlineVariant
    }

    ColumnLayout {
        id: body
        x: 20
        y: 20
        width: card.width - 40
        spacing: 12

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            IconTile { icon: "language"; Layout.alignment: Qt.AlignTop }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Text {
                    objectName: "pairingTitle"
                    text: "\"" + Format.shownName(card.pairing.name ?? "") + "\" wants to use Tolvia"
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.titleMedium
                    color: Theme.text
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "pairingLine"
                    text: card.shown ? view.pairingLine(card.pairing) : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodySmall
                    color: Theme.signalSet.mutedText
                    Layout.fillWidth: true
                }
            }
        }

        Text {
            objectName: "pairingCode"
            text: card.shown ? view.spacedCode(card.pairing.code) : ""
            textFormat: Text.PlainText
            font: Theme.pairingCode
            color: Theme.text
            Layout.leftMargin: 48
        }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "deny"
                text: "Deny"
                onClicked: view.answer(card.pairing.id, false)
            }
            FilledButton {
                objectName: "allow"
                text: "Allow"
                onClicked: view.answer(card.pairing.id, true)
            }
        }
    }
}
