import QtQuick
import Tolvia.Conversation
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The own picture with its change action: a tap opens a sheet to choose a photo or remove the
// one there is; a chosen photo is moved and zoomed on the crop screen, and the square that comes
// back becomes the picture that the controller saves and announces.
Item {
    id: editable

    required property AppController controller
    property string name
    property real radius: 48
    property bool busy: false
    // Where the crop screen is pushed: the root's navigator unless given.
    property StackView navigator: _root && _root.navigator ? _root.navigator : null

    readonly property Sheet sheet: choices
    // A photo shows, rather than the initials.
    readonly property bool hasPicture: face.showsPicture
    // Where the photo is chosen.
    readonly property FileChooser chooser: picker
    // The app root (CorvaneApp) when the avatar is shown in it. Not typed: the root's type holds
    // the screens that hold this one.
    readonly property var _root: ApplicationWindow.window
    // Counts the changes begun: a step that follows a wait goes on only while its change is the
    // current one and the avatar is on screen.
    property int _change: 0
    property bool _shown: true

    implicitWidth: 2 * radius
    implicitHeight: 2 * radius
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: "Change profile picture"
    Accessible.onPressAction: change()
    Keys.onSpacePressed: change()
    Keys.onReturnPressed: change()

    Component.onDestruction: _shown = false

    Avatar {
        id: face
        objectName: "editableFace"
        avatarId: editable.controller.selfId
        name: editable.name.length > 0 ? editable.name : "?"
        radius: editable.radius
    }

    // The camera badge at the lower right, a little outside the circle.
    Rectangle {
        objectName: "cameraBadge"
        readonly property real side: 0.6 * editable.radius + 6
        x: 2 * editable.radius - side + 3
        y: 2 * editable.radius - side + 3
        width: side
        height: side
        radius: side / 2
        color: Theme.primary
        border.width: 3
        border.color: Theme.surface

        MaterialIcon {
            anchors.centerIn: parent
            name: "photo_camera"
            size: Math.max(1, Math.round(0.32 * editable.radius))
            tint: Theme.primaryContent
        }
    }

    // While the new picture is saved.
    Rectangle {
        objectName: "busyCover"
        visible: editable.busy
        width: 2 * editable.radius
        height: width
        radius: editable.radius
        color: Theme.alpha(Theme.scrim, 0.38)
        BusyIndicator {
            anchors.centerIn: parent
            width: 0.6 * editable.radius
            height: width
            padding: 0
            Material.accent: "white"
            running: editable.busy
        }
    }

    TapHandler {
        onTapped: editable.change()
    }

    // Opens the sheet of choices; does nothing while the new picture is being saved.
    function change() {
        if (busy)
            return;
        ++_change;
        choices.hasPicture = AvatarImages.fileOf(controller.selfId).length > 0;
        choices.open();
    }

    function _showMessage(text: string) {
        if (_root && _root.messages)
            _root.messages.show(text, "", null);
    }

    function _choose() {
        choices.close();
        picker.change = _change;
        picker.choose();
    }

    function _remove() {
        choices.close();
        const change = _change;
        controller.clearAvatar().then(function (error) {
            if (editable && editable._shown && change === editable._change && error.length > 0)
                editable._showMessage("Could not remove the photo: " + error);
        });
    }

    function _picked(file: url, change: int) {
        if (!_shown || change !== _change || navigator === null)
            return;
        const page = navigator.push(cropScreen, {});
        let open = true;
        page.gone.connect(function () { open = false; });
        page.finished.connect(function (png) {
            if (editable)
                editable._save(png, change);
        });
        Photos.readPicked(file).then(function (bytes) {
            if (open)
                page.bytes = bytes;
        });
    }

    function _save(png, change: int) {
        if (!_shown || change !== _change)
            return;
        busy = true;
        controller.changeAvatar(png).then(function (error) {
            if (!editable || !editable._shown)
                return;
            editable.busy = false;
            if (error.length > 0)
                editable._showMessage("Could not use that photo: " + error);
        });
    }

    Component {
        id: cropScreen
        CropPhotoScreen {}
    }

    FileChooser {
        id: picker
        property int change: 0
        controller: editable.controller
        title: "Choose a photo"
        nameFilters: ["Images (*.png *.jpg *.jpeg *.webp *.gif *.bmp)", "All files (*)"]
        onChosen: (files) => editable._picked(files[0], change)
    }

    Sheet {
        id: choices
        objectName: "avatarSheet"
        property bool hasPicture: false

        contentItem: ColumnLayout {
            spacing: 0
            SheetRow {
                objectName: "choosePhoto"
                Layout.fillWidth: true
                iconName: "photo_library"
                text: "Choose a photo"
                onClicked: editable._choose()
            }
            SheetRow {
                objectName: "removePhoto"
                Layout.fillWidth: true
                visible: choices.hasPicture
                iconName: "delete"
                text: "Remove photo"
                content: Theme.error
                onClicked: editable._remove()
            }
        }
    }
}
