import QtQuick
import QtQuick.Controls

// Takes the share-target screen's place in the root's test: it records what it was given.
Page {
    objectName: "share"
    property var controller
    property var payload
    property var messages
    property var done
}
