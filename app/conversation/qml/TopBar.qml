import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T

// The bar at the top of a page: the page's background colour, flat whatever scrolls under it,
// an optional leading control, the title in title large and actions at the end. It keeps to the
// content column, over the page's content.
T.ToolBar {
    id: bar

    property string title
    // Items before the title (a back button) and after it (actions).
    property alias leading: leadingRow.data
    property alias actions: actionRow.data

    // With the narrowest padding: the padding follows the width, which may follow this.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + 8)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    horizontalPadding: Theme.readable(width, 4)

    background: Rectangle {
        implicitHeight: 64
        color: Theme.background
    }

    RowLayout {
        anchors.fill: parent
        spacing: 4

        Row {
            id: leadingRow
            Layout.alignment: Qt.AlignVCenter
        }

        Text {
            objectName: "topBarTitle"
            text: bar.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: Theme.titleLarge
            color: Theme.text
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Layout.leftMargin: leadingRow.children.length > 0 ? 0 : 12
        }

        Row {
            id: actionRow
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
