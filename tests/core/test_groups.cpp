// Groups between three devices in one process: making them, how copies meet, leaving, and
// catch-up of what a member missed, files included.
#include "test_devices.h"

#include <QCoro/QCoroTimer>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>

namespace {
// Takes the messages in thread order and puts an empty string where one has no body, so an index
// here matches the index in the thread and a comparison with a whole list also checks count and
// order.
QStringList bodies(const Node &node, const QString &group) {
    QStringList out;
    for (const auto &m : node->thread(group))
        out.append(m->body.value_or(QString()));
    return out;
}

// Reads the file into memory in one go, so equal digests stand for equal content whatever the path
// or the node that holds it.
QByteArray fileHash(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}
} // namespace

// Each slot builds its own network and nodes, so no state passes from one to the next. Calls on
// the acting node are awaited to their result, while effects on other nodes come later and are
// polled with eventually. Where a case has to control a peer's answers or messages exactly, bare
// keys, a Stranger or a hand-written HttpServer take the place of a Node.
class TestGroups : public QObject {
    Q_OBJECT

private slots:
    void aGroupReachesItsMembersAndChanges() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        // The name goes in with spaces around it and comes back trimmed. The creator is not in the
        // list passed in but is counted as a member: two people given make three members, while
        // the log line counts the 2 others.
        const Group made = await(a->createGroup("  Trio ", {{b.id(), "Bo"}, {c.id(), "Cy"}}));
        QCOMPARE(made.name, QString("Trio"));
        QCOMPARE(made.members.size(), 3);
        QVERIFY(a.logged("Created group Trio with 2 others"));
        for (Node *member : {&b, &c}) {
            // Comparing the whole list means the creation item must be the only thing in the
            // member's thread, not merely present.
            QVERIFY(eventually(
                [&] { return bodies(*member, made.id) == QStringList{"created the group"}; }));
            QVERIFY(member->logged("Joined group Trio"));
        }

        // Renaming to the same name and adding members already in send nothing.
        const int items = a->thread(made.id).size();
        // The name is trimmed before it is compared, so " Trio " equals the current "Trio" and
        // counts as no change.
        await(a->renameGroup(made.id, " Trio "));
        await(a->addMembers(made.id, {{b.id(), "Bo"}}));
        // Both the thread and the version have to stay put: a raised version with no item would
        // still make this copy win over the others.
        QCOMPARE(a->thread(made.id).size(), items);
        QCOMPARE(a->groups.value(made.id).version, made.version);
        await(a->renameGroup(made.id, "Four"));
        QVERIFY(eventually(
            [&] { return bodies(c, made.id).contains("renamed the group to \"Four\""); }));
        QCOMPARE(c->groups.value(made.id).name, QString("Four"));

        // Leaving: the others drop the leaver and keep its "left"; its own copy stays readable.
        await(c->leaveGroup(made.id));
        // Leaving marks the group and keeps it in the map, which is what lets the old thread still
        // be read below.
        QVERIFY(c->groups.value(made.id).left);
        for (Node *member : {&a, &b}) {
            QVERIFY(eventually([&] { return bodies(*member, made.id).contains("left"); }));
            QVERIFY(!(*member)->groups.value(made.id).members.contains(c.id()));
        }
        // Recipients are the members without the device itself: of Ada, Bo and Cy, Cy has left and
        // Ada is the sender, so only Bo remains.
        QCOMPARE(a->_recipientsFor(made.id), std::optional<QStringList>(QStringList{b.id()}));
        await(a->sendText(made.id, "just us"));
        QVERIFY(eventually([&] { return bodies(b, made.id).contains("just us"); }));
        // For a group that was left the answer is no list at all, which is different from a list
        // that happens to be empty.
        QVERIFY(!c->_recipientsFor(made.id));
        // Checked only after Bo has the text, so the send has really run by the time its absence
        // at Cy is tested.
        QVERIFY(!bodies(c, made.id).contains("just us"));
        QVERIFY(bodies(c, made.id).contains("created the group"));
        // After a restart the flag can only come from what was stored, so this checks that leaving
        // is saved and not just held in memory.
        c.restart();
        QVERIFY(c->groups.value(made.id).left);
    }

    void membersKeepTheirOrderOnEveryCopy() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        // Added in falling id order, so a copy sorted by id would differ.
        QList<Person> people{{b.id(), "Bo"}, {c.id(), "Cy"}};
        std::sort(people.begin(), people.end(),
                  [](const Person &x, const Person &y) { return x.id > y.id; });
        const Group made = await(a->createGroup("Order", people));
        // The creator comes first whatever its id, followed by the people in the order they were
        // passed to createGroup.
        const QStringList order{a.id(), people[0].id, people[1].id};
        QCOMPARE(made.members.keys(), order);
        for (Node *member : {&b, &c}) {
            QVERIFY(eventually([&] { return (*member)->groups.contains(made.id); }));
            QCOMPARE((*member)->groups.value(made.id).members.keys(), order);
        }
        // The others fan out in the order of the members too.
        QStringList fromB = order;
        // Bo's own id drops out and the rest keep their places, so Ada stays ahead of Cy.
        fromB.removeOne(b.id());
        QCOMPARE(*b->_recipientsFor(made.id), fromB);

        // A copy that arrives by catch-up keeps it as well.
        Group stale = c->groups.value(made.id);
        // Version 0 makes this copy older than Ada's, so the sync has a reason to replace it. Ada
        // is put last here but first in the real order, so an order left unrepaired would show.
        // Writing to the map directly skips the merge rules.
        stale.version = 0;
        stale.members = {{c.id(), "Cy"}, {b.id(), "Bo"}, {a.id(), "Ada"}};
        c->groups.insert(made.id, stale);
        await(c->_syncWith(a.id()));
        QCOMPARE(c->groups.value(made.id).members.keys(), order);
        QCOMPARE(c->groups.value(made.id).version, made.version);
    }

    void aCopyThatDoesNotReadIsAnError() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        Stranger bo;
        const Group made = await(a->createGroup("Typed", {{bo.keys->id(), "Bo"}}));
        QJsonObject copy = made.toWire().value().toObject();
        // Only the group copy is malformed, with a number where the name should be text; the
        // message beside it is well formed.
        copy["name"] = 5;
        const QJsonObject item{{"id", newId()},
                               {"kind", "text"},
                               {"ts", 1000},
                               {"conv", made.id},
                               {"senderId", bo.keys->id()},
                               {"text", "hi"}};
        const Reply reply = post(a->port(), "/message", bo.query(),
                                 bo.sealFor(*a.c, "message", {{"msg", item}, {"group", copy}}));
        QCOMPARE(reply.status, 500);
        // The request fails as a whole: the good message that came with the bad group copy is not
        // stored, and the group keeps its name.
        QVERIFY(!a->messages.contains(item["id"].toString()));
        QCOMPARE(a->groups.value(made.id).name, QString("Typed"));
    }

    void catchUpDoesNotWaitForALongUpload() {
        // A stand-in member that holds back its answer to an upload until told.
        const auto zed = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        // The handler captures these by reference. They are declared before the server, so they
        // outlive it.
        bool release = false, uploading = false, asked = false;
        HttpServer server;
        server.setHandler([&](std::shared_ptr<HttpRequest> request) -> QCoro::Task<> {
            const QString path = request->path();
            std::unique_ptr<ByteSource> body = request->body();
            co_await readAll(std::move(body));
            QByteArray answer = "{}";
            if (path == "/file") {
                uploading = true;
                // Sleeping with co_await hands control back to the event loop, so the same server
                // can take the /sync request while this upload is still unanswered. A blocking
                // wait here would stop both.
                while (!release)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            } else if (path == "/sync") {
                asked = true;
                // A properly sealed reply with no groups in it, so the catch-up can finish without
                // having anything to merge or fetch.
                answer = zed->sealJson(a.id(), a->keys()->publicKey(), "sync-reply",
                                       {{"groups", QJsonObject()}});
            }
            request->response().setStatus(200);
            request->response().setContentLength(answer.size());
            co_await request->response().end(answer);
        });
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        // Away at first: what is sent to it waits.
        Contact contact;
        contact.id = zed->id();
        contact.name = "Zed";
        contact.host = "127.0.0.1";
        // Nothing is expected to listen on port 1 of the loopback address, so the first attempts
        // fail and the items stay queued.
        contact.port = 1;
        contact.publicKey = zed->publicKey();
        a->contacts.insert(contact.id, contact);
        const Group made = await(a->createGroup("Lanes", {{zed->id(), "Zed"}}));
        const QString source = a.dir.path() + "/big.bin";
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300000, 'x'));
        file.close();
        await(a->sendFile(made.id, source));
        // The lanes must be idle before the peer shows up, so that the upload seen next is started
        // by the sighting and not left over from the first try.
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));

        // It comes back: the upload starts and hangs, and the catch-up goes ahead beside it.
        a->_onPeerSeen(Peer{false, zed->id(), std::nullopt, zed->publicKey(), "Zed", "127.0.0.1",
                            int(server.serverPort())});
        // release is still false here, so both flags being set proves that the sync request
        // arrived while the upload was hanging.
        QVERIFY(eventually([&] { return uploading && asked; }));
        // The catch-up must also finish, not just begin, before the upload is let go on the next
        // line.
        QVERIFY(eventually([&] { return !a->syncing.contains(zed->id()); }));
        release = true;
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
        // One state, because the group has a single other member.
        QCOMPARE(a.states(a->thread(made.id).last()->id), QStringList{"done"});
    }

    void aSkippedAttachmentDoesNotHoldUpTheNext() {
        // A stand-in member serving two attachments; the first starts arriving another way
        // while its answer is under way, so catch-up drops that answer and goes on.
        const auto zed = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        Contact contact;
        contact.id = zed->id();
        contact.name = "Zed";
        contact.publicKey = zed->publicKey();
        a->contacts.insert(contact.id, contact);
        const Group made = await(a->createGroup("Files", {{zed->id(), "Zed"}}));
        QMap<QString, QByteArray> files;
        QStringList ids;
        for (int i = 0; i < 2; ++i) {
            const QString id = newId();
            // The two contents differ in both letter and length, 200000 times 'a' and 200001 times
            // 'b', so one file saved in place of the other would be noticed.
            files.insert(id, QByteArray(200000 + i, char('a' + i)));
            const QJsonObject item{{"id", id},
                                   {"kind", "file"},
                                   {"ts", 1000 + i},
                                   {"conv", made.id},
                                   {"senderId", zed->id()},
                                   {"fileName", QString("f%1.bin").arg(i)},
                                   {"fileSize", files[id].size()}};
            // Only the message is taken in, with a name and a size but no content. That leaves
            // both attachments missing, which is what the fetch below looks for.
            QCOMPARE(await(a->_ingest(item, QJsonValue(), zed->id())), std::nullopt);
            ids << id;
        }
        QStringList asked;
        HttpServer server;
        server.setHandler([&](std::shared_ptr<HttpRequest> request) -> QCoro::Task<> {
            const QString id = request->query().value("id").value_or(QString());
            asked << id;
            // Set inside the handler, when the request for this file is already out. Set before
            // the fetch, it would test a different case, and the first id might not be asked for
            // at all.
            if (id == ids[0])
                a->messageById(id)->receiving = true;
            // The label carries the message id, so it differs for each attachment. The sealed
            // bytes are collected first because the content length sent below is theirs, not that
            // of the plain file.
            const QByteArray sealed =
                co_await readAll(zed->sealStream(a.id(), a->keys()->publicKey(), "attachment:" + id,
                                                 std::make_unique<BytesSource>(files.value(id))));
            request->response().setStatus(200);
            request->response().setContentLength(sealed.size());
            co_await request->response().end(sealed);
        });
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        HttpClient client;
        const Sender peer{zed->id(), "Zed", zed->publicKey(), {}, {}, {}};
        await(a->_fetchMissingFiles(&client, peer,
                                    PeerAddress{"127.0.0.1", int(server.serverPort())},
                                    {a->groups.value(made.id)}));
        // Both ids, once each and in order: the dropped answer is neither asked for again in this
        // pass nor the end of it.
        QCOMPARE(asked, ids);
        QVERIFY(!a->messageById(ids[0])->filePath());
        const auto second = a->messageById(ids[1]);
        QVERIFY(second->filePath());
        QFile got(*second->filePath());
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), files.value(ids[1]));
        // The handler raised this flag by hand with no real transfer behind it, so the test lowers
        // it again before the node goes away.
        a->messageById(ids[0])->receiving = false;
    }

    void copiesMeetByVersion() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        const auto bo = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto eve = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const Group made = await(a->createGroup("Club", {{bo->id(), "Bo"}}));
        Group copy = made;
        copy.name = "Older";
        // Equal versions keep the local copy, so the other name is ignored.
        QCOMPARE(await(a->_mergeGroupFrom(copy, bo->id()))->name, QString("Club")); // same version
        copy.version = made.version + 10;
        // The same copy, 10 versions ahead, is refused from Eve and accepted from Bo on the next
        // line, so a higher version only counts when a member sends it.
        QCOMPARE(await(a->_mergeGroupFrom(copy, eve->id()))->name, QString("Club")); // not a member
        QCOMPARE(await(a->_mergeGroupFrom(copy, bo->id()))->name, QString("Older"));
        // A newer copy without this device means it is out.
        Group without = copy;
        // Now 20 above the version the group was made with, and so newer than the copy just
        // accepted.
        without.version += 10;
        without.members.remove(a.id());
        QVERIFY(await(a->_mergeGroupFrom(without, bo->id()))->left);
        // Nobody joins a group that does not list them.
        Group foreign;
        foreign.id = "g_" + newId();
        foreign.members.insert(bo->id(), "Bo");
        // The merge gives back nothing and stores nothing, although the sender is a member of the
        // group it describes.
        QVERIFY(!await(a->_mergeGroupFrom(foreign, bo->id())));
        QVERIFY(!a->groups.contains(foreign.id));
    }

    void candidatesAreContactsThenPeersByName() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "bea"), c(network, "c", "Cal");
        meet({&a, &b, &c});
        const auto zoe = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        await(a->_learnName(zoe->id(), "Zoe"));
        // Bo is already known from meeting, and learning the name again must not list the same
        // person twice.
        await(a->_learnName(b.id(), "bea"));
        // "bea" comes before "Cal" although a plain character comparison puts capitals first, so
        // the order by name ignores case. Ada is not offered to herself.
        const QList<Person> expected{{b.id(), "bea"}, {c.id(), "Cal"}, {zoe->id(), "Zoe"}};
        QCOMPARE(a->groupCandidates(), expected);
    }

    void syncAnswersMembersOnlyAndAtMost500() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        Stranger bo, eve;
        bo.name = "Bo";
        const Group made = await(a->createGroup("Big", {{bo.keys->id(), "Bo"}}));
        // 1200 items are more than two full answers of 500, so the limit is what ends the first
        // answer. Each text is its own position in time, which lets the checks below read the
        // order from it.
        for (int i = 0; i < 1200; ++i) {
            QJsonObject item{{"id", newId()},
                             {"kind", "text"},
                             {"ts", 1000 + i},
                             {"conv", made.id},
                             {"senderId", bo.keys->id()},
                             {"text", QString::number(i)}};
            QCOMPARE(await(a->_ingest(item, QJsonValue(), bo.keys->id())), std::nullopt);
        }
        // Sends a group copy and the ids the asker already holds, and returns the "groups" object
        // of the opened reply, keyed by group id.
        const auto ask = [&](const Stranger &who, const QJsonArray &have) {
            const QJsonObject body{
                {"groups",
                 QJsonObject{
                     {made.id, QJsonObject{{"group", a->groups.value(made.id).toWire().value()},
                                           {"have", have}}}}}};
            const Reply reply =
                post(a->port(), "/sync", who.query(),
                     who.keys->sealJson(a.id(), a->keys()->publicKey(), "sync", body));
            return who.keys->openJson(a.id(), a->keys()->publicKey(), "sync-reply", reply.body)
                .toObject()
                .value("groups")
                .toObject();
        };
        // Eve presents the correct id and a current copy of the group and still gets nothing,
        // because her own id is not among the members.
        QVERIFY(ask(eve, {}).isEmpty());
        const QJsonArray items = ask(bo, {}).value(made.id).toObject().value("messages").toArray();
        QCOMPARE(items.size(), 500);
        QCOMPARE(items[0].toObject().value("text").toString(), QString("0")); // oldest first
        QCOMPARE(items[499].toObject().value("text").toString(), QString("499"));
        QCOMPARE(items.last().toObject().value("conv").toString(), made.id);
        QJsonArray have;
        for (const auto &item : items)
            have.append(item.toObject().value("id"));
        // The next batch is chosen by the ids the asker lists, not by a position the server
        // remembers: with 0 to 499 listed, the answer starts at 500.
        const QJsonArray next = ask(bo, have).value(made.id).toObject().value("messages").toArray();
        QCOMPARE(next[0].toObject().value("text").toString(), QString("500"));
    }

    void aMemberWhoWasAwayCatchesUpFilesIncluded() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        const Group made = await(a->createGroup("Trio", {{b.id(), "Bo"}, {c.id(), "Cy"}}));
        QVERIFY(
            eventually([&] { return b->groups.contains(made.id) && c->groups.contains(made.id); }));
        c.stop();

        // Bo talks while Cy is away, then goes too: Cy can only get Bo's items from Ada.
        await(b->sendText(made.id, "while you were out"));
        const QString source = b.dir.path() + "/report.bin";
        {
            // The inner scope closes the file, and so flushes it, before it is sent.
            QFile file(source);
            file.open(QIODevice::WriteOnly);
            // Three MiB and 77 bytes, so the file does not end on a whole MiB.
            QByteArray bytes(3 * 1048576 + 77, Qt::Uninitialized);
            // The pattern repeats every 251 bytes, which does not divide a MiB, so pieces written
            // in the wrong place change the hash. Offset 0 holds 0, while offset 1048576 holds
            // 231.
            for (qsizetype i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7919) % 251);
            file.write(bytes);
        }
        await(b->sendFile(made.id, source));
        const QString fileId = b->thread(made.id).last()->id;
        // Index 0 is the creation item, so the text is at 1 and the file, sent after it, is last.
        const QString textId = b->thread(made.id)[1]->id;
        // Ada will be the only source once Bo stops, so she must hold both the text and the file's
        // content by then.
        QVERIFY(eventually([&] {
            const auto got = a->messageById(fileId);
            return got && got->filePath() && a->messageById(textId);
        }));
        await(a->react(a->messageById(textId), "👍"));
        // Bo is stopped only after the reaction has reached him, so Ada has no delivery to him
        // still open when he goes.
        QVERIFY(eventually(
            [&] { return b->messageById(textId)->extras().reactions.contains(a.id()); }));
        b.stop();

        c.start();
        QVERIFY(eventually([&] {
            const auto got = c->messageById(fileId);
            return got && got->filePath();
        }));
        // Bo's node is stopped, but his source file is still on disk to compare with.
        QCOMPARE(fileHash(*c->messageById(fileId)->filePath()), fileHash(source));
        QVERIFY(bodies(c, made.id).contains("while you were out"));
        QVERIFY(c.logged("Caught up "));
        QVERIFY(!c.logged("Catch-up with"));
        // Polled separately, since the file being there does not show that the reaction is. It is
        // looked up under Ada's id, on a message that Bo wrote.
        QVERIFY(eventually([&] {
            const auto text = c->messageById(textId);
            return text && text->extras().reactions.value(a.id()).emoji == "👍";
        }));
    }
};

// Supplies a main with a QCoreApplication, which gives the coroutines and servers an event loop
// without needing a display. The moc include after it is needed because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestGroups)
#include "test_groups.moc"
