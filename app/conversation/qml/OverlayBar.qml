import QtQuick
import QtQuick.Layouts

// The bar of the dark full-screen views, drawn over the picture: half-transparent black with
// white text, a back button, the title, an optional subtitle and actions at the end.
Rectangle {
    id: bar

    property string title
    property string subtitle
    property alias actions: actionRow.data
    signal back()

    implicitHeight: 64
    color: Theme.mediaShade

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        spacing: 4

        IconButton {
            objectName: "back"
            iconName: "arrow_back"
            text: "Back"
            content: "white"
            focusPolicy: Qt.NoFocus
            onClicked: bar.back()
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                objectName: "overlayTitle"
                text: bar.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.titleMedium
                color: "white"
                Layout.fillWidth: true
            }
            Text {
                objectName: "overlaySubtitle"
                visible: bar.subtitle.length > 0
                text: bar.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.bodySmall
                color: Theme.onMediaSoft
                Layout.fillWidth: true
            }
        }
        Row {
            id: actionRow
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
