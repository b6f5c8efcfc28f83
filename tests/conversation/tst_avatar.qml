import QtQuick
import QtQuick.Window
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "Avatar"
    when: windowShown
    visible: true
    width: 800
    height: 600

    Component { id: avatarOf; Avatar {} }
    Component { id: editableOf; EditableAvatar {} }
    Component { id: cropOf; CropPhotoScreen {} }

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 1000);
    }

    function ready() {
        const controller = Devices.makeShown();
        tryVerify(() => controller.ready, 20000);
        return controller;
    }

    // Runs a task of the controller to its end; the text of its failure, empty when none.
    function finish(task) {
        let failure = null;
        task.then(error => failure = error);
        tryVerify(() => failure !== null, 10000);
        return failure;
    }

    function findNamed(item, name) {
        if (item.objectName === name)
            return item;
        for (let i = 0; i < item.children.length; ++i) {
            const found = findNamed(item.children[i], name);
            if (found)
                return found;
        }
        return null;
    }

    function test_ringSizes_data() {
        return [
            { tag: "ring at 24", radius: 24, ring: true, width: 2, face: 20 },
            { tag: "ring at 28", radius: 28, ring: true, width: 3, face: 22 },
            { tag: "no ring at 24", radius: 24, ring: false, width: 0, face: 24 },
        ];
    }
    function test_ringSizes(data) {
        const a = createTemporaryObject(avatarOf, test, { avatarId: "abc", name: "Ana", radius: data.radius, ring: data.ring });
        compare(a.width, 2 * data.radius);
        compare(a.faceRadius, data.face);
        compare(findNamed(a, "avatarFace").width, 2 * data.face);
        const ring = findNamed(a, "avatarRing");
        compare(ring.visible, data.ring);
        if (data.ring) {
            compare(ring.border.width, data.width);
            compare(ring.width, 2 * data.radius);
        }
    }

    function test_initialsOnTheIdsColour() {
        const a = createTemporaryObject(avatarOf, test, { avatarId: "abc", name: "ana maria lopez", radius: 30 });
        const face = findNamed(a, "avatarFace");
        compare(face.fill, Qt.color("#FFF4511E"));
        const letters = findNamed(a, "avatarText");
        compare(letters.text, "AM");
        compare(letters.font.pixelSize, 24);
        compare(letters.font.weight, Font.DemiBold);
        verify(letters.visible);
    }

    function test_iconInsteadOfPicture() {
        const a = createTemporaryObject(avatarOf, test, { avatarId: "g_1", name: "Team", radius: 20, icon: "group" });
        const letters = findNamed(a, "avatarText");
        compare(letters.text, "group");
        compare(letters.font.family, Theme.iconFamily);
        compare(letters.font.pixelSize, 20);
    }

    // The picture of a device that is on screen replaces its initials at once; removing it
    // brings them back. Other ids are not touched.
    function test_pictureFollowsTheMap() {
        const controller = Devices.makeShown();
        tryVerify(() => controller.ready, 20000);
        const own = createTemporaryObject(avatarOf, test, { avatarId: controller.selfId, name: "Ana Maria", radius: 40 });
        const other = createTemporaryObject(avatarOf, test, { x: 100, avatarId: "someone-else", name: "Bo", radius: 40 });
        const face = findNamed(own, "avatarFace");
        verify(!face.hasPicture);
        verify(findNamed(own, "avatarText").visible);

        let failure = null;
        controller.changeAvatar(Devices.png(300, 300, "#FF2040E0")).then(error => failure = error);
        tryVerify(() => failure !== null, 10000);
        compare(failure, "");
        verify(face.hasPicture);
        verify(!findNamed(own, "avatarText").visible);
        // Decoded at the size it is shown, not at the picture's own.
        compare(face.decodedWidth, Math.round(80 * Screen.devicePixelRatio));
        const image = grabImage(own);
        compare(image.pixel(40, 40), Qt.color("#FF2040E0"));
        verify(!findNamed(other, "avatarFace").hasPicture);

        failure = null;
        controller.clearAvatar().then(error => failure = error);
        tryVerify(() => failure !== null, 10000);
        compare(failure, "");
        verify(!face.hasPicture);
        verify(findNamed(own, "avatarText").visible);
        compare(findNamed(own, "avatarText").text, "AM");
    }

    function test_noticesOnlyWhenThereWasAPicture() {
        const controller = Devices.makeShown();
        tryVerify(() => controller.ready, 20000);
        const before = AvatarImages.revision;
        let failure = null;
        controller.clearAvatar().then(error => failure = error);
        tryVerify(() => failure !== null, 10000);
        compare(failure, "");
        compare(AvatarImages.revision, before);
    }

    function test_editableAvatarWithoutName() {
        const controller = ready();
        const editable = createTemporaryObject(editableOf, test, { controller: controller, name: "", radius: 48 });
        compare(findNamed(editable, "editableFace").initials, "?");
        compare(findNamed(editable, "editableFace").avatarId, controller.selfId);
        compare(editable.Accessible.name, "Change profile picture");
        editable.name = "Cleo Vance";
        compare(findNamed(editable, "editableFace").initials, "CV");
        // The badge: 0.3 of the radius across, in a 3 px ring, a little outside the circle.
        const badge = findNamed(editable, "cameraBadge");
        compare(badge.width, 0.6 * 48 + 6);
        verify(badge.x + badge.width > 96);
    }

    // The sheet offers removing only while there is a picture, and removing takes it away.
    function test_editableAvatarSheet() {
        const controller = ready();
        const editable = createTemporaryObject(editableOf, test, { controller: controller, name: "Ana", radius: 48 });
        const sheet = editable.sheet;
        mouseClick(editable);
        tryVerify(() => sheet.opened);
        const choose = findNamed(sheet.contentItem, "choosePhoto");
        const remove = findNamed(sheet.contentItem, "removePhoto");
        compare(choose.text, "Choose a photo");
        verify(!remove.visible);
        sheet.close();
        tryVerify(() => !sheet.visible);

        compare(finish(controller.changeAvatar(Devices.png(256, 256, "#FF30A050"))), "");
        mouseClick(editable);
        tryVerify(() => sheet.opened);
        verify(remove.visible);
        compare(remove.text, "Remove photo");
        mouseClick(remove);
        tryVerify(() => !findNamed(editable, "editableFace").showsPicture, 10000);
        compare(AvatarImages.fileOf(controller.selfId), "");
        tryVerify(() => !sheet.visible);
    }

    // A failure to save shows no picture and keeps the old one.
    function test_refusedPicture() {
        const controller = ready();
        compare(finish(controller.changeAvatar(Devices.png(64, 64, "#FF30A050"))), "");
        const before = AvatarImages.fileOf(controller.selfId);
        verify(finish(controller.changeAvatar(Devices.junk())).length > 0);
        compare(AvatarImages.fileOf(controller.selfId), before);
    }

    function cropScreen(bytes) {
        // A body of 600 x 800 under the bar and above the hint.
        const screen = createTemporaryObject(cropOf, test, { width: 600 });
        screen.height = 800 + screen.chromeHeight;
        if (bytes !== null)
            screen.bytes = bytes;
        return screen;
    }

    function test_cropCentresTheSquare() {
        const screen = cropScreen(null);
        // Waiting for the bytes: a progress ring, Done off.
        verify(findNamed(screen, "cropLoading").visible);
        verify(!findNamed(screen, "cropDone").enabled);
        // 4000 x 3000: red 500 px on the left, green 500 px on the right, blue between.
        screen.bytes = Devices.bands(4000, 3000, 500, "#FFFF0000", "#FF0000FF", "#FF00FF00");
        tryVerify(() => screen.decoded, 20000);
        compare(findNamed(screen, "cropBody").width, 600);
        compare(findNamed(screen, "cropBody").height, 800);
        compare(screen.v, 420);
        fuzzyCompare(screen.s, 0.14, 1e-9);
        fuzzyCompare(screen.tx, -70, 1e-9);
        fuzzyCompare(screen.ty, 0, 1e-9);
        const square = screen.sourceSquare();
        fuzzyCompare(square.left, 500, 1e-6);
        fuzzyCompare(square.top, 0, 1e-6);
        fuzzyCompare(square.side, 3000, 1e-6);

        let result = null;
        screen.finished.connect(png => result = png);
        const done = findNamed(screen, "cropDone");
        verify(done.enabled);
        mouseClick(done);
        tryVerify(() => result !== null, 20000);
        compare(Devices.sizeOf(result), Qt.size(256, 256));
        // Only the blue middle, edge to edge.
        for (const [x, y] of [[1, 1], [128, 128], [254, 128], [128, 254]])
            compare(Devices.pixelOf(result, x, y), Qt.color("#FF0000FF"));
    }

    function test_cropMovesAndZooms() {
        const screen = cropScreen(Devices.bands(400, 400, 100, "#FFFF0000", "#FF0000FF", "#FF00FF00"));
        tryVerify(() => screen.decoded, 20000);
        compare(screen.v, 420);
        fuzzyCompare(screen.s, 1.05, 1e-9);
        // The wheel zooms about the pointer, never below 1 nor above 6.
        const body = findNamed(screen, "cropBody");
        mouseWheel(body, body.width / 2, body.height / 2, 0, -1200);
        compare(screen.zoom, 1);
        for (let i = 0; i < 20; ++i)
            mouseWheel(body, body.width / 2, body.height / 2, 0, 1200);
        compare(screen.zoom, 6);
        // Zooming about the centre keeps the centre where it was.
        const square = screen.sourceSquare();
        fuzzyCompare(square.left + square.side / 2, 200, 1e-6);
        fuzzyCompare(square.side, 400 / 6, 1e-6);
        // A drag moves the photo with the pointer.
        const before = screen.tx;
        mouseDrag(body, 300, 400, 60, 0);
        verify(screen.tx > before);
        // A new window size lays the photo anew.
        screen.width = 500;
        compare(screen.v, 420);
        screen.width = 400;
        compare(screen.v, 352);
        compare(screen.zoom, 1);
        fuzzyCompare(screen.s, 0.88, 1e-9);
    }

    function test_cropOfJunk() {
        const screen = cropScreen(Devices.junk());
        tryVerify(() => findNamed(screen, "cropError").visible, 20000);
        compare(findNamed(screen, "cropError").text, "Couldn't open that photo");
        verify(!findNamed(screen, "cropDone").enabled);
        verify(!findNamed(screen, "cropLoading").visible);
    }

    // A picked photo comes in at most 1024 x 1024; a file that is missing gives nothing.
    function test_pickedPhoto() {
        let bytes = null;
        Photos.readPicked(Devices.pictureFile(2000, 1500, "#FF804020")).then(b => bytes = b);
        tryVerify(() => bytes !== null, 10000);
        compare(Devices.sizeOf(bytes), Qt.size(1024, 768));
        let done = false;
        Photos.readPicked("file:///no/such/photo.jpg").then(b => { bytes = b; done = true; });
        tryVerify(() => done, 10000);
        compare(Devices.sizeOf(bytes), Qt.size(0, 0));
    }

    Component {
        id: stackOf
        StackView { width: 600; height: 920; initialItem: Item {} }
    }

    // The change from a picked file: the crop screen opens on it, and "Done" makes the centred
    // square the own picture.
    function test_changeFromPickedFile() {
        const controller = ready();
        const stack = createTemporaryObject(stackOf, test);
        const editable = createTemporaryObject(editableOf, test, { controller: controller, name: "Ana", navigator: stack });
        editable.change();
        tryVerify(() => editable.sheet.opened);
        editable.sheet.close();
        editable._picked(Devices.pictureFile(1600, 1200, "#FF1060C0"), editable._change);
        const crop = stack.currentItem;
        compare(crop.objectName, "cropScreen");
        tryVerify(() => crop.decoded, 10000);
        // Limited to 1024 x 768 when picked.
        compare(findNamed(crop, "cropPhoto").sourceWidth, 1024);
        tryCompare(stack, "busy", false);
        mouseClick(findNamed(crop, "cropDone"));
        tryVerify(() => findNamed(editable, "editableFace").showsPicture, 10000);
        tryCompare(stack, "depth", 1);
        verify(!editable.busy);
    }
}
