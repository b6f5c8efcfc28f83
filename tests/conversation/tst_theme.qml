import QtQuick
import QtTest
import Tolvia.Conversation

TestCase {
    name: "Theme"

    function test_signalSetsFlipAtHalfOfTheSwitch() {
        Theme.snap(true);
        compare(Theme.signalSet.accent, Qt.color("#FFC6F432"));
        Theme.dark = false;
        // The scheme starts blending; the brand set holds until half of the switch.
        compare(Theme.signalSet.accent, Qt.color("#FFC6F432"));
        tryCompare(Theme, "signalDark", false, 1000);
        compare(Theme.signalSet.accent, Qt.color("#FF4A6600"));
        tryCompare(Theme, "surface", Qt.color("#FFF4F6F1"), 1000);
        Theme.snap(true);
    }
}
