import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// One row of a settings panel: a leading icon tile, a title, an optional subtitle and, at the
// end, a chevron (a row that opens a screen), a switch (`switchable`, showing `on`; a tap
// anywhere on the row asks for the other value with `flipped`) or whatever `trailing` holds. A row whose screen is not in this version (`available` false) says
// so in its subtitle and does nothing.
T.AbstractButton {
    id: row

    // A Material icon by name.
    property string iconName
    property string title
    property string subtitle
    property bool chevron: true
    property bool switchable: false
    property bool on: false
    property bool available: true
    // Lines of the subtitle that can be selected and copied (an address).
    property bool selectable: false
    default property alias trailing: trailingRow.data

    signal flipped(bool value)
    // A tap on a row that is there to open something.
    signal activated()
    readonly property string shownSubtitle: available ? subtitle : "Not available in this version yet"

    width: parent ? parent.width : implicitWidth
    implicitWidth: 320
    implicitHeight: Math.max(64, content.implicitHeight + 24)
    focusPolicy: Qt.StrongFocus
    Accessible.role: switchable ? Accessible.CheckBox : Accessible.Button
    Accessible.name: title
    Accessible.description: shownSubtitle
    Accessible.checkable: switchable
    Accessible.checked: on
    onClicked: {
        if (!available)
            return;
        if (switchable)
            flipped(!on);
        else
            activated();
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            color: Theme.text
            opacity: !row.enabled || !row.available ? 0
                   : row.down ? 0.12
                   : row.visualFocus ? 0.12
                   : row.hovered ? 0.06 : 0
            Behavior on opacity { NumberAnimation { duration: 100 } }
        }
    }

    HoverHandler {
        enabled: row.available
        cursorShape: Qt.PointingHandCursor
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 12
        spacing: 10

        IconTile {
            icon: row.iconName
            opacity: row.available ? 1 : 0.55
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "rowTitle"
                text: row.title
                textFormat: Text.PlainText
                font: Theme.titleMedium
                color: row.available ? Theme.surfaceContent : Theme.signalSet.mutedText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                objectName: "rowSubtitle"
                visible: !row.selectable && row.shownSubtitle.length > 0
                text: row.shownSubtitle
                textFormat: Text.PlainText
                font: Theme.bodyMedium
                color: Theme.signalSet.mutedText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            TextEdit {
                objectName: "rowSelectable"
                visible: row.selectable
                text: row.shownSubtitle
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font: Theme.bodyMedium
                color: Theme.signalSet.mutedText
                selectionColor: Theme.selection
                selectedTextColor: Theme.text
                Layout.fillWidth: true
            }
        }
        Row {
            id: trailingRow
            Layout.alignment: Qt.AlignVCenter
        }
        AppSwitch {
            objectName: "rowSwitch"
            visible: row.switchable
            checked: row.on
            // It shows the value it is given; a tap on it is a tap on the row.
            checkable: false
            focusPolicy: Qt.NoFocus
            padding: 0
            onClicked: row.clicked()
            Layout.alignment: Qt.AlignVCenter
        }
        MaterialIcon {
            visible: row.chevron && !row.switchable && row.available && trailingRow.children.length === 0
            name: "chevron_right"
            tint: Theme.signalSet.mutedText
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
