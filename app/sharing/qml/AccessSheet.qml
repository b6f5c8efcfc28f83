import QtQuick
import QtQuick.Layouts
import Tolvia.Conversation
import Tolvia.Sharing

// Who can use an own share: everyone nearby, and person by person. It edits a copy of the
// share's levels; nothing reaches the hub until the button is pressed, which gives `decided`
// with the levels. Dismissing it gives `dismissed`.
Sheet {
    id: sheet

    required property SharesView view
    property string shareId
    property string shareName
    property bool folder: true
    property string everyone: "none"
    // Device id to level, as edited.
    property var people: ({})
    property string error
    // The people offered, read when the sheet opens.
    property var candidates: []
    property bool _decided: false
    property int _asks: 0

    signal decided(string everyone, var people)
    signal dismissed()

    objectName: "accessSheet"

    readonly property var levels: folder ? ["none", "view", "add"] : ["none", "view"]
    readonly property int chosenCount: {
        let n = 0;
        for (const id in people)
            if (people[id] !== "none")
                n += 1;
        return n;
    }
    readonly property string buttonText: {
        if (everyone === "none" && chosenCount === 0)
            return "Choose who can use it";
        if (everyone === "none")
            return "Share with " + chosenCount + (chosenCount === 1 ? " person" : " people");
        return "Share with everyone" + (chosenCount >= 1 ? " and " + chosenCount + " more" : "");
    }

    // Opens the sheet on the share's levels as they are.
    function edit(id: string) {
        const s = view.share(id);
        if (Object.keys(s).length === 0)
            return;
        shareId = id;
        shareName = Format.shownName(s.name);
        folder = s.folder;
        everyone = s.everyone;
        const copy = {};
        for (const p of s.people)
            copy[p.id] = p.level;
        people = copy;
        error = "";
        candidates = view.candidates();
        _decided = false;
        open();
    }

    function _rank(level: string): int {
        return level === "add" ? 2 : level === "view" ? 1 : 0;
    }
    function _levelName(level: string): string {
        if (level === "view")
            return folder ? "Can view" : "Can download";
        if (level === "add")
            return "Can view and add";
        return "No access";
    }
    function personSubtitle(id: string): string {
        const level = people[id] || "none";
        if (everyone === "none" || _rank(level) > _rank(everyone))
            return view.isOnline(id) ? "On this network" : "Not here right now";
        return _levelName(everyone) + " as part of everyone";
    }

    // Adding asks first whether this device can save into the folder at all.
    function _allowing(level: string, apply) {
        if (level !== "add") {
            apply();
            return;
        }
        const asked = ++_asks;
        view.canAcceptFiles(shareId).then(can => {
            if (!sheet.visible || asked !== sheet._asks)
                return;
            sheet.error = can ? ""
                : "Tolvia can't save files into this folder, so nobody can add to it. Pick a folder you can save files in.";
            if (can)
                apply();
        });
    }
    function setEveryone(level: string) {
        _allowing(level, () => { sheet.everyone = level; });
    }
    function setPerson(id: string, level: string) {
        _allowing(level, () => {
            const copy = Object.assign({}, sheet.people);
            copy[id] = level;
            sheet.people = copy;
        });
    }
    function finish() {
        if (everyone === "none" && chosenCount === 0)
            return;
        _decided = true;
        close();
        const list = [];
        for (const id in people)
            list.push({ id: id, level: people[id] });
        decided(everyone, list);
    }

    onClosed: {
        if (!_decided)
            dismissed();
    }

    // The popup's one child, so that ids inside it are not made ahead of the rest.
    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 8
        // The list's rows, up to about half the window; then it scrolls. The list takes what
        // the sheet has between the head and the button, so it never runs under the button.
        readonly property real listHeight: Math.min(list.contentHeight,
                                                    sheet.parent ? sheet.parent.height * 0.55 : 400)
        implicitHeight: head.implicitHeight + listHeight + button.implicitHeight + 2 * spacing

        ColumnLayout {
            id: head
            spacing: 8
            Layout.fillWidth: true
            Text {
                objectName: "accessTitle"
                text: "Who can use \u201C" + sheet.shareName + "\u201D?"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.titleLarge
                color: Theme.text
                Layout.fillWidth: true
            }
            Text {
                text: sheet.folder
                      ? "Viewers can browse and download. People who can add may also put files in; nothing is ever replaced or deleted."
                      : "Anyone with access can download these files."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.signalSet.mutedText
                Layout.fillWidth: true
            }
            Text {
                objectName: "accessError"
                visible: sheet.error.length > 0
                text: sheet.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.signalSet.danger
                Layout.fillWidth: true
            }
        }

        ListView {
            id: list
            objectName: "accessList"
            clip: true
            model: sheet.candidates
            boundsBehavior: Flickable.StopAtBounds
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: column.listHeight

            // The header and the rows reach the sheet by id.
            // qmllint disable unqualified
            header: ColumnLayout {
                width: list.width
                spacing: 0
                LevelRow {
                    objectName: "everyoneRow"
                    title: "Everyone nearby"
                    subtitle: "Anyone on this Wi-Fi"
                    level: sheet.everyone
                    levels: sheet.levels
                    folder: sheet.folder
                    Layout.fillWidth: true
                    leading: Rectangle {
                        width: 40
                        height: 40
                        radius: 20
                        color: Theme.signalSet.lime
                        MaterialIcon {
                            anchors.centerIn: parent
                            name: "public"
                            size: 22
                            tint: Theme.signalSet.ink
                        }
                    }
                    onChosen: (level) => sheet.setEveryone(level)
                }
                Divider { Layout.fillWidth: true }
                SectionLabel {
                    label: "People"
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                }
                Text {
                    objectName: "nobodyToChoose"
                    visible: sheet.candidates.length === 0
                    text: "Nobody to choose yet. Chat with someone first, or wait for them to appear nearby."
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: Theme.signalSet.mutedText
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                }
            }

            delegate: LevelRow {
                id: personRow
                required property var modelData
                objectName: "personRow"
                width: ListView.view.width
                title: modelData.name
                subtitle: sheet.personSubtitle(modelData.id)
                level: sheet.people[modelData.id] || "none"
                levels: sheet.levels
                floor: sheet.everyone
                folder: sheet.folder
                leading: Avatar {
                    avatarId: personRow.modelData.id
                    name: personRow.modelData.name
                    radius: 20
                    ring: personRow.modelData.online
                }
                onChosen: (level) => sheet.setPerson(modelData.id, level)
            }
            // qmllint enable unqualified

            // Where more people lie below, a hairline ends the list above the button, so that
            // a row cut by the list's end does not read as running on under the button.
            Rectangle {
                objectName: "accessListEnd"
                parent: list
                anchors.bottom: parent.bottom
                width: list.width
                height: 1
                color: Theme.outlineVariant
                visible: !list.atYEnd
            }
        }

        FilledButton {
            id: button
            objectName: "accessButton"
            text: sheet.buttonText
            enabled: !(sheet.everyone === "none" && sheet.chosenCount === 0)
            Layout.fillWidth: true
            onClicked: sheet.finish()
        }
    }
}
