import QtQuick
import QtTest
import Tolvia.Conversation
import Tolvia.Testing

// Where the desktop offers a file chooser through its portal, that one is asked and the app's
// own dialog stays closed: the chosen files reach the app, a cancelled choice does nothing, and
// without the portal the app's own dialog opens.
TestCase {
    id: test
    name: "FilePortal"
    when: windowShown
    visible: true
    width: 700
    height: 700

    readonly property int timeout: 20000

    Component {
        id: composerComponent
        ChatComposer {
            width: 600
        }
    }

    Component {
        id: avatarComponent
        EditableAvatar {}
    }

    function init() {
        verify(Portal.start(), "the test's portal is on the bus");
    }

    function composerOf(controller) {
        const composer = createTemporaryObject(composerComponent, test,
                                               { controller: controller, conversationId: "cleo-device" });
        verify(composer !== null);
        return composer;
    }

    // The files chosen in the desktop's chooser are sent, in their order; it was asked with the
    // composer's title, filters and several files allowed, starting in the home folder, and the
    // folder of the choice is where it starts next time.
    function test_filesChosenInTheDesktopsChooserAreSent() {
        const ada = Portal.device("Ada");
        const composer = composerOf(ada);
        const first = Portal.file("holiday/beach.jpg");
        const second = Portal.file("holiday/dunes.png");
        Portal.chooseNext([first, second]);
        composer.attach("media");
        tryVerify(() => Portal.asked().length === 1, timeout);
        tryVerify(() => Portal.fileNames(ada, "cleo-device").length === 2, timeout);
        compare(Portal.fileNames(ada, "cleo-device"), ["beach.jpg", "dunes.png"]);
        verify(!composer.mediaChooser.visible, "the app's own dialog stays closed");
        verify(!composer.mediaChooser.asking);
        const asked = Portal.asked()[0];
        compare(asked.title, "Photos and videos");
        verify(asked.multiple);
        compare(asked.filters.length, 1);
        verify(asked.filters[0].startsWith("Photos and videos:*.jpg *.jpeg *.png"), asked.filters[0]);
        compare(asked.folder, Portal.home());

        // The next question starts where the files were.
        Portal.cancelNext();
        composer.attach("file");
        tryVerify(() => Portal.asked().length === 2, timeout);
        const next = Portal.asked()[1];
        compare(next.title, "Files");
        compare(next.folder, Portal.pathOf(first).replace("/beach.jpg", ""));
        compare(next.filters.length, 0);
    }

    // Cancelled in the desktop's chooser: nothing is sent and no dialog of the app opens.
    function test_aCancelledChoiceDoesNothing() {
        const ada = Portal.device("Ada");
        const composer = composerOf(ada);
        Portal.cancelNext();
        composer.attach("file");
        tryVerify(() => Portal.asked().length === 1, timeout);
        tryVerify(() => !composer.fileChooser.asking, timeout);
        wait(100);
        verify(!composer.fileChooser.visible);
        compare(Portal.fileNames(ada, "cleo-device").length, 0);
    }

    // The profile photo: one file, its own filters; the chosen picture goes on to be cropped.
    function test_thePhotoIsOneFile() {
        const ada = Portal.device("Ada");
        const avatar = createTemporaryObject(avatarComponent, test, { controller: ada });
        Portal.cancelNext();
        avatar.chooser.choose();
        tryVerify(() => Portal.asked().length === 1, timeout);
        const asked = Portal.asked()[0];
        compare(asked.title, "Choose a photo");
        verify(!asked.multiple);
        compare(asked.filters, ["Images:*.png *.jpg *.jpeg *.webp *.gif *.bmp", "All files:*"]);
    }

    // Without the portal on the bus: the app's own dialog.
    function test_withoutThePortalTheAppsDialogOpens() {
        const ada = Portal.device("Ada");
        const composer = composerOf(ada);
        Portal.stop();
        composer.attach("file");
        tryCompare(composer.fileChooser, "opened", true, timeout);
        composer.fileChooser.close();
    }

    function cleanup() {
        Portal.stop();
    }
}
