import QtQuick

// A check mark, or a dash for a partial choice, in `stroke`; nothing when unchecked. It takes
// the size it is given.
MaterialIcon {
    property color stroke
    property int checkState: Qt.Unchecked

    name: checkState === Qt.Checked ? "check" : checkState === Qt.PartiallyChecked ? "remove" : ""
    tint: stroke
    size: Math.max(1, Math.min(width, height))
}
