import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation
import Tolvia.Sharing

// What nearby devices share with this one, device by device; a tap browses a share.
Item {
    id: tab

    required property SharesView view
    required property NearbySharesModel shares

    signal browse(var share)

    objectName: "nearbySharesTab"

    AppProgress {
        objectName: "refreshingBar"
        visible: tab.view.refreshing
        indeterminate: true
        width: parent.width
        height: 3
        z: 1
    }

    ColumnLayout {
        objectName: "nobodySharing"
        visible: tab.shares.count === 0 && !tab.view.refreshing
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 420)
        spacing: 10
        MaterialIcon {
            name: "folder_off"
            size: 48
            tint: Theme.signalSet.mutedText
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "Nobody nearby is sharing anything with you yet."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.titleMedium
            color: Theme.text
            Layout.fillWidth: true
        }
        Text {
            text: "Shares appear here when someone on this Wi-Fi shares a folder or files with everyone, or with you."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.bodyMedium
            color: Theme.signalSet.mutedText
            Layout.fillWidth: true
        }
    }

    // What people said they shared with this device, until dismissed or opened: the trace of a
    // notice whether or not a desktop notification showed.
    ColumnLayout {
        id: notices
        objectName: "sharedNotices"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: visible ? 8 : 0
        visible: repeater.count > 0
        spacing: 4
        Repeater {
            id: repeater
            model: tab.view.notices
            // qmllint disable unqualified
            delegate: Rectangle {
                id: notice
                required property var modelData
                objectName: "sharedNotice"
                radius: 16
                color: Theme.alpha(Theme.signalSet.lime, 0.14)
                // Grows with the text: a long name or a narrow window wraps the notice onto more
                // lines rather than cutting off whose share it is.
                implicitHeight: Math.max(56, noticeText.implicitHeight + 20)
                Layout.fillWidth: true
                Accessible.name: modelData.text
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 4
                    spacing: 12
                    MaterialIcon {
                        name: "folder_shared"
                        tint: Theme.signalSet.accent
                    }
                    Text {
                        id: noticeText
                        objectName: "sharedNoticeText"
                        text: notice.modelData.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Theme.bodyMedium
                        color: Theme.text
                        Layout.fillWidth: true
                    }
                    Text {
                        text: notice.modelData.time
                        textFormat: Text.PlainText
                        font: Theme.bodySmall
                        color: Theme.signalSet.mutedText
                    }
                    IconButton {
                        objectName: "dismissNotice"
                        iconName: "close"
                        text: "Dismiss"
                        onClicked: tab.view.dismissNotice(notice.modelData.id)
                    }
                }
            }
            // qmllint enable unqualified
        }
    }

    ListView {
        id: list
        objectName: "nearbySharesList"
        anchors.fill: parent
        anchors.topMargin: notices.visible ? notices.height + 12 : 4
        clip: true
        model: tab.shares
        bottomMargin: 8
        // Pulled down past the top: refresh.
        onDragEnded: if (contentY < -64) tab.view.refresh()

        delegate: ColumnLayout {
            id: entry
            required property int index
            required property string peerId
            required property string peerName
            required property string name
            required property bool folder
            required property string subtitle
            required property bool firstOfPeer
            width: ListView.view.width
            spacing: 0

            RowLayout {
                visible: entry.firstOfPeer
                spacing: 10
                Layout.topMargin: entry.index === 0 ? 8 : 16
                Layout.bottomMargin: 4
                Layout.leftMargin: 8
                Avatar {
                    avatarId: entry.peerId
                    name: entry.peerName
                    radius: 14
                }
                Text {
                    objectName: "peerHeading"
                    text: entry.peerName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.titleSmall
                    color: Theme.text
                    Layout.fillWidth: true
                }
            }
            T.ItemDelegate {
                id: row
                objectName: "nearbyShareRow"
                implicitHeight: 64
                padding: 10
                hoverEnabled: true
                Layout.fillWidth: true
                Accessible.name: entry.name + ". " + entry.subtitle
                onClicked: tab.browse(tab.shares.shareAt(entry.index)) // qmllint disable unqualified
                contentItem: RowLayout {
                    spacing: 14
                    ShareIcon { folder: entry.folder }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text {
                            text: entry.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font: Theme.titleSmall
                            color: Theme.text
                            Layout.fillWidth: true
                        }
                        Text {
                            objectName: "shareSubtitle"
                            text: entry.subtitle
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font: Theme.bodySmall
                            color: Theme.signalSet.mutedText
                            Layout.fillWidth: true
                        }
                    }
                    MaterialIcon {
                        name: "chevron_right"
                        tint: Theme.signalSet.mutedText
                    }
                }
                background: Rectangle {
                    radius: 18
                    color: "transparent"
                    StateLayer {
                        control: row
                        tint: Theme.text
                        radius: parent.radius
                    }
                }
            }
        }
    }
}
