import QtQuick
import QtQuick.Controls

// Takes the new-group screen's place in the home screen's test: it tells the id of the group it
// made, as the real page does when it closes.
Page {
    objectName: "newGroup"
    property var controller
    signal created(string groupId)
}
