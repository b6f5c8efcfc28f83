/*
 * Runs whole AppControllers on temporary devices, from start-up over a real store to settings,
 * ticks, search and error keeping. The usual path is to fill a database or settings file first,
 * let that store go, and then start a controller on the same folder and look at its public state,
 * its log and the files. The start-up tests hold back or damage a single step to see what has been
 * taken in by then and whether anything is left running. Network checks go through the
 * controller's own server on the loopback address. An inner block around a store ends it before
 * the next user of the database begins.
 */
#include "app_controller.h"
#include "calls/voice.h"
#include "errors.h"
#include "store.h"
#include "test_devices.h"
#include "test_env.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <sqlite3.h>

namespace {
// A log line is the time, two spaces and the text. Including the spaces in the comparison means
// that the whole text has to match, not just the end of a longer one.
bool logHas(const AppController &c, const QString &text) {
    return std::any_of(c.logLines.begin(), c.logLines.end(),
                       [&](const QString &line) { return line.endsWith("  " + text); });
}

// A file that cannot be opened reads as empty here, so a missing file shows up as a failed
// comparison in the caller.
QByteArray readFile(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// QVERIFY returns from this helper alone. The test is marked as failed, but the caller goes on.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Keeps a load's messages from start-up until it opens, to see what is served meanwhile.
class Gate : public QObject {
    Q_OBJECT
public:
    // A signal is not remembered. Without the flag, a task that reaches the gate after it was
    // opened would wait for good.
    bool isOpen = false;
    void open() {
        isOpen = true;
        emit opened();
    }
signals:
    void opened();
};

// Holds back the result and not the work: the wrapped read may finish in the meantime, but its
// messages go on to start-up only once the gate is open. The task is a by-value parameter and so
// lives in the coroutine frame.
QCoro::Task<StoredMessages> heldBy(Gate *gate, QCoro::Task<StoredMessages> messages) {
    if (!gate->isOpen)
        co_await qCoro(gate, &Gate::opened);
    co_return co_await std::move(messages);
}

// The same for a task without a result, used to hold the opening of the store.
QCoro::Task<> heldBy(Gate *gate, QCoro::Task<> opened) {
    if (!gate->isOpen)
        co_await qCoro(gate, &Gate::opened);
    co_await std::move(opened);
}

// Url and body are taken by value, because the coroutine outlives the statement that calls it. The
// client is a bare pointer and has to outlive the task.
QCoro::Task<int> statusOf(HttpClient *client, QUrl url, QByteArray body) {
    auto response =
        co_await client->send("POST", url, {}, std::make_unique<BytesSource>(body), body.size());
    // The body is read to its end before the status is handed back, so a result means that the
    // whole answer has arrived.
    co_await readAll(response->body());
    co_return response->status();
}

// The status, or -1 when the connection ended without an answer.
QCoro::Task<int> statusOrNone(QCoro::Task<int> status) {
    // Makes a dropped connection a value of its own, so that a test can tell it from a proper
    // answer such as 503.
    try {
        co_return co_await std::move(status);
    } catch (const std::exception &) {
        co_return -1;
    }
}
} // namespace

class TestController : public QObject {
    Q_OBJECT

private slots:
    void startsReadyAndListens() {
        TestDevice device;
        AppController c(device.env());
        int notified = 0;
        // Connected before the start, so notices sent during start-up are counted.
        connect(&c, &AppController::changed, [&] { ++notified; });
        QCoro::waitFor(c.start());
        QVERIFY2(c.ready, qPrintable(c.startErrorText()));
        QVERIFY(!c.startError);
        QVERIFY(c.port() > 0);
        QVERIFY(c.store);
        QVERIFY(c.discovery);
        QVERIFY(logHas(
            c,
            QStringLiteral("Listening on port %1 (%2)").arg(c.port()).arg(c.addresses.join(", "))));
        QVERIFY(notified > 0);

        // The device server is up and tells who this device is.
        const QJsonObject info = QCoro::waitFor(AppController::_fetchInfo("127.0.0.1", c.port()));
        // This came over HTTP from the controller's own server, so it shows that the advertised id
        // and key are the ones the controller uses.
        QCOMPARE(info.value("id").toString(), c.selfId());
        QCOMPARE(info.value("pk").toString(), c.keys()->encodedPublicKey());
    }

    // Stored tables asked for before the controller existed (as the app's start does) are
    // settled by a start that fails before it takes them in: none of their reads is left to
    // finish on a store that goes with the controller.
    void earlyLoadIsSettledWhenStartUpFails_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("unreadable settings") << "settings";
        QTest::newRow("unreadable key") << "key";
    }

    void earlyLoadIsSettledWhenStartUpFails() {
        QFETCH(QString, failure);
        TestDevice device;
        auto env = device.env();
        {
            // 2000 rows give the reads enough to do that they may well still be running when
            // start-up fails.
            auto store = QCoro::waitFor(Store::openAt(env.supportDir));
            for (int i = 0; i < 2000; ++i) {
                Message m(QString("m%1").arg(i), "peer", false, "text", i, MessageStatus::received,
                          QString("peer"), QString("hello"));
                QVERIFY(QCoro::waitFor(store->insertMessage(m)));
            }
        }
        // The first content is not JSON at all. The second is valid JSON with a number as the key
        // seed, so the settings can be read and the failure comes at the key.
        writeFile(env.settings->path(),
                  failure == "settings" ? QByteArray("{damaged") : QByteArray("{\"key_seed\": 5}"));
        // The load begins before the controller exists, so the start has to deal with tasks that
        // it did not create itself.
        const std::shared_ptr<StoreLoading> load = Store::beginLoadAt(env.supportDir);
        env.storedLoad = load;
        auto *c = new AppController(env);
        QCoro::waitFor(c->start());
        QVERIFY(c->startError);
        QVERIFY(!c->store);
        // Both reads must have ended by the time start() returns, although their results were not
        // wanted.
        QVERIFY(load->messages.isReady());
        QVERIFY(load->deliveries.isReady());
        delete c;
        // Runs the event loop after the controller is gone. A continuation still pending would
        // wake up here and touch the deleted object.
        QTest::qWait(50);
    }

    // The device server answers who this device is while the stored messages are still being
    // read; a request that needs them is answered once they are in, as though it had come after.
    // The whole load is taken in with one notice rather than one or two per message, and every
    // item, change and unread count is as stored.
    void requestsDuringTheLoadAreAnsweredWhenWhatTheyNeedIsIn() {
        TestDevice device;
        auto env = device.env();
        const auto peer = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const QString bo = peer->id();
        // 10,000 seconds back, so the 3000 items and the two changes after them, one millisecond
        // apart, all lie in the past.
        const qint64 base = QDateTime::currentMSecsSinceEpoch() - 10'000'000;
        constexpr int kItems = 3000;
        {
            auto store = await(Store::openAt(env.supportDir));
            Contact contact;
            contact.id = bo;
            contact.name = "Bo";
            contact.publicKey = peer->publicKey();
            await(store->saveContact(contact));
            for (int i = 0; i < kItems; ++i) {
                Message m(QString("m%1").arg(i), bo, false, "text", base + i,
                          MessageStatus::received, bo, QString("item %1").arg(i));
                // Items 0 to 2987 are read and the last 12 are not, which is the unread count
                // expected below.
                m.read = i < kItems - 12;
                QVERIFY(await(store->insertMessage(m)));
            }
            // The two changes are stored as messages of their own: e1 gives m5 a new text, and h1
            // names m6 in its body to hide it.
            Message edit("e1", bo, false, "op", base + kItems, MessageStatus::received, bo,
                         MessageOp{"edit", "m5", std::nullopt, "item five, edited"}.encode());
            QVERIFY(await(store->insertMessage(edit)));
            Message hide("h1", bo, false, "hide", base + kItems + 1, MessageStatus::received, bo,
                         QString("m6"));
            QVERIFY(await(store->insertMessage(hide)));
        }
        const std::shared_ptr<StoreLoading> load = Store::beginLoadAt(env.supportDir);
        Gate gate;
        // The read is already under way. It is moved out of the load, wrapped and put back, so the
        // controller awaits the gate without knowing about it.
        QCoro::Task<StoredMessages> held = heldBy(&gate, std::move(load->messages));
        load->messages = std::move(held);
        env.storedLoad = load;

        AppController c(env);
        QSignalSpy added(&c, &AppController::messageAdded);
        QSignalSpy loaded(&c, &AppController::loaded);
        QCoro::Task<> starting = c.start();
        // start() cannot be awaited here, since it does not finish while the gate is closed. A
        // port above 0 is the sign that the server is up.
        QTRY_VERIFY_WITH_TIMEOUT(c.port() > 0, kWait);
        const Reply who = exchange("GET", c.port(), "/", {});
        QCOMPARE(who.status, 200);
        QCOMPARE(who.json().value("id").toString(), c.selfId());
        QCOMPARE(who.json().value("pk").toString(), c.keys()->encodedPublicKey());
        QVERIFY(c.messages.isEmpty());
        QVERIFY(!c.ready);

        // Bo sends an item again that is stored already: it must be known as such.
        HttpQuery from;
        from.add("fromId", bo);
        from.add("fromName", "Bo");
        from.add("fromPort", "9");
        from.add("fromKey", peer->encodedPublicKey());
        // Same id as the stored m7 but another text. If it were taken for a new item, or replaced
        // the old one, the later checks of count and body would see it.
        const QJsonObject again{
            {"id", "m7"}, {"kind", "text"}, {"ts", base + 7}, {"text", "twice"}};
        // Sealed by Bo for this device with both keys, as a real sender would do it, so the
        // request fails on neither the key nor the format.
        const QByteArray sealed = peer->sealJson(c.selfId(), c.keys()->publicKey(), "message",
                                                 {{"msg", again}, {"group", QJsonValue()}});
        HttpClient client;
        // Long enough that the waiting request does not run out of time while the load is held
        // back.
        client.setResponseTimeout(std::chrono::seconds(60));
        QCoro::Task<int> posting =
            statusOf(&client, AppController::_uri("127.0.0.1", c.port(), "/message", from), sealed);
        // Asked after the item, so that the server has it by the time this is answered.
        QCOMPARE(exchange("GET", c.port(), "/", {}).status, 200);
        // The request for the identity has been answered while the item is still waiting, so the
        // wait of one request does not block the server for others.
        QVERIFY(!posting.isReady());
        QVERIFY(c.messages.isEmpty());

        gate.open();
        QCOMPARE(await(std::move(posting)), 200);
        await(std::move(starting));
        QVERIFY2(c.ready, qPrintable(c.startErrorText()));
        const auto thread = c.thread(bo);
        // The edit, the hide and the item that was sent again add nothing to the thread. The
        // hidden m6 is still in it and merely carries the flag.
        QCOMPARE(thread.size(), kItems);
        for (int i = 0; i < kItems; ++i)
            QCOMPARE(thread[i]->id, QString("m%1").arg(i));
        // Still the stored text and not "twice".
        QCOMPARE(c.messageById("m7")->body.value_or(QString()), "item 7");
        QCOMPARE(c.messageById("m5")->extras().editedText,
                 std::optional<QString>("item five, edited"));
        QVERIFY(c.messageById("m6")->hidden);
        QCOMPARE(c.ops.value(bo).size(), 2);
        // Neither the repeated item nor the changes raise the count above the 12 that were stored
        // unread.
        QCOMPARE(c.unread(bo), 12);
        const QList<Conversation> chats = c.conversations();
        QCOMPARE(chats.size(), 1);
        QCOMPARE(chats[0].id, bo);
        // e1 and h1 are newer than m2999, but changes do not count as the last item of a
        // conversation.
        QCOMPARE(chats[0].last->id, QString("m%1").arg(kItems - 1));
        // No notice per item, neither for the load nor for the repeated m7; a single loaded signal
        // stands for all of it.
        QCOMPARE(added.size(), 0);
        QCOMPARE(loaded.size(), 1);
        // 3000 items, the edit and the hide: the item sent again did not get a row of its own.
        QCOMPARE(await(c.store->messages()).size(), kItems + 2);
    }

    // A controller that goes while requests still wait for its start-up answers them that it is
    // not ready, rather than leaving them hanging on a server that closes.
    void requestsWaitingForStartUpAreAnsweredWhenTheControllerGoes() {
        TestDevice device;
        auto env = device.env();
        const std::shared_ptr<StoreLoading> load = Store::beginLoadAt(env.supportDir);
        // Never opened: start-up stays where it is while the controller goes, and never goes on
        // into the controller that is gone (the store's open is held too, not only its reads).
        auto *gate = new Gate;
        // Both the reads and the opening are put behind the gate, so start-up stays suspended
        // wherever it first needs the store.
        QCoro::Task<StoredMessages> held = heldBy(gate, std::move(load->messages));
        load->messages = std::move(held);
        QCoro::Task<> heldOpen = heldBy(gate, std::move(load->opening.opened));
        load->opening.opened = std::move(heldOpen);
        env.storedLoad = load;

        // Held by pointer, so that the test can destroy the controller in the middle of its start.
        auto c = std::make_unique<AppController>(env);
        QCoro::Task<> starting = c->start();
        QTRY_VERIFY_WITH_TIMEOUT(c->port() > 0, kWait);
        const int port = c->port();
        HttpClient client;
        client.setResponseTimeout(std::chrono::seconds(60));
        QCoro::Task<int> posting = statusOrNone(statusOf(
            &client, AppController::_uri("127.0.0.1", port, "/message", HttpQuery()), "{}"));
        // Asked after the item, so that the server holds it by the time this is answered.
        QCOMPARE(exchange("GET", port, "/", {}).status, 200);
        // The request has to be waiting inside the server at this point; otherwise the 503 below
        // would say nothing about requests held at the end.
        QVERIFY(!posting.isReady());

        c.reset();
        // -1 would mean that the connection was cut instead of answered.
        QCOMPARE(await(std::move(posting)), 503);
    }

    // Search over a history taken in at a start gives exactly what a plain reading of its rules
    // gives, in the same order: the newest 200 items whose shown text (or a file's name) holds
    // the query, lowered on both sides, never hidden, deleted, voice, call, event or timer items.
    void searchMatchesAPlainReadingOverALoadedHistory() {
        TestDevice device;
        auto env = device.env();
        QStringList conversations;
        // The number is padded with 'a' to 32 characters, the length isLegacyChat takes for a
        // current id. The eighth conversation is a group.
        for (int i = 0; i < 7; ++i)
            conversations.append(QString("%1").arg(i, 32, 10, QChar('a')));
        conversations.append("g_" + newId());
        // Chosen for lower-casing: mixed case, accents, ß, and İ, whose full lower-case form in
        // Unicode is an i followed by a combining dot. "istanbul", "İstanbul" and "stanbul" are
        // therefore separate questions.
        const QStringList words{"Weather", "LUNCH",       "İstanbul", "café au lait",
                                "Straße",  "lunch-break", "ÉCOLE",    "weather report"};
        const QStringList kinds{"text", "text", "text", "file", "call", "event", "timer", "text"};
        {
            auto store = await(Store::openAt(env.supportDir));
            for (int i = 0; i < 3000; ++i) {
                // 7 and 8 have no common factor, so eight items in a row land in eight different
                // conversations: m1 goes to index 7, the group, and m2 to 14 % 8 = 6.
                const QString conv = conversations[i * 7 % conversations.size()];
                const QString kind = kinds[i % kinds.size()];
                // The timestamps rise by one and do not repeat, so the order of newest first has
                // no ties and the two result lists can be compared exactly.
                Message m(QString("m%1").arg(i), conv, i % 2 == 0, kind, 1'000'000 + i,
                          i % 2 == 0 ? MessageStatus::delivered : MessageStatus::received, conv,
                          QString("%1 number %2").arg(words[i % words.size()]).arg(i));
                if (kind == "file") {
                    // Kind and body word both follow i % 8, so a file would get the same word
                    // every time. The name uses i / 8 instead: m11 is called "LUNCH 11.jpg", while
                    // m19 gets "İstanbul 19.jpg".
                    m.setFileName(QString("%1 %2.jpg").arg(words[i / 8 % words.size()]).arg(i));
                    // Every third number makes the file a voice message, which search has to leave
                    // out even though its name holds a matching word. m3 is one, m11 is not.
                    if (i % 3 == 0) {
                        m.body = VoiceInfo{1000, {}}.encode();
                        m.setMime(QString("audio/mp4"));
                    }
                }
                QVERIFY(await(store->insertMessage(m)));
            }
            // Edits, deletions and hides of some of them, as stored changes.
            for (int i = 0; i < 3000; i += 97) {
                const QString target = QString("m%1").arg(i);
                const QString conv = conversations[i * 7 % conversations.size()];
                const QString sender = conv;
                // The step of 97 mixes the cases: 97 is a delete, 291 an edit, and 485 a hide
                // because it divides by 5, which then outweighs the kind chosen here. The sender
                // is the conversation id, the same author that the items were stored with.
                MessageOp op{i % 3 == 0 ? "edit" : "delete", target, std::nullopt,
                             QString("lunch again, edited %1").arg(i)};
                Message change(QString("c%1").arg(i), conv, false, i % 5 == 0 ? "hide" : "op",
                               2'000'000 + i, MessageStatus::received, sender,
                               i % 5 == 0 ? target : op.encode());
                QVERIFY(await(store->insertMessage(change)));
            }
        }
        AppController c(env);
        await(c.start());
        QVERIFY2(c.ready, qPrintable(c.startErrorText()));
        // The stored changes were applied.
        const auto any = [&](const auto &is) {
            // Guards the test itself: if no change had been applied, the comparison below would
            // pass without having met an edited, deleted or hidden item.
            return std::any_of(c.messages.cbegin(), c.messages.cend(),
                               [&](const auto &m) { return is(*m); });
        };
        QVERIFY(any([](const Message &m) { return m.extras().editedText.has_value(); }));
        QVERIFY(any([](const Message &m) { return m.deleted; }));
        QVERIFY(any([](const Message &m) { return m.hidden; }));

        // A second, deliberately simple search that goes through all messages. It shares no index
        // or cache with c.search, so an error there does not repeat itself here.
        const auto plain = [&](const QString &query) {
            const QString q = query.trimmed().toLower();
            QList<std::shared_ptr<Message>> hits;
            // A blank query finds nothing. Without this check contains() would hold for every
            // item, since each text contains the empty string.
            if (q.isEmpty())
                return QStringList();
            for (const auto &m : std::as_const(c.messages)) {
                if (m->isOp() || m->isHide() || m->isMeta() || m->hidden || m->deleted ||
                    m->isCall() || m->isEvent() || m->isTimer())
                    continue;
                // A voice message has no searchable text, another file has its name, and
                // everything else shows its edited text or else its body. An edited item is thus
                // no longer found by its old words.
                const QString text =
                    m->isFile() ? (VoiceInfo::of(*m) ? QString() : m->fileName().value_or(""))
                                : m->extras().editedText.value_or(m->body.value_or(""));
                if (text.toLower().contains(q))
                    hits.append(m);
            }
            std::sort(hits.begin(), hits.end(),
                      [](const auto &a, const auto &b) { return a->ts > b->ts; });
            QStringList ids;
            // Cut after sorting, so it is the oldest hits that fall away.
            for (const auto &m : hits.mid(0, 200))
                ids.append(m->id);
            return ids;
        };
        // " WEATHER " needs trimming, "  " is blank, and "number 2999" should find one item.
        // "number 1" goes over the limit of 200, as text items are half of all and numbers 1000 to
        // 1999 alone give about 500.
        for (const QString &query : QStringList{
                 "lunch", " WEATHER ", "number 1", "istanbul", "İstanbul", "stanbul", "CAFÉ",
                 "straße", "école", ".jpg", "edited", "number 2999", "nothing like this", "  "}) {
            QStringList found;
            for (const auto &m : c.search(query))
                found.append(m->id);
            // Compared as lists, so the order counts as well as the hits.
            QCOMPARE(found, plain(query));
        }
    }

    void failedDatabaseStepStopsStartUp() {
        TestDevice device;
        auto env = device.env();
        // Short enough that the wait of 100 ms further down would show several ticks if the timer
        // had been started.
        env.tickMs = 20;
        // A file where the support folder should be: the database cannot be opened.
        writeFile(env.supportDir, "not a folder");
        AppController c(env);
        int notified = 0;
        connect(&c, &AppController::changed, [&] { ++notified; });
        QCoro::waitFor(c.start());
        // The identity comes before the database and so is there despite the failure; the store
        // and discovery are not.
        QVERIFY(c.identity);
        QVERIFY(!c.store);
        QVERIFY(!c.ready);
        QVERIFY(c.startError);
        QVERIFY(logHas(c, "Start failed: " + *c.startError));
        QVERIFY(notified > 0);
        QVERIFY(!c.discovery);
        QTest::qWait(100);
        QCOMPARE(c.tickCount, 0);
        // The server listened before the database was tried; it no longer does, so a peer is
        // refused rather than left waiting on a device that never serves.
        const QStringList listening = c.logLines.filter("Listening on port ");
        QCOMPARE(listening.size(), 1);
        // Taken from the log line: "Listening on port 1234 (...)" leaves "1234 (...)" after the
        // first cut and "1234" after the second.
        const int port = listening[0].section("Listening on port ", 1).section(' ', 0, 0).toInt();
        QVERIFY(port > 0);
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(!peer.waitForConnected(5000));
        // Refusal is checked by name, because waitForConnected also returns false when it merely
        // runs out of time.
        QCOMPARE(peer.error(), QAbstractSocket::ConnectionRefusedError);
    }

    void preferencesAreReadWithTheirDefaults_data() {
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QStringList>("timers");
        QTest::addColumn<bool>("visible");
        QTest::newRow("nothing stored") << QJsonObject{} << "dark" << QStringList{} << true;
        QTest::newRow("light") << QJsonObject{{"theme", "light"}} << "light" << QStringList{}
                               << true;
        // Names of modes are matched with their case; an unknown one falls back to dark.
        QTest::newRow("Light is not a mode")
            << QJsonObject{{"theme", "Light"}} << "dark" << QStringList{} << true;
        // The timers are a JSON text inside the settings. Entries that are not whole numbers are
        // dropped one by one: "x" and 1.5 go, a=30 stays.
        QTest::newRow("system, timers")
            << QJsonObject{{"theme", "system"},
                           {"disappearing", R"({"a": 30, "b": "x", "c": 1.5})"}}
            << "system" << QStringList{"a=30"} << true;
        // Timers that cannot be parsed give an empty map and do not stop the start, and the other
        // settings are still read.
        QTest::newRow("broken timers") << QJsonObject{{"disappearing", "{nope"}, {"visible", false}}
                                       << "dark" << QStringList{} << false;
    }

    void preferencesAreReadWithTheirDefaults() {
        QFETCH(QJsonObject, stored);
        QFETCH(QString, theme);
        QFETCH(QStringList, timers);
        QFETCH(bool, visible);
        TestDevice device;
        // Written before the controller is made, as the settings are read from this file.
        writeFile(device.path() + "/settings.json", QJsonDocument(stored).toJson());
        AppController c(device.env());
        QCoro::waitFor(c.start());
        QVERIFY2(c.ready, qPrintable(c.startErrorText()));
        QCOMPARE(themeModeName(c.themeMode.value()), theme);
        QStringList got;
        for (auto it = c.disappearing.begin(); it != c.disappearing.end(); ++it)
            got << it.key() + "=" + QString::number(it.value());
        QCOMPARE(got, timers);
        QCOMPARE(c.visible, visible);
        // No row stores a value for these four, so they show the defaults.
        QVERIFY(c.backgroundEnabled);
        QVERIFY(!c.onboarded);
        QVERIFY(c.walkieEnabled);
        QVERIFY(c.readReceipts);
    }

    void settersStoreAndNotify() {
        TestDevice device;
        AppController c(device.env());
        QCoro::waitFor(c.start());
        auto &settings = *c.environment().settings;

        c.setThemeMode(ThemeMode::light);
        QCOMPARE(settings.string("theme"), std::optional<QString>("light"));

        // Same value: nothing at all.
        const int lines = c.logLines.size();
        QCoro::waitFor(c.setVisible(true));
        QCOMPARE(c.logLines.size(), lines);

        // Before onboarding the value is stored without touching advertising.
        QCoro::waitFor(c.setVisible(false));
        QCOMPARE(settings.boolean("visible"), std::optional(false));
        QVERIFY(logHas(c, "Hidden from people nearby"));
        // Checked after hiding and before onboarding: the setting is stored, but discovery has not
        // been told to advertise yet.
        QVERIFY(!c.discovery->advertising);

        c.setWalkieEnabled(false);
        c.setReadReceipts(false);
        QCOMPARE(settings.boolean("walkie"), std::optional(false));
        QCOMPARE(settings.boolean("receipts"), std::optional(false));

        // Without an argument this turns receiving off. The second call below finds it off already
        // and must not raise the revision.
        c.setBackgroundEnabled();
        QVERIFY(!c.backgroundEnabled);
        QCOMPARE(settings.boolean("background"), std::optional(false));
        QVERIFY(logHas(c, "Background receiving off"));
        const int afterOff = c.revision();
        c.setBackgroundEnabled();
        QCOMPARE(c.revision(), afterOff);

        // Overrides the hidden and switched-off state set above, trims the name, and is what first
        // starts advertising.
        QCoro::waitFor(c.completeOnboarding(true, "  Grace  ", true));
        QVERIFY(c.onboarded);
        QVERIFY(c.visible);
        QVERIFY(c.backgroundEnabled);
        QCOMPARE(c.selfName(), "Grace");
        QVERIFY(c.discovery->advertising);
        QCOMPARE(settings.boolean("onboarded"), std::optional(true));

        // Onboarded: hiding now also stops advertising.
        QCoro::waitFor(c.setVisible(false));
        QVERIFY(!c.discovery->advertising);

        // A second controller on the same folder sees what was stored and not what the first one
        // holds in memory.
        AppController again(device.env());
        QCoro::waitFor(again.start());
        QCOMPARE(themeModeName(again.themeMode.value()), "light");
        QVERIFY(again.onboarded);
        QVERIFY(!again.visible);
        QVERIFY(!again.walkieEnabled);
        QVERIFY(!again.readReceipts);
    }

    void logKeepsTheNewest300Lines() {
        TestDevice device;
        AppController c(device.env());
        for (int i = 1; i <= 301; ++i)
            c.log(QStringLiteral("line %1").arg(i));
        // 301 lines went in, so exactly the oldest is gone. Logging works without a start.
        QCOMPARE(c.logLines.size(), 300);
        QVERIFY(c.logLines.first().endsWith("  line 2"));
        QVERIFY(c.logLines.last().endsWith("  line 301"));
        static const QRegularExpression form(R"(^\d\d:\d\d:\d\d  line 301$)");
        QVERIFY(form.match(c.logLines.last()).hasMatch());
    }

    void tickDoesItsExtraWorkEveryThirdTime() {
        TestDevice device;
        AppController c(device.env());
        QCoro::waitFor(c.start());
        // A relayed delivery gives the extra work of the third tick something to look into.
        c.deliveries["m1"].append(Delivery{"m1", "peer", "relayed", QString("relay")});
        // Ticks are called directly to control their number. The count of 3 below relies on the
        // real timer not firing in between.
        c._onTick();
        c._onTick();
        QVERIFY(!c.heldCheck);
        c._onTick();
        QCOMPARE(c.tickCount, 3);
        QVERIFY(c.heldCheck);
        // The check runs on after the tick that began it and clears the mark when it is done.
        QTRY_VERIFY_WITH_TIMEOUT(!c.heldCheck, 5000);
    }

    void tickRunsOnItsTimer() {
        TestDevice device;
        auto env = device.env();
        env.tickMs = 20;
        AppController c(env);
        QCoro::waitFor(c.start());
        QTRY_VERIFY_WITH_TIMEOUT(c.tickCount >= 3, 5000);
    }

    // The rows set out which state wins. A failed recipient outweighs a relayed one, but one still
    // pending outweighs the failure. A relay is named when relaying is what keeps the message
    // pending, and with no recipients at all the message counts as delivered.
    void recomputedStatus_data() {
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("relayNamed");
        QTest::newRow("done+relayed")
            << QStringList{"done", "relayed"} << int(MessageStatus::pending) << true;
        QTest::newRow("done+failed")
            << QStringList{"done", "failed"} << int(MessageStatus::failed) << false;
        QTest::newRow("pending+failed")
            << QStringList{"pending", "failed"} << int(MessageStatus::pending) << false;
        QTest::newRow("failed+relayed")
            << QStringList{"failed", "relayed"} << int(MessageStatus::failed) << false;
        QTest::newRow("all done") << QStringList{"done", "done"} << int(MessageStatus::delivered)
                                  << false;
        QTest::newRow("none") << QStringList{} << int(MessageStatus::delivered) << false;
    }

    void recomputedStatus() {
        QFETCH(QStringList, states);
        QFETCH(int, status);
        QFETCH(bool, relayNamed);
        TestDevice device;
        AppController c(device.env());
        Message m("m", "peer", true, "text", 1, MessageStatus::pending, QString("me"),
                  QString("hi"));
        int i = 0;
        for (const auto &state : states) {
            // The recipients are numbered, r0 and r1, so that two deliveries in the same state
            // stay distinct.
            Delivery d{"m", QStringLiteral("r%1").arg(i++), state, std::nullopt};
            if (state == "relayed")
                d.relayId = "relay";
            c.deliveries["m"].append(d);
        }
        c._recomputeStatus(m);
        QCOMPARE(int(m.status), status);
        // For done and failed this gives 2 recipients, 1 of them delivered.
        QCOMPARE(m.recipientCount, states.size());
        QCOMPARE(m.deliveredCount, int(states.count("done")));
        // The id "relay" belongs to no contact of this controller, so the general wording is used
        // in place of a name.
        QCOMPARE(m.extras().relayName,
                 relayNamed ? std::optional<QString>("a relay") : std::nullopt);
    }

    void storedItemsAreLoadedAndExpiredOnesPurged() {
        TestDevice device;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QString filePath;
        {
            auto store = QCoro::waitFor(Store::openAt(device.env().supportDir));
            // Stored as pending while its only delivery is done; start-up has to work out the
            // status anew to arrive at delivered.
            Message kept("k1", "peer", true, "text", now - 1000, MessageStatus::pending,
                         QString("me"), QString("hello"));
            // Sent 60 seconds ago with a ttl of 30, so its time is over before the controller
            // starts. It owns a file, which has to go with it.
            Message gone("g1", "peer", false, "file", now - 60000, MessageStatus::received,
                         QString("peer"), std::nullopt);
            gone.setTtl(30);
            filePath = store->attachmentPath("g1", "a.txt");
            writeFile(filePath, "bytes");
            gone.setFilePath(filePath);
            Message reaction("o1", "peer", false, "op", now - 500, MessageStatus::received,
                             QString("peer"),
                             MessageOp{"react", "k1", QString("👍"), std::nullopt}.encode());
            QVERIFY(QCoro::waitFor(store->insertMessage(kept)));
            QVERIFY(QCoro::waitFor(store->insertMessage(gone)));
            QVERIFY(QCoro::waitFor(store->insertMessage(reaction)));
            QCoro::waitFor(store->saveDelivery(Delivery{"k1", "peer", "done", std::nullopt}));
        }
        AppController c(device.env());
        QCoro::waitFor(c.start());
        QVERIFY(c.ready);
        QVERIFY(c.messages.contains("k1"));
        QCOMPARE(c.messages["k1"]->status, MessageStatus::delivered);
        QCOMPARE(c.messages["k1"]->extras().reactions.value("peer").emoji, QString("👍"));
        QCOMPARE(c.ops["peer"].size(), 1);
        // Purging may still be going on when start() returns, hence the wait. The file is gone by
        // the time the message has left the map.
        QTRY_VERIFY(!c.messages.contains("g1"));
        QVERIFY(!QFile::exists(filePath));
        QCOMPARE(c.threads["peer"].size(), 1);
        const auto rows = QCoro::waitFor(c.store->messages());
        // k1 and the reaction remain as rows, though the reaction is not part of the thread
        // checked above.
        QCOMPARE(rows.size(), 2);
    }

    void damagedRowsAreSkippedAndNamed() {
        TestDevice device;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        {
            auto store = QCoro::waitFor(Store::openAt(device.env().supportDir));
            for (const QString id : {"good", "bad"})
                QVERIFY(QCoro::waitFor(store->insertMessage(Message(
                    id, "peer", true, "text", now, MessageStatus::pending, QString("me"), id))));
            QCoro::waitFor(store->saveGroup(Group{"g_ok", "Ok", {{"peer", "Pia"}}, 1, false}));
            QCoro::waitFor(store->saveGroup(Group{"g_bad", "Bad", {}, 1, false}));
        }
        // What no version of the app writes, but a damaged file or another tool can hold.
        sqlite3 *db = nullptr;
        const QByteArray path = QFile::encodeName(device.env().supportDir + "/corvane.db");
        QCOMPARE(sqlite3_open(path.constData(), &db), SQLITE_OK);
        // Written past the store, which refuses or cannot produce such values: a status that no
        // enum value has, and members that are not JSON.
        QCOMPARE(sqlite3_exec(db,
                              "UPDATE messages SET status = 'sent' WHERE id = 'bad';"
                              "UPDATE groups SET members = 'oops' WHERE id = 'g_bad';",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);

        AppController c(device.env());
        QCoro::waitFor(c.start());
        QVERIFY2(c.ready, qPrintable(c.startErrorText()));
        QVERIFY(c.messages.contains("good"));
        QVERIFY(!c.messages.contains("bad"));
        QVERIFY(c.groups.contains("g_ok"));
        QVERIFY(!c.groups.contains("g_bad"));
        const QStringList named{"message bad has the unknown status \"sent\"",
                                "group g_bad: stored members are not a JSON object"};
        const QByteArray errors = readFile(device.env().supportDir + "/errors.log");
        // Every damaged row is reported by its id, in the log and exactly once in the error file,
        // so start-up neither hides it nor repeats it.
        for (const QString &what : named) {
            const QString line = "Skipped a damaged row of the database: " + what;
            QVERIFY2(logHas(c, line), qPrintable(c.logLines.join('\n')));
            QCOMPARE(errors.count(line.toUtf8()), 1);
        }
        // Both rows stay as they were, for a later version or a repair to read.
        const auto rows = QCoro::waitFor(c.store->messages());
        QCOMPARE(rows.size(), 1);
        // Reading the messages again skips the bad row again and notes it once. A count of 1 also
        // shows that start-up had already taken its own notes out.
        QCOMPARE(c.store->takeSkipped().size(), 1);
    }

    // The tables are asked for before the open has completed. An open that fails on the worker
    // (here: a database of a newer release) stops start-up with the open's own error; the reads
    // queued behind it fail with it and are not taken in, and the file is left as it was.
    void refusedOpenStopsStartUpBeforeTheReads() {
        TestDevice device;
        {
            auto store = QCoro::waitFor(Store::openAt(device.env().supportDir));
            QVERIFY(QCoro::waitFor(store->insertMessage(
                Message("m1", "peer", true, "text", QDateTime::currentMSecsSinceEpoch(),
                        MessageStatus::pending, QString("me"), QString("hi")))));
        }
        sqlite3 *db = nullptr;
        const QByteArray path = QFile::encodeName(device.env().supportDir + "/corvane.db");
        QCOMPARE(sqlite3_open(path.constData(), &db), SQLITE_OK);
        // The version is raised from outside, so opening the file is refused though its tables are
        // in order.
        QCOMPARE(sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        auto c = std::make_unique<AppController>(device.env());
        QCoro::waitFor(c->start());
        QVERIFY(!c->ready);
        QVERIFY(!c->store);
        QCOMPARE(*c->startError, "corvane.db was written by a newer version of Tolvia (schema 7)");
        QVERIFY(logHas(*c, "Start failed: " + *c->startError));
        QVERIFY(c->messages.isEmpty());
        QVERIFY(c->contacts.isEmpty());
        QVERIFY(!c->discovery);
        // The queued reads may end later than the start; running the event loop after the
        // controller is gone would bring out one that still refers to it.
        c.reset();
        QTest::qWait(50);

        QCOMPARE(sqlite3_open(path.constData(), &db), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &stmt, nullptr),
                 SQLITE_OK);
        QCOMPARE(sqlite3_step(stmt), SQLITE_ROW);
        // Read with plain SQLite, since the store would refuse the file. The message is still
        // there.
        QCOMPARE(sqlite3_column_int(stmt, 0), 1);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    // Start-up asks for every table at once; one that cannot be read stops it at its own step
    // with the database's error, and the reads asked for after it end without being taken in.
    void unreadableTableStopsStartUp_data() {
        // The tables are taken in in this order. With deliveries missing, the messages before it
        // are already in; with an earlier one missing, they are not.
        QTest::addColumn<QString>("table");
        QTest::addColumn<bool>("messagesTakenIn");
        QTest::newRow("contacts") << "contacts" << false;
        QTest::newRow("groups") << "groups" << false;
        QTest::newRow("messages") << "messages" << false;
        QTest::newRow("deliveries") << "deliveries" << true;
    }

    void unreadableTableStopsStartUp() {
        QFETCH(QString, table);
        QFETCH(bool, messagesTakenIn);
        TestDevice device;
        {
            auto store = QCoro::waitFor(Store::openAt(device.env().supportDir));
            QVERIFY(QCoro::waitFor(store->insertMessage(
                Message("m1", "peer", true, "text", QDateTime::currentMSecsSinceEpoch(),
                        MessageStatus::pending, QString("me"), QString("hi")))));
            QCoro::waitFor(store->saveDelivery(Delivery{"m1", "peer", "pending", std::nullopt}));
        }
        sqlite3 *db = nullptr;
        const QByteArray path = QFile::encodeName(device.env().supportDir + "/corvane.db");
        QCOMPARE(sqlite3_open(path.constData(), &db), SQLITE_OK);
        // Dropping the table leaves the file otherwise intact, so the store opens and the failure
        // comes from the read itself.
        QCOMPARE(sqlite3_exec(db, ("DROP TABLE " + table).toUtf8().constData(), nullptr, nullptr,
                              nullptr),
                 SQLITE_OK);
        sqlite3_close(db);

        auto c = std::make_unique<AppController>(device.env());
        QCoro::waitFor(c->start());
        QVERIFY(!c->ready);
        QVERIFY(c->startError);
        QVERIFY2(c->startError->contains("no such table: " + table), qPrintable(*c->startError));
        QVERIFY(logHas(*c, "Start failed: " + *c->startError));
        QCOMPARE(c->messages.contains("m1"), messagesTakenIn);
        // The one stored delivery must not be taken in, even in the rows where its table could be
        // read.
        QVERIFY(c->deliveries.isEmpty());
        QVERIFY(!c->discovery);
        // Nothing of the start is left running for the controller's end to meet.
        c.reset();
        QTest::qWait(50);
    }

    void nameOfAndLegacyChats() {
        TestDevice device;
        AppController c(device.env());
        QCoro::waitFor(c.start());
        Contact contact;
        // 32 characters is the form of a current id. "short" is neither that nor a group id with
        // "g_", so it counts as a legacy chat.
        contact.id = QString(32, 'a');
        contact.name = "Ada";
        c.contacts.insert(contact.id, contact);
        QCOMPARE(c.nameOf(c.selfId()), c.selfName());
        QCOMPARE(c.nameOf(contact.id), "Ada");
        QCOMPARE(c.nameOf("nobody"), "Unknown");
        QCOMPARE(c.nameOf("nobody", QString("Someone")), "Someone");
        QVERIFY(c.isLegacyChat("short"));
        QVERIFY(!c.isLegacyChat(contact.id));
        QVERIFY(!c.isLegacyChat("g_anything"));
        QVERIFY(!c.anyDropIns());
        // Changed in the map after the first question, so anyDropIns has to look at the contacts
        // afresh each time.
        c.contacts[contact.id].allowDropIn = true;
        QVERIFY(c.anyDropIns());
    }

    void repaintIsCoalesced() {
        TestDevice device;
        auto env = device.env();
        env.repaintMs = 30;
        AppController c(env);
        int notified = 0;
        connect(&c, &AppController::changed, [&] { ++notified; });
        // Three requests within the 30 ms share one timer. None of them may notify at once, and
        // the timer is given up when it fires.
        c._repaintSoon();
        c._repaintSoon();
        c._repaintSoon();
        QCOMPARE(notified, 0);
        QTRY_COMPARE(notified, 1);
        QVERIFY(!c.repaintTimer);
        // Two more periods, long enough for a second notice to show up if one had been scheduled.
        QTest::qWait(60);
        QCOMPARE(notified, 1);
    }

    void errorEntriesAndRotation() {
        const QDateTime at(QDate(2026, 3, 4), QTime(9, 5, 3, 7));
        // The second argument is the microseconds below the millisecond. 0 is left out, while 42
        // is written as three digits after .007, giving .007042.
        QCOMPARE(errorEntry(at, 0, "Uncaught error", "boom", QString()),
                 "--- 2026-03-04T09:05:03.007 Uncaught error\nboom\n\n");
        // The stack trace takes the place of the blank line that ends an entry without one.
        QCOMPARE(errorEntry(at, 42, "ctx", "e", "at a\nat b"),
                 "--- 2026-03-04T09:05:03.007042 ctx\ne\nat a\nat b\n");

        TestDevice device;
        const QString folder = device.path();
        const QString log = folder + "/errors.log";
        const QString old = folder + "/errors.old.log";
        // Rotation looks at the size before writing and needs more than 524288 bytes. A file of
        // exactly that size still takes the 10 bytes of the first entry; the second entry finds
        // 524298, moves the file aside and starts a new one.
        writeFile(log, QByteArray(524288, 'x'));
        appendErrorEntry(folder, "entry one\n");
        QVERIFY(!QFile::exists(old));
        QCOMPARE(QFileInfo(log).size(), 524288 + 10);
        appendErrorEntry(folder, "entry two\n");
        QCOMPARE(QFileInfo(old).size(), 524288 + 10);
        QCOMPARE(readFile(log), QByteArray("entry two\n"));
    }

    void keptErrorsReachTheLogAndTheFile() {
        TestDevice device;
        AppController c(device.env());
        // Makes this controller the receiver of kept errors for the whole process.
        _keepErrors(&c);
        keep("Uncaught error", "something broke", QString());
        QVERIFY(!logHas(c, "Error: something broke")); // added after the current task
        QTRY_VERIFY(logHas(c, "Error: something broke"));
        const QByteArray file = readFile(c.environment().supportDir + "/errors.log");
        QVERIFY(file.contains(" Uncaught error\nsomething broke\n\n"));
        // Resets that receiver while the controller still exists, so an error in a later test does
        // not reach a destroyed object.
        _keepErrors(nullptr);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The generated file included after
// it holds the meta-object code for Gate and TestController, which are declared in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestController)
#include "test_controller.moc"
