import QtQuick
import QtQuick.Controls
import QtMultimedia
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

TestCase {
    id: test
    name: "MediaViewerAndGallery"
    when: windowShown
    visible: true
    width: 800
    height: 700

    readonly property int timeout: 30000

    function initTestCase() {
        const window = test.Window.window;
        window.width = Math.max(window.width, 800);
        window.height = Math.max(window.height, 700);
    }

    Component {
        id: stackComponent
        StackView {
            width: 800
            height: 700
        }
    }
    Component {
        id: galleryComponent
        ChatGalleryScreen {}
    }
    Component {
        id: streamComponent
        StreamPlayerScreen {}
    }
    Component {
        id: viewerComponent
        MediaViewer {}
    }
    Component {
        id: remotePhotoComponent
        RemotePhotoScreen {}
    }

    function device() {
        const controller = Devices.makeOn("media");
        tryVerify(() => controller.ready, timeout);
        Devices.onboard(controller, "Rhea");
        tryVerify(() => controller.onboarded, timeout);
        return controller;
    }

    function gallery(controller, conversationId) {
        const stack = createTemporaryObject(stackComponent, test);
        stack.push(galleryComponent, { controller: controller, conversationId: conversationId },
                   StackView.Immediate);
        return stack;
    }

    function text(item, name) {
        const found = findChild(item, name);
        verify(found !== null, name);
        return found.text;
    }

    function test_photosStepWithArrowKeysAndStopAtTheEnds() {
        const controller = device();
        const ada = Devices.stranger("Ada");
        const a = Devices.photo("a.png", "red");
        Devices.receiveFile(controller, ada, "Ada", "a.png", a, "image/png");
        const b = Devices.receiveFile(controller, ada, "Ada", "b.png", Devices.photo("b.png", "green"), "image/png");
        Devices.receiveFile(controller, ada, "Ada", "c.png", Devices.photo("c.png", "blue"), "image/png");
        const stack = gallery(controller, ada);
        const screen = stack.currentItem;
        tryCompare(screen.library.media, "length", 3);

        // The grid shows C, B, A; the second tile is B.
        waitForRendering(screen);
        const tile = findChild(screen, "tile1");
        compare(tile.Accessible.name, "Photo b.png");
        compare(findChild(screen, "tile0").Accessible.name, "Photo c.png");
        mouseClick(tile);
        tryCompare(stack, "depth", 2);
        const viewer = stack.currentItem;
        compare(viewer.objectName, "mediaViewer");
        compare(viewer.index, 1);
        compare(text(viewer, "overlayTitle"), "Ada");
        verify(text(viewer, "overlaySubtitle").endsWith(" \u00B7 2 of 3"));
        tryVerify(() => viewer.activeFocus);

        keyClick(Qt.Key_Right);
        compare(viewer.index, 2);
        verify(text(viewer, "overlaySubtitle").endsWith(" \u00B7 3 of 3"));
        keyClick(Qt.Key_Right);
        compare(viewer.index, 2);
        keyClick(Qt.Key_Left);
        keyClick(Qt.Key_Left);
        compare(viewer.index, 0);
        keyClick(Qt.Key_Left);
        compare(viewer.index, 0);
        tryCompare(viewer.pager, "currentIndex", 0);
        // The slide to the first page has ended.
        tryVerify(() => viewer.pager.contentX === 0 && !viewer.pager.moving);
        const first = findChild(viewer, "page0");
        tryVerify(() => findChild(first, "photo") !== null && findChild(first, "photo").status === Image.Ready, timeout);

        // The wheel zooms up to five times and back to the whole picture.
        const photo = findChild(first, "photo");
        for (let i = 0; i < 20; ++i)
            mouseWheel(viewer, 400, 400, 0, 120);
        tryCompare(photo, "scale", 5);
        for (let i = 0; i < 20; ++i)
            mouseWheel(viewer, 400, 400, 0, -120);
        tryCompare(photo, "scale", 1);

        // A tap hides the bar and another shows it; the bar's action hands the file over.
        const bar = findChild(viewer, "viewerBar");
        mouseClick(viewer, 400, 500);
        tryCompare(bar, "visible", false);
        mouseClick(viewer, 400, 500);
        tryCompare(bar, "visible", true);
        const opened = Devices.opened().length;
        mouseClick(findChild(viewer, "openElsewhere"));
        compare(Devices.opened().length, opened + 1);
        compare(Devices.opened()[opened], viewer.items[0].path);
        verify(viewer.items[0].path.endsWith("a.png"));

        keyClick(Qt.Key_Escape);
        tryCompare(stack, "depth", 1);

        // From a bubble: the conversation and the message are enough.
        stack.push(viewerComponent, { controller: controller, conversationId: ada, messageId: b },
                   StackView.Immediate);
        compare(stack.currentItem.items.length, 3);
        compare(stack.currentItem.index, 1);
    }

    function test_galleryListsMediaAndFiles() {
        const controller = device();
        const ada = Devices.stranger("Ada");
        Devices.receiveFile(controller, ada, "Ada", "trip.png", Devices.photo("trip.png", "orange"), "image/png");
        Devices.receiveFile(controller, ada, "Ada", "dance.mp4", Devices.bytesFile("dance.mp4", "not really"), "video/mp4");
        Devices.receiveFile(controller, ada, "Ada", "broken.jpg", Devices.bytesFile("broken.jpg", "no picture"), "image/jpeg");
        Devices.receiveFile(controller, ada, "Ada", "plan.pdf", Devices.bytesFile("plan.pdf", "%PDF-1.4 plan"), "application/pdf");
        Devices.receiveFile(controller, ada, "Ada", "later.zip", Devices.bytesFile("later.zip", "zip"), "application/zip", false);
        Devices.receiveFile(controller, ada, "Ada", "Voice message.m4a", Devices.bytesFile("v.m4a", "aac"), "audio/mp4", true,
                            "{\"voice\":true,\"ms\":1200,\"wave\":[10,20]}");
        // A photo whose bytes have not arrived is in neither tab.
        Devices.receiveFile(controller, ada, "Ada", "away.png", Devices.photo("away.png", "gray"), "image/png", false);

        const stack = gallery(controller, ada);
        const screen = stack.currentItem;
        compare(screen.tab, 0);
        tryCompare(findChild(screen, "mediaTab"), "text", "Media \u00B7 3");
        compare(findChild(screen, "filesTab").text, "Files \u00B7 2");
        waitForRendering(screen);
        // Newest first: the broken photo, the video, the photo.
        compare(findChild(screen, "tile0").Accessible.name, "Photo broken.jpg");
        compare(findChild(screen, "tile1").Accessible.name, "Video dance.mp4");
        compare(findChild(screen, "tile2").Accessible.name, "Photo trip.png");

        mouseClick(findChild(screen, "filesTab"));
        tryCompare(screen, "tab", 1);
        const newest = findChild(screen, "file0");
        // The swipe to the tab has ended.
        tryVerify(() => newest.mapToItem(screen, 0, 0).x === Theme.readable(screen.width, 0));
        const oldest = findChild(screen, "file1");
        compare(text(newest, "fileName"), "later.zip");
        verify(text(newest, "fileDetail").endsWith(" \u00B7 not on this device yet"));
        verify(text(newest, "fileDetail").indexOf(" \u00B7 Ada \u00B7 ") > 0);
        compare(text(oldest, "fileName"), "plan.pdf");
        verify(text(oldest, "fileDetail").startsWith(Format.formatBytes(13) + " \u00B7 Ada \u00B7 "));

        // A file that is not here cannot be opened; one that is goes to another app.
        const opened = Devices.opened().length;
        mouseClick(newest);
        compare(Devices.opened().length, opened);
        mouseClick(oldest);
        compare(Devices.opened().length, opened + 1);
        verify(Devices.opened()[opened].endsWith("plan.pdf"));

        // A conversation with nothing: both counts 0 and both empty texts.
        const empty = gallery(controller, Devices.stranger("Bo")).currentItem;
        compare(findChild(empty, "mediaTab").text, "Media \u00B7 0");
        compare(findChild(empty, "filesTab").text, "Files \u00B7 0");
        verify(findChild(empty, "noMedia").visible);
        compare(findChild(empty, "noFiles").text, "No files yet");
    }

    // What would run when opened is asked about from the viewer and the gallery too, whatever
    // type its sender gave it: the name and the bytes decide.
    function test_openingAFileThatWouldRunAsksFirst_data() {
        return [
            { tag: "a desktop entry sent as a photo", name: "beach.desktop", mime: "image/png",
              content: "[Desktop Entry]\nType=Application\nExec=sh -c true\n", from: "viewer", kind: "desktop entry" },
            { tag: "a script named and sent as a photo", name: "beach.png", mime: "image/png",
              content: "#!/bin/sh\nrm -rf ~\n", from: "viewer", kind: "shell script" },
            { tag: "a script sent as text, in the files", name: "notes.txt", mime: "text/plain",
              content: "#!/bin/sh\nrm -rf ~\n", from: "files", kind: "shell script" },
        ];
    }
    function test_openingAFileThatWouldRunAsksFirst(data) {
        const controller = device();
        const ada = Devices.stranger("Ada");
        Devices.receiveFile(controller, ada, "Ada", data.name, Devices.bytesFile(data.name, data.content), data.mime);
        const stack = gallery(controller, ada);
        const screen = stack.currentItem;
        let confirm = null;
        const ask = () => {
            if (data.from === "viewer") {
                mouseClick(findChild(stack.currentItem, "openElsewhere"));
                return;
            }
            mouseClick(findChild(screen, "file0"));
        };
        if (data.from === "viewer") {
            tryCompare(screen.library.media, "length", 1);
            waitForRendering(screen);
            mouseClick(findChild(screen, "tile0"));
            tryCompare(stack, "depth", 2);
            confirm = stack.currentItem.opener;
        } else {
            tryCompare(screen.library.files, "length", 1);
            screen.selectTab(1);
            tryVerify(() => findChild(screen, "file0").mapToItem(screen, 0, 0).x === Theme.readable(screen.width, 0));
            confirm = screen.opener;
        }
        const opened = Devices.opened().length;
        ask();
        tryCompare(confirm, "opened", true);
        compare(confirm.title, "Open this " + data.kind + "?");
        compare(Devices.opened().length, opened);
        mouseClick(findChild(confirm, "runCancel"));
        tryCompare(confirm, "visible", false);
        compare(Devices.opened().length, opened);

        ask();
        tryCompare(confirm, "opened", true);
        mouseClick(findChild(confirm, "runAnyway"));
        tryCompare(confirm, "visible", false);
        compare(Devices.opened().length, opened + 1);
        verify(Devices.opened()[opened].endsWith(data.name));
    }

    function test_videoPlaysAndPausesWhenSwipedAway() {
        const clip = Devices.clip("clip.webm");
        if (clip.length === 0)
            skip("gst-launch-1.0 with vp8enc and webmmux is needed to make a test clip");
        const controller = device();
        const ada = Devices.stranger("Ada");
        Devices.receiveFile(controller, ada, "Ada", "clip.webm", clip, "video/webm");
        Devices.receiveFile(controller, ada, "Ada", "after.png", Devices.photo("after.png", "purple"), "image/png");
        const stack = gallery(controller, ada);
        const screen = stack.currentItem;
        tryCompare(screen.library.media, "length", 2);

        const viewer = MediaOpener.openMediaViewer(screen, controller, screen.library.media, 0);
        verify(viewer !== null);
        tryCompare(stack, "depth", 2);
        tryVerify(() => findChild(viewer, "videoPage") !== null);
        const page = findChild(viewer, "videoPage");
        const player = page.player;
        const states = [];
        player.playbackStateChanged.connect(() => states.push(player.playbackState));
        // Active when it became ready, so it plays without a press.
        tryVerify(() => page.prepared || page.error.length > 0, timeout);
        compare(page.error, "");
        tryCompare(player, "playbackState", MediaPlayer.PlayingState, timeout);
        verify(!findChild(page, "bigPlay").visible);
        compare(findChild(page, "playPause").text, "Pause");
        tryVerify(() => player.duration > 0, timeout);
        compare(findChild(page, "lengthText").text, "0:03");

        // Leaving the page pauses it, while it still slides out.
        viewer.go(1);
        compare(viewer.index, 1);
        tryVerify(() => states.indexOf(MediaPlayer.PausedState) >= 0);
    }

    function test_streamPlayerPlaysFromAnAddress() {
        const clip = Devices.clip("stream.webm");
        if (clip.length === 0)
            skip("gst-launch-1.0 with vp8enc and webmmux is needed to make a test clip");
        const address = Devices.serve("stream.webm", clip, "video/webm");
        const stack = createTemporaryObject(stackComponent, test);
        stack.push(streamComponent, { title: "holiday.webm", address: address }, StackView.Immediate);
        const screen = stack.currentItem;
        compare(text(screen, "overlayTitle"), "holiday.webm");
        tryVerify(() => screen.videoPage.prepared || screen.videoPage.error.length > 0, timeout);
        compare(screen.videoPage.error, "");
        tryCompare(screen.videoPage.player, "playbackState", MediaPlayer.PlayingState, timeout);
        // The player of this Qt tells no buffered range of a stream: none is drawn.
        verify(!findChild(screen, "bufferedPart").visible);

        // An address that gives no video shows the error text.
        stack.push(streamComponent, { title: "gone", address: Devices.serve("gone.webm", Devices.bytesFile("gone.webm", "nothing"), "video/webm") },
                   StackView.Immediate);
        const broken = stack.currentItem;
        tryVerify(() => broken.videoPage.error.length > 0, timeout);
        const error = findChild(broken, "videoError");
        verify(error.visible);
        compare(error.text, "This video can't be played here. Use Open in another app.");
    }

    function test_remotePhotoLoadsOverHttp() {
        const path = Devices.photo("remote.png", "teal", 1200, 900, true);
        const stack = createTemporaryObject(stackComponent, test);

        // Without a length: the ring turns without a value until the picture is shown.
        stack.push(remotePhotoComponent, { title: "remote.png", address: Devices.serve("held.png", path, "image/png", false, true) },
                   StackView.Immediate);
        const held = stack.currentItem;
        const ring = findChild(held, "photoLoading");
        // Half of it is on the way.
        tryVerify(() => Devices.holding() === 1, timeout);
        verify(held.loading);
        verify(ring.visible);
        verify(!ring.determinate);
        Devices.release();
        tryVerify(() => held.picture.status === Image.Ready, timeout);
        verify(!ring.visible);
        compare(text(held, "overlayTitle"), "remote.png");

        // With a length the ring fills with the bytes that came; a missing one shows the failure.
        stack.push(remotePhotoComponent, { title: "whole", address: Devices.serve("whole.png", path, "image/png", true, true) },
                   StackView.Immediate);
        const whole = stack.currentItem;
        tryVerify(() => Devices.holding() === 1, timeout);
        const filling = findChild(whole, "photoLoading");
        tryVerify(() => filling.determinate && filling.value > 0, timeout);
        verify(filling.value < 1);
        Devices.release();
        tryVerify(() => whole.picture.status === Image.Ready, timeout);
        stack.push(remotePhotoComponent, { title: "missing", address: Devices.serve("x.png", path, "image/png").replace("x.png", "none.png") },
                   StackView.Immediate);
        const missing = stack.currentItem;
        tryVerify(() => missing.failed, timeout);
        verify(findChild(missing, "photoError").visible);
        compare(findChild(missing, "photoError").text, "Couldn't open this photo");
    }
}
