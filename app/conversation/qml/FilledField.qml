import QtQuick
import QtQuick.Templates as T

// A one-line text field: filled with the raised colour inside a rounded outline, 1 px `line` at
// rest and 1.5 px accent with the keyboard focus. `label` names the field; it rests inside while
// the field is empty and unfocused, and floats up onto the outline otherwise. The placeholder
// text is a hint, shown in muted text while the field is empty and the label is out of its way.
T.TextField {
    id: control

    property string label
    readonly property bool floated: label.length > 0
                                    && (activeFocus || length > 0 || preeditText.length > 0)
    readonly property bool hintShown: placeholderText.length > 0 && length === 0
                                      && preeditText.length === 0
                                      && (label.length === 0 || activeFocus)

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    leftPadding: 20
    rightPadding: 20
    topPadding: 16
    bottomPadding: 16
    verticalAlignment: TextInput.AlignVCenter
    font: Theme.bodyLarge
    color: enabled ? Theme.text : Theme.faded(Theme.text)
    placeholderTextColor: Theme.surfaceVariantContent
    selectionColor: Theme.selection
    selectedTextColor: Theme.text

    Accessible.name: label.length > 0 ? label : placeholderText

    background: Rectangle {
        implicitWidth: 280
        implicitHeight: 56
        radius: Theme.fieldRadius
        color: Theme.raised
        border.width: control.activeFocus ? Theme.fieldFocusBorder : Theme.fieldBorder
        border.color: control.activeFocus ? Theme.primary : Theme.outlineVariant

        // The gap in the outline behind the floating label: the outline is not drawn there, so
        // the fill reaches up to the edge as it does everywhere else. It covers every pixel row
        // the outline touches, as a 1.5 px outline half fills a second row.
        Rectangle {
            objectName: "labelGap"
            visible: control.floated
            x: floatingLabel.x - 4
            y: 0
            width: floatingLabel.width * floatingLabel.scale + 8
            height: Math.ceil(parent.border.width)
            color: parent.color
        }
    }

    Text {
        id: hint
        objectName: "fieldHint"
        x: control.leftPadding
        y: control.topPadding
        width: control.width - control.leftPadding - control.rightPadding
        height: control.height - control.topPadding - control.bottomPadding
        visible: control.hintShown
        text: control.placeholderText
        textFormat: Text.PlainText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    Text {
        id: floatingLabel
        objectName: "fieldLabel"
        visible: control.label.length > 0
        // At rest where the text starts; floated, on the straight part of the top edge, past the
        // rounded corner, where the gap leaves no piece of the curve running into the label.
        x: control.floated ? Math.max(control.leftPadding, Theme.fieldRadius + 4) : control.leftPadding
        // At rest in the middle of the field; floated, centred on the top edge of the outline.
        y: control.floated ? -height / 2 : (control.height - height) / 2
        scale: control.floated ? 0.75 : 1
        transformOrigin: Item.Left
        text: control.label
        textFormat: Text.PlainText
        font: control.font
        color: control.floated && control.activeFocus ? Theme.primary : Theme.surfaceVariantContent
        Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
    }
}
