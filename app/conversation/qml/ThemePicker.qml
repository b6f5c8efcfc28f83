import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tolvia.Conversation

// The choice of the app's colours: following the system, light or dark, each card with a small
// live picture of its theme. It keeps no choice of its own: it shows `mode` and tells a tap
// with `changed`.
RowLayout {
    id: picker

    // "system", "light" or "dark".
    property string mode
    signal changed(string mode)

    spacing: 10

    Repeater {
        model: [
            { mode: "system", label: "System", icon: "brightness_auto" },
            { mode: "light", label: "Light", icon: "light_mode" },
            { mode: "dark", label: "Dark", icon: "dark_mode" }
        ]
        // Qt 6.4 has no bound components, so a card reaches the picker unqualified.
        // qmllint disable unqualified
        delegate: ThemeOption {
            required property var modelData
            objectName: "theme-" + modelData.mode
            optionMode: modelData.mode
            label: modelData.label
            glyph: modelData.icon
            selected: picker.mode === modelData.mode
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            onClicked: picker.changed(optionMode)
        }
        // qmllint enable unqualified
    }

    // One card of the picker.
    component ThemeOption: T.AbstractButton {
        id: option

        property string optionMode
        property string label
        property string glyph
        property bool selected

        implicitHeight: column.implicitHeight + 20
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: label + " theme"
        Accessible.checkable: true
        Accessible.checked: selected

        background: Rectangle {
            radius: 16
            color: option.selected ? Theme.alpha(Theme.primaryContainer, 0.55)
                                   : Theme.surfaceContainerHigh
            border.width: 2
            border.color: option.selected ? Theme.primary
                                          : option.visualFocus ? Theme.outline : "transparent"
            Behavior on color { ColorAnimation { duration: 200 } }
            Behavior on border.color { ColorAnimation { duration: 200 } }
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: Theme.text
                opacity: option.down ? 0.1 : option.hovered ? 0.05 : 0
            }
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10

            Item {
                objectName: "preview"
                Layout.fillWidth: true
                Layout.preferredHeight: 64
                clip: true
                Row {
                    anchors.fill: parent
                    spacing: 0
                    Preview {
                        objectName: "lightPreview"
                        visible: option.optionMode !== "dark"
                        scheme: Theme.lightScheme
                        compact: option.optionMode === "system"
                        width: option.optionMode === "system" ? parent.width / 2 : parent.width
                        height: parent.height
                        corners: option.optionMode === "system" ? "left" : "both"
                    }
                    Preview {
                        objectName: "darkPreview"
                        visible: option.optionMode !== "light"
                        scheme: Theme.darkScheme
                        compact: option.optionMode === "system"
                        width: option.optionMode === "system" ? parent.width / 2 : parent.width
                        height: parent.height
                        corners: option.optionMode === "system" ? "right" : "both"
                    }
                }
            }
            RowLayout {
                spacing: 6
                Layout.alignment: Qt.AlignHCenter
                MaterialIcon {
                    objectName: "optionIcon"
                    name: option.selected ? "check" : option.glyph
                    size: 18
                    tint: option.selected ? Theme.primary : Theme.surfaceVariantContent
                }
                Text {
                    text: option.label
                    textFormat: Text.PlainText
                    font: Theme.labelLarge
                    color: Theme.surfaceContent
                    elide: Text.ElideRight
                    Layout.maximumWidth: option.width - 44
                }
            }
        }
    }

    // A miniature of one colour scheme: an incoming and an outgoing message.
    component Preview: Item {
        id: preview

        property SchemeSet scheme
        property bool compact
        // Which corners are rounded: "both" sides, or only the "left" or "right" ones.
        property string corners: "both"

        clip: true
        // The rounded box, widened past the side that stays square so that side is cut straight.
        Rectangle {
            x: preview.corners === "right" ? -12 : 0
            width: preview.width + (preview.corners === "both" ? 0 : 12)
            height: preview.height
            radius: 10
            color: preview.scheme ? preview.scheme.surface : "transparent"
            border.width: 1
            border.color: preview.scheme ? preview.scheme.outlineVariant : "transparent"
        }
        Column {
            anchors.fill: parent
            anchors.margins: 8
            topPadding: (height - 24) / 3
            spacing: (height - 24) / 3
            Rectangle {
                width: preview.compact ? 22 : 40
                height: 12
                radius: 6
                color: preview.scheme ? preview.scheme.surfaceContainerHighest : "transparent"
            }
            Item {
                width: parent.width
                height: 12
                Rectangle {
                    anchors.right: parent.right
                    width: preview.compact ? 26 : 48
                    height: 12
                    radius: 6
                    color: preview.scheme ? preview.scheme.primary : "transparent"
                }
            }
        }
    }
}
