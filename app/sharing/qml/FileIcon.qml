import QtQuick
import Tolvia.Conversation

// A round badge whose icon follows the extension of a file name.
Rectangle {
    id: badge

    property string name
    property real size: 40

    readonly property string extension: {
        const dot = name.lastIndexOf(".");
        return dot >= 0 ? name.substring(dot + 1).toLowerCase() : "";
    }
    readonly property string iconName: {
        const e = extension;
        if (["jpg", "jpeg", "png", "gif", "heic", "webp", "bmp"].indexOf(e) >= 0)
            return "image";
        if (["mp4", "mkv", "mov", "avi", "webm", "m4v"].indexOf(e) >= 0)
            return "movie";
        if (["mp3", "m4a", "wav", "flac", "aac", "ogg"].indexOf(e) >= 0)
            return "music_note";
        if (e === "pdf")
            return "picture_as_pdf";
        if (["zip", "rar", "7z", "tar", "gz"].indexOf(e) >= 0)
            return "archive";
        if (e === "apk")
            return "android";
        if (["doc", "docx", "txt", "md", "rtf"].indexOf(e) >= 0)
            return "description";
        return "insert_drive_file";
    }

    width: size
    height: size
    radius: size / 2
    color: Theme.surfaceContainerHigh

    MaterialIcon {
        anchors.centerIn: parent
        name: badge.iconName
        size: Math.round(badge.size * 0.55)
        tint: Theme.rowIcon
    }
}
