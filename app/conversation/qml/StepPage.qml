import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The layout of every step: header, title, subtitle and the step's own content.
Flickable {
    id: stepRoot
    default property alias content: body.data
    property alias header: headerSlot.data
    property string title
    property string subtitle
    contentWidth: width
    contentHeight: pageColumn.implicitHeight + 16
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: pageColumn
        width: parent.width
        spacing: 12

        Item {
            id: headerSlot
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
            visible: children.length > 0
        }
        Label {
            objectName: "stepTitle"
            Layout.fillWidth: true
            text: stepRoot.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.headlineSmall
            color: Theme.surfaceContent
        }
        Label {
            objectName: "stepSubtitle"
            Layout.fillWidth: true
            text: stepRoot.subtitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodyLarge
            color: Theme.surfaceVariantContent
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 12
        }
    }
}
