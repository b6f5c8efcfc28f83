// Several devices in one process, each with its own folder, database and device server, finding
// each other through an in-process DNS-SD registry and talking over loopback HTTP with the real
// sealing: delivery lanes, the route table, incoming messages and incoming files.
#include "async.h"
#include "cut_source.h"
#include "method_channel.h"
#include "setup/app_lock.h"
#include "test_devices.h"

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {
// Builds the inner item of a message as it travels, without the outer object: callers put it under
// "msg" and may add fields such as "conv", "senderId" or "ttl" before sealing. The time is in
// milliseconds.
QJsonObject textItem(const QString &id, const QString &text, qint64 ts) {
    return {{"id", id}, {"kind", "text"}, {"ts", ts}, {"text", text}};
}

// The seed is fixed, so a given length gives the same bytes on each call and a failing comparison
// can be reproduced.
QByteArray randomBytes(qint64 n) {
    return seededBytes(n, 1234);
}

// Reads the file through to its end and returns the digest as lowercase hex. A file that can't be
// opened gives an empty array, which differs from an empty file: that one still hashes to 64 hex
// digits.
QByteArray sha256(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Replaces what was there under that name. The QFile is closed by its destructor as the function
// returns, so the bytes are out of its buffer before a caller hands the path to a device.
QString writeFile(const QString &folder, const QString &name, const QByteArray &bytes) {
    const QString path = folder + "/" + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// The handler in RecordingHost has to return a task. Leaving the coroutine to this function, which
// has no parameters or captures, lets the handler itself be an ordinary lambda that records the
// call at once, and no coroutine frame refers back to it.
QCoro::Task<QVariant> nullAnswer() {
    co_return QVariant();
}

// The host's end of the background channel, recording what the app asks of it.
struct RecordingHost {
    // Calls in the order they came, as method name and arguments. An argument that is not a map is
    // recorded as an empty one, so the call itself still counts.
    QList<QPair<QString, QVariantMap>> calls;
    MessengerLink link;
    // The host's handler is registered before the app's end is attached, so no call can come in
    // before there is something to record it. The handler keeps `this`, so the object must stay
    // where it was built. The attachment holds for the whole process, not for one device; tests
    // declare the host ahead of their nodes so that it is destroyed after them.
    RecordingHost() {
        MethodChannel(Background::kChannel, &link.host)
            .setMethodCallHandler([this](QString method, QVariant argument) {
                calls.append({method, argument.toMap()});
                return nullAnswer();
            });
        Background::attach(&link.app);
    }
    // Takes the link away from the process-wide channel before the member it points to is
    // destroyed; the next test then starts without a host.
    ~RecordingHost() { Background::attach(nullptr); }
    // Texts of the notifications alone, in order; calls of other methods are skipped, so an empty
    // list does not mean that the host heard nothing.
    QStringList bodies() const {
        QStringList out;
        for (const auto &[method, map] : calls)
            if (method == "notify")
                out.append(map.value("body").toString());
        return out;
    }
};
} // namespace

// Each slot builds its own network and devices, so tests share no messages or contacts. A slot
// named like another with `_data` at the end supplies the rows that the other fetches. QVERIFY and
// QCOMPARE return from the slot on failure, so cleanup that has to happen then too belongs in
// destructors or scope guards. Waits go through `eventually`, because delivery goes on after the
// call that queued an item has returned.
class TestDelivery : public QObject {
    Q_OBJECT

private slots:
    void textsArriveInOrderAndSurviveARestart() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        for (int i = 1; i <= 5; ++i)
            await(a->sendText(b.id(), QString("text %1").arg(i)));
        const QStringList sent{"text 1", "text 2", "text 3", "text 4", "text 5"};
        // Comparing the whole list checks order and duplicates in one go. On failure the message
        // shows what Bo has, which lanes Ada still runs and how many recipients are pending, which
        // tells a stuck lane from a wrong order.
        QVERIFY2(eventually([&] { return b.texts(a.id()) == sent; }),
                 qPrintable(b.texts(a.id()).join(",") + " / " + a->runningLanes.values().join(",") +
                            " / " + QString::number(a->_pendingRecipients().size())));
        // The receiver shows a text before the sender has handled the answer to it, so Ada's side
        // needs a wait of its own. With one recipient an item has one delivery, hence the list
        // with a single state.
        QVERIFY(eventually([&] {
            const auto items = a->thread(b.id());
            return std::all_of(items.begin(), items.end(), [&](const auto &m) {
                return m->status == MessageStatus::delivered &&
                       a.states(m->id) == QStringList{"done"};
            });
        }));
        for (const auto &m : b->thread(a.id())) {
            QCOMPARE(m->status, MessageStatus::received);
            QCOMPARE(m->senderName, std::optional<QString>("Ada"));
            QVERIFY(!m->outgoing);
            // The id is given by the sender and kept by the receiver, so both devices find the
            // same message under it.
            QVERIFY(a->messageById(m->id));
        }
        QVERIFY(b->contacts.contains(a.id()));

        // Both sides find everything again in their databases.
        a.restart();
        b.restart();
        QCOMPARE(b.texts(a.id()), sent);
        QCOMPARE(a.texts(b.id()), sent);
        for (const auto &m : a->thread(b.id())) {
            QCOMPARE(m->status, MessageStatus::delivered);
            QCOMPARE(a.states(m->id), QStringList{"done"});
        }
    }

    void aPeerThatIsAwayGetsItsItemsInOrderWhenItIsBack() {
        // What reached Bo; it outlives the devices, which still report while they stop.
        QList<QString> arrivals;
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        // Bo writes first, so Ada keeps Bo's address as a contact.
        await(b->sendText(a.id(), "hi Ada"));
        QVERIFY(eventually([&] { return a.texts(b.id()) == QStringList{"hi Ada"}; }));
        // Copied while Bo runs, since the steps below need the id while he is stopped.
        const QString bId = b.id();
        b.stop();
        // Waits until discovery has dropped Bo. From here on the address kept with the contact is
        // what Ada has to go by, which is the case the log line further down confirms.
        QVERIFY(eventually([&] { return !a.sees(bId); }));
        for (int i = 1; i <= 3; ++i)
            await(a->sendText(bId, QString("while away %1").arg(i)));
        // The states below mean something only after the lanes have ended: before that, "pending"
        // could simply mean that nothing had been tried yet. The log line then proves that an
        // attempt was made.
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
        QVERIFY(a.logged("Could not reach Bo at 127.0.0.1:"));
        for (const auto &m : a->thread(bId)) {
            if (!m->outgoing)
                continue;
            // An unreachable peer is not a refusal. The item and its delivery stay pending, so
            // they go out later without the user having to retry.
            QCOMPARE(m->status, MessageStatus::pending);
            QCOMPARE(a.states(m->id), QStringList{"pending"});
        }
        QCOMPARE(a->_pendingRecipients(), QSet<QString>{bId});

        // The sender restarts too: its pending work is found again in the store.
        a.restart();
        QCOMPARE(a->_pendingRecipients(), QSet<QString>{bId});
        b.start();
        // Records each incoming text the first time it is seen, leaving out Bo's own "hi Ada". The
        // list grows in order of arrival: if the second text came before the first, it would
        // already stand ahead of it here, whatever order the thread shows later.
        QObject::connect(b.c.get(), &AppController::changed, b.c.get(), [&] {
            for (const auto &m : b->thread(a.id()))
                if (!m->outgoing && !arrivals.contains(m->body.value_or(QString())))
                    arrivals.append(m->body.value_or(QString()));
        });
        const QStringList expected{"while away 1", "while away 2", "while away 3"};
        QVERIFY(eventually([&] { return arrivals == expected; }));
        // Bo can show the last text before Ada has processed the reply to it, so her pending set
        // is waited for separately.
        QVERIFY(eventually([&] { return a->_pendingRecipients().isEmpty(); }));
    }

    // Items queued all at once to one peer arrive each once and in order, also when the peer
    // goes away in the middle of them and comes back: what it already held is not taken twice,
    // and nothing after a gap arrives before it.
    void aBurstArrivesOnceInOrderAcrossTheReceiversRestart() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        const QString aId = a.id(), bId = b.id();
        constexpr int kCount = 300;
        QStringList sent;
        for (int i = 0; i < kCount; ++i)
            sent.append(QString("burst %1").arg(i));
        // Each text as Bo's thread first shows it: a second copy or one out of order shows here.
        QStringList arrivals;
        // Takes over only the positions past those already recorded, so it can go on after a
        // restart with a thread that is loaded again. Threads are kept by item time: if 0, 1, 3
        // were recorded and 2 came late, the thread would become 0, 1, 2, 3 and position 3 would
        // add 3 a second time, giving 0, 1, 3, 3. The watch belongs to the controller Bo holds at
        // the time of the call, so it is set up again after `b.start()`.
        const auto watch = [&] {
            QObject::connect(b.c.get(), &AppController::changed, b.c.get(), [&] {
                const QStringList now = b.texts(aId);
                for (qsizetype i = arrivals.size(); i < now.size(); ++i)
                    arrivals.append(now[i]);
            });
        };
        watch();
        // The sends are started without waiting for one another, so the lane to Bo meets a growing
        // queue and not one item at a time.
        for (const QString &text : std::as_const(sent))
            spawn(a->sendText(bId, text));
        // Bo is stopped once at least 100 of the 300 texts are there. The check after the stop
        // makes sure that some were still missing; otherwise the restart would have interrupted
        // nothing.
        QVERIFY(eventually([&] { return b.texts(aId).size() >= kCount / 3; }));
        b.stop();
        QVERIFY(arrivals.size() < kCount);
        QVERIFY(eventually([&] { return !a.sees(bId); }));
        b.start();
        watch();
        // The wait asks for at least 300, not exactly 300, so a thread with too many texts ends
        // the wait as well and is then reported by the comparisons below.
        QVERIFY(eventually([&] { return b.texts(aId).size() >= kCount; }));
        QVERIFY(eventually([&] { return a->_pendingRecipients().isEmpty(); }));
        QCOMPARE(arrivals, sent);
        QCOMPARE(b.texts(aId), sent);
        for (const auto &m : a->thread(bId)) {
            QCOMPARE(a.states(m->id), QStringList{"done"});
            QCOMPARE(m->status, MessageStatus::delivered);
        }
        // Both find exactly that in their databases.
        b.restart();
        a.restart();
        QCOMPARE(b.texts(aId), sent);
        QCOMPARE(a.texts(bId), sent);
        for (const auto &m : a->thread(bId))
            QCOMPARE(a.states(m->id), QStringList{"done"});
    }

    void itemsWaitForAPeerWhoseAddressWentToAnotherDevice() {
        // Every state Ada's deliveries to Bo went through; it outlives the devices, which still
        // report while they stop.
        QStringList statesSeen;
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        // Bo writes first, so Ada keeps Bo's address and key as a contact.
        await(b->sendText(a.id(), "hi Ada"));
        QVERIFY(eventually([&] { return a.texts(b.id()) == QStringList{"hi Ada"}; }));
        const QString bId = b.id();
        // Port and key are taken from the running Bo: the port is what Cy gets next, and the key
        // is compared at the end with what Ada still holds for Bo.
        const int bPort = b->port();
        const QByteArray bKey = b->keys()->publicKey();
        b.stop();
        // Bo must be gone from Ada's view before Cy takes the port, so that Ada is left with the
        // kept address, which by then leads to Cy.
        QVERIFY(eventually([&] { return !a.sees(bId); }));
        // Bo's address is handed to Cy's device.
        QVERIFY(c.restartOn(bPort));
        QVERIFY(eventually([&] { return a.sees(c); }));

        // Goes through Ada's deliveries at each change and notes each state of Bo's items when it
        // is first met. The final comparison with "pending", "done" therefore rules out a "failed"
        // that was shown for a moment and later overwritten, which a look at the end result would
        // miss.
        QObject::connect(a.c.get(), &AppController::changed, a.c.get(), [&] {
            for (const auto &list : std::as_const(a->deliveries))
                for (const Delivery &d : list)
                    if (d.recipientId == bId && !statesSeen.contains(d.state))
                        statesSeen.append(d.state);
        });
        await(a->sendText(bId, "for Bo only"));
        // Ada is not restarted in this test, so these pointers stay the live messages and their
        // status can be polled further down.
        const auto text = a->thread(bId).last();
        await(a->sendFile(bId, writeFile(a.dir.path(), "note.txt", "a file for Bo")));
        const auto file = a->thread(bId).last();
        QVERIFY(file->isFile());
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
        // Cy refused both, since neither was sealed for it; to Ada that means Bo is not there.
        QVERIFY(c.logged("Refused data claiming to be from Ada"));
        // The two log lines are how the outcomes differ for the user: "Could not reach" goes with
        // an item that stays pending, "Could not send" with one that the recipient itself turned
        // down and that is failed.
        QVERIFY2(a.logged(QString("Could not reach Bo at 127.0.0.1:%1, will retry").arg(bPort)),
                 qPrintable(a->logLines.join('\n')));
        QVERIFY(!a.logged("Could not send to Bo"));
        // Another run, as the tick makes, changes nothing while Cy holds the address.
        await(a->_flush(bId));
        for (const auto &m : {text, file}) {
            QCOMPARE(a.states(m->id), QStringList{"pending"});
            QCOMPARE(m->status, MessageStatus::pending);
            QVERIFY(!c->messageById(m->id));
        }
        QCOMPARE(a->_pendingRecipients(), QSet<QString>{bId});
        // Nothing of it stays on the contact: Bo's key is still Bo's.
        QCOMPARE(a->contacts.value(bId).publicKey, std::optional<QByteArray>(bKey));

        // Bo is back elsewhere: seen again, it gets both, and neither was ever failed.
        b.start();
        // Both items are waited for at the sender, then the file at the receiver, where it counts
        // as arrived once the message has a file path.
        QVERIFY(eventually([&] {
            return text->status == MessageStatus::delivered &&
                   file->status == MessageStatus::delivered;
        }));
        QCOMPARE(a.states(text->id), QStringList{"done"});
        QCOMPARE(a.states(file->id), QStringList{"done"});
        QVERIFY(b->messageById(text->id));
        QCOMPARE(b->messageById(text->id)->body, std::optional<QString>("for Bo only"));
        QVERIFY(eventually([&] {
            const auto got = b->messageById(file->id);
            return got && got->filePath();
        }));
        QCOMPARE(statesSeen, (QStringList{"pending", "done"}));
        QVERIFY(!c->messageById(text->id) && !c->messageById(file->id));
    }

    void lanesGoByItemTimeAndTheTickFindsItemsMadePendingElsewhere() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        await(b->sendText(a.id(), "hi Ada"));
        QVERIFY(eventually([&] { return a.texts(b.id()) == QStringList{"hi Ada"}; }));
        const QString bId = b.id();
        b.stop();
        QVERIFY(eventually([&] { return !a.sees(bId); }));
        // Queued later but older: it leaves first.
        const qint64 now = a->environment().nowMs();
        // Makes an outgoing text by hand, because `sendText` takes no time from the caller and
        // this test needs to choose it. The message starts as pending and has no delivery until
        // `_queue` is given the recipients.
        const auto item = [&](const QString &text, qint64 ts) {
            auto m = std::make_shared<Message>(newId(), bId, true, "text", ts,
                                               MessageStatus::pending, a.id(), text);
            m->senderName = "Ada";
            return m;
        };
        await(a->_queue(item("later", now + 5000), {bId}));
        // Letting the lane end after each item makes both of them wait for Bo. When he is back one
        // lane picks from the two: now + 1000 goes before now + 5000, although it was queued
        // second.
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
        await(a->_queue(item("earlier", now + 1000), {bId}));
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
        b.start();
        // Both conditions are needed: the lane must also have ended, or the change to a delivery
        // below could be picked up by a lane still running and not by the tick.
        QVERIFY(eventually(
            [&] { return a->_pendingRecipients().isEmpty() && a->runningLanes.isEmpty(); }));
        QCOMPARE(b.texts(a.id()), (QStringList{"hi Ada", "earlier", "later"}));

        // A delivery put back to pending by another part of the app, without telling the lanes,
        // still goes out with the next tick.
        const auto sent = a->thread(bId).last();
        // Changes the state in memory alone, so nothing starts a lane until `_onTick` looks for
        // recipients with pending deliveries. Bo already has this item: he accepts it again, Ada
        // marks it done, and his thread still shows one copy.
        a->deliveries[sent->id].first().state = "pending";
        a->_onTick();
        QVERIFY(eventually([&] { return a.states(sent->id) == QStringList{"done"}; }));
        QCOMPARE(b.texts(a.id()), (QStringList{"hi Ada", "earlier", "later"}));
    }

    void groupItemsReachEveryMember() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        Group group;
        group.id = "g_" + newId();
        group.name = "Trio";
        group.version = 1;
        group.members.insert(a.id(), "Ada");
        group.members.insert(b.id(), "Bo");
        group.members.insert(c.id(), "Cy");
        // The group is put into memory and into the store by hand, so Bo and Cy have heard nothing
        // of it before the first text.
        a->groups.insert(group.id, group);
        await(a->store->saveGroup(group));
        // Ada is left out of her own recipients; the others come in the order in which they were
        // added to the group.
        QCOMPARE(a->_recipientsFor(group.id), std::optional<QStringList>({b.id(), c.id()}));

        await(a->sendText(group.id, "hello all"));
        const auto sent = a->thread(group.id).first();
        QCOMPARE(sent->recipientCount, 2);
        // A group item has one delivery for each recipient and its status turns to delivered when
        // the last of them is done: here at a count of 2 out of 2.
        QVERIFY(eventually([&] { return sent->status == MessageStatus::delivered; }));
        QCOMPARE(sent->deliveredCount, 2);
        QCOMPARE(a->deliveredTo(*sent), QStringList({b.id(), c.id()}));
        for (Node *member : {&b, &c}) {
            QCOMPARE(member->texts(group.id), QStringList{"hello all"});
            // Bo and Cy learn of the group from the copy that travels with the item, so joining
            // needs no separate invitation.
            QVERIFY(member->logged("Joined group Trio"));
            QVERIFY((*member)->groups.value(group.id).members.contains(a.id()));
        }

        // A group of one is delivered at once; a left group takes nothing.
        Group alone;
        alone.id = "g_" + newId();
        alone.name = "Me";
        alone.members.insert(a.id(), "Ada");
        a->groups.insert(alone.id, alone);
        // With nobody but Ada in the group there is no one to wait for, so the item is already
        // delivered when `sendText` returns.
        await(a->sendText(alone.id, "note to self"));
        QCOMPARE(a->thread(alone.id).first()->status, MessageStatus::delivered);
        a->groups[alone.id].left = true;
        // No value means that the conversation can't be sent to, which is different from having no
        // other members: in a group of one the text is still stored, here nothing is added and the
        // thread stays at one item.
        QCOMPARE(a->_recipientsFor(alone.id), std::nullopt);
        await(a->sendText(alone.id, "nobody"));
        QCOMPARE(a->thread(alone.id).size(), 1);
    }

    // `status` is the answer to posted items; the question who is there is answered by
    // `answersAs`. A 403 fails an item only when the device at the address proves to be the
    // contact, and then the lane goes on. With 409 or 500, or with someone else at the address,
    // the item stays pending and the lane stops. In the result columns, 2 requests means both
    // texts in order, 1 means the first text, perhaps more than once, and 0 means nothing was
    // posted.
    void laneAnswersDecideTheItemsFate_data() {
        QTest::addColumn<int>("status");
        // Who the server says it is when asked (GET "/"): the contact itself, another device
        // (the contact's address went to it), or no device of ours at all.
        QTest::addColumn<QString>("answersAs");
        // Whether the sender holds the contact's key, or has to ask the address for it.
        QTest::addColumn<bool>("keyKnown");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("line");
        QTest::newRow("200 sends both") << 200 << "itself" << true << 2 << "done"
                                        << "";
        QTest::newRow("403 fails each, lane goes on")
            << 403 << "itself" << true << 2 << "failed"
            << "Could not send to Zed: {\"error\":\"no\"}";
        QTest::newRow("409 stops the lane") << 409 << "itself" << true << 1 << "pending"
                                            << "Could not reach Zed at";
        QTest::newRow("500 stops the lane") << 500 << "itself" << true << 1 << "pending"
                                            << "Could not reach Zed at";
        QTest::newRow("403 from another device: Zed is away, the lane stops")
            << 403 << "another" << true << 1 << "pending"
            << "Could not reach Zed at";
        QTest::newRow("403 from a server that is no device: Zed is away")
            << 403 << "nothing" << true << 1 << "pending"
            << "Could not reach Zed at";
        QTest::newRow("key asked of Zed itself, then sent")
            << 200 << "itself" << false << 2 << "done"
            << "";
        QTest::newRow("key asked of another device: Zed is away, nothing is sent")
            << 200 << "another" << false << 0 << "pending"
            << "Could not reach Zed at";
    }
    void laneAnswersDecideTheItemsFate() {
        QFETCH(int, status);
        QFETCH(QString, answersAs);
        QFETCH(bool, keyKnown);
        QFETCH(int, requests);
        QFETCH(QString, state);
        QFETCH(QString, line);
        // A stand-in peer with a valid key that answers every item the same way.
        HttpServer server;
        QStringList seen; // the texts posted, in order
        const auto peer = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto other = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        QString senderId;
        QByteArray senderKey;
        // The handler refers to locals of the test by reference. `senderId` and `senderKey` are
        // filled in after it is set, which works because no request can come before Ada sends.
        server.setHandler([&](std::shared_ptr<HttpRequest> request) -> QCoro::Task<> {
            std::unique_ptr<ByteSource> body = request->body();
            // The body is read to its end before any answer, so the request is complete on the
            // connection whichever branch follows.
            const QByteArray sealed = co_await readAll(std::move(body));
            QByteArray answer;
            int code = status;
            if (request->method() == "GET" && request->path() == "/") {
                // For "another" the reply is well formed but carries a different id and key, so
                // Ada has to compare the identity; a successful answer alone does not show that
                // she reached Zed.
                const auto &keys = answersAs == "itself" ? peer : other;
                const QJsonObject info{{"app", "corvane"},
                                       {"id", keys->id()},
                                       {"name", "Zed"},
                                       {"pk", keys->encodedPublicKey()},
                                       {"av", ""}};
                answer = answersAs == "nothing" ? QByteArray("<html>router</html>")
                                                : QJsonDocument(info).toJson();
                code = answersAs == "nothing" ? 404 : 200;
            } else {
                // Whatever is not the question at "/" is opened as a message sealed for Zed by
                // Ada. What lands in `seen` has therefore been sealed with the right key and
                // purpose, and the refusals below come from the status alone.
                const QJsonValue value = peer->openJson(senderId, senderKey, "message", sealed);
                seen.append(value["msg"]["text"].toString());
                answer = status == 403 ? "{\"error\":\"no\"}" : "{}";
            }
            request->response().setStatus(code);
            request->response().setContentLength(answer.size());
            co_await request->response().end(answer);
        });
        // Port 0 lets the system pick a free one, which is why the contact's port is read back
        // from the server afterwards.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        senderId = a.id();
        senderKey = a->keys()->publicKey();
        Contact zed;
        zed.id = peer->id();
        zed.name = "Zed";
        zed.host = "127.0.0.1";
        zed.port = server.serverPort();
        if (keyKnown)
            zed.publicKey = peer->publicKey();
        a->contacts.insert(zed.id, zed);
        await(a->sendText(zed.id, "first"));
        await(a->sendText(zed.id, "second"));
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
        // A lane that stops may start again (the second item's own trigger), but it always
        // starts over with the oldest item: the second never goes ahead of the first.
        if (requests == 2)
            QCOMPARE(seen, QStringList({"first", "second"}));
        else if (requests == 1)
            QCOMPARE(QSet<QString>(seen.begin(), seen.end()), QSet<QString>{"first"});
        else
            QCOMPARE(seen, QStringList());
        const auto items = a->thread(zed.id);
        QCOMPARE(a.states(items[0]->id), QStringList{state});
        // The second item ends like the first in each row, for different reasons: after a 403 it
        // is refused in its own right, while after a stop it was never tried and stays pending.
        QCOMPARE(a.states(items[1]->id), QStringList{status == 200 && requests ? "done" : state});
        if (!line.isEmpty())
            QVERIFY2(a.logged(line), qPrintable(a->logLines.join('\n')));
        if (state == "pending")
            QCOMPARE(items[0]->status, MessageStatus::pending);
        if (status == 403 && answersAs == "itself") {
            QCOMPARE(items[0]->status, MessageStatus::failed);
            // A retry sends it again.
            await(a->retry(items[0]));
            QCOMPARE(items[0]->status, MessageStatus::pending);
            // The two refused items are already in `seen`, so the retry is the third entry, and it
            // has to be the first text again.
            QVERIFY(eventually([&] { return seen.size() == 3; }));
            QCOMPARE(seen.last(), QString("first"));
        }
        // A key asked of the address is kept only when it is the contact's.
        QCOMPARE(a->contacts.value(zed.id).publicKey.has_value(),
                 keyKnown || answersAs == "itself");
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
    }

    void refusedItemFailsAloneAndTheNextGoesOut() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        // A notice without text is refused by the receiver as from an unknown sender.
        auto notice = std::make_shared<Message>(newId(), b.id(), true, "meta", 1000,
                                                MessageStatus::pending, a.id(), std::nullopt);
        // Queued directly, because the test needs a notice without a body, and ahead of the text,
        // so the lane has to get past the refusal before the text can leave.
        await(a->_queue(notice, {b.id()}));
        await(a->sendText(b.id(), "after the refusal"));
        QVERIFY(eventually([&] { return b.texts(a.id()) == QStringList{"after the refusal"}; }));
        QVERIFY(eventually([&] { return a.states(notice->id) == QStringList{"failed"}; }));
        QCOMPARE(notice->status, MessageStatus::failed);
        // The receiver's JSON answer goes into the log as it came, so the reason for a refusal can
        // be read on the sending side.
        QVERIFY(a.logged("Could not send to Bo: {\"error\":\"unknown sender\"}"));
        QVERIFY(!b->messages.contains(notice->id));
    }

    void deletedBeforeSendingIsClosedWithoutSending() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        const auto peer = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const QString source = writeFile(a.dir.path(), "doc.txt", "contents");
        await(a->sendFile(peer->id(), source));
        const auto item = a->thread(peer->id()).first();
        // The peer is neither a contact nor announced on the network, so the lane ends with no
        // address to try and the delivery is left pending.
        QVERIFY(eventually([&] { return a->runningLanes.isEmpty(); }));
        QCOMPARE(a.states(item->id), QStringList{"pending"}); // nowhere to send it
        // The path is copied out now because closing the item takes it away from the message; the
        // file on disk is looked for under this copy afterwards.
        const QString copy = *item->filePath();
        QVERIFY(QFile::exists(copy));
        item->deleted = true;
        // The lane sees the deleted flag before it looks for the peer. It marks the delivery done
        // so that it is not tried again and again, and removes the attachment, which nothing needs
        // any more.
        await(a->_flush(peer->id()));
        QCOMPARE(a.states(item->id), QStringList{"done"});
        QVERIFY(!item->filePath());
        QVERIFY(!QFile::exists(copy));
    }

    // "could not decrypt" covers what fails before there is any content to judge, including a body
    // that is too large. "bad message" and the answers after it are given about content that was
    // opened, apart from the last two rows, where identity or path is already wrong.
    void theRouterAnswersAndRefuses_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::newRow("junk") << "junk" << 403 << "could not decrypt";
        QTest::newRow("another's identity") << "impostor" << 403 << "could not decrypt";
        QTest::newRow("wrong purpose") << "purpose" << 403 << "could not decrypt";
        QTest::newRow("over 32 MiB") << "huge" << 403 << "could not decrypt";
        QTest::newRow("not an object") << "array" << 400 << "bad message";
        QTest::newRow("no msg") << "nomsg" << 403 << "bad message";
        QTest::newRow("a call") << "call" << 403 << "bad message";
        QTest::newRow("an id that is a path") << "path" << 403 << "bad message";
        QTest::newRow("someone else's item") << "author" << 403 << "not the author";
        QTest::newRow("this device's item") << "self" << 403 << "not the author";
        QTest::newRow("unknown group") << "group" << 403 << "unknown group";
        QTest::newRow("no identity") << "anonymous" << 400 << "missing or wrong key";
        QTest::newRow("unknown path") << "path404" << 404 << "not found";
    }
    void theRouterAnswersAndRefuses() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, answer);
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        // A stranger has keys and an identity to put into the query but is no running device, so a
        // test can send exactly the bytes it wants.
        Stranger m;
        const auto other = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QJsonObject item = textItem(newId(), "hi", now);
        HttpQuery query = m.query();
        QString path = "/message";
        QByteArray body;
        if (kind == "junk") {
            body = "definitely not sealed";
        } else if (kind == "impostor") {
            // Sealed by one device, sent under another's identity.
            HttpQuery q;
            q.add("fromId", other->id());
            q.add("fromName", "Mallory");
            q.add("fromKey", other->encodedPublicKey());
            query = q;
            body = m.sealFor(*b.c, "message", {{"msg", item}});
        } else if (kind == "purpose") {
            // The purpose is part of the seal. A body made for "typing" does not open as a
            // "message", even with the right sender and receiver.
            body = m.sealFor(*b.c, "typing", {{"msg", item}});
        } else if (kind == "huge") {
            body = QByteArray(33 * 1024 * 1024, 'x');
        } else if (kind == "array") {
            // Sealed correctly, so it opens, and fails only because the JSON inside is an array.
            // That is the row with 400 instead of 403.
            body = m.keys->seal(b.id(), b->keys()->publicKey(), "message", "[1,2]");
        } else if (kind == "nomsg") {
            body = m.sealFor(*b.c, "message", {{"group", QJsonValue()}});
        } else {
            if (kind == "call")
                item["kind"] = "call";
            if (kind == "path")
                item["id"] = "../x";
            if (kind == "author")
                item["senderId"] = other->id();
            if (kind == "self")
                item["senderId"] = b.id();
            // The item names a group Bo does not have and comes with a null group copy, so there
            // is nothing from which he could join.
            if (kind == "group")
                item["conv"] = "g_" + newId();
            if (kind == "anonymous")
                query = HttpQuery();
            if (kind == "path404")
                path = "/nothing-here";
            // Sealing comes last, after the changes above: a field altered later would no longer
            // be in the body.
            body = m.sealFor(*b.c, "message", {{"msg", item}, {"group", QJsonValue()}});
        }
        const Reply reply = post(b->port(), path, query, body);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json().value("error").toString(), answer);
        // Memory and store are checked separately, since an item refused too late could be missing
        // from one and still be found in the other after a restart.
        QVERIFY(b->messages.isEmpty());
        QVERIFY(await(b->store->messages()).isEmpty());
        // The name comes from the query, which nothing has confirmed at that point, hence
        // "claiming to be". The impostor's query says Mallory too, so one text fits these rows.
        if (answer == "could not decrypt")
            QVERIFY(b.logged("Refused data claiming to be from Mallory: "));
    }

    void aStrangersTextIsStoredOnceAndNotified() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        Stranger m;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QJsonObject item = textItem(newId(), "hello there", now);
        const QByteArray body =
            m.sealFor(*b.c, "message", {{"msg", item}, {"group", QJsonValue()}});
        // The same bytes go out twice, as happens when a sender misses the first answer. The
        // repeat has to get 200 as well, or the sender would never close its delivery, but it must
        // not add a second message or a second notification.
        for (int i = 0; i < 2; ++i) {
            const Reply reply = post(b->port(), "/message", m.query(), body);
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.body, QByteArray("{}"));
        }
        QCOMPARE(b.texts(m.keys->id()), QStringList{"hello there"});
        QCOMPARE(await(b->store->messages()).size(), 1);
        const Contact contact = b->contacts.value(m.keys->id());
        QCOMPARE(contact.name, QString("Mallory"));
        QCOMPARE(contact.host, std::optional<QString>("127.0.0.1"));
        QCOMPARE(contact.port, std::optional<int>(9));
        QCOMPARE(contact.publicKey, std::optional<QByteArray>(m.keys->publicKey()));
        QVERIFY(contact.lastSeen > 0);
        // Counts calls of any method, not just notifications, so this also shows that the host was
        // asked for nothing else.
        QCOMPARE(host.calls.size(), 1);
        QCOMPARE(host.calls[0].first, QString("notify"));
        QCOMPARE(host.calls[0].second, (QVariantMap{{"conversation", m.keys->id()},
                                                    {"title", "Mallory"},
                                                    {"body", "hello there"}}));

        // An item whose time ran out on the way is accepted and dropped.
        QJsonObject late = textItem(newId(), "too late", now - 60000);
        late["ttl"] = 30;
        const Reply reply =
            post(b->port(), "/message", m.query(), m.sealFor(*b.c, "message", {{"msg", late}}));
        QCOMPARE(reply.status, 200);
        QVERIFY(!b->messages.contains(late["id"].toString()));
    }

    // Notifications name the sender, the group and the file without the marks that set the
    // direction of text ("invoice", a right-to-left override and "fdp.exe" would read
    // "invoiceexe.pdf"); the message's own text is left as it was written.
    void notificationsNameSendersAndFilesAsWritten() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Node a(network, "a", QString::fromUtf16(u"Ada\u202E")), b(network, "b", "Bo");
        meet({&a, &b});
        await(a->sendFile(
            b.id(), writeFile(a.dir.path(), QString::fromUtf16(u"invoice\u202Efdp.exe"), "MZ")));
        const Group team =
            await(a->createGroup(QString::fromUtf16(u"\u2067Team"), {{b.id(), "Bo"}}));
        QVERIFY(eventually([&] { return b->groups.contains(team.id); }));
        await(a->sendText(team.id, QString::fromUtf16(u"hi \u200Fthere")));
        // Reduces the recorded calls to title and body of each notification; it is evaluated again
        // on each poll, so it sees those that have come in since.
        const auto notices = [&] {
            QList<QPair<QString, QString>> out;
            for (const auto &[method, map] : host.calls)
                if (method == "notify")
                    out.append({map.value("title").toString(), map.value("body").toString()});
            return out;
        };
        QVERIFY(eventually([&] { return notices().size() >= 2; }));
        const auto shown = notices();
        // Exactly two are expected, one for the file and one for the group text: creating the
        // group brings Bo a group but no notification of its own.
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.at(0).first, "Ada");
        QCOMPARE(shown.at(0).second, QString::fromUtf16(u"📎 invoicefdp.exe"));
        QCOMPARE(shown.at(1).first, "Ada · Team");
        // Compares the beginning only, because a count such as "  (2 new)" may follow the text.
        // The mark inside the text has to be still there.
        QVERIFY2(shown.at(1).second.startsWith(QString::fromUtf16(u"hi \u200Fthere")),
                 qPrintable(shown.at(1).second));
    }

    void notificationsCountAndHideTextUnderTheLock_data() {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QStringList>("bodies");
        QTest::newRow("no lock") << false << QStringList{"one", "two  (2 new)", "three  (3 new)"};
        QTest::newRow("app lock") << true
                                  << QStringList{"New message", "2 new messages", "3 new messages"};
    }
    void notificationsCountAndHideTextUnderTheLock() {
        QFETCH(bool, locked);
        QFETCH(QStringList, bodies);
        RecordingHost host;
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        if (locked) {
            b.env.settings->setString("lock_hash", "h");
            b.env.settings->setString("lock_salt", "s");
        }
        // The lock is one object for the whole process. Loading it from this device's settings is
        // needed in the row without a lock too, so that the state does not come from an earlier
        // test.
        await(AppLock::instance().load(b.env.settings));
        Stranger m;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        int i = 0;
        for (const char *text : {"one", "two", "three"}) {
            // Each text gets a time one millisecond later than the one before, so their order is
            // definite.
            const QJsonObject item = textItem(newId(), text, now + i++);
            QCOMPARE(
                post(b->port(), "/message", m.query(), m.sealFor(*b.c, "message", {{"msg", item}}))
                    .status,
                200);
        }
        QCOMPARE(host.bodies(), bodies);
        // Clearing the settings is not enough, as the lock holds what it loaded; the second load
        // puts it back to unlocked for the steps and tests that follow.
        b.env.settings->remove("lock_hash");
        b.env.settings->remove("lock_salt");
        await(AppLock::instance().load(b.env.settings));

        // The conversation open in front is read at once: no notification, a receipt follows.
        host.calls.clear();
        // Set on the controller directly, in place of a user opening the conversation. The message
        // is then already read when the post returns, while the receipt is sent in the background
        // and has to be waited for.
        b->activeConversation = m.keys->id();
        const QJsonObject seen = textItem(newId(), "seen", now + 10);
        post(b->port(), "/message", m.query(), m.sealFor(*b.c, "message", {{"msg", seen}}));
        QVERIFY(b->messageById(seen["id"].toString())->read);
        QVERIFY(host.bodies().isEmpty());
        QVERIFY(eventually(
            [&] { return b->lastReceipt.value(m.keys->id()) == seen["id"].toString(); }));
        QVERIFY(eventually([&] { return b->ops.value(m.keys->id()).size() == 1; }));
        const auto ops = b->ops.value(m.keys->id());
        QCOMPARE(MessageOp::decode(ops[0]->body)->op, QString("read"));
    }

    void noticesBetweenDevices() {
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        Stranger m;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The text is a number here, not a string, and is treated like a missing one. The id is
        // used again below with a proper text, so the refusal must not have marked it as known.
        QJsonObject notice{{"id", newId()}, {"kind", "meta"}, {"ts", now}, {"text", 5}};
        Reply reply =
            post(b->port(), "/message", m.query(), m.sealFor(*b.c, "message", {{"msg", notice}}));
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.json().value("error").toString(), QString("unknown sender"));
        notice["text"] = "dropin:on";
        // The second copy is answered with 200 but not applied again, which the single log line
        // shows.
        for (int i = 0; i < 2; ++i) {
            reply = post(b->port(), "/message", m.query(),
                         m.sealFor(*b.c, "message", {{"msg", notice}}));
            QCOMPARE(reply.status, 200);
        }
        QVERIFY(b->contacts.value(m.keys->id()).canDropIn);
        QCOMPARE(b->logLines.filter("Mallory lets you drop in").size(), 1);
        // A notice is kept by its id, which lets a repeat be recognised, but it is not an item of
        // the conversation and so the thread stays empty.
        QVERIFY(b->thread(m.keys->id()).isEmpty());
        QVERIFY(b->messages.contains(notice["id"].toString()));
    }

    void groupMembershipDecidesWhoMayPost() {
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        Stranger m, n;
        n.name = "Nell";
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        Group group;
        group.id = "g_" + newId();
        group.name = "Club";
        group.version = 5;
        group.members.insert(m.keys->id(), "Mallory");
        group.members.insert(b.id(), "Bo");
        QJsonObject item = textItem(newId(), "welcome", now);
        item["conv"] = group.id;
        // The first item of a group that lists this device makes it join.
        Reply reply =
            post(b->port(), "/message", m.query(),
                 m.sealFor(*b.c, "message", {{"msg", item}, {"group", group.toWire().value()}}));
        QCOMPARE(reply.status, 200);
        QVERIFY(b->groups.contains(group.id));
        QCOMPARE(b.texts(group.id), QStringList{"welcome"});

        // A newer copy that lists Nell, brought by Nell herself, is not taken from her.
        Group newer = group;
        newer.version = 6;
        newer.members.insert(n.keys->id(), "Nell");
        // Whether she may post is judged by the group as Bo holds it, version 5 without her, and
        // not by the version 6 she brings. Otherwise anyone who knows the group could add
        // themselves. The item is posted again unchanged later, so the refusal must leave no trace
        // of its id.
        QJsonObject hers = textItem(newId(), "let me in", now + 1);
        hers["conv"] = group.id;
        reply =
            post(b->port(), "/message", n.query(),
                 n.sealFor(*b.c, "message", {{"msg", hers}, {"group", newer.toWire().value()}}));
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.json().value("error").toString(), QString("not a member"));
        // Once a member brings it, Nell's items are taken.
        QJsonObject event{{"id", newId()},
                          {"kind", "event"},
                          {"ts", now + 2},
                          {"conv", group.id},
                          {"text", "Nell joined"}};
        QCOMPARE(
            post(b->port(), "/message", m.query(),
                 m.sealFor(*b.c, "message", {{"msg", event}, {"group", newer.toWire().value()}}))
                .status,
            200);
        // The event comes from Mallory, a member in Bo's copy, so the higher version she brings
        // replaces his and from then on lists Nell.
        QCOMPARE(b->groups.value(group.id).version, 6);
        reply =
            post(b->port(), "/message", n.query(),
                 n.sealFor(*b.c, "message", {{"msg", hers}, {"group", newer.toWire().value()}}));
        QCOMPARE(reply.status, 200);
        // The thread goes by item time and not by arrival: Nell's text came last but has now + 1,
        // so it stands before the event with now + 2.
        QCOMPARE(b.texts(group.id), QStringList({"welcome", "let me in", "Nell joined"}));
    }

    // An item that is refused must not leave the group copy it came with behind: no group joined,
    // no member learned.
    void aRefusedGroupItemMergesNoCopy_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("answer");
        QTest::newRow("a sender the copy does not list") << "text"
                                                         << "not a member";
        QTest::newRow("a notice filed under a group") << "meta"
                                                      << "bad message";
    }
    void aRefusedGroupItemMergesNoCopy() {
        QFETCH(QString, kind);
        QFETCH(QString, answer);
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        Stranger m, n;
        Group group;
        group.id = "g_" + newId();
        group.name = "Club";
        group.version = 5;
        group.members.insert(b.id(), "Bo");
        group.members.insert(n.keys->id(), "Nell");
        // In this row the sender is a member of the copy, so membership can't be the reason for
        // the refusal and the kind of the item has to be. In the other row the copy leaves her
        // out.
        if (kind == "meta")
            group.members.insert(m.keys->id(), "Mallory");
        QJsonObject item = textItem(newId(), "dropin:on", QDateTime::currentMSecsSinceEpoch());
        item["conv"] = group.id;
        item["kind"] = kind;
        const QByteArray body =
            m.sealFor(*b.c, "message", {{"msg", item}, {"group", group.toWire().value()}});
        const Reply reply = post(b->port(), "/message", m.query(), body);
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.json().value("error").toString(), answer);
        QVERIFY(!b->groups.contains(group.id));
        // The group is looked for in the store as well as in memory, and Nell among the contacts,
        // because merging the copy would have touched all three.
        QVERIFY(await(b->store->groups()).isEmpty());
        QVERIFY(!b->contacts.contains(n.keys->id()));
        QVERIFY(!b.logged("Joined group"));
        QVERIFY(!b->messages.contains(item["id"].toString()));
    }

    // ---- files ------------------------------------------------------------------------------

    void aFileArrivesWholeAndFileStatusTellsWhatIsHere() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        // An empty file, one smaller than a chunk, and one of three whole chunks and 5 bytes,
        // 196613 in all. The last gives the 192 KB of the log line: 196613 / 1024 is just over
        // 192.
        for (const qint64 size : {qint64(0), qint64(1000), qint64(3 * 65536 + 5)}) {
            const QByteArray bytes = randomBytes(size);
            const QString source = writeFile(a.dir.path(), QString("f%1.bin").arg(size), bytes);
            await(a->sendFile(b.id(), source));
            const auto sent = a->thread(b.id()).last();
            QVERIFY(eventually([&] {
                const auto got = b->messageById(sent->id);
                return got && got->filePath();
            }));
            QCOMPARE(sha256(*b->messageById(sent->id)->filePath()), sha256(source));
            QVERIFY(eventually([&] { return sent->status == MessageStatus::delivered; }));
            // The upload is collected under the name with ".part" at the end; once the message has
            // its path, that file must be gone.
            QVERIFY(!QFile::exists(*b->messageById(sent->id)->filePath() + ".part"));
        }
        QVERIFY(b.logged("Received f196613.bin (192 KB)"));
    }

    // A large file goes out while its copy into the files folder is made: the receiver gets
    // every byte, and the sender's attachment is never seen half copied under its own name.
    void aLargeFileGoesOutWhileItIsCopied() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        // At 40 MiB and a bit, copying and sending take long enough to overlap.
        const QByteArray bytes = randomBytes(40 * 1048576 + 12345);
        const QString source = writeFile(a.dir.path(), "big.bin", bytes);
        await(a->sendFile(b.id(), source));
        const auto sent = a->thread(b.id()).last();
        QCOMPARE(sent->fileSize(), bytes.size());
        const QString path = *sent->filePath();
        // Sizes met under the final name, one for each poll, with -1 while it does not exist. Any
        // value between -1 and the full size would mean that the copy was made in place.
        QList<qint64> seen;
        QVERIFY(eventually([&] {
            seen.append(QFileInfo::exists(path) ? QFileInfo(path).size() : -1);
            const auto got = b->messageById(sent->id);
            return got && got->filePath() && QFileInfo::exists(path);
        }));
        for (const qint64 n : seen)
            QVERIFY2(n == -1 || n == bytes.size(), qPrintable(QString::number(n)));
        // With the copy finished, nothing may still be listed as growing, and the temporary name
        // must have been given up.
        QVERIFY(a->growingFiles.isEmpty());
        QVERIFY(!QFile::exists(path + ".part"));
        QCOMPARE(sha256(path), sha256(source));
        QCOMPARE(sha256(*b->messageById(sent->id)->filePath()), sha256(source));
        QVERIFY(eventually([&] { return sent->status == MessageStatus::delivered; }));
    }

    void aCutUploadResumesAtTheLastWholeChunk_data() {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("cut");  // sealed bytes that got through
        QTest::addColumn<qint64>("have"); // what the receiver can resume from
        QTest::addColumn<int>("percent"); // of the "Resuming" line, 0 for none
        // A sealed stream is an 8-byte header followed by chunks that are each 16 bytes longer
        // than their plain text, 65552 for a full one. The cuts below count sealed bytes and
        // `have` counts plain ones. For "inside a chunk", 8 + 20 × 65552 + 777 sealed bytes leave
        // 20 × 65536 = 1310720 plain bytes, 62 % of 2109497.
        const qint64 chunk = kStreamChunk + 16;
        const qint64 length = 2 * 1048576 + 12345;
        QTest::newRow("in the header") << length << qint64(5) << qint64(0) << 0;
        QTest::newRow("inside the first chunk") << length << qint64(8 + 1000) << qint64(0) << 0;
        // A whole chunk is only written once bytes after it show that it is not the last one.
        QTest::newRow("on a boundary")
            << length << qint64(8 + 3 * chunk) << qint64(2 * kStreamChunk) << 6;
        QTest::newRow("inside a chunk")
            << length << qint64(8 + 20 * chunk + 777) << qint64(20 * kStreamChunk) << 62;
        // 196,608 of 1,048,577 bytes is 18.75 %.
        QTest::newRow("just over 1 MiB")
            << qint64(1048577) << qint64(8 + 3 * chunk + 10) << qint64(196608) << 19;
    }
    void aCutUploadResumesAtTheLastWholeChunk() {
        QFETCH(qint64, length);
        QFETCH(qint64, cut);
        QFETCH(qint64, have);
        QFETCH(int, percent);
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        const QByteArray bytes = randomBytes(length);
        const QString source = writeFile(a.dir.path(), "big.bin", bytes);
        // The message is built by hand and not queued, so no lane tries to send it and the test
        // decides when each attempt is made.
        auto item = std::make_shared<Message>(newId(), b.id(), true, "file", 1000,
                                              MessageStatus::pending, a.id(), std::nullopt);
        item->setFileName("big.bin");
        item->setFileSize(length);
        item->setFilePath(source);
        Sender peer{b.id(), "Bo", b->keys()->publicKey(), {}, {}, {}};

        // The first attempt breaks off after `cut` sealed bytes: the sender goes away (FIN), so
        // everything it wrote reaches the receiver.
        int transfers = 0;
        // Remembers that an upload was seen under way, so `transfers` goes up once when
        // `receiving` falls back to false, and not at each later change while it stays false.
        bool wasReceiving = false;
        const QMetaObject::Connection counting =
            QObject::connect(b.c.get(), &AppController::changed, b.c.get(), [&] {
                const auto got = b->messageById(item->id);
                if (got && got->receiving)
                    wasReceiving = true;
                if (got && !got->receiving && wasReceiving) {
                    wasReceiving = false;
                    ++transfers;
                }
            });
        // The counters go before Bo does, who still reports while it stops.
        const auto stopCounting = qScopeGuard([&] { QObject::disconnect(counting); });
        {
            // The whole stream is sealed in memory first, which lets the test cut it at an exact
            // byte.
            const QByteArray all = await(
                readAll(a->keys()->sealStream(b.id(), b->keys()->publicKey(), "file:" + item->id,
                                              std::make_unique<BytesSource>(bytes))));
            HttpQuery query = a->_fromParams();
            query.add("offset", "0");
            // The request is written by hand so that it can stop in the middle. Content-Length
            // announces the full sealed size, so the receiver can tell that the rest is missing.
            const QByteArray head =
                "POST /file?" + query.toEncoded() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                "Content-Type: application/octet-stream\r\nContent-Length: " +
                QByteArray::number(all.size()) + "\r\nx-corvane-meta: " +
                encodeSealedText(a->_sealFileMeta(peer, *item, {})).toLatin1() + "\r\n\r\n";
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(b->port()));
            QVERIFY(socket.waitForConnected(5000));
            socket.write(head + all.left(cut));
            // Waits until the socket has handed everything over before closing, so that exactly
            // `cut` bytes of the body were sent.
            QVERIFY(eventually([&] { return socket.bytesToWrite() == 0; }));
            socket.disconnectFromHost();
            QVERIFY(eventually([&] { return transfers == 1; }));
        }
        const QString part = b->store->attachmentPath(item->id, "big.bin") + ".part";
        // For a cut on a boundary this is one chunk less than was received: three sealed chunks
        // came in and two can be resumed from, 131072 bytes.
        QCOMPARE(b->_partialLength(item->id, "big.bin"), have);
        QVERIFY(!b->messageById(item->id)->filePath());

        // The sender's next attempt asks what is there and sends only the rest.
        await(a->_postFile("127.0.0.1", b->port(), peer, item, std::nullopt));
        const auto got = b->messageById(item->id);
        QVERIFY(got->filePath());
        QCOMPARE(sha256(*got->filePath()), sha256(source));
        QVERIFY(!QFile::exists(part));
        // Where nothing could be kept, the upload starts from zero and there must be no "Resuming"
        // line. The percentage is rounded, as 18.75 appearing as 19 shows.
        QCOMPARE(a.logged(QString("Resuming big.bin for Bo at %1%").arg(percent)), have > 0);
        QCOMPARE(a.logged("Resuming big.bin"), have > 0);

        // Sent again to a receiver that holds it all, only the empty rest goes.
        await(a->_postFile("127.0.0.1", b->port(), peer, item, std::nullopt));
        // The start equals the file's length, so the second attempt sent none of its content
        // again, and a file that is already whole is not announced as resumed.
        QCOMPARE(item->extras().transferStart, length);
        QVERIFY(!a.logged("at 100%"));
    }

    void brokenStreamsLeaveNoFile_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::newRow("tampered chunk") << "tamper" << 403;
        // A body whose length cannot be the announced file's is refused like a stream that
        // turns out short or long once read.
        QTest::newRow("stream shorter than the file") << "short" << 403;
        QTest::newRow("stream longer than the file") << "long" << 403;
        QTest::newRow("a text item") << "text" << 403;
        QTest::newRow("a text item already here") << "known text" << 403;
        QTest::newRow("an item without a kind") << "nokind" << 403;
        QTest::newRow("no file name") << "noname" << 400;
        QTest::newRow("offset past what is here") << "offset" << 409;
        QTest::newRow("bad header") << "header" << 403;
    }
    void brokenStreamsLeaveNoFile() {
        QFETCH(QString, fault);
        QFETCH(int, status);
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        Stranger m;
        const QByteArray bytes = randomBytes(3 * 65536);
        const QString id = newId();
        // The stream has three chunks in each row; what changes is the size the item claims: four
        // chunks make it too short, two make it too long.
        const qint64 size = fault == "short" ? 4 * 65536 : fault == "long" ? 2 * 65536 : 3 * 65536;
        QJsonObject item{{"id", id},
                         {"kind", fault == "text" ? "text" : "file"},
                         {"ts", QDateTime::currentMSecsSinceEpoch()},
                         {"fileName", "x.bin"},
                         {"fileSize", size}};
        if (fault == "noname")
            item.remove("fileName");
        // Bo first gets an ordinary text under this id. The upload then uses the same id and must
        // not turn that text into a file.
        if (fault == "known text") {
            const QJsonObject text{{"id", id},
                                   {"kind", "text"},
                                   {"text", "hi"},
                                   {"ts", QDateTime::currentMSecsSinceEpoch()}};
            const QByteArray sealed = m.sealFor(*b.c, "message", {{"msg", text}});
            QCOMPARE(post(b->port(), "/message", m.query(), sealed, {}).status, 200);
        }
        if (fault == "nokind")
            item.remove("kind");
        QByteArray sealed = await(readAll(m.keys->sealStream(
            b.id(), b->keys()->publicKey(), "file:" + id, std::make_unique<BytesSource>(bytes))));
        // Flips one bit in the second chunk: 8 bytes of header and the 65552 of the first chunk
        // are skipped. The first chunk is intact and may already have been taken, so the check for
        // a leftover ".part" file matters here.
        if (fault == "tamper")
            sealed[8 + 65552 + 100] = char(sealed[8 + 65552 + 100] ^ 1);
        HttpQuery query = m.query();
        query.add("offset", fault == "offset" ? "65536" : "0");
        HttpHeaders headers;
        const QByteArray meta =
            m.sealFor(*b.c, "file-meta", {{"msg", item}, {"group", QJsonValue()}});
        headers.set("x-corvane-meta",
                    fault == "header" ? "*not base64*" : encodeSealedText(meta).toLatin1());
        const Reply reply = post(b->port(), "/file", query, sealed, headers);
        QCOMPARE(reply.status, status);
        if (fault == "offset")
            QCOMPARE(reply.json().value("have").toInteger(), 0);
        if (fault == "short" || fault == "long") {
            // The sender is told no more than "could not decrypt"; the actual reason is in the
            // receiver's own log.
            QCOMPARE(reply.json().value("error").toString(), QString("could not decrypt"));
            QVERIFY(b.logged("Refused data claiming to be from Mallory: the stream of " + id +
                             " does not have the length of its file"));
        }
        if (fault == "text" || fault == "known text")
            QCOMPARE(reply.json().value("error").toString(), QString("bad file"));
        const auto got = b->messageById(id);
        // For some faults the message itself may exist, so the rule checked for all rows is that
        // it has no file.
        QVERIFY(!got || !got->filePath());
        if (fault == "known text") {
            QCOMPARE(got->kind, QString("text"));
            QCOMPARE(got->body, QString("hi"));
            QVERIFY(!got->fileName());
        }
        if (fault == "text" || fault == "nokind") {
            // An item that is not a file is refused before it is stored.
            QVERIFY(!got);
            const auto stored = await(b->store->messages());
            QVERIFY(std::none_of(stored.begin(), stored.end(),
                                 [&](const Message &m) { return m.id == id; }));
        }
        QVERIFY(!QFile::exists(b->store->attachmentPath(id, "x.bin")));
        QVERIFY(!QFile::exists(b->store->attachmentPath(id, "x.bin") + ".part"));
    }

    void twoUploadsOfOneFileDoNotMix() {
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        Stranger m;
        const QByteArray bytes = randomBytes(8 * 65536);
        const QString id = newId();
        const QJsonObject item{{"id", id},
                               {"kind", "file"},
                               {"ts", QDateTime::currentMSecsSinceEpoch()},
                               {"fileName", "race.bin"},
                               {"fileSize", bytes.size()}};
        const QByteArray sealed = await(readAll(m.keys->sealStream(
            b.id(), b->keys()->publicKey(), "file:" + id, std::make_unique<BytesSource>(bytes))));
        HttpQuery query = m.query();
        query.add("offset", "0");
        HttpHeaders headers;
        headers.set("x-corvane-meta",
                    encodeSealedText(m.sealFor(*b.c, "file-meta", {{"msg", item}})).toLatin1());
        // The first upload stalls half-way while the second comes in.
        bool hold = true;
        std::optional<Reply> first;
        HttpClient slow;
        // A static function takes URL, headers and body by value, so they live in the coroutine
        // while it is suspended. The client and the place for the result are pointers to locals of
        // the test and have to outlive the run, which is why they are declared before it.
        struct Run {
            static QCoro::Task<> go(HttpClient *client, QUrl url, HttpHeaders headers,
                                    std::unique_ptr<ByteSource> body, qint64 length,
                                    std::optional<Reply> *out) {
                Reply reply;
                try {
                    auto response =
                        co_await client->send("POST", url, headers, std::move(body), length);
                    reply.status = response->status();
                    reply.body = co_await readAll(response->body());
                } catch (const std::exception &e) {
                    // An error is turned into a reply with its text as the body. `first` is then
                    // set in any case, so the wait below ends and the check can print what went
                    // wrong.
                    reply.body = e.what();
                }
                *out = reply;
            }
        };
        QCoro::Task<> running =
            Run::go(&slow, AppController::_uri("127.0.0.1", b->port(), "/file", query), headers,
                    std::make_unique<CutSource>(sealed, 4 * 65552, &hold), sealed.size(), &first);
        // Without this wait the second upload could get there first, and then it would be the one
        // accepted.
        QVERIFY(eventually([&] {
            const auto got = b->messageById(id);
            return got && got->receiving;
        }));
        const Reply second = post(b->port(), "/file", query, sealed, headers);
        // While one upload is writing, another for the same item is turned away and not merged.
        // The first must then finish with the right content, which the hash below confirms.
        QCOMPARE(second.status, 409);
        QCOMPARE(second.json().value("error").toString(), QString("busy"));
        hold = false;
        QVERIFY(eventually([&] { return first.has_value(); }));
        QVERIFY2(first->status == 200, first->body.constData());
        QVERIFY(b->messageById(id)->filePath());
        QCOMPARE(sha256(*b->messageById(id)->filePath()),
                 QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        // Once it is whole, a later copy changes nothing.
        const Reply again = post(b->port(), "/file", query, sealed, headers);
        // A finished file is no conflict: the answer is a plain success, so a sender that missed
        // the first one can close its delivery.
        QCOMPARE(again.status, 200);
        QCOMPARE(again.json().value("ok").toBool(), true);
    }

    void attachmentsAreServedToMembersOnly() {
        FakeDnsSdNetwork network;
        Node b(network, "b", "Bo");
        Stranger m, outsider;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Mallory's conversation with Bo holds two files: one empty, one of three chunks.
        QStringList ids;
        for (const qint64 size : {qint64(0), qint64(3 * 65536)}) {
            const QByteArray bytes = randomBytes(size);
            const QString id = newId();
            ids.append(id);
            const QJsonObject item{{"id", id},
                                   {"kind", "file"},
                                   {"ts", now},
                                   {"fileName", "a.bin"},
                                   {"fileSize", size}};
            const QByteArray sealed =
                await(readAll(m.keys->sealStream(b.id(), b->keys()->publicKey(), "file:" + id,
                                                 std::make_unique<BytesSource>(bytes))));
            HttpHeaders headers;
            headers.set("x-corvane-meta",
                        encodeSealedText(m.sealFor(*b.c, "file-meta", {{"msg", item}})).toLatin1());
            // The query carries no offset here, which is taken as an upload from the beginning.
            QCOMPARE(post(b->port(), "/file", m.query(), sealed, headers).status, 200);
        }
        // An empty `offset` leaves the parameter out, so the attachment is asked for from its
        // start.
        const auto fetch = [&](const Stranger &who, const QString &id, const QString &offset) {
            HttpQuery query = who.query();
            query.add("id", id);
            if (!offset.isEmpty())
                query.add("offset", offset);
            return exchange("GET", b->port(), "/attachment", query);
        };
        Reply empty = fetch(m, ids[0], "");
        QCOMPARE(empty.status, 200);
        // The 8-byte header and one chunk with no content, which is its 16 bytes of overhead
        // alone. An empty file is thus still a complete stream and not an empty body.
        QCOMPARE(empty.body.size(), 24);
        Reply tail = fetch(m, ids[1], "131072");
        QCOMPARE(tail.status, 200);
        // The offset 131072 is two chunks of 65536, so the stream is opened with 2 as the number
        // of its first chunk; that number has to match the offset for the chunks to open.
        const QByteArray plain =
            await(readAll(m.keys->openStream(b.id(), b->keys()->publicKey(), "attachment:" + ids[1],
                                             std::make_unique<BytesSource>(tail.body), 2)));
        QFile stored(*b->messageById(ids[1])->filePath());
        stored.open(QIODevice::ReadOnly);
        QCOMPARE(plain, stored.readAll().mid(131072));
        // An offset at the very end is valid and gives the empty stream of 24 bytes. The next two
        // are refused: 1000 is not on a chunk boundary, and 262144 is on one but past the end.
        QCOMPARE(fetch(m, ids[1], "196608").body.size(), 24);
        QCOMPARE(fetch(m, ids[1], "1000").status, 400);
        QCOMPARE(fetch(m, ids[1], "262144").status, 400);
        // Someone outside the conversation gets the same status as for an id that does not exist.
        QCOMPARE(fetch(outsider, ids[1], "").status, 404);
        QCOMPARE(fetch(m, "nope", "").status, 404);

        // What "/file-status" says, sealed for the one who asks.
        const auto status = [&](const Stranger &who, const QString &id) {
            HttpQuery query = who.query();
            query.add("id", id);
            const Reply reply = exchange("GET", b->port(), "/file-status", query);
            return who.keys->openJson(b.id(), b->keys()->publicKey(), "file-status", reply.body)
                .toObject()
                .value("have")
                .toInteger();
        };
        QCOMPARE(status(m, ids[1]), 3 * 65536);
        QCOMPARE(status(outsider, ids[1]), 0);
    }

    void pausingAnUploadStopsItAndRetryResumes() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        const QByteArray bytes = randomBytes(48 * 1048576);
        const QString source = writeFile(a.dir.path(), "movie.bin", bytes);
        await(a->sendFile(b.id(), source));
        const auto item = a->thread(b.id()).last();
        // Waits until Bo has more than 4 MiB of the 48, so the pause falls in the middle of the
        // transfer with something to resume from.
        QVERIFY(eventually([&] {
            const auto got = b->messageById(item->id);
            return got && got->extras().progress.value_or(0) > 4 * 1048576;
        }));
        await(a->pauseTransfer(item));
        QVERIFY(item->paused);
        // A paused delivery takes the state "failed", not "pending", and `paused` on the message
        // is what tells the two cases apart. Left pending, it would be picked up again by the next
        // lane.
        QCOMPARE(a.states(item->id), QStringList{"failed"});
        QCOMPARE(item->status, MessageStatus::failed);
        QVERIFY(a.logged("Paused movie.bin"));
        // Ada's lane and Bo's reception end separately; the partial length below is settled once
        // both have.
        QVERIFY(eventually(
            [&] { return a->runningLanes.isEmpty() && !b->messageById(item->id)->receiving; }));
        QVERIFY(!b->messageById(item->id)->filePath());
        QVERIFY(a->uploadClients.isEmpty());
        const qint64 have = b->_partialLength(item->id, "movie.bin");
        QVERIFY(have > 0);

        await(a->retry(item));
        QVERIFY(!item->paused);
        QVERIFY(eventually([&] { return item->status == MessageStatus::delivered; }));
        QCOMPARE(sha256(*b->messageById(item->id)->filePath()), sha256(source));
        // Paused part-way, so it resumes short of the end.
        static const QRegularExpression resumed(
            QStringLiteral("Resuming movie.bin for Bo at (\\d+)%$"));
        // Stays at -1 if no line matches, which fails the check below just as 100 does. With
        // several matching lines the last one counts.
        int percent = -1;
        for (const QString &line : a->logLines)
            if (const auto match = resumed.match(line); match.hasMatch())
                percent = match.captured(1).toInt();
        QVERIFY2(percent >= 0 && percent < 100, qPrintable(a->logLines.join('\n')));
    }
};

// Runs the slots under a core application without a GUI, which is enough for the event loop that
// the network, timers and coroutines need.
QTEST_GUILESS_MAIN(TestDelivery)
#include "test_delivery.moc"
