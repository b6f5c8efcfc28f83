// Receipts, reactions, edits, deletions, typing, the chats list, search and disappearing
// messages, between devices in one process over loopback.
#include "test_devices.h"

#include <QFile>

namespace {
// Start of the fake clock, in milliseconds: tests that pass &now to a Node set the time by hand,
// and wire items get timestamps as offsets from this value.
constexpr qint64 kStart = 1'900'000'000'000;

// An item as another device sends it.
QJsonObject wireItem(const QString &kind, const QString &text, qint64 ts,
                     const std::optional<QString> &conv = std::nullopt) {
    // Each call makes a fresh id, so two items with the same text stay distinct. No senderId is
    // set here; tests that send to a group add it themselves.
    QJsonObject item{{"id", newId()}, {"kind", kind}, {"ts", ts}, {"text", text}};
    // Without conv the key is left out altogether, which is the form the tests use for one-to-one
    // items.
    if (conv)
        item["conv"] = *conv;
    return item;
}

// A change travels as an ordinary item of kind "op" with the encoded operation in its text field,
// so it has an id and a timestamp of its own.
QJsonObject change(const MessageOp &op, qint64 ts,
                   const std::optional<QString> &conv = std::nullopt) {
    return wireItem("op", op.encode(), ts, conv);
}

// Hands an item straight to the controller as if the device "from" had sent it, with no network
// involved, so a test picks arrival order and timestamps freely. A nullopt result does not mean
// that a change took effect: the refused edits and deletions below return it too.
std::optional<QString> ingest(AppController &to, const QJsonObject &item, const QString &from,
                              const QJsonValue &group = QJsonValue()) {
    return await(to._ingest(item, group, from));
}

// Builds the group in memory only. The device learns of it when the caller passes its wire form
// along with an item, or puts it into groups directly. The id is new on each call, so two trios
// are two groups.
Group trio(const Node &a, const QString &b, const QString &c) {
    Group group;
    group.id = "g_" + newId();
    group.name = "Trio";
    group.version = 1;
    group.members.insert(a.id(), "Ada");
    group.members.insert(b, "Bo");
    group.members.insert(c, "Cy");
    return group;
}
} // namespace

// Qt Test runs each private slot as a separate test. Each one builds its own network and nodes, so
// no state passes from one to the next.
class TestConversations : public QObject {
    Q_OBJECT

private slots:
    void ticksGoFromSentToDeliveredToRead() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        await(a->sendText(b.id(), "one"));
        await(a->sendText(b.id(), "two"));
        const auto first = a->thread(b.id())[0];
        const auto second = a->thread(b.id())[1];
        // Delivery is reported back over loopback, so the status is polled. Only after that does
        // the check that nobody has seen the message mean "delivered but unread".
        QVERIFY(eventually([&] { return second->status == MessageStatus::delivered; }));
        QVERIFY(!a->seenByAll(*second));
        QCOMPARE(b->unread(a.id()), 2);

        // Reading sends one receipt, for the newest item; it covers both.
        await(b->markRead(a.id()));
        QCOMPARE(b->unread(a.id()), 0);
        QVERIFY(eventually([&] { return a->seenByAll(*second); }));
        // There is no receipt for the first message. It counts as seen because the read mark, set
        // at the second one, reaches back over all that is older.
        QVERIFY(a->seenByAll(*first));
        QCOMPARE(a->seenBy(*second), QStringList{b.id()});
        // The receipt is itself a change, kept in ops under the conversation's id, so the size of
        // that list shows how many were sent.
        QCOMPARE(b->ops.value(a.id()).size(), 1);
        // Nothing more to read: no second receipt.
        await(b->markRead(a.id()));
        // Something that must not happen can't be polled for, so the test gives a stray receipt a
        // full second to appear before counting again.
        QTest::qWait(1000);
        QCOMPARE(b->ops.value(a.id()).size(), 1);

        // With receipts off, reading sends nothing, while marks from others still count.
        b->setReadReceipts(false);
        await(a->sendText(b.id(), "three"));
        QVERIFY(eventually([&] { return b->unread(a.id()) == 1; }));
        await(b->markRead(a.id()));
        QTest::qWait(1000);
        QCOMPARE(b->ops.value(a.id()).size(), 1);
        QVERIFY(!a->seenByAll(*a->thread(b.id()).last()));
        // The switch on b covers only what b sends. Here a still has receipts on, so a's reading
        // must show up at b.
        await(b->sendText(a.id(), "reply"));
        QVERIFY(eventually([&] { return a->unread(b.id()) == 1; }));
        await(a->markRead(b.id()));
        QVERIFY(eventually([&] { return b->seenByAll(*b->thread(a.id()).last()); }));

        // The read state is stored: after a restart the marks are rebuilt from the changes.
        b.restart();
        // Unread is still 0 although b sent no receipt for "three": the local read position is
        // kept whether or not the other side is told.
        QCOMPARE(b->unread(a.id()), 0);
        QVERIFY(b->seenByAll(*b->thread(a.id()).last()));
    }

    void changesFollowTheirRules() {
        FakeDnsSdNetwork network;
        qint64 now = kStart;
        // Only Ada runs as a node. Bo and Cy are just key pairs whose ids sign the items as
        // senders, which lets the test deliver changes late or out of order.
        Node a(network, "a", "Ada", &now);
        const auto bo = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto cy = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const Group group = trio(a, bo->id(), cy->id());
        // The group copy goes with the first item only. That item makes the group known here, and
        // the later changes name it by conv alone.
        const QJsonValue copy = group.toWire().value();
        QJsonObject text = wireItem("text", "hello", kStart + 10, group.id);
        text["senderId"] = bo->id();
        QCOMPARE(ingest(*a.c, text, bo->id(), copy), std::nullopt);
        const auto target = a->messageById(text["id"].toString());
        // Passes one change from a chosen member at a chosen time. The order of the calls is the
        // order of arrival, while ts is the time the sender claims; the cases below set the two
        // against each other.
        const auto apply = [&](const QString &from, const MessageOp &op, qint64 ts) {
            QJsonObject item = change(op, ts, group.id);
            item["senderId"] = from;
            QCOMPARE(ingest(*a.c, item, from), std::nullopt);
        };

        // Reactions: anyone; a later one replaces, an older one changes nothing.
        apply(cy->id(), {"react", target->id, "👍", {}}, kStart + 20);
        apply(cy->id(), {"react", target->id, "❤️", {}}, kStart + 30);
        // Arrives last but is dated +25, between the +20 and +30 reactions, so the one from +30
        // stays. Each member has one reaction per message.
        apply(cy->id(), {"react", target->id, "😮", {}}, kStart + 25);
        QCOMPARE(target->extras().reactions.value(cy->id()).emoji, QString("❤️"));

        // Edits: only by the author, only with text; the later one wins.
        apply(cy->id(), {"edit", target->id, {}, "not yours"}, kStart + 40);
        QVERIFY(!target->extras().editedText);
        apply(bo->id(), {"edit", target->id, {}, "hello again"}, kStart + 50);
        // Dated +45 but arriving after the +50 edit, so it must not overwrite it: the later
        // timestamp wins, not the later arrival.
        apply(bo->id(), {"edit", target->id, {}, "older edit"}, kStart + 45);
        QCOMPARE(target->extras().editedText, std::optional<QString>("hello again"));

        // Deletion: only by the author.
        apply(cy->id(), {"delete", target->id, {}, {}}, kStart + 60);
        QVERIFY(!target->deleted);
        apply(bo->id(), {"delete", target->id, {}, {}}, kStart + 70);
        QVERIFY(target->deleted);

        // Read marks never go back.
        await(a->sendText(group.id, "mine 1"));
        // The clock stands still unless moved, so without this step both messages would carry the
        // same timestamp and a mark could not tell them apart.
        now += 1000;
        await(a->sendText(group.id, "mine 2"));
        // Looks messages up by text because the thread also holds Bo's item, so positions would be
        // a fragile way to find these two.
        const auto byText = [&](const QString &body) {
            for (const auto &m : a->thread(group.id))
                if (m->body == body)
                    return m;
            return std::shared_ptr<Message>();
        };
        const auto mine1 = byText("mine 1");
        const auto mine2 = byText("mine 2");
        apply(bo->id(), {"read", mine2->id, {}, {}}, kStart + 2000);
        // This mark is the newer change (+2001 after +2000) but points at the older message. The
        // mark stays at mine2, so what counts is the time of the target, not the time of the
        // change.
        apply(bo->id(), {"read", mine1->id, {}, {}}, kStart + 2001);
        QCOMPARE(a->readMarks.value(group.id).value(bo->id()), mine2->ts);
        // Only Bo is listed, since Cy sent no mark. Bo's mark at mine2 covers mine1 as well.
        QCOMPARE(a->seenBy(*mine1), QStringList{bo->id()});

        // Changes that came before their target apply when it arrives, in time order.
        QJsonObject late = wireItem("text", "late", kStart + 100, group.id);
        late["senderId"] = bo->id();
        const QString lateId = late["id"].toString();
        apply(bo->id(), {"edit", lateId, {}, "second"}, kStart + 300);
        apply(bo->id(), {"edit", lateId, {}, "first"}, kStart + 200);
        apply(cy->id(), {"react", lateId, "🎉", {}}, kStart + 250);
        // Changes without a target wait under the id they name. The edits came in as +300, then
        // +200; applied by time, "first" is replaced by "second".
        QCOMPARE(a->pendingOps.value(lateId).size(), 3);
        QCOMPARE(ingest(*a.c, late, bo->id()), std::nullopt);
        const auto arrived = a->messageById(lateId);
        QCOMPARE(arrived->extras().editedText, std::optional<QString>("second"));
        QCOMPARE(arrived->extras().reactions.value(cy->id()).emoji, QString("🎉"));
        // The waiting list for this id must be emptied once used, or the same changes would be
        // held on to for a target that is already there.
        QVERIFY(!a->pendingOps.contains(lateId));

        // Everything comes back after a restart.
        a.restart();
        // A restart replaces the controller's state, so messages are looked up again by id. The
        // old pointers serve only for their ids and timestamps.
        QCOMPARE(a->messageById(lateId)->extras().editedText, std::optional<QString>("second"));
        QVERIFY(a->messageById(target->id)->deleted);
        QCOMPARE(a->messageById(target->id)->extras().reactions.value(cy->id()).emoji,
                 QString("❤️"));
        QCOMPARE(a->readMarks.value(group.id).value(bo->id()), mine2->ts);
    }

    void reactEditAndDeleteTravel() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        await(a->sendText(b.id(), "draft"));
        const auto mine = a->thread(b.id()).last();
        QVERIFY(eventually([&] { return b->messageById(mine->id) != nullptr; }));
        // The two devices hold separate Message objects with the same id. A change made through
        // one must travel before it shows in the other.
        const auto theirs = b->messageById(mine->id);

        await(b->react(theirs, "👍"));
        QVERIFY(eventually([&] { return mine->extras().reactions.value(b.id()).emoji == "👍"; }));
        await(b->react(theirs, "👍")); // the same emoji again takes it back
        QVERIFY(eventually([&] { return mine->extras().reactions.value(b.id()).emoji.isEmpty(); }));
        // The lookup above gives an empty emoji both for a missing entry and for one that was
        // taken back, so this also checks that no empty group would be displayed.
        QVERIFY(mine->reactionGroups().isEmpty());

        QVERIFY(a->canEdit(*mine));
        QVERIFY(!b->canEdit(*theirs));
        // The text is trimmed before it is stored and sent. That is why editing to "final"
        // afterwards counts as no change.
        await(a->editMessage(mine, "  final  "));
        QVERIFY(eventually(
            [&] { return theirs->extras().editedText == std::optional<QString>("final"); }));
        const int opsBefore = a->ops.value(b.id()).size();
        await(a->editMessage(mine, "final")); // no change: nothing is sent
        QCOMPARE(a->ops.value(b.id()).size(), opsBefore);

        // A deleted incoming file loses its copy; the sender keeps its own.
        const QString source = a.dir.path() + "/photo.jpg";
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray(5000, 'p'));
        file.close();
        await(a->sendFile(b.id(), source));
        const auto sent = a->thread(b.id()).last();
        // The message can be there before its file, so the wait is for the local path and not just
        // for the item.
        QVERIFY(eventually([&] {
            const auto got = b->messageById(sent->id);
            return got && got->filePath();
        }));
        // The path is copied now because the message gives it up on deletion, and the test still
        // has to look for the file on disk afterwards.
        const QString received = *b->messageById(sent->id)->filePath();
        QVERIFY(eventually([&] { return sent->status == MessageStatus::delivered; }));
        QVERIFY(a->canDeleteForEveryone(*sent));
        await(a->deleteForEveryone(sent));
        QVERIFY(eventually([&] { return b->messageById(sent->id)->deleted; }));
        QVERIFY(!b->messageById(sent->id)->filePath());
        QVERIFY(!QFile::exists(received));
        QVERIFY(sent->deleted);
        QVERIFY(sent->filePath() && QFile::exists(*sent->filePath()));

        // Deleting for me hides the item here only, and drops a file that is delivered.
        await(a->deleteForMe(sent));
        QVERIFY(sent->hidden);
        QVERIFY(!sent->filePath());
        a.restart();
        // Hiding keeps the item in the database with a mark on it, so it can still be found by id
        // after a restart.
        QVERIFY(a->messageById(sent->id)->hidden);
        QCOMPARE(a->messageById(mine->id)->extras().editedText, std::optional<QString>("final"));
    }

    void forwardingMakesNewItemsInTheTargets() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        const auto bo = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto cy = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        QCOMPARE(ingest(*a.c, wireItem("text", "pass it on", 1000), bo->id()), std::nullopt);
        const Group group = await(a->createGroup("Pals", {{cy->id(), "Cy"}}));
        const Group gone = await(a->createGroup("Gone", {{cy->id(), "Cy"}}));
        // The left group must drop out of the forward targets, while Bo's chat, which exists only
        // through one incoming text, must be among them.
        await(a->leaveGroup(gone.id));
        QStringList targets;
        for (const Conversation &row : a->forwardTargets())
            targets.append(row.id);
        // Compared as sets, so the order of the targets is left open.
        QCOMPARE(QSet<QString>(targets.begin(), targets.end()),
                 QSet<QString>({bo->id(), group.id}));

        const auto original = a->thread(bo->id()).first();
        const QString source = a.dir.path() + "/doc.pdf";
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write("pdf");
        file.close();
        await(a->sendFile(bo->id(), source));
        const auto attachment = a->thread(bo->id()).last();
        await(a->forward(original, {group.id}));
        await(a->forward(attachment, {group.id}));
        const auto items = a->thread(group.id);
        // The two forwards were awaited one after the other, so the text is second to last and the
        // file last.
        QCOMPARE(items[items.size() - 2]->body, std::optional<QString>("pass it on"));
        // The original came from Bo, but the forwarded item is Ada's own message.
        QVERIFY(items[items.size() - 2]->outgoing);
        QCOMPARE(items.last()->fileName(), std::optional<QString>("doc.pdf"));
        // The forwarded file has its own path, so deleting one message's file leaves the other's
        // in place.
        QVERIFY(*items.last()->filePath() != *attachment->filePath());
        // One delivery is expected, as Cy is the only other member of the group.
        QCOMPARE(a->deliveries.value(items.last()->id).size(), 1);
    }

    void typingIsShownSentSparinglyAndExpires() {
        FakeDnsSdNetwork network;
        // Both nodes read the same clock, so one step moves the sender's rate limit and the
        // receiver's expiry together.
        qint64 now = kStart;
        Node a(network, "a", "Ada", &now), b(network, "b", "Bo", &now);
        meet({&a, &b});
        // Bo must know Ada as a contact for a one-to-one typing mark.
        await(a->sendText(b.id(), "hi"));
        QVERIFY(eventually([&] { return b->contacts.contains(a.id()); }));

        a->setTyping(b.id(), true);
        QVERIFY(eventually([&] { return b->typingIn(a.id()) == QStringList{"Ada"}; }));
        // Wiping the mark on b by hand makes any later mark proof of a new send. Otherwise the old
        // one would hide whether the next call was sent.
        b->typing.clear();
        now += 2500;
        a->setTyping(b.id(), true); // too soon: not sent
        QTest::qWait(500);
        QVERIFY(b->typingIn(a.id()).isEmpty());
        // Now 3100 ms after the first send, against 2500 ms at the refused call: the limit lies
        // between the two.
        now += 600;
        a->setTyping(b.id(), true);
        QVERIFY(eventually([&] { return b->typingIn(a.id()) == QStringList{"Ada"}; }));
        // Just over six seconds after the last mark, it lapses with no message from the typist.
        now += 6001;
        QVERIFY(b->typingIn(a.id()).isEmpty());

        // A message from the typist ends the mark; so does a false.
        a->setTyping(b.id(), false);
        now += 3100;
        a->setTyping(b.id(), true);
        QVERIFY(eventually([&] { return b->typingIn(a.id()) == QStringList{"Ada"}; }));
        await(a->sendText(b.id(), "done typing"));
        QVERIFY(eventually([&] { return b->typingIn(a.id()).isEmpty(); }));
        a->setTyping(b.id(), false);
        QTest::qWait(300);
        QVERIFY(b->typingIn(a.id()).isEmpty());
        // A false also forgets when typing was last sent, so no entry is left behind for the
        // conversation.
        QVERIFY(!a->typingSent.contains(b.id()));
    }

    void theChatsListSearchAndSettings() {
        FakeDnsSdNetwork network;
        qint64 now = kStart;
        Node a(network, "a", "Ada", &now);
        const auto bo = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto cy = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        await(a->_learnName(bo->id(), "Bo"));
        await(a->_learnName(cy->id(), "Cy")); // never wrote: no row
        QCOMPARE(ingest(*a.c, wireItem("text", "Old News about CATS", kStart - 5000), bo->id()),
                 std::nullopt);
        Group group = trio(a, bo->id(), cy->id());
        // Putting the groups in directly gives one that will receive items and one that stays
        // empty.
        a->groups.insert(group.id, group);
        Group empty = trio(a, bo->id(), cy->id());
        empty.name = "Quiet";
        a->groups.insert(empty.id, empty);
        QJsonObject file = wireItem("file", "", kStart - 1000, group.id);
        file["senderId"] = cy->id();
        file["fileName"] = "MyCats.PNG";
        QCOMPARE(ingest(*a.c, file, cy->id()), std::nullopt);
        // A voice message is a file item whose text is JSON with a voice flag. The file name has
        // "cats" in it, so a search that ignored the flag would find it.
        QJsonObject voice =
            wireItem("file", "{\"voice\":true,\"ms\":65000}", kStart - 900, group.id);
        voice["senderId"] = cy->id();
        voice["fileName"] = "cats voice.m4a";
        voice["mime"] = "audio/mp4";
        QCOMPARE(ingest(*a.c, voice, cy->id()), std::nullopt);
        await(a->sendText(group.id, "no animals here"));
        const auto edited = a->thread(group.id).last();
        await(a->editMessage(edited, "a cat after all"));
        await(a->sendText(bo->id(), "about CATS before"));
        // The edit removes the word "CATS", so the search for "CAT" below must no longer find this
        // message.
        await(a->editMessage(a->thread(bo->id()).last(), "nothing now"));

        // Each row is shown as title and latest text, the edit before the original. A conversation
        // without items shows the bare title.
        const auto rows = [&] {
            QStringList out;
            for (const Conversation &row : a->conversations())
                out.append(row.title + (row.last ? ":" + row.last->extras().editedText.value_or(
                                                             row.last->body.value_or(QString()))
                                                 : ""));
            return out;
        };
        QCOMPARE(rows(), QStringList({"Bo:nothing now", "Trio:a cat after all", "Quiet"}));
        // Unpinning a chat that was not pinned must leave no trace: the stored list afterwards
        // holds only the other id.
        await(a->setPinned(bo->id(), false));
        await(a->setPinned(empty.id, true));
        // A pin puts even an empty conversation above those with messages.
        QCOMPARE(rows().first(), QString("Quiet"));
        QCOMPARE(a.env.settings->stringList("pinned"), QStringList{empty.id});
        QCOMPARE(a->titleOf("g_unknown"), QString("Group"));
        QCOMPARE(a->titleOf(bo->id()), QString("Bo"));

        QStringList hits;
        for (const auto &m : a->search("  CAT "))
            hits.append(
                m->extras().editedText.value_or(m->body.value_or(m->fileName().value_or(""))));
        // Newest first. The empty string in the middle is the file: it matched by its name,
        // MyCats.PNG, but its body is set and empty, so the fallback to the name is not used.
        QCOMPARE(hits, QStringList({"a cat after all", "", "Old News about CATS"}));
        QVERIFY(a->search("   ").isEmpty());
        QCOMPARE(a->search("voice").size(), 0);

        // Muting keeps notifications away and is stored.
        await(a->setMuted(bo->id(), true));
        QVERIFY(a->muted.contains(bo->id()));
        QCOMPARE(a.env.settings->stringList("muted"), QStringList{bo->id()});
        const int before = a->thread(bo->id()).size();
        // Text that is blank after trimming sends nothing and adds no item.
        await(a->sendText(bo->id(), "   "));
        QCOMPARE(a->thread(bo->id()).size(), before);
    }

    // What search finds, by its matching rules, over items taken in from the real database at a
    // start: the query trimmed and lowered, the text lowered as a whole (so "İ" becomes "i" and a
    // combining dot, and case folding's looser matches such as "ſ" for "s" do not count), the
    // edited text in place of the first, a file by its name alone, never a voice message, a
    // deleted item or a timer notice.
    void searchFollowsItsMatchingRules() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        const auto bo = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        await(a->_learnName(bo->id(), "Bo"));
        // Labels let the table below name items readably, as their real ids are random.
        QHash<QString, QString> ids; // label -> item id
        // Older than what this device sends now, so that its own items come last in the thread.
        qint64 ts = QDateTime::currentMSecsSinceEpoch() - 1'000'000;
        // Replaces the placeholder ts of 0 with one 10 ms after the previous item, so that all
        // timestamps differ.
        const auto take = [&](const QString &label, QJsonObject item) {
            item["ts"] = ts += 10;
            ids.insert(label, item["id"].toString());
            QCOMPARE(ingest(*a.c, item, bo->id()), std::nullopt);
        };
        for (const QString &text :
             {QString("Hello World"), QString("Café Olé"), QString("Grüße aus KÖLN"),
              QString("İstanbul trip"), QString("5 \u212A outside"), QString("long \u017F here"),
              QString("plain s here"), QString("@Home [x]")})
            take(text, wireItem("text", text, 0));
        QJsonObject file = wireItem("file", "caption words", 0);
        file["fileName"] = "Holiday.JPG";
        file["mime"] = "image/jpeg";
        take("Holiday.JPG", file);
        QJsonObject voice = wireItem("file", "{\"voice\":true,\"ms\":1000}", 0);
        voice["fileName"] = "Voice note.m4a";
        voice["mime"] = "audio/mp4";
        take("Voice note.m4a", voice);
        // Same type and extension as the voice message but without the voice flag in its text, so
        // "m4a" must find this one and not the other.
        QJsonObject song = wireItem("file", "", 0);
        song["fileName"] = "Song.m4a";
        song["mime"] = "audio/mp4";
        take("Song.m4a", song);
        await(a->sendText(bo->id(), "before the edit"));
        ids.insert("edited", a->thread(bo->id()).last()->id);
        await(a->editMessage(a->thread(bo->id()).last(), "after the change"));
        await(a->sendText(bo->id(), "soon deleted words"));
        await(a->deleteForEveryone(a->thread(bo->id()).last()));
        // Each timer change adds a notice with the seconds as its text, which is what the query
        // "30" must not find.
        await(a->setDisappearing(bo->id(), 30));
        await(a->setDisappearing(bo->id(), 0));

        // Some rows guard against shortcuts. "@" and "`", like "[" and "{", differ only in the bit
        // that separates upper from lower case in ASCII, so folding by that bit alone would match
        // them wrongly. "GRÜSSE" lowers to "grüsse", which is not in "grüße", while the Kelvin
        // sign U+212A lowers to a plain "k", so "5 k" finds it.
        const struct {
            const char *query;
            QStringList found;
        } rows[] = {
            {"  WORLD ", {"Hello World"}},
            {"lo wo", {"Hello World"}},
            {"worlds", {}},
            {"cafe", {}},
            {"CAFÉ", {"Café Olé"}},
            {"köln", {"Grüße aus KÖLN"}},
            {"GRÜSSE", {}},
            {"istanbul", {}},
            {"İSTANBUL", {"İstanbul trip"}},
            {"stanbul", {"İstanbul trip"}},
            {"5 k", {"5 \u212A outside"}},
            {"\u212A OUT", {"5 \u212A outside"}},
            {"\u017F", {"long \u017F here"}},
            {"s here", {"plain s here"}},
            {"@home", {"@Home [x]"}},
            {"`home", {}},
            {"{x}", {}},
            {"[X]", {"@Home [x]"}},
            {"holiday.jpg", {"Holiday.JPG"}},
            {"caption", {}},
            {"voice", {}},
            {"m4a", {"Song.m4a"}},
            {"before", {}},
            {"AFTER the", {"edited"}},
            {"deleted", {}},
            {"30", {}},
            {"   ", {}},
            {"a much longer query than any of the texts", {}},
        };
        const auto check = [&](const char *when) {
            for (const auto &row : rows) {
                QStringList found;
                for (const auto &m : a->search(QString::fromUtf8(row.query)))
                    found.append(ids.key(m->id, m->id));
                // An item without a label is shown by its raw id, so an unexpected hit such as a
                // timer notice still appears in the failure message.
                QStringList expected = row.found;
                // Both lists are sorted, so this test checks which items are found and leaves
                // their order open.
                found.sort();
                expected.sort();
                QVERIFY2(found == expected, qPrintable(QStringLiteral("%1, \"%2\": %3")
                                                           .arg(when, QString::fromUtf8(row.query),
                                                                found.join(" | "))));
            }
        };
        check("as taken in");
        // The same table runs again on items loaded from the database, so both ways into the
        // search must give equal results.
        a.restart();
        check("after a start from the database");
    }

    void disappearingMessagesGoEverywhereAtTheSameMoment() {
        FakeDnsSdNetwork network;
        qint64 now = kStart;
        Node a(network, "a", "Ada", &now), b(network, "b", "Bo", &now);
        meet({&a, &b});
        await(a->setDisappearing(b.id(), 30));
        QCOMPARE(a->disappearing.value(b.id()), 30);
        QVERIFY(eventually([&] { return b->disappearing.value(a.id()) == 30; }));
        QCOMPARE(a->thread(b.id()).last()->body, std::optional<QString>("30"));

        await(a->sendText(b.id(), "gone soon"));
        const QString source = a.dir.path() + "/note.txt";
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write("secret");
        file.close();
        await(a->sendFile(b.id(), source));
        // Index 0 is the timer notice, so the text and the file are at 1 and 2.
        const auto text = a->thread(b.id())[1];
        const auto attachment = a->thread(b.id())[2];
        // The lifetime is in seconds and is fixed on the message when it is sent, while the clock
        // and timestamps are in milliseconds.
        QCOMPARE(text->ttl(), std::optional<qint64>(30));
        QVERIFY(eventually([&] {
            const auto got = b->messageById(attachment->id);
            return got && got->filePath() && attachment->status == MessageStatus::delivered;
        }));
        // Both paths are saved first, because the purge removes the messages that hold them.
        const QString bFile = *b->messageById(attachment->id)->filePath();
        const QString aFile = *attachment->filePath();

        // 29 of the 30 seconds have passed, so this purge must leave the message alone.
        now += 29'000;
        await(a->_purgeExpired());
        QVERIFY(a->messageById(text->id));
        // Exactly 30 seconds after the file's timestamp, so a message is due at its limit and not
        // only past it. The text was sent no later, so it is due too.
        now = attachment->ts + 30'000;
        b.restart(); // the purge at start
        QVERIFY(eventually(
            [&] { return !b->messageById(attachment->id) && !b->messageById(text->id); }));
        QVERIFY(!QFile::exists(bFile));
        await(a->_purgeExpired());
        QVERIFY(!a->messageById(text->id));
        // Delivery records go with the message, and the sender's file is removed as well as the
        // receiver's.
        QVERIFY(!a->deliveries.contains(text->id));
        QVERIFY(!QFile::exists(aFile));
        a.restart();
        QVERIFY(!a->messageById(attachment->id));
        // The setting belongs to the conversation and outlives both the expired messages and the
        // restart.
        QCOMPARE(a->disappearing.value(b.id()), 30);

        // Off again; two announcements out of order leave the later one's setting.
        await(a->setDisappearing(b.id(), 0));
        // Switching off removes the entry instead of storing 0, so contains() tells whether a
        // timer is on.
        QVERIFY(!a->disappearing.contains(b.id()));
        QCOMPARE(a->thread(b.id()).last()->body, std::optional<QString>("0"));
        QVERIFY(eventually([&] { return !b->disappearing.contains(a.id()); }));
        // Dated after the switch-off, so it applies. The next one arrives later but is dated a
        // second earlier, so 60 stays and 10 is ignored.
        QCOMPARE(ingest(*b.c, wireItem("timer", "60", now + 2000), a.id()), std::nullopt);
        QCOMPARE(ingest(*b.c, wireItem("timer", "10", now + 1000), a.id()), std::nullopt);
        QCOMPARE(b->disappearing.value(a.id()), 60);
    }
};

// Runs the tests under a QCoreApplication, which gives them an event loop without needing a
// display. The moc output is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestConversations)
#include "test_conversations.moc"
