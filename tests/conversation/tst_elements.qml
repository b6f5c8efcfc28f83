import QtQuick
import QtTest
import Tolvia.Conversation

TestCase {
    id: test
    name: "Elements"
    when: windowShown
    visible: true
    width: 800
    height: 600

    Component { id: panelOfOne; Panel { width: 300; Item { height: 40 } } }
    Component {
        id: panelOfThree
        Panel { width: 300; Item { height: 40 } Item { height: 50 } Item { height: 60 } }
    }
    Component { id: card; ChoiceCard { title: "Fast"; subtitle: "Sends at once" } }
    Component { id: mark; Wordmark { size: 40 } }
    Component { id: pill; StatusPill {} }
    Component {
        id: callRow
        CallRow {
            group: true
            senderName: "Bartholomew Featherstonehaugh"
            time: "09:05"
            canCall: true
            call: ({ result: "answered", video: true, dropIn: false, seconds: 754, people: 2,
                     label: "Group video call", duration: "12 min" })
        }
    }

    function dividersOf(panel) {
        let n = [];
        for (let i = 0; i < panel.children.length; ++i) {
            const child = panel.children[i];
            if (child.objectName === "divider")
                n.push(child);
        }
        return n;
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

    function test_panelDividers_data() {
        return [
            { tag: "one row, no divider", component: panelOfOne, dividers: 0, first: -1 },
            { tag: "three rows, two dividers", component: panelOfThree, dividers: 2, first: 40 },
        ];
    }
    function test_panelDividers(data) {
        const panel = createTemporaryObject(data.component, test);
        const dividers = dividersOf(panel);
        compare(dividers.length, data.dividers);
        if (data.dividers > 0) {
            // Under the first and the second row, indented.
            tryVerify(() => dividers.map(d => d.y).sort((a, b) => a - b).join() === "40,90");
            compare(dividers[0].x, 56);
        }
    }

    function test_readable_data() {
        return [
            { tag: "narrow window", width: 600, inset: 16, expected: 16 },
            { tag: "exactly the column", width: 720, inset: 16, expected: 16 },
            { tag: "wide window", width: 1000, inset: 16, expected: 156 },
        ];
    }
    function test_readable(data) {
        compare(Theme.readable(data.width, data.inset), data.expected);
    }

    function test_choiceCardBadgeOnlyWhenGiven() {
        const c = createTemporaryObject(card, test);
        verify(!findNamed(c, "choiceBadge").visible);
        c.badge = "New";
        verify(findNamed(c, "choiceBadge").visible);
        let taps = 0;
        c.tapped.connect(() => ++taps);
        mouseClick(c);
        compare(taps, 1);
        compare(c.Accessible.role, Accessible.Button);
    }

    function test_wordmarkLetterSpacing() {
        const m = createTemporaryObject(mark, test);
        // Fonts keep letter spacing in 1/64 px.
        fuzzyCompare(m.font.letterSpacing, -1.2, 1 / 64);
        compare(m.font.weight, Font.DemiBold);
        compare(m.Accessible.name, "Tolvia");
    }

    function test_statusPillTexts() {
        const p = createTemporaryObject(pill, test, { shown: true });
        compare(findNamed(p, "pillText").text, "Visible to people nearby");
        p.shown = false;
        compare(findNamed(p, "pillText").text, "Hidden from Nearby");
    }

    // A group's call record takes the width its line needs, up to the list's: "3 people" is not
    // cut in a wide window, and the card stays inside a narrow one.
    function test_aCallRecordTakesTheWidthItNeeds_data() {
        return [
            { tag: "wide", width: 720, whole: true },
            { tag: "narrow", width: 300, whole: false },
        ];
    }
    function test_aCallRecordTakesTheWidthItNeeds(data) {
        const row = createTemporaryObject(callRow, test, { width: data.width });
        const card = findNamed(row, "callCard");
        const subtitle = findNamed(row, "callSubtitle");
        compare(subtitle.text, "from Bartholomew Featherstonehaugh \u00B7 12 min \u00B7 3 people \u00B7 09:05");
        waitForRendering(row);
        verify(card.width <= data.width, card.width + " in " + data.width);
        verify(card.width >= Math.min(320, data.width));
        compare(subtitle.truncated, !data.whole);
        if (data.whole)
            verify(subtitle.width >= subtitle.implicitWidth);
    }

    function test_signalSetsAreConstant() {
        compare(Theme.darkSignal.accent, Qt.color("#FFC6F432"));
        compare(Theme.lightSignal.accent, Qt.color("#FF4A6600"));
        compare(Theme.lightSignal.danger, Qt.color("#FFC62828"));
        compare(Theme.darkScheme.surfaceContainerLow, Qt.color("#FF0F1413"));
        compare(Theme.lightScheme.primaryContent, Qt.color("#FFFFFFFF"));
    }
}
