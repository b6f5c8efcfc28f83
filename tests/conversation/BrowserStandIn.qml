import QtQuick
import QtQuick.Controls

// Takes the browser-access screen's place in the root's test: it records being opened.
Page {
    objectName: "browserAccess"
    property var controller
    property string conversationId
}
