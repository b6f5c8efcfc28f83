// The holding side of the relay with real devices in one process: a relay device, origins that
// speak to it by hand with real sealing, and a recipient that takes what the relay hands over
// and answers as it is told.
#include "async.h"
#include "cut_source.h"
#include "json_text.h"
#include "relay/relay.h"
#include "test_devices.h"

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Sizes in megabytes are binary throughout these tests: a cap of 1 stands for 1048576 bytes, which
// the admission rows check to the byte.
constexpr qint64 kMiB = 1048576;
const QString kType = QStringLiteral("_corvane._tcp");

// The timer lives in the coroutine's frame, so it survives the suspension, and the event loop
// keeps running meanwhile. That matters to the hold loop in Recipient: the relay runs in the same
// process and must go on working while an answer is held back.
QCoro::Task<> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// A recipient device that exists as keys and a server: it opens what the relay hands over,
// records it, and answers with the status `answer` gives for the n-th request (from 0).
struct Recipient {
    // Supplies the key pair behind id() and opens the sealed envelopes, so this recipient can read
    // only what the relay sealed for exactly this identity.
    Stranger me;
    HttpServer server;
    struct Got {
        QString path;
        QJsonObject envelope;
        QByteArray body;
        QString fromId;
    };
    // Filled in order of arrival and before the answer goes out. A test can therefore wait for
    // got.size() to grow while the relay is still waiting, and the position in the list is the
    // number that `answer` receives.
    QList<Got> got;
    // Accepts everything by default. A status other than 200 is sent with the error "not for me",
    // the text that the relay's log is later searched for.
    std::function<int(int)> answer = [](int) { return 200; };
    // While true, requests are recorded but not answered. Tests set it to freeze a hand-off run in
    // the middle and look at the relay's memory and disk in that state.
    bool hold = false;
    int inFlight = 0;
    // The highest number of hand-overs that were open at the same moment. It stays 1 as long as
    // the relay sends one item and waits for its answer before the next, and would reach 2 if two
    // runs overlapped.
    int mostInFlight = 0;

    // The handler captures `this`, so the object has to stay where it was built. Port 0 lets the
    // system choose a free port; service() reads the chosen one back, which is why it can be
    // published only after listen().
    explicit Recipient(const QString &name) {
        me.name = name;
        server.setHandler([this](std::shared_ptr<HttpRequest> r) { return serve(r); });
        server.listen(QHostAddress::LocalHost, 0);
    }
    QString id() const { return me.keys->id(); }
    // Handles one request from start to end: tells who it is, or else reads the body, opens the
    // envelope with the sender's key, records the entry, waits while `hold` is set and then
    // answers as `answer` decides. The relay sees a status only after the last step.
    QCoro::Task<> serve(std::shared_ptr<HttpRequest> request) {
        // Who it is, as every device tells whoever asks.
        if (request->method() == "GET" && request->path() == "/") {
            // Answered before the counters and `got` are touched. A probe for the identity thus
            // neither shifts the number given to `answer` nor counts as an overlapping hand-over.
            const QJsonObject info{{"app", "corvane"},
                                   {"id", id()},
                                   {"name", me.name},
                                   {"pk", me.keys->encodedPublicKey()},
                                   {"av", ""}};
            co_await peerkit::reply(request, 200, info);
            co_return;
        }
        ++inFlight;
        mostInFlight = std::max(mostInFlight, inFlight);
        std::unique_ptr<ByteSource> source = request->body();
        const QByteArray body = co_await readAll(std::move(source));
        const QString fromId = request->query().value("fromId").value_or(QString());
        // The sender names itself in the query with id and key; the envelope opens only with that
        // key, so a successful open also shows that the relay, and not the origin, sealed the
        // outer layer.
        const auto key = keyForId(fromId, request->query().value("fromKey").value_or(QString()));
        Got entry{request->path(), {}, {}, fromId};
        if (request->path() == "/relayed") {
            entry.envelope = me.keys->openJson(fromId, *key, "relayed", body).toObject();
        } else {
            // For a file the sealed envelope travels as text in a header, under its own purpose
            // "relayed-file". The body stays what the origin uploaded and is recorded without
            // being opened, so tests can compare it byte for byte.
            const auto sealed = decodeBase64Text(request->headers().value("x-corvane-meta"));
            entry.envelope = me.keys->openJson(fromId, *key, "relayed-file", *sealed).toObject();
            entry.body = body;
        }
        // Taken before the append, so it equals the position of this entry in `got`: the first
        // hand-over is 0, the second 1.
        const int index = int(got.size());
        got.append(entry);
        // Polls instead of waiting for a signal, so a test only has to set the flag back to false;
        // the answer follows within about 10 ms of event loop time.
        while (hold)
            co_await pause(10);
        // Called after the hold loop, so an `answer` that itself changes `hold` affects the
        // following request and not the one being answered now. The test of what is written down
        // during a run depends on this order.
        const int status = answer(index);
        // Lowered before the reply is sent. The relay may start the next item as soon as it has
        // the answer, and counting down afterwards could make two requests in a row look like an
        // overlap.
        --inFlight;
        const QJsonObject answer = status == 200 ? QJsonObject() : errorBody("not for me");
        co_await peerkit::reply(request, status, answer);
    }
    // Publishing this record is how a test makes the recipient "come back": the relay sees it
    // through the fake network and starts to hand over. The TXT values repeat what the GET answer
    // tells, so both ways of learning about the device agree.
    FakeDnsSdNetwork::Service service() const {
        FakeDnsSdNetwork::Service s;
        s.name = me.name + QStringLiteral(" \u00B7 ") + id().left(4);
        s.type = kType;
        s.port = server.serverPort();
        // The same id, name and key as in the answer to "/", here as the bytes a TXT record
        // carries.
        s.txt = {{"id", id().toUtf8()},
                 {"name", me.name.toUtf8()},
                 {"pk", me.keys->encodedPublicKey().toUtf8()},
                 {"av", ""}};
        s.addresses = {"127.0.0.1"};
        return s;
    }
    // Names the received items in order of arrival. It works because Origin puts the item's id
    // into the content: as the blob of a message, and as the description of a file. With a blob of
    // its own choosing a test gets that text here instead.
    QStringList ids() const {
        QStringList out;
        for (const auto &g : got)
            out.append(g.path == "/relayed"
                           ? QString::fromUtf8(*decodeBase64Text(g.envelope["blob"].toString()))
                           : g.envelope["meta"].toString());
        return out;
    }
};

// An origin: leaves items with the relay by hand. Message blobs are the id's bytes, so what the
// recipient gets tells which item it was.
struct Origin : Stranger {
    explicit Origin(const QString &n) { name = n; }
    // Seals the request for the relay and posts it. An empty blob is replaced by the id, so this
    // helper cannot send an empty message; tests that need to recognise a second copy pass a
    // different text, such as "again".
    Reply store(const Node &relay, const QString &to, const QString &id, QByteArray blob = {}) {
        if (blob.isEmpty())
            blob = id.toUtf8();
        // The blob is encoded once more inside the sealed request: the relay opens the outer layer
        // to learn recipient and id, and keeps the inner bytes as they are.
        const QByteArray body = sealFor(*relay.c, "relay-store",
                                        {{"to", to}, {"id", id}, {"blob", encodeSealedText(blob)}});
        return post(relay->port(), "/relay-store", query(), body);
    }
    // The description ("meta") is the id unless given.
    HttpHeaders fileHeader(const Node &relay, const QString &to, const QString &id, qint64 size,
                           const QJsonValue &type = QJsonValue(), const QString &meta = {}) {
        // "size" is what the origin claims for the body, apart from the length of the HTTP
        // request. Tests let the two disagree to reach the "wrong length" answer.
        QJsonObject map{
            {"to", to}, {"id", id}, {"size", size}, {"meta", meta.isEmpty() ? id : meta}};
        // A null type leaves the key out altogether, so the relay sees a request without "type"
        // and not one with a null in it.
        if (!type.isNull())
            map["type"] = type;
        HttpHeaders headers;
        headers.set("x-corvane-meta",
                    encodeSealedText(sealFor(*relay.c, "relay-file", map)).toLatin1());
        return headers;
    }
    // Uploads `stream` under a description that states its full size. A `source` of its own
    // changes how the bytes arrive, for example broken off half way, without changing what was
    // promised; a negative `length` means the size of `stream`.
    Reply storeFile(const Node &relay, const QString &to, const QString &id,
                    const QByteArray &stream, std::unique_ptr<ByteSource> source = nullptr,
                    qint64 length = -1) {
        if (!source)
            source = std::make_unique<BytesSource>(stream);
        return exchange("POST", relay->port(), "/relay-file", query(), std::move(source),
                        length < 0 ? stream.size() : length,
                        fileHeader(relay, to, id, stream.size()));
    }
    // Without a recipient, as an older version asks.
    QJsonObject status(const Node &relay, const QJsonValue &ids,
                       const std::optional<QString> &to = std::nullopt) {
        // "to" is added only when a recipient was given, since the relay treats a missing
        // recipient differently from a named one: it then speaks for the copies of an id together.
        QJsonObject map{{"ids", ids}};
        if (to)
            map["to"] = *to;
        // The answer is sealed too, under the same purpose as the request, so it is opened here
        // with the relay's public key. The HTTP status is not looked at.
        const Reply r =
            post(relay->port(), "/relay-status", query(), sealFor(*relay.c, "relay-status", map));
        return keys->openJson(relay.id(), relay->keys()->publicKey(), "relay-status", r.body)
            .toObject();
    }
};

// Byte i is seed + 7 * i, cut to eight bits: for the seed 'a' (97) the bytes run 97, 104, 111 and
// so on, repeating after 256. Content that was shifted, cut or mixed with that of another seed
// therefore fails a comparison.
QByteArray bytesOf(qint64 n, char seed) {
    QByteArray out(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        out[i] = char(seed + i * 7);
    return out;
}

// Something that is not an array gives an empty list, and an element that is not text gives an
// empty string, so a malformed answer shows up as a mismatch and not as a crash.
QStringList strings(const QJsonValue &array) {
    QStringList out;
    for (const auto &v : array.toArray())
        out.append(v.toString());
    return out;
}

// Sends a request whose answer the caller takes later.
QCoro::Task<int> sendLater(HttpClient *client, QUrl url, HttpHeaders headers,
                           std::unique_ptr<ByteSource> body, qint64 length) {
    // The parameters are taken by value where the caller's temporaries would be gone by the time
    // the coroutine resumes; only the client has to outlive the task.
    const QByteArray method = "POST";
    auto response = co_await client->send(method, url, headers, std::move(body), length);
    std::unique_ptr<ByteSource> answer = response->body();
    // Reads the answer to its end before returning the status, so a finished task means the whole
    // exchange is over and not just its head.
    co_await readAll(std::move(answer));
    co_return response->status();
}

// Tries the stored kinds one after the other and writes them as text, so seven settings of
// different types can be compared in a single list: a cap of 10 becomes "10", an empty list of
// people "[]", and a key with no value "-".
QString setting(SettingsStore &settings, const QString &key) {
    if (const auto text = settings.string(key))
        return *text;
    if (const auto number = settings.integer(key))
        return QString::number(*number);
    if (const auto list = settings.stringList(key))
        return "[" + list->join(",") + "]";
    return "-";
}

// Tests ask for the hub again at each use and keep no reference to it over a restart of the node.
RelayHub &hub(const Node &node) {
    return node->relays();
}
// Runs `task` and sets `done` once it has completed.
QCoro::Task<> settle(QCoro::Task<> task, bool *done) {
    // The flag is set only if the task ends normally; an exception passes on and leaves it false.
    // `done` is a plain pointer, so the variable must outlive the task.
    co_await std::move(task);
    *done = true;
}

// Fills in the mode alone when the caller gave none. The remaining fields that are not set keep
// the value the relay already has, so turnOn(relay, {.capMb = 1}) changes mode and space and
// nothing else.
void turnOn(const Node &node, RelaySettings settings = {}) {
    if (!settings.mode)
        settings.mode = RelayMode::everyone;
    await(hub(node).save(settings));
}

// --- This device's own side: what it leaves with relays and what relays hand it ---

// A relay that speaks to a recipient device by hand: it wraps what an origin sealed.
struct HandRelay : Stranger {
    HandRelay() { name = QStringLiteral("Rex"); }
    // Only the outer envelope is sealed here, with Rex's keys. The blob inside comes ready sealed
    // from whoever the test lets write it, which is what allows an envelope to name one origin and
    // carry the work of another.
    Reply message(const Node &to, const QJsonObject &envelope) {
        return post(to->port(), "/relayed", query(), sealFor(*to.c, "relayed", envelope));
    }
    // std::nullopt leaves the header out, to test a request that has none. An envelope without
    // "meta" is a different case, which passes the first decryption and is refused later.
    Reply file(const Node &to, const std::optional<QJsonObject> &envelope, const QByteArray &body) {
        HttpHeaders headers;
        if (envelope)
            headers.set("x-corvane-meta",
                        encodeSealedText(sealFor(*to.c, "relayed-file", *envelope)).toLatin1());
        return post(to->port(), "/relayed-file", query(), body, headers);
    }
};

// The part of an envelope that says who wrote the item. Tests change single fields of it, for
// example the key, to build envelopes whose id and key do not belong together.
QJsonObject originOf(const Stranger &who) {
    return {{"id", who.keys->id()}, {"name", who.name}, {"key", who.keys->encodedPublicKey()}};
}

// The sender's id is a parameter and is not taken from whoever seals the text, so a test can have
// Olga seal a message that claims another author.
QJsonObject textWire(const QString &id, const QString &senderId, const QString &text) {
    return {{"id", id},
            {"senderId", senderId},
            {"senderName", "Olga"},
            {"text", text},
            {"ts", 1700000000000.0}};
}

// As with texts, the author is free to differ from the device that seals the description. The size
// given here is that of the plain content, not of the sealed stream that follows in the body.
QJsonObject fileWire(const QString &id, const QString &senderId, qint64 size) {
    return {{"id", id},
            {"senderId", senderId},
            {"senderName", "Olga"},
            {"kind", "file"},
            {"fileName", "a.bin"},
            {"fileSize", size},
            {"ts", 1700000000000.0}};
}

// The payload an origin seals for a recipient, as a direct send carries it.
QString sealedText(Stranger &author, const Node &to, const QString &purpose,
                   const QJsonObject &msg) {
    // A null group says that the message belongs to a conversation between two devices. The test
    // with a group message builds its own payload, since there the group has to be filled in.
    return encodeSealedText(
        author.sealFor(*to.c, purpose, {{"msg", msg}, {"group", QJsonValue()}}));
}

QByteArray sealedStream(Stranger &author, const Node &to, const QString &id,
                        const QByteArray &bytes) {
    // The purpose contains the message id, so the stream belongs to this one file: it must be the
    // same id as in the description, or the recipient could not open it. The sealed bytes are
    // collected in memory before they are returned.
    return await(readAll(author.keys->sealStream(to.id(), to->keys()->publicKey(), "file:" + id,
                                                 std::make_unique<BytesSource>(bytes))));
}

// Replaces a file of the same name and returns the full path. A failed write ends the whole
// program, since a test that went on without its file would fail somewhere else with a misleading
// message.
QString writeFile(const QString &folder, const QString &name, const QByteArray &bytes) {
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// A missing file and an empty one both give an empty array. Tests that need to tell them apart ask
// QFileInfo.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A relay's "index.json" of `count` held items from `from` to `to`, written by hand with a file
// of `bytes` for each in `dir`: that many items through the routes would take long for what they
// show.
void writeHeldIndex(const QString &dir, int count, const QString &idPrefix, const Stranger &from,
                    const QString &to, const QByteArray &bytes, qint64 at) {
    // Sender name, kind and description are left out of the entries, so loading them also
    // exercises the defaults. The running relay does not notice the new index; a restart has to
    // follow before the items count.
    QJsonArray held;
    for (int i = 0; i < count; ++i) {
        const QString name = QString("item%1.bin").arg(i);
        writeFile(dir, name, bytes);
        held.append(QJsonObject{{"id", idPrefix + QString::number(i)},
                                {"from", from.keys->id()},
                                {"fromKey", from.keys->encodedPublicKey()},
                                {"to", to},
                                {"size", bytes.size()},
                                {"at", at},
                                {"path", name}});
    }
    writeFile(dir, "index.json", QJsonDocument(QJsonObject{{"held", held}}).toJson());
}

// The bytes the index spends on the held items, which count against the space with their content.
qint64 entryBytes(const Node &relay) {
    // Takes the text of the "held" array as it stands in the file and removes two brackets and the
    // commas between entries: for three items, length - 2 - 2. With none the text is "[]" and the
    // result 0. It is right only while the items are in index.json itself and not in the journal.
    const QByteArray held = jsonTextAt(contents(relay->relays().dir() + "/index.json"), {"held"});
    const qint64 count = relay->relays().heldCount();
    return held.size() - 2 - std::max<qint64>(0, count - 1); // brackets and commas
}

// The ids that a relay started from its folder now would hold: the entries of "index.json",
// then the whole lines of its journal, whose files are there, read as the relay reads them.
QStringList heldOnDisk(const QString &dir) {
    // Ordered, because tests compare the ids as a list: they come out in the order in which the
    // entries were first met.
    OrderedMap<QString, QString> held; // key -> id
    // Adds an entry or replaces an earlier one with the same key. If its file is missing, the key
    // is removed as well, so a later entry without a file cannot leave an older one standing.
    const auto take = [&](const QJsonValue &entry) {
        const RelayHeld item = RelayHeld::fromJson(entry, dir);
        const QString key = RelayHub::_key(item.from, item.to, item.id);
        if (QFileInfo(item.path).isFile())
            held.insert(key, item.id);
        else
            held.remove(key);
    };
    // A missing or unreadable index gives an empty array here, so the result then depends on the
    // journal alone.
    const QJsonValue index =
        QJsonDocument::fromJson(contents(dir + "/index.json")).object().value("held");
    for (const QJsonValue &entry : index.toArray())
        take(entry);
    // Splitting gives at least one part even for an empty file, so there is something to remove.
    // With "a\nb\n" the last part is empty and both lines stay; with "a\nb" the unfinished "b" is
    // dropped, because a change counts only once its line end is written.
    QList<QByteArray> lines = contents(dir + "/index.journal").split('\n');
    lines.removeLast(); // none, or a line cut off
    for (const QByteArray &line : std::as_const(lines)) {
        // A line either holds an item or drops a key, and the lines are applied in order, so a
        // drop after a store wins and the other way round. Other kinds of change do not alter
        // which items are held.
        const QJsonObject change = QJsonDocument::fromJson(line).object();
        if (change.contains("held"))
            take(change.value("held"));
        else if (change.contains("drop"))
            held.remove(change.value("drop").toString());
    }
    return held.values();
}

// Stores a text and looks, the moment the answer comes, at what is on disk.
QCoro::Task<> storeAndLook(HttpClient *client, QUrl url, QByteArray body, QString dir, QString id,
                           int *status, bool *onDisk) {
    const QByteArray method = "POST";
    HttpHeaders headers;
    headers.set("Content-Type", "application/octet-stream");
    // Addresses, texts and the sealed body are parameters by value because the loop that starts
    // this coroutine has long moved on when it resumes. The three pointers refer to variables that
    // the test keeps until every store has ended.
    auto response = co_await client->send(method, url, headers, std::make_unique<BytesSource>(body),
                                          body.size());
    *status = response->status();
    *onDisk = heldOnDisk(dir).contains(id);
    // The rest of the answer is read only after the look at the disk. Reading first would give the
    // relay time to finish a write that should have been done before it answered.
    std::unique_ptr<ByteSource> answer = response->body();
    co_await readAll(std::move(answer));
}

// What a fresh look over the held items gives: all they take, how many they are, for how many
// recipients, and per sender.
struct Scan {
    // Sum of `kept` over the items, which covers the index entry as well as the content.
    qint64 bytes = 0;
    int count = 0;
    int recipients = 0;
    // A sender without items has no entry, and value() then gives a tally of zeros. That is how
    // the comparison also catches a count that did not fall back to 0.
    QHash<QString, RelayTally> from;
};
// Counts from nothing on each call and reads only held(), so it shares no running total with the
// relay; an error in the relay's bookkeeping cannot repeat itself here.
Scan scan(const RelayHub &relay) {
    Scan out;
    QSet<QString> to;
    for (const RelayHeld &item : relay.held()) {
        out.bytes += item.kept;
        ++out.count;
        to.insert(item.to);
        out.from[item.from].bytes += item.kept;
        ++out.from[item.from].count;
    }
    out.recipients = int(to.size());
    return out;
}

// The counts the relay keeps as it goes, against a fresh scan; the step names a mismatch.
bool countsMatch(const RelayHub &relay, const QStringList &senders, const char *step) {
    const Scan fresh = scan(relay);
    // The recipients are compared as a number too: an item that goes must lower heldFor() only if
    // it was the last one for that device.
    bool same = relay.heldBytes() == fresh.bytes && relay.heldCount() == fresh.count &&
                relay.heldFor() == fresh.recipients;
    // Only the senders named by the caller are compared one by one. Including one whose items have
    // gone checks that its tally is back to zero.
    for (const QString &from : senders) {
        const RelayTally kept = relay.heldFrom(from);
        same = same && kept.bytes == fresh.from.value(from).bytes &&
               kept.count == fresh.from.value(from).count;
    }
    if (!same)
        qWarning("%s: the relay counts %lld bytes in %d items for %d recipients, a scan %lld in "
                 "%d for %d",
                 step, static_cast<long long>(relay.heldBytes()), relay.heldCount(),
                 relay.heldFor(), static_cast<long long>(fresh.bytes), fresh.count,
                 fresh.recipients);
    // Returns the result instead of failing here, so that the QVERIFY in the test reports its own
    // line; the warning above it adds the numbers and the step.
    return same;
}

// With `flag` false it waits for a peer that is seen and does not relay. A peer that is not seen
// at all gives false either way, so "not a relay" is never confused with "gone".
bool seesRelay(const Node &node, const Node &relay, bool flag = true) {
    const auto peer = node->discovery->peerById(relay.id());
    return peer && peer->relay == flag;
}

} // namespace

// Each slot builds its own fake network and devices, so no state passes from one test to the next.
// Most follow one pattern: turn the relay on, leave items by hand, let a recipient appear or not,
// then look at the counts, the disk and the log.
class TestRelay : public QObject {
    Q_OBJECT

private slots:
    void settingsLoad_data() {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("holds");
        QTest::addColumn<QStringList>("people");
        QTest::addColumn<QList<int>>("numbers"); // cap, days, max file, share
        // What the relay falls back to for a number that was not stored: 2048 MB of space, 7 days,
        // files up to 100 MB and a share of 25 % per sender.
        const QList<int> defaults{2048, 7, 100, 25};
        QTest::newRow("nothing stored") << QVariantMap{} << "off"
                                        << "everything" << QStringList{} << defaults;
        // A word that names no mode loads as "off", so a stray value cannot make a device start to
        // relay.
        QTest::newRow("on is no mode") << QVariantMap{{"relay_mode", "on"}} << "off"
                                       << "everything" << QStringList{} << defaults;
        // "a" is stored twice and loads once, with the order of first appearance kept.
        QTest::newRow("chosen") << QVariantMap{{"relay_mode", "chosen"},
                                               {"relay_people", QStringList{"a", "b", "a"}}}
                                << "chosen"
                                << "everything" << QStringList{"a", "b"} << defaults;
        // The boolean key "relay_files" is read when "relay_holds" is missing: false becomes
        // "text" and true, in the next row, "everything". The mode is not derived from it and
        // stays off.
        QTest::newRow("older files off") << QVariantMap{{"relay_files", false}} << "off"
                                         << "text" << QStringList{} << defaults;
        QTest::newRow("older files on") << QVariantMap{{"relay_files", true}} << "off"
                                        << "everything" << QStringList{} << defaults;
        // Both keys are present and disagree; the newer one decides, so the older false does not
        // turn "media" into "text".
        QTest::newRow("holds wins")
            << QVariantMap{{"relay_holds", "media"}, {"relay_files", false}} << "off"
            << "media" << QStringList{} << defaults;
        // "all" is not a known value, so it counts as missing and the older key is asked after
        // all. The result is "text" and not the default "everything".
        QTest::newRow("unknown holds falls back")
            << QVariantMap{{"relay_holds", "all"}, {"relay_files", false}} << "off"
            << "text" << QStringList{} << defaults;
        QTest::newRow("numbers") << QVariantMap{{"relay_mode", "everyone"},
                                                {"relay_cap_mb", 10},
                                                {"relay_days", 3},
                                                {"relay_max_file_mb", 25},
                                                {"relay_share", 100}}
                                 << "everyone"
                                 << "everything" << QStringList{} << QList<int>{10, 3, 25, 100};
    }
    void settingsLoad() {
        QFETCH(QVariantMap, stored);
        QFETCH(QString, mode);
        QFETCH(QString, holds);
        QFETCH(QStringList, people);
        QFETCH(QList<int>, numbers);
        TestDevice dir;
        Environment env = dir.env();
        // The store has a separate setter for each kind of value, so the type inside the QVariant
        // picks the one to call. The values must be in place before the controller loads them.
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const QVariant v = it.value();
            if (v.typeId() == QMetaType::Bool)
                env.settings->setBool(it.key(), v.toBool());
            else if (v.typeId() == QMetaType::Int)
                env.settings->setInt(it.key(), v.toInt());
            else if (v.typeId() == QMetaType::QStringList)
                env.settings->setStringList(it.key(), v.toStringList());
            else
                env.settings->setString(it.key(), v.toString());
        }
        AppController controller(env);
        RelayHub &relay = controller.relays();
        // The controller is not started here; load() alone reads the settings and creates the
        // folder that the last check looks for.
        await(relay.load());
        QCOMPARE(relay.modeName(), mode);
        QCOMPARE(relay.holdsName(), holds);
        QCOMPARE(relay.people(), people);
        // The extra parentheses keep the commas of the braced list from being read as separate
        // arguments of the macro.
        QCOMPARE((QList<int>{relay.capMb(), relay.days(), relay.maxFileMb(), relay.sharePercent()}),
                 numbers);
        QVERIFY(QFileInfo(env.supportDir + "/relay").isDir());
    }

    // Every save writes all seven keys, logs the state, and touches the DNS-SD record only when
    // relaying starts or stops.
    void saveAndAnnounce() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        // The first record has to be out before anything is saved, or the count of published
        // records taken later could include it.
        QVERIFY(eventually([&] { return network.services().size() == 1; }));
        // Reads the flag from the record that is published at the moment of the call. "-" covers a
        // record without the key, and also a network with no record at all, since value(0) then
        // gives an empty one.
        const auto relayFlag = [&] {
            return txtValue(network.services().value(0).txt, "relay").value_or("-");
        };
        // Only the space is given, so the mode stays off; the save still writes the remaining keys
        // with their defaults and logs the state it ended in.
        await(hub(relay).save({.capMb = 10}));
        SettingsStore &settings = *relay.env.settings;
        QStringList written;
        for (const char *key : {"relay_mode", "relay_people", "relay_cap_mb", "relay_days",
                                "relay_holds", "relay_max_file_mb", "relay_share"})
            written.append(setting(settings, key));
        QCOMPARE(written, (QStringList{"off", "[]", "10", "7", "everything", "100", "25"}));
        QVERIFY(relay.logged("Stopped relaying"));
        QCOMPARE(relayFlag(), QString("-"));

        await(hub(relay).save({.mode = RelayMode::chosen, .people = QStringList{"x", "y"}}));
        QVERIFY(relay.logged("Relaying for 2 chosen people"));
        QVERIFY(eventually([&] { return relayFlag() == "1"; }));
        // Counts the records published so far. Going from chosen people to everyone leaves the
        // flag at 1, so the number must not grow.
        const int published = int(network.history.size());
        await(hub(relay).save({.mode = RelayMode::everyone}));
        QVERIFY(relay.logged("Relaying for everyone on this network"));
        // A missing event cannot be waited for, so the test gives a late record 100 ms to appear
        // before it compares the count.
        QTest::qWait(100);
        QCOMPARE(network.history.size(), published); // still relaying: the record stays
        await(hub(relay).save({.mode = RelayMode::off}));
        QVERIFY(eventually([&] { return relayFlag() == "-"; }));

        // What was saved comes back after a restart, and the first record carries the flag.
        await(hub(relay).save({.mode = RelayMode::everyone}));
        relay.restart();
        // The 10 was saved at the very beginning, and the later saves gave only mode and people.
        // It is still there after the restart because a field that is not set leaves the stored
        // value alone.
        QCOMPARE(hub(relay).capMb(), 10);
        QCOMPARE(hub(relay).mode(), RelayMode::everyone);
        QVERIFY(eventually([&] { return relayFlag() == "1"; }));
    }

    // The rows ask the admission check directly, without any upload, so sizes of a hundred
    // megabytes cost nothing. An empty answer means the item would be taken.
    void admission_data() {
        QTest::addColumn<QString>("setup"); // mode/holds/cap/maxFile/share
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("answer");
        const qint64 huge = 50 * kMiB;
        QTest::newRow("off, whatever the size") << "off"
                                                << "a"
                                                << "b" << huge << "file"
                                                << "not a relay";
        QTest::newRow("to itself") << "everyone"
                                   << "a"
                                   << "a" << 1LL << "text"
                                   << "bad recipient";
        // "SELF" is a placeholder: the relay's id is not known before its node exists, so the test
        // puts it in later.
        QTest::newRow("to this device") << "everyone"
                                        << "a"
                                        << "SELF" << 1LL << "text"
                                        << "bad recipient";
        // The list of chosen people holds "c" alone. One side of the transfer is enough: this row
        // has "c" as sender, the next as recipient, and the third has neither and is refused.
        QTest::newRow("chosen sender") << "chosen"
                                       << "c"
                                       << "b" << 1LL << "text"
                                       << "";
        QTest::newRow("chosen recipient") << "chosen"
                                          << "a"
                                          << "c" << 1LL << "text"
                                          << "";
        QTest::newRow("nobody chosen") << "chosen"
                                       << "a"
                                       << "b" << 1LL << "text"
                                       << "not relaying for you";
        // With "media", voice and photos pass while videos and files do not; "text" refuses photos
        // as well. The answer names the kind, so the sender can tell a refused kind from a refused
        // size.
        QTest::newRow("media voice") << "everyone/media"
                                     << "a"
                                     << "b" << 1LL << "voice"
                                     << "";
        QTest::newRow("media photo") << "everyone/media"
                                     << "a"
                                     << "b" << 1LL << "photo"
                                     << "";
        QTest::newRow("media video") << "everyone/media"
                                     << "a"
                                     << "b" << 1LL << "video"
                                     << "not holding videos";
        QTest::newRow("media file") << "everyone/media"
                                    << "a"
                                    << "b" << 1LL << "file"
                                    << "not holding files";
        QTest::newRow("text photo") << "everyone/text"
                                    << "a"
                                    << "b" << 1LL << "photo"
                                    << "not holding photos";
        // A text has a limit of its own, exactly 1 MiB, which does not depend on the settings for
        // files: the next row is one byte longer and refused although 100 MB are allowed for a
        // file.
        QTest::newRow("text at the limit") << "everyone"
                                           << "a"
                                           << "b" << kMiB << "text"
                                           << "";
        QTest::newRow("text over") << "everyone"
                                   << "a"
                                   << "b" << kMiB + 1 << "text"
                                   << "too big";
        // 100 MiB are 104857600 bytes, so this size lies 25608 above the plain figure and still
        // passes, while one byte more does not.
        QTest::newRow("file at the limit") << "everyone"
                                           << "a"
                                           << "b" << 104883208LL << "file"
                                           << "";
        QTest::newRow("file over") << "everyone"
                                   << "a"
                                   << "b" << 104883209LL << "file"
                                   << "file too big";
        // 10 MiB are 10485760 bytes, so 2569 above is already too much here, though 25608 were
        // allowed with 100 MiB: the allowance grows with the limit.
        QTest::newRow("file over a 10 MB limit") << "everyone/everything/2048/10"
                                                 << "a"
                                                 << "b" << 10488329LL << "file"
                                                 << "file too big";
        QTest::newRow("space exactly") << "everyone/everything/1/100/100"
                                       << "a"
                                       << "b" << kMiB << "file"
                                       << "";
        // With a share of 100 % the sender's limit and the space are both 1 MiB. The answer is
        // that the relay is full, so the space is reported ahead of the share.
        QTest::newRow("space and a byte") << "everyone/everything/1/100/100"
                                          << "a"
                                          << "b" << kMiB + 1 << "file"
                                          << "relay is full";
        // Half of 2 MiB is 1 MiB for one sender. The next row is a byte above that while the relay
        // has a whole MiB left, so only the share can be the reason.
        QTest::newRow("share exactly") << "everyone/everything/2/100/50"
                                       << "a"
                                       << "b" << kMiB << "file"
                                       << "";
        QTest::newRow("share and a byte") << "everyone/everything/2/100/50"
                                          << "a"
                                          << "b" << kMiB + 1 << "file"
                                          << "holding too much from you";
    }
    void admission() {
        QFETCH(QString, setup);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(qint64, size);
        QFETCH(QString, type);
        QFETCH(QString, answer);
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        // The setup is a short text such as "everyone/everything/2/100/50": mode, what is held,
        // space, largest file, share. Parts missing at the end leave the defaults in place.
        const QStringList parts = setup.split('/');
        RelaySettings settings{.mode = relayModeNamed(parts[0]), .people = QStringList{"c"}};
        if (parts.size() > 1)
            settings.holds = relayHoldsNamed(parts[1]);
        if (parts.size() > 2)
            settings.capMb = parts[2].toInt();
        if (parts.size() > 3)
            settings.maxFileMb = parts[3].toInt();
        if (parts.size() > 4)
            settings.sharePercent = parts[4].toInt();
        await(hub(relay).save(settings));
        if (to == "SELF")
            to = relay.id();
        // No refusal comes back as an empty optional, written here as an empty string to compare
        // with the table.
        QCOMPARE(hub(relay)._refuse(from, to, size, type).value_or(QString()), answer);
    }

    // The bound of 2000 items per sender holds even with space left and a share of 100 %.
    void itemsPerSender() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay, {.sharePercent = 100});
        Origin olga("Olga");
        // The temporary device serves only for its id: a recipient that is nowhere on the network,
        // so nothing is handed over during the test.
        const QString to = Stranger().keys->id();
        // Written by hand: 2000 items through the routes would take long for what they show.
        QJsonArray held;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < 2000; ++i) {
            const QString name = QString("item%1.bin").arg(i);
            QFile file(hub(relay).dir() + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
            // "path" names a folder on another device. The items load nevertheless, which shows
            // that the relay goes by the file name and looks in its own folder; had it used the
            // path as written, the count after the restart would be 0.
            held.append(QJsonObject{{"id", QString("m%1").arg(i)},
                                    {"from", olga.keys->id()},
                                    {"fromKey", olga.keys->encodedPublicKey()},
                                    {"to", to},
                                    {"size", 1},
                                    {"at", now},
                                    {"path", "/elsewhere/" + name}});
        }
        QFile index(hub(relay).dir() + "/index.json");
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write(QJsonDocument(QJsonObject{{"held", held}}).toJson());
        index.close();
        // The relay reads its index at start-up, so the entries written by hand count from here
        // on.
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 2000);
        // The entries carry no kind, and one without it loads as a message.
        QCOMPARE(hub(relay).held().first().kind, QString("message"));
        const Reply refused = olga.store(relay, to, "m2000");
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.json()["error"].toString(), QString("holding too much from you"));
        // The same id from another sender is taken, so the bound belongs to a sender and not to
        // the relay as a whole.
        QCOMPARE(Origin("Omar").store(relay, to, "m2000").status, 200);
        QCOMPARE(hub(relay).heldCount(), 2001);
    }

    // Messages: stored once, as sent, named by the index; asked about only by their sender.
    void storeAndStatus() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita"); // away: nobody knows where she is
        const QByteArray blob = bytesOf(300, 'x');
        QCOMPARE(olga.store(relay, rita.id(), "m1", blob).json(), QJsonObject({{"ok", true}}));
        // The same request again is answered like the first and adds nothing. A sender that missed
        // the answer can therefore repeat itself.
        QCOMPARE(olga.store(relay, rita.id(), "m1", blob).json(), QJsonObject({{"ok", true}}));
        QCOMPARE(hub(relay).heldCount(), 1);
        QVERIFY(relay.logged("Holding a message from Olga for "));
        const RelayHeld item = hub(relay).held().first();
        // The file name follows from sender, recipient and id together, so tests can work out
        // where an item is kept without asking for it.
        QCOMPARE(item.path, hub(relay)._pathFor(RelayHub::_key(olga.keys->id(), rita.id(), "m1")));
        QFile file(item.path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), blob);
        QFile indexFile(hub(relay).dir() + "/index.json");
        QVERIFY(indexFile.open(QIODevice::ReadOnly));
        const QByteArray index = indexFile.readAll();
        // Compared as text, so the order of the fields and the lack of spaces count too.
        // entryBytes() and the space accounting measure this very text.
        QVERIFY(index.startsWith("{\"held\":[{\"id\":\"m1\",\"from\":\"" +
                                 olga.keys->id().toUtf8() +
                                 "\",\"fromName\":\"Olga\",\"fromKey\":\""));
        QVERIFY(index.contains("\"size\":300,"));
        QVERIFY(index.contains("\"meta\":null}],\"delivered\":{}}"));
        // The content is written under a name ending in ".part" first; once the store is answered,
        // no such file may remain.
        QVERIFY(!QFileInfo::exists(item.path + ".part"));

        // The request decrypts but has no "blob", which gives 400. A request that cannot be opened
        // is answered with 403 instead, as the file test shows.
        const Reply bad =
            post(relay->port(), "/relay-store", olga.query(),
                 olga.sealFor(*relay.c, "relay-store", {{"to", rita.id()}, {"id", "m2"}}));
        QCOMPARE(bad.status, 400);
        QCOMPARE(bad.json()["error"].toString(), QString("bad request"));

        // "m9" was not stored and appears in neither list, and the number 5 is skipped without
        // spoiling the rest of the request.
        const QJsonObject status = olga.status(relay, QJsonArray{"m1", "m9", 5});
        QCOMPARE(strings(status["held"]), QStringList{"m1"});
        QCOMPARE(strings(status["delivered"]), QStringList{});
        // Another sender asking for the same id gets two empty lists, the same answer as for an
        // item that does not exist, and so learns nothing about Olga's mail.
        QCOMPARE(Origin("Omar").status(relay, QJsonArray{"m1"}),
                 QJsonObject({{"delivered", QJsonArray()}, {"held", QJsonArray()}}));
        // A single text in place of an array asks for nothing; it is answered with empty lists and
        // not with an error.
        QCOMPARE(olga.status(relay, "m1"),
                 QJsonObject({{"delivered", QJsonArray()}, {"held", QJsonArray()}}));
    }

    // An offer asks in advance whether a file would be taken, so that no body is sent in vain. It
    // answers for the future upload and holds nothing itself.
    void offers() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay, {.holds = RelayHolds::text});
        Origin olga("Olga");
        const QString to = Stranger().keys->id();
        const auto offer = [&](const QString &id, const QString &type, qint64 size) {
            return post(relay->port(), "/relay-offer", olga.query(),
                        olga.sealFor(*relay.c, "relay-offer",
                                     {{"to", to}, {"id", id}, {"size", size}, {"type", type}}));
        };
        // This relay holds text only and the offer calls itself text, yet the refusal speaks of
        // files: whatever comes by this route is a file, whatever type it states.
        const Reply asText = offer("f1", "text", 10);
        QCOMPARE(asText.status, 403);
        QCOMPARE(asText.json()["error"].toString(), QString("not holding files"));
        QCOMPARE(olga.store(relay, to, "m1").status, 200);
        await(hub(relay).save({.mode = RelayMode::off}));
        // "m1" is already held, so the answer is yes although relaying is off by now and 5 GiB is
        // far above the limits. Whether an item is here is looked at before whether it would be
        // admitted.
        const Reply held = offer("m1", "file", 5 * 1024 * kMiB);
        QCOMPARE(held.status, 200);
        QCOMPARE(held.json(), QJsonObject());
        QCOMPARE(offer("m2", "file", 1).json()["error"].toString(), QString("not a relay"));
        QVERIFY(!relay.logged("Holding a file"));
    }

    // A file body arrives whole or leaves nothing behind; its length is checked before a byte
    // is written.
    void fileUploads() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        const QString to = Stranger().keys->id();
        const QByteArray stream = bytesOf(300000, 'f');
        // The path the upload will end at, worked out beforehand so that the test can watch for
        // its ".part" file.
        const QString path = hub(relay)._pathFor(RelayHub::_key(olga.keys->id(), to, "f1"));

        // The body and its HTTP length agree at 299999 bytes, but the sealed description says
        // 300000. The relay compares these two numbers and refuses before it opens a file.
        const Reply shortLength = exchange("POST", relay->port(), "/relay-file", olga.query(),
                                           std::make_unique<BytesSource>(stream.left(299999)),
                                           299999, olga.fileHeader(relay, to, "f1", 300000));
        QCOMPARE(shortLength.status, 403);
        QCOMPARE(shortLength.json()["error"].toString(), QString("wrong length"));

        bool broke = false;
        try {
            // The source breaks off after 150000 of 300000 bytes, so the exchange ends with an
            // exception on this side as well; the test goes on to see what the relay made of it.
            olga.storeFile(relay, to, "f1", stream, std::make_unique<CutSource>(stream, 150000));
        } catch (...) {
            broke = true;
        }
        QVERIFY(broke);
        // The relay learns of the broken connection a little later than the sender, hence the
        // wait. Only then is it certain that the half-written file was removed and not merely not
        // yet created.
        QVERIFY(eventually([&] { return !QFileInfo::exists(path + ".part"); }));
        QCOMPARE(hub(relay).heldCount(), 0);

        // The same id once more, complete this time. It is taken, so the failed attempt left no
        // reservation that would block it.
        const Reply whole = olga.storeFile(relay, to, "f1", stream);
        QCOMPARE(whole.json(), QJsonObject({{"ok", true}}));
        QCOMPARE(hub(relay).heldCount(), 1);
        const RelayHeld item = hub(relay).held().first();
        QCOMPARE(item.kind, QString("file"));
        QCOMPARE(item.meta, QString("f1"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), stream);
        // 300000 bytes divided by 1024 are 292.97, shown as 293 KB.
        QVERIFY(relay.logged("Holding a file (293 KB) from Olga for "));
        QCOMPARE(olga.storeFile(relay, to, "f1", stream).status, 200);
        QCOMPARE(hub(relay).heldCount(), 1);

        const Reply noHeader = post(relay->port(), "/relay-file", olga.query(), "x");
        QCOMPARE(noHeader.status, 403);
        QCOMPARE(noHeader.json()["error"].toString(), QString("could not decrypt"));
        // This header opens correctly but has neither size nor description, so the answer is 400;
        // without any header there is nothing to open and the answer is 403.
        HttpHeaders noMeta;
        noMeta.set("x-corvane-meta", encodeSealedText(olga.sealFor(*relay.c, "relay-file",
                                                                   {{"to", to}, {"id", "f2"}}))
                                         .toLatin1());
        const Reply bad = post(relay->port(), "/relay-file", olga.query(), stream, noMeta);
        QCOMPARE(bad.status, 400);
        QCOMPARE(bad.json()["error"].toString(), QString("bad request"));
    }

    // Uploads that arrive side by side are admitted against each other: two that together pass
    // the space cannot both be taken, and one item's body is not written twice at once.
    void uploadsSideBySide() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        // The space is 1048576 bytes. Two uploads of 600000 make 1200000 and cannot both fit,
        // while the share of 100 % keeps the sender's limit out of the way.
        turnOn(relay, {.capMb = 1, .sharePercent = 100});
        Origin olga("Olga");
        Origin omar("Omar");
        const QString to = Stranger().keys->id();
        const QByteArray stream = bytesOf(600000, 'a');
        // The first upload stops after 200000 bytes until this becomes false, which keeps it in
        // progress for as long as the test needs. The source reads it through a pointer, so it has
        // to outlive the task.
        bool hold = true;
        HttpClient client;
        client.setResponseTimeout(std::chrono::seconds(30));
        QCoro::Task<int> first = sendLater(
            &client, AppController::_uri("127.0.0.1", relay->port(), "/relay-file", olga.query()),
            olga.fileHeader(relay, to, "f1", stream.size()),
            std::make_unique<CutSource>(stream, 200000, &hold), stream.size());
        const QString part =
            hub(relay)._pathFor(RelayHub::_key(olga.keys->id(), to, "f1")) + ".part";
        // Bytes in the ".part" file prove that the first upload was admitted and is being written.
        // Without this wait the second one might be admitted first.
        QVERIFY(eventually([&] { return QFileInfo(part).size() > 0; }));
        // Only a third of the first file has arrived, yet Omar is refused: an upload takes up its
        // full announced size from the moment it is admitted.
        const Reply full = omar.storeFile(relay, to, "f2", stream);
        QCOMPARE(full.status, 403);
        QCOMPARE(full.json()["error"].toString(), QString("relay is full"));
        // The same item is already on its way, so a second body gets 409 and does not touch the
        // file being written.
        const Reply twice = olga.storeFile(relay, to, "f1", stream);
        QCOMPARE(twice.status, 409);
        hold = false;
        // Released, the first upload runs to its end as if nothing had happened; the two refused
        // requests did it no harm.
        QCOMPARE(await(std::move(first)), 200);
        QCOMPARE(hub(relay).heldBytes(), stream.size() + entryBytes(relay));
        QCOMPARE(omar.storeFile(relay, to, "f2", stream).json()["error"].toString(),
                 QString("relay is full"));
        // 600000 and 400000 make 1000000, which leaves 48576 bytes for the two index entries. Omar
        // was refused for his size and not shut out.
        const QByteArray small = bytesOf(400000, 'b');
        QCOMPARE(omar.storeFile(relay, to, "f3", small).status, 200);
    }

    // Ids and recipients become keys and file names: only plain ids are taken, whatever the
    // route, and a request with another keeps nothing.
    void plainIdsOnly() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        const QString to = Stranger().keys->id();
        // 128 characters are the longest id that is taken; the first case has one more.
        const QString longest(128, 'a');
        struct Case {
            const char *name;
            QString id;
            QString to;
            QString error; // empty: taken
            // A request head has room for 64 KiB: a larger id never reaches "/relay-file".
            bool fitsAHead = true;
        };
        const QList<Case> cases{
            {"id of 129 characters", QString(129, 'a'), to, "bad id"},
            {"id of a MiB", QString(1 << 20, 'a'), to, "bad id", false},
            {"id with a slash", "m/1", to, "bad id"},
            {"id going up", "..", to, "bad id"},
            {"empty id", "", to, "bad id"},
            {"recipient of 129 characters", "m1", QString(129, 'b'), "bad recipient id"},
            {"recipient with a slash", "m1", to + "/x", "bad recipient id"},
            {"recipient with a space", "m1", "a b", "bad recipient id"},
            {"id of 128 characters", longest, to, ""},
        };
        const QByteArray stream = bytesOf(1000, 's');
        // Counts accepted cases and not requests: offer, text and file of one case share sender,
        // recipient and id, so together they amount to a single held item.
        int taken = 0;
        for (const Case &c : cases) {
            // Each case goes through the three routes with the same id and recipient, since each
            // route reads them from a different place in the request.
            const Reply offered =
                post(relay->port(), "/relay-offer", olga.query(),
                     olga.sealFor(*relay.c, "relay-offer",
                                  {{"to", c.to}, {"id", c.id}, {"size", 1000}, {"type", "file"}}));
            const Reply stored = olga.store(relay, c.to, c.id, "blob");
            QList<Reply> replies{offered, stored};
            if (c.fitsAHead)
                replies.append(exchange(
                    "POST", relay->port(), "/relay-file", olga.query(),
                    std::make_unique<BytesSource>(stream), stream.size(),
                    olga.fileHeader(relay, c.to, c.id, stream.size(), QJsonValue(), "described")));
            for (const Reply &reply : replies) {
                if (c.error.isEmpty()) {
                    QVERIFY2(reply.status == 200, c.name);
                } else {
                    QVERIFY2(reply.status == 400, c.name);
                    QVERIFY2(reply.json() == errorBody(c.error), c.name);
                }
            }
            if (c.error.isEmpty())
                ++taken;
            // Checked after each case, so a refused id that was kept after all is reported under
            // its own name and not at the end. The accepted case stands last, so the count must
            // stay 0 until then.
            QVERIFY2(hub(relay).heldCount() == taken, c.name);
        }
        // Nothing of the refused ones on disk: one item file, and an index that names only it.
        const QStringList files =
            QDir(hub(relay).dir()).entryList({"*.bin", "*.part"}, QDir::Files);
        // Three requests of the accepted case led to one file: the offer wrote nothing, and the
        // upload found the item already held.
        QCOMPARE(files.size(), 1);
        // The refused id of a MiB would show at once in the size of the index, wherever in an
        // entry it had ended up.
        QVERIFY(QFileInfo(hub(relay).dir() + "/index.json").size() < 2000);
        QCOMPARE(hub(relay).held().first().id, longest);
    }

    // Everything an item keeps here counts against the space and the sender's share, not only
    // its content: a description large enough fills what its file alone would not.
    void spaceCountsTheWholeItem_data() {
        QTest::addColumn<int>("capMb");
        QTest::addColumn<int>("share");
        QTest::addColumn<int>("metaSize");
        QTest::addColumn<QString>("error");
        // The content is 30000 bytes short of 1 MiB. A description of 100 characters fits into
        // that gap, one of 40000 does not, although the content is the same in the three rows.
        QTest::newRow("the content alone fits") << 1 << 100 << 100 << "";
        QTest::newRow("the description fills the space") << 1 << 100 << 40000 << "relay is full";
        // Here the space is 2 MiB and half of it belongs to one sender, so the same 1 MiB is
        // reached through the share while the relay still has room.
        QTest::newRow("the description fills the share")
            << 2 << 50 << 40000 << "holding too much from you";
    }
    void spaceCountsTheWholeItem() {
        QFETCH(int, capMb);
        QFETCH(int, share);
        QFETCH(int, metaSize);
        QFETCH(QString, error);
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay, {.capMb = capMb, .sharePercent = share});
        Origin olga("Olga");
        const QString to = Stranger().keys->id();
        // 1048576 - 30000 = 1018576 bytes, chosen so that the description alone decides whether
        // the item fits.
        const QByteArray stream = bytesOf(kMiB - 30000, 'd');
        const QString meta(metaSize, 'm');
        const auto send = [&](const QString &path) {
            return exchange("POST", relay->port(), path, olga.query(),
                            std::make_unique<BytesSource>(stream), stream.size(),
                            olga.fileHeader(relay, to, "f1", stream.size(), QJsonValue(), meta));
        };
        const Reply reply = send("/relay-file");
        if (error.isEmpty()) {
            QCOMPARE(reply.status, 200);
            QCOMPARE(hub(relay).heldBytes(), stream.size() + entryBytes(relay));
            // Strictly more than content and description together, because the names of the
            // fields, the ids and the key in the index entry are counted as well.
            QVERIFY(hub(relay).heldBytes() > stream.size() + metaSize);
        } else {
            QCOMPARE(reply.status, 403);
            QCOMPARE(reply.json(), errorBody(error));
            QCOMPARE(hub(relay).heldCount(), 0);
        }
    }

    // Held items and delivered marks survive a restart; a damaged index is logged and leaves
    // the item files alone; an entry whose file went is not taken back.
    void restartKeepsWhatIsHeld() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200);
        QCOMPARE(olga.store(relay, rita.id(), "m2").status, 200);
        QCOMPARE(olga.storeFile(relay, rita.id(), "f1", bytesOf(70000, 'q')).status, 200);
        const QList<RelayHeld> before = hub(relay).held();
        relay.restart();
        QCOMPARE(hub(relay).held().size(), 3);
        // The order of storing is kept over a restart: the file was left last and is last again.
        QCOMPARE(hub(relay).held().last().meta, QString("f1"));
        // The two messages consist of their ids, two bytes each; the file adds 70000, and the
        // index entries make up the rest.
        QCOMPARE(hub(relay).heldBytes(), 2 + 2 + 70000 + entryBytes(relay));

        // The file of "m2" is taken away behind the relay's back. Its entry is still in the index,
        // and start-up drops it because there is nothing left to hand over.
        QFile::remove(before[1].path);
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 2);

        // Rita appears and takes the two items that remain. From here on the relay keeps marks in
        // place of items, and these are what the next restart has to bring back.
        network.publish(rita.service());
        QVERIFY(eventually([&] { return hub(relay).heldCount() == 0; }));
        relay.restart();
        QCOMPARE(hub(relay).delivered().size(), 2);
        QCOMPARE(olga.status(relay, QJsonArray{"m1", "f1"})["delivered"].toArray().size(), 2);

        // Rita has to be gone from the relay's view, or "m3" would be handed over at once and
        // there would be nothing held for the damaged index to lose.
        network.withdraw(rita.service().name);
        QVERIFY(eventually([&] { return !relay.sees(rita.id()); }));
        QCOMPARE(olga.store(relay, rita.id(), "m3").status, 200);
        const QString kept = hub(relay).held().first().path;
        QFile index(hub(relay).dir() + "/index.json");
        // An index cut off in the middle of its array, which is not valid JSON.
        QVERIFY(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
        index.write("{\"held\":[");
        index.close();
        relay.restart();
        QVERIFY(relay.logged("Could not read held messages: "));
        QCOMPARE(hub(relay).heldCount(), 0);
        // The items are no longer known, but their content stays on disk: a damaged index is no
        // reason to delete what it may have named.
        QVERIFY(QFileInfo::exists(kept));
    }

    // The counts that admission and the screens read are kept as items come and go, never
    // counted again: at every step they are what a scan of the held items gives, also after a
    // restart that reads the index and the journal of changes beside it.
    void countsMatchAScan() {
        FakeDnsSdNetwork network;
        // A clock of the test's own, passed to the node by pointer: raising the variable moves the
        // relay's time, and items age without waiting.
        qint64 clock = 1'700'000'000'000;
        Node relay(network, "r", "Rhea", &clock);
        turnOn(relay, {.days = 1, .sharePercent = 100});
        Origin olga("Olga"), omar("Omar");
        Recipient rita("Rita"), rosa("Rosa");
        const QStringList senders{olga.keys->id(), omar.keys->id()};
        // A large index, so that what follows goes to its journal.
        writeHeldIndex(hub(relay).dir(), 400, "h", omar, rosa.id(), "xy", clock);
        // Loads the 400 entries, which then stand for Omar and Rosa in the expected counts below.
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 400);
        QVERIFY(countsMatch(hub(relay), senders, "loaded"));

        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200);
        QCOMPARE(olga.store(relay, rita.id(), "m2", bytesOf(5000, 'a')).status, 200);
        QCOMPARE(olga.store(relay, rosa.id(), "m3").status, 200);
        QCOMPARE(omar.store(relay, rita.id(), "m4").status, 200);
        QCOMPARE(olga.storeFile(relay, rita.id(), "f1", bytesOf(70000, 'q')).status, 200);
        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200); // again: held once
        // The 400 from the index and five new items; the repeated "m1" adds none.
        QCOMPARE(hub(relay).heldCount(), 405);
        QCOMPARE(hub(relay).heldFor(), 2);
        QVERIFY(countsMatch(hub(relay), senders, "stored"));
        // Proves that the new items really went to the journal, so that the restarts further down
        // test the reading of both files.
        QVERIFY(QFileInfo::exists(hub(relay).dir() + "/index.journal"));

        clock += 12 * 3600 * 1000;
        QCOMPARE(olga.store(relay, rosa.id(), "m5").status, 200);
        // Rita takes all but her second item.
        rita.answer = [](int n) { return n == 1 ? 403 : 200; };
        // Four of the items are for Rita. Three are taken and one refused, and all four leave the
        // relay: 406 with "m5" become 402. The refused one must lower the counts just like the
        // others.
        network.publish(rita.service());
        QVERIFY(eventually([&] { return rita.got.size() == 4; }));
        // The last answer is given before the run has finished its own bookkeeping, so the counts
        // are compared only once the run is over.
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        QCOMPARE(hub(relay).heldCount(), 402);
        // Rita's items have gone and Rosa's remain, so the number of recipients falls from 2 to 1.
        // Olga keeps "m3" and "m5", both for Rosa.
        QCOMPARE(hub(relay).heldFor(), 1);
        QCOMPARE(hub(relay).heldFrom(olga.keys->id()).count, 2);
        QVERIFY(countsMatch(hub(relay), senders, "handed over"));
        network.withdraw(rita.service().name);
        QVERIFY(eventually([&] { return !relay.sees(rita.id()); }));

        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 402);
        QVERIFY(countsMatch(hub(relay), senders, "restarted after the hand-off"));

        // A day after the first ones: all but the last text are too old.
        clock += 13 * 3600 * 1000;
        // 12 and 13 hours make 25: the first items are past the limit of one day, while "m5", left
        // in between, is 13 hours old and stays.
        await(hub(relay).expire());
        QCOMPARE(hub(relay).heldCount(), 1);
        QCOMPARE(hub(relay).held().first().id, QString("m5"));
        QVERIFY(countsMatch(hub(relay), senders, "expired"));
        QCOMPARE(hub(relay).heldFrom(omar.keys->id()).count, 0);

        relay.restart();
        QVERIFY(countsMatch(hub(relay), senders, "restarted after expiry"));
        await(hub(relay).clear(olga.keys->id()));
        QCOMPARE(hub(relay).heldCount(), 0);
        // Exactly zero and not merely small: a byte counted on arrival and forgotten on leaving
        // would remain here.
        QCOMPARE(hub(relay).heldBytes(), 0);
        QVERIFY(countsMatch(hub(relay), senders, "cleared"));
        relay.restart();
        QCOMPARE(hub(relay).heldBytes(), 0);
        QVERIFY(countsMatch(hub(relay), senders, "restarted empty"));
    }

    // The space and a sender's share refuse at their limit, as the counts kept along the way
    // say, and take again once an item has gone; a restart counts the same.
    void capsRefuseAtTheLimit_data() {
        QTest::addColumn<int>("capMb");
        QTest::addColumn<int>("share");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("othersFit"); // whether another sender still has room
        QTest::newRow("the space") << 1 << 100 << "relay is full" << false;
        // Both rows reach their limit at 1 MiB, one through the space and one through half of 2
        // MiB. What differs is the reason given and whether Omar is still let in.
        QTest::newRow("a sender's share") << 2 << 50 << "holding too much from you" << true;
    }
    void capsRefuseAtTheLimit() {
        QFETCH(int, capMb);
        QFETCH(int, share);
        QFETCH(QString, error);
        QFETCH(bool, othersFit);
        FakeDnsSdNetwork network;
        // The time stands still, so the time stamps in the index have the same length in each
        // entry; the sums below are exact to the byte and depend on it.
        const qint64 clock = 1'700'000'000'000;
        Node relay(network, "r", "Rhea", &clock);
        turnOn(relay, {.capMb = capMb, .sharePercent = share});
        Origin olga("Olga"), omar("Omar");
        Recipient rita("Rita"), rosa("Rosa");
        const qint64 limit = qint64(capMb) * kMiB * share / 100; // 1 MiB in both rows
        // Blobs of six digits, so that each item's index entry is as long as the first one's.
        QCOMPARE(olga.store(relay, rosa.id(), "m1", bytesOf(100000, 'a')).status, 200);
        // What remains after the content is the cost of one index entry. It is measured and not
        // written as a constant, since it depends on the length of ids and keys.
        const qint64 entry = hub(relay).heldBytes() - 100000;
        // Stores an item that uses up the sender's room to the last byte: limit, less what is
        // held, less the entry the new item will need. For "m2" that is 1048576 - 100000 - 2 *
        // entry.
        const auto fill = [&](const QString &id) {
            const qint64 rest = limit - hub(relay).heldFrom(olga.keys->id()).bytes - entry;
            return olga.store(relay, rita.id(), id, bytesOf(rest, 'b'));
        };
        QCOMPARE(fill("m2").status, 200);
        // Reaching the limit exactly is allowed; only going beyond it is refused, which the single
        // byte of "m3" shows next.
        QCOMPARE(hub(relay).heldFrom(olga.keys->id()).bytes, limit);
        QVERIFY(countsMatch(hub(relay), {olga.keys->id()}, "full"));
        const Reply refused = olga.store(relay, rita.id(), "m3", "z");
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.json(), errorBody(error));
        QCOMPARE(omar.store(relay, rita.id(), "o1", "z").status, othersFit ? 200 : 403);
        // Removes Omar's item from the row where it was taken, so that both rows go on from the
        // same state. In the other row it drops nothing.
        await(hub(relay).clear(omar.keys->id()));

        // Rosa takes the first item: its room is free again, and full once more at the limit.
        network.publish(rosa.service());
        QVERIFY(eventually([&] { return rosa.got.size() == 1; }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rosa.id()); }));
        // Content and index entry of the delivered item are both given back; the mark that remains
        // for it is not charged to the sender.
        QCOMPARE(hub(relay).heldFrom(olga.keys->id()).bytes, limit - 100000 - entry);
        network.withdraw(rosa.service().name);
        QVERIFY(eventually([&] { return !relay.sees(rosa.id()); }));
        // From here the limit is tested against counts that were read from disk and no longer
        // against those kept along the way.
        relay.restart();
        QVERIFY(countsMatch(hub(relay), {olga.keys->id()}, "restarted"));
        // As large as the item that Rosa took, so it fits into the gap without a byte to spare,
        // and the one after it is refused again.
        QCOMPARE(olga.store(relay, rosa.id(), "m4", bytesOf(100000, 'c')).status, 200);
        QCOMPARE(hub(relay).heldFrom(olga.keys->id()).bytes, limit);
        QCOMPARE(olga.store(relay, rosa.id(), "m5", "z").json(), errorBody(error));
    }

    // A store that cannot be written answers an error and leaves what was held, and the index
    // that names it, as they were.
    void failedWrites() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        const QString to = Stranger().keys->id();
        QCOMPARE(olga.store(relay, to, "m1").status, 200);
        QFile indexFile(hub(relay).dir() + "/index.json");
        QVERIFY(indexFile.open(QIODevice::ReadOnly));
        // A copy of the index as it was before the failures, to show later that not one byte of it
        // has changed.
        const QByteArray index = indexFile.readAll();
        indexFile.close();
        // The index cannot be replaced while its temporary name is taken by a folder.
        QVERIFY(QDir(hub(relay).dir()).mkdir("index.json.tmp"));
        // The item file itself can be written; it is the index that fails. The store must then
        // count as failed, since a restart would not find the item.
        QCOMPARE(olga.store(relay, to, "m2").status, 500);
        QCOMPARE(olga.storeFile(relay, to, "f1", bytesOf(90000, 'e')).status, 500);
        QCOMPARE(hub(relay).heldCount(), 1);
        // The content of a failed store is removed again, or files that no index names would pile
        // up in the folder.
        QVERIFY(!QFileInfo::exists(hub(relay)._pathFor(RelayHub::_key(olga.keys->id(), to, "m2"))));
        const QString filePath = hub(relay)._pathFor(RelayHub::_key(olga.keys->id(), to, "f1"));
        QVERIFY(!QFileInfo::exists(filePath) && !QFileInfo::exists(filePath + ".part"));
        QVERIFY(indexFile.open(QIODevice::ReadOnly));
        QCOMPARE(indexFile.readAll(), index);
        indexFile.close();
        QVERIFY(QDir(hub(relay).dir()).rmdir("index.json.tmp"));
        // What the relay believes and what a start from disk finds must agree: one item, "m1".
        relay.restart();
        QCOMPARE(hub(relay).held().size(), 1);
        QCOMPARE(hub(relay).held().first().id, QString("m1"));
        // With the obstacle gone the same id is taken, so a failed write leaves nothing behind
        // that blocks a later attempt.
        QCOMPARE(olga.store(relay, to, "m2").status, 200);
    }

    // A large index is not written whole for each change: its changes go to a journal beside it,
    // which start-up folds in (an append cut off half way counts for nothing) and which goes once
    // the index is written whole again. Files go only once a write that drops them is on disk, and
    // an append that fails is answered as a failure and loses nothing.
    void aLargeIndexTakesItsChangesInAJournal() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay, {.sharePercent = 100});
        Origin olga("Olga"), omar("Omar");
        Recipient rita("Rita"), rosa("Rosa");
        const QString dir = hub(relay).dir();
        const QString journal = dir + "/index.journal";
        writeHeldIndex(dir, 400, "m", olga, rita.id(), "x", QDateTime::currentMSecsSinceEpoch());
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 400);
        const QByteArray index = contents(dir + "/index.json");
        // Makes sure the index really is a large one, above 65536 bytes. If entries became
        // shorter, the test would fail here and not puzzle with a missing journal.
        QVERIFY(index.size() > 64 * 1024);
        QCOMPARE(olga.store(relay, rita.id(), "j1").status, 200);
        QCOMPARE(olga.store(relay, rosa.id(), "j2").status, 200);
        QCOMPARE(omar.store(relay, rita.id(), "j3").status, 200);
        // Three stores later index.json is still the same to the byte, so the changes can only be
        // in the journal.
        QCOMPARE(contents(dir + "/index.json"), index);
        QVERIFY(contents(journal).contains("\"id\":\"j2\""));
        // Worked out now, because after the clear the item can no longer be asked for its path.
        const QString j3 = hub(relay)._pathFor(RelayHub::_key(omar.keys->id(), rita.id(), "j3"));
        await(hub(relay).clear(omar.keys->id()));
        // Checked directly after the clear with no waiting: a clear returns only when the files of
        // the items it dropped are gone.
        QVERIFY(!QFileInfo::exists(j3));
        network.publish(rosa.service());
        QVERIFY(eventually([&] { return rosa.got.size() == 1; }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rosa.id()); }));
        QCOMPARE(contents(dir + "/index.json"), index);
        // Index and journal read together: 400 items and "j1". "j2" was delivered and "j3"
        // cleared, each by a later line that cancels its own store.
        QStringList expected = heldOnDisk(dir);
        QCOMPARE(expected.size(), 401);
        QVERIFY(expected.contains("j1") && !expected.contains("j2") && !expected.contains("j3"));

        // Cut off while it was appended: never answered, so never held.
        QFile cut(journal);
        QVERIFY(cut.open(QIODevice::Append));
        // No line end, as if the program had been stopped in the middle of the write.
        cut.write("{\"held\":{\"id\":\"j9\",\"from\":");
        cut.close();
        network.withdraw(rosa.service().name);
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 401);
        // The mark for "j2" was in the journal as well, so delivered marks are folded in along
        // with the items.
        QCOMPARE(hub(relay).delivered().size(), 1);
        QVERIFY(hub(relay).delivered().contains(RelayHub::_key(olga.keys->id(), rosa.id(), "j2")));
        // A cut-off last line is an expected end of the journal and no damage; it must not lead to
        // the warning for an unreadable index.
        QVERIFY(!relay.logged("Could not read held messages"));
        QVERIFY(!QFileInfo::exists(journal));
        QCOMPARE(heldOnDisk(dir), expected);

        // An append that fails loses nothing; the write after it is whole.
        QVERIFY(QDir(dir).mkdir("index.journal"));
        // A folder stands where the journal should be, so the append fails. The answer is 500, and
        // the count shows that "j4" was not kept in memory either.
        QCOMPARE(olga.store(relay, rosa.id(), "j4").status, 500);
        QCOMPARE(hub(relay).heldCount(), 401);
        QVERIFY(QDir(dir).rmdir("index.journal"));
        // After a failed append the state of the journal is in doubt, so the next change writes
        // the index whole. That is why no journal exists now and "j5" stands in index.json.
        QCOMPARE(olga.store(relay, rosa.id(), "j5").status, 200);
        QVERIFY(!QFileInfo::exists(journal));
        QVERIFY(contents(dir + "/index.json").contains("\"id\":\"j5\""));
        // The index is whole and known to be good again, so the following change goes back to the
        // journal.
        QCOMPARE(olga.store(relay, rosa.id(), "j6").status, 200);
        QVERIFY(QFileInfo::exists(journal));

        // Small again, the index is written whole and the journal goes.
        await(hub(relay).clear(olga.keys->id()));
        QCOMPARE(hub(relay).heldCount(), 0);
        QVERIFY(!QFileInfo::exists(journal));
        QCOMPARE(heldOnDisk(dir), QStringList());
        // Each of the 400 files has to go with its entry; none may stay behind because the change
        // was written in one step.
        for (int i = 0; i < 400; ++i)
            QVERIFY(!QFileInfo::exists(dir + QString("/item%1.bin").arg(i)));
    }

    // Oldest first, a refusal loses only its item, and a second trigger while a run is under
    // way starts no second run.
    void handOff() {
        FakeDnsSdNetwork network;
        qint64 clock = 1'700'000'000'000;
        Node relay(network, "r", "Rhea", &clock);
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        rita.answer = [](int n) { return n == 1 ? 403 : 200; };
        QCOMPARE(olga.store(relay, rita.id(), "m1000").status, 200);
        // The file is left five minutes after the first text, and the second text is then dated
        // one minute after it. The order of storing and the order of age now differ, and the
        // hand-off has to follow age.
        clock += 5 * 60000;
        QCOMPARE(olga.storeFile(relay, rita.id(), "f1005", bytesOf(140000, 'z')).status, 200);
        clock -= 4 * 60000;
        QCOMPARE(olga.store(relay, rita.id(), "m1001").status, 200);
        QCOMPARE(rita.got.size(), 0);

        // Set before Rita appears, so that the very first hand-over stays open while the other
        // triggers are tried.
        rita.hold = true;
        network.publish(rita.service());
        QVERIFY(eventually([&] { return rita.got.size() == 1; }));
        QVERIFY(hub(relay).isDelivering(rita.id()));
        // Started without waiting for them. A second run would send the next item and show up in
        // `got` within the 200 ms that follow.
        spawn(hub(relay).deliverTo(rita.id()));
        spawn(hub(relay).tick());
        QTest::qWait(200);
        QCOMPARE(rita.got.size(), 1);
        rita.hold = false;
        QVERIFY(eventually([&] { return hub(relay).heldCount() == 0; }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        // Over the whole run no two requests were open together, so the extra triggers were
        // neither run side by side nor did they overlap later.
        QCOMPARE(rita.mostInFlight, 1);
        // By age: 0, 1 and 5 minutes. The refusal of the second did not keep the third from being
        // sent.
        QCOMPARE(rita.ids(), (QStringList{"m1000", "m1001", "f1005"}));
        QVERIFY(relay.logged("Rita refused a held message: {\"error\":\"not for me\"}"));
        // Counts what was accepted; the refused item has a log line of its own.
        QVERIFY(relay.logged("Handed 2 held messages to Rita"));

        // What the recipient got: the origin's blob and stream unchanged, under the origin.
        const auto &file = rita.got[2];
        QCOMPARE(file.path, QString("/relayed-file"));
        QCOMPARE(file.body, bytesOf(140000, 'z'));
        // The request comes from the relay, and the origin is named only inside the sealed
        // envelope, with the key the recipient needs to open the content.
        QCOMPARE(file.fromId, relay.id());
        QCOMPARE(file.envelope["from"].toObject(),
                 QJsonObject({{"id", olga.keys->id()},
                              {"name", "Olga"},
                              {"key", olga.keys->encodedPublicKey()}}));

        // Handed over: asked again, the item is answered as held without being stored.
        QCOMPARE(olga.store(relay, rita.id(), "m1000").json(), QJsonObject({{"ok", true}}));
        // The answer is 200 though nothing is taken: the delivered mark shows that the recipient
        // has it, and storing it again would lead to a second delivery.
        QCOMPARE(olga.storeFile(relay, rita.id(), "f1005", bytesOf(140000, 'z')).status, 200);
        QCOMPARE(hub(relay).heldCount(), 0);
        QCOMPARE(strings(olga.status(relay, QJsonArray{"m1000", "m1001", "f1005"})["delivered"]),
                 (QStringList{"m1000", "f1005"}));
        // The refused one is neither.
        QCOMPARE(olga.status(relay, QJsonArray{"m1001"})["held"].toArray().size(), 0);
    }

    // A relay that stops half-way through a run (killed while a file is on its way) must find
    // on disk what it had already handed over: not held any more, and marked delivered, so that
    // the origin's status check ends those deliveries done. A second hub reads what a restart
    // would read while the first still waits for the file's answer.
    void handOffWrittenDownAsItGoes() {
        FakeDnsSdNetwork network;
        qint64 clock = 1'700'000'000'000;
        Node relay(network, "r", "Rhea", &clock);
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        rita.answer = [&rita](int n) {
            rita.hold = n == 0; // the file, next, waits for its answer
            return 200;
        };
        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200);
        // A second later, so that the text is the older one and goes first.
        clock += 1000;
        QCOMPARE(olga.storeFile(relay, rita.id(), "f1", bytesOf(90000, 'k')).status, 200);
        const QString textPath =
            hub(relay)._pathFor(RelayHub::_key(olga.keys->id(), rita.id(), "m1"));

        network.publish(rita.service());
        // The text has been answered and the file has arrived without an answer: the moment at
        // which a relay would be stopped half-way.
        QVERIFY(eventually([&] { return rita.got.size() == 2 && rita.hold; }));
        QVERIFY(hub(relay).isDelivering(rita.id()));
        {
            // A second hub on the same controller reads the same folder. It lives only inside
            // these braces and is used for reading alone, since the first one is still in its run.
            RelayHub restarted(*relay.c);
            await(restarted.load());
            const QList<RelayHeld> held = restarted.held();
            // One item left: the text was written down as delivered before the file was sent, and
            // not at the end of the run.
            QCOMPARE(held.size(), 1);
            QCOMPARE(held.first().id, QString("f1"));
            QCOMPARE(restarted.delivered().keys(),
                     QList<QString>{RelayHub::_key(olga.keys->id(), rita.id(), "m1")});
        }
        // The content of the delivered text is gone while the run still goes on, which is allowed
        // because the index on disk no longer names it.
        QVERIFY(!QFileInfo::exists(textPath));

        rita.hold = false;
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        QCOMPARE(rita.ids(), (QStringList{"m1", "f1"}));
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 0);
        QCOMPARE(strings(olga.status(relay, QJsonArray{"m1", "f1"})["delivered"]),
                 (QStringList{"m1", "f1"}));
    }

    // Stores that arrive together share the index writes, yet none is answered before its item
    // is on disk: a relay killed the moment an answer went out would find that item held when
    // it starts from its folder again.
    void storesSideBySideAnsweredOnceOnDisk() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        const QString to = Stranger().keys->id();
        // One item beforehand, so the stores that follow change an existing index; it also
        // accounts for the one extra in the final count.
        QCOMPARE(olga.store(relay, to, "m0").status, 200);
        constexpr int kSideBySide = 12;
        // The coroutines hold bare pointers to the clients, so these are kept in the vector until
        // the test ends. Being held by unique_ptr, they stay where they are when the vector grows.
        std::vector<std::unique_ptr<HttpClient>> clients;
        // Sized before the loop, because each coroutine gets the address of its own element and
        // the lists may not move afterwards.
        QList<int> statuses(kSideBySide, 0);
        QList<bool> onDisk(kSideBySide, false);
        int done = 0;
        for (int i = 0; i < kSideBySide; ++i) {
            clients.push_back(std::make_unique<HttpClient>());
            clients.back()->setResponseTimeout(std::chrono::seconds(30));
            const QString id = QString("m%1").arg(i + 1);
            const QByteArray body =
                olga.sealFor(*relay.c, "relay-store",
                             {{"to", to}, {"id", id}, {"blob", encodeSealedText(id.toUtf8())}});
            // The lambda captures nothing and receives task and counter as parameters, which are
            // copied into the coroutine's frame. Captures would belong to the temporary lambda and
            // be gone after the first suspension.
            spawn([](QCoro::Task<> task,
                     int *done) -> QCoro::Task<> {
                co_await std::move(task);
                ++*done;
            }(storeAndLook(clients.back().get(),
                                AppController::_uri("127.0.0.1", relay->port(), "/relay-store",
                                                    olga.query()),
                                body, hub(relay).dir(), id, &statuses[i], &onDisk[i]),
                                &done));
        }
        // No order among the twelve is expected, only that they all end.
        QVERIFY(eventually([&] { return done == kSideBySide; }));
        for (int i = 0; i < kSideBySide; ++i) {
            QCOMPARE(statuses[i], 200);
            // Recorded by storeAndLook at the moment the status came, so a write that finished
            // shortly after the answer does not hide the mistake.
            QVERIFY2(onDisk[i], qPrintable(QString("m%1 was answered first").arg(i + 1)));
        }
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), kSideBySide + 1);
    }

    // A hand-off run that cannot write down what it handed over loses nothing: the items stay
    // held with their files, and after a restart they go again (the recipient drops ids it
    // knows). Their files go only once an index that no longer names them is on disk.
    void handOffKeepsFilesUntilWrittenDown() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200);
        QCOMPARE(olga.store(relay, rita.id(), "m2").status, 200);
        // A copy of the items with their paths, since the relay will not name them any more once
        // it has handed them over.
        const QList<RelayHeld> before = hub(relay).held();
        // The same obstacle as in the test of failed writes: a folder where the index needs its
        // temporary file.
        QVERIFY(QDir(hub(relay).dir()).mkdir("index.json.tmp"));
        network.publish(rita.service());
        QVERIFY(eventually([&] { return rita.got.size() == 2; }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        // The hand-off itself succeeded and is logged as such; what failed is writing it down.
        QVERIFY(relay.logged("Handed 2 held messages to Rita"));
        for (const RelayHeld &item : before)
            QVERIFY2(QFileInfo::exists(item.path), qPrintable(item.id));
        // A relay started now would hold both again. Their files must still be there for that, or
        // the entries would be dropped at loading.
        QCOMPARE(heldOnDisk(hub(relay).dir()), (QStringList{"m1", "m2"}));

        QVERIFY(QDir(hub(relay).dir()).rmdir("index.json.tmp"));
        // Rita is taken off the network before the restart, so that the two items can be counted
        // before they are sent once more.
        network.withdraw(rita.service().name);
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 2);
        network.publish(rita.service());
        QVERIFY(eventually([&] { return hub(relay).heldCount() == 0; }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        // Both arrive twice. That is the price of losing nothing: the relay repeats what it could
        // not note down and leaves it to the recipient to know the ids.
        QCOMPARE(rita.ids(), (QStringList{"m1", "m2", "m1", "m2"}));
        // The files go after the run, off the event loop.
        for (const RelayHeld &item : before)
            QVERIFY2(eventually([&] { return !QFileInfo::exists(item.path); }),
                     qPrintable(item.id));
        QCOMPARE(heldOnDisk(hub(relay).dir()), QStringList());
        // This time the marks were written, as the restart shows.
        relay.restart();
        QCOMPARE(hub(relay).delivered().size(), 2);
    }

    // An item refused by its recipient is dropped without a delivered mark, so its origin may
    // leave it again at once: the new copy's file is the same file name, which the deletion of
    // the refused copy's file must not take.
    void storedAgainAfterARefusal() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        rita.answer = [](int) { return 403; };
        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200);
        // The path depends on sender, recipient and id, so the second copy will get exactly this
        // one.
        const QString path = hub(relay).held().first().path;
        network.publish(rita.service());
        QVERIFY(eventually([&] { return rita.got.size() == 1 && hub(relay).heldCount() == 0; }));
        // Without this Rita would be offered the new copy as soon as it was stored and refuse it
        // again.
        network.withdraw(rita.service().name);
        QVERIFY(eventually([&] { return !relay.sees(rita.id()); }));
        // Different content under the same id, so that the last check can tell the new file from
        // the old.
        QCOMPARE(olga.store(relay, rita.id(), "m1", "again").status, 200);
        QCOMPARE(hub(relay).heldCount(), 1);
        QTRY_VERIFY(!hub(relay).isDelivering(rita.id()));
        hub(relay).unlinkWorker().waitForDone(); // the refused copy's file has gone by now
        // If the late deletion went by name alone, the new copy would have been removed and this
        // would be empty.
        QCOMPARE(contents(path), QByteArray("again"));
    }

    // One group message left for two members who are both away is two items: each is handed
    // to its own member, and the status answer speaks for one recipient at a time, while an
    // older sender that names no recipient hears "delivered" only when no copy is held.
    void heldPerRecipient() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        Recipient rosa("Rosa");
        // Same sender, same id, different recipient and content. If the recipient were not part of
        // the key, the second store would be answered as already held and Rosa's copy lost.
        for (const Recipient *to : {&rita, &rosa})
            QCOMPARE(olga.store(relay, to->id(), "g1", "for " + to->me.name.toUtf8()).json(),
                     QJsonObject({{"ok", true}}));
        QCOMPARE(hub(relay).heldCount(), 2);
        // Two items for two devices, where the earlier tests often had several for one.
        QCOMPARE(hub(relay).heldFor(), 2);

        network.publish(rita.service());
        QVERIFY(eventually([&] { return hub(relay).heldCount() == 1; }));
        QCOMPARE(rita.got.size(), 1);
        QCOMPARE(*decodeBase64Text(rita.got[0].envelope["blob"].toString()), "for Rita");
        // Stored again for Rita is answered as done; for Rosa it is still held, once.
        QCOMPARE(olga.store(relay, rita.id(), "g1").json(), QJsonObject({{"ok", true}}));
        QCOMPARE(olga.store(relay, rosa.id(), "g1").json(), QJsonObject({{"ok", true}}));
        // Neither repeated store added anything: Rita's copy is known by its mark and Rosa's by
        // the item itself.
        QCOMPARE(hub(relay).heldCount(), 1);

        // One question to the relay and the two lists it should answer with; `to` without a value
        // leaves the recipient out of the request.
        struct Case {
            const char *name;
            std::optional<QString> to;
            QStringList delivered;
            QStringList held;
        };
        const QList<Case> whileRosaIsAway{
            {"for Rita", rita.id(), {"g1"}, {}},
            {"for Rosa", rosa.id(), {}, {"g1"}},
            {"for someone else", Stranger().keys->id(), {}, {}},
            {"for nobody named", std::nullopt, {}, {"g1"}},
        };
        // The same questions once Rosa has her copy too. The one that names nobody turns from held
        // to delivered only now.
        const QList<Case> once{
            {"for Rita", rita.id(), {"g1"}, {}},
            {"for Rosa", rosa.id(), {"g1"}, {}},
            {"for nobody named", std::nullopt, {"g1"}, {}},
        };
        const auto check = [&](const QList<Case> &cases) {
            for (const Case &c : cases) {
                // "g2" was never stored and is asked for along with "g1" to make sure that it
                // shows up in neither list.
                const QJsonObject answer = olga.status(relay, QJsonArray{"g1", "g2"}, c.to);
                QVERIFY2(strings(answer["delivered"]) == c.delivered, c.name);
                QVERIFY2(strings(answer["held"]) == c.held, c.name);
            }
        };
        check(whileRosaIsAway);
        // A failed QVERIFY2 inside the lambda leaves only the lambda, so the test has to ask for
        // itself whether it should go on.
        if (QTest::currentTestFailed())
            return;
        // A recipient that is not text is no recipient anybody asked for.
        const Reply odd =
            post(relay->port(), "/relay-status", olga.query(),
                 olga.sealFor(*relay.c, "relay-status", {{"ids", QJsonArray{"g1"}}, {"to", 7}}));
        // The 7 is not treated like a missing recipient, which would have answered "g1" as held;
        // it matches nobody.
        QCOMPARE(
            olga.keys->openJson(relay.id(), relay->keys()->publicKey(), "relay-status", odd.body),
            QJsonObject({{"delivered", QJsonArray()}, {"held", QJsonArray()}}));

        network.publish(rosa.service());
        QVERIFY(eventually([&] { return hub(relay).heldCount() == 0; }));
        QCOMPARE(*decodeBase64Text(rosa.got[0].envelope["blob"].toString()), "for Rosa");
        check(once);
        // The marks, one per recipient, come back after a restart.
        relay.restart();
        check(once);
    }

    // Ada's group message for Bo and Cy, both away, waits at the relay for each of them, and
    // Ada's delivery to one ends done only when that one has it.
    void groupMessageForTwoAway() {
        FakeDnsSdNetwork network;
        Node ada(network, "a", "Ada");
        Node rhea(network, "r", "Rhea");
        Node bo(network, "b", "Bo");
        Node cy(network, "c", "Cy");
        turnOn(rhea);
        meet({&ada, &rhea, &bo, &cy});
        QVERIFY(eventually([&] { return seesRelay(ada, rhea); }));
        const Group group = await(ada->createGroup("Trio", {{bo.id(), "Bo"}, {cy.id(), "Cy"}}));
        // Each speaks to Ada first, so that Ada keeps their keys.
        for (Node *member : {&bo, &cy})
            await((*member)->sendText(ada.id(), "hi"));
        // Ada can leave something with a relay only for someone whose key she has, as the content
        // is sealed for that person. The group must have reached both members too, or they could
        // not place the message later.
        QVERIFY(eventually([&] {
            return ada->contacts.value(bo.id()).publicKey &&
                   ada->contacts.value(cy.id()).publicKey && bo->groups.contains(group.id) &&
                   cy->groups.contains(group.id);
        }));
        // The ids are noted before the nodes are stopped, because they are needed while the
        // devices are away.
        const QString boId = bo.id();
        const QString cyId = cy.id();
        bo.stop();
        cy.stop();
        // The relay has to miss them as well as Ada: if Rhea still saw one of them, she would try
        // to hand over at once.
        QVERIFY(eventually([&] {
            return !ada.sees(boId) && !ada.sees(cyId) && !rhea.sees(boId) && !rhea.sees(cyId);
        }));
        await(ada->sendText(group.id, "while you were out"));
        const auto item = ada->thread(group.id).last();
        // Gives the state of one member's delivery; an empty text means that there is no delivery
        // to that member and matches none of the expected states.
        const auto stateFor = [&](const QString &member) {
            for (const Delivery &d : ada->deliveries.value(item->id))
                if (d.recipientId == member)
                    return d.state;
            return QString();
        };
        QVERIFY(
            eventually([&] { return stateFor(boId) == "relayed" && stateFor(cyId) == "relayed"; }));
        // One message for Ada, but two items at the relay, each sealed for its own member.
        QCOMPARE(hub(rhea).heldCount(), 2);
        QCOMPARE(hub(rhea).heldFor(), 2);

        bo.start();
        QVERIFY(
            eventually([&] { return bo->messageById(item->id) && hub(rhea).heldCount() == 1; }));
        // Asks the relay straight away instead of waiting for the regular check to come round.
        await(hub(ada).checkHeld());
        QCOMPARE(stateFor(boId), QString("done"));
        // Bo's success must not end Cy's delivery: the question names the recipient, so the two
        // are answered apart.
        QCOMPARE(stateFor(cyId), QString("relayed"));
        QCOMPARE(hub(rhea).held().first().to, cyId);

        cy.start();
        QVERIFY(
            eventually([&] { return cy->messageById(item->id) && hub(rhea).heldCount() == 0; }));
        QCOMPARE(cy.texts(group.id).last(), QString("while you were out"));
        await(hub(ada).checkHeld());
        QCOMPARE(stateFor(cyId), QString("done"));
        // The message as a whole counts as delivered only when the last of its deliveries is done.
        QCOMPARE(item->status, MessageStatus::delivered);
    }

    // An index written by an older version, whose keys and file names have no recipient in
    // them, loads into the new keys, finds its item files and hands them over; its delivered
    // marks stay for the older senders' status requests.
    void olderIndexLoads() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        const auto olderName = [&](const QString &id) {
            // The older key is sender and id joined by a slash, without a recipient; the file name
            // is the first 32 hex digits of its SHA-256.
            const QByteArray key = (olga.keys->id() + "/" + id).toUtf8();
            return QString::fromLatin1(
                       QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32)) +
                   ".bin";
        };
        writeFile(hub(relay).dir(), olderName("m1"), "m1");
        const QJsonObject held{{"id", "m1"},
                               {"from", olga.keys->id()},
                               {"fromName", "Olga"},
                               {"fromKey", olga.keys->encodedPublicKey()},
                               {"to", rita.id()},
                               {"kind", "message"},
                               {"size", 2},
                               {"at", QDateTime::currentMSecsSinceEpoch()},
                               {"path", olderName("m1")},
                               {"meta", QJsonValue()}};
        // The older mark has the same short key. It stands beside the held item so that both parts
        // of the index are loaded in their older form.
        const QJsonObject marks{{olga.keys->id() + "/m0", QDateTime::currentMSecsSinceEpoch()}};
        QFile index(hub(relay).dir() + "/index.json");
        QVERIFY(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
        index.write(QJsonDocument(QJsonObject{{"held", QJsonArray{held}}, {"delivered", marks}})
                        .toJson(QJsonDocument::Compact));
        index.close();
        relay.restart();
        QCOMPARE(hub(relay).heldCount(), 1);
        // The item keeps the file name it was written under. Building the path from the new key
        // would point to a file that does not exist.
        QCOMPARE(hub(relay).held().first().path, hub(relay).dir() + "/" + olderName("m1"));
        QCOMPARE(strings(olga.status(relay, QJsonArray{"m0", "m1"}, rita.id())["held"]),
                 QStringList{"m1"});
        // Stored again, the same item is not taken twice.
        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200);
        // The new store is compared by the new key, so the loaded item must have been entered
        // under it, whatever its file is called.
        QCOMPARE(hub(relay).heldCount(), 1);

        network.publish(rita.service());
        QVERIFY(eventually([&] { return hub(relay).heldCount() == 0; }));
        QCOMPARE(rita.ids(), QStringList{"m1"});
        // Its file goes once the run has written down that it was handed over.
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        QVERIFY(eventually(
            [&] { return !QFileInfo::exists(hub(relay).dir() + "/" + olderName("m1")); }));
        // "m0" is missing here although its mark exists: that mark does not say for whom it was,
        // so it cannot answer a question about Rita.
        QCOMPARE(strings(olga.status(relay, QJsonArray{"m0", "m1"}, rita.id())["delivered"]),
                 QStringList{"m1"});
        // The older mark names no recipient: it answers only a request that names none.
        QCOMPARE(strings(olga.status(relay, QJsonArray{"m0", "m1"})["delivered"]),
                 (QStringList{"m0", "m1"}));
        relay.restart();
        // Sorted, so that the comparison does not depend on the order in which the marks are
        // returned.
        QStringList kept = hub(relay).delivered().keys();
        kept.sort();
        // The mark made after loading has the recipient in its key, while the older one is kept as
        // it was and not rewritten.
        QCOMPARE(kept, (QStringList{RelayHub::_key(olga.keys->id(), rita.id(), "m1"),
                                    olga.keys->id() + "/m0"}));
    }

    // An unreachable recipient keeps every item, with one log line per run.
    void recipientUnreachable() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        auto rita = std::make_unique<Recipient>("Rita");
        // The record is published while the server still listens, because it carries the port.
        // Closing the server afterwards leaves a device that is announced but does not answer.
        network.publish(rita->service());
        QVERIFY(eventually([&] { return relay.sees(rita->id()); }));
        rita->server.close();
        QCOMPARE(olga.store(relay, rita->id(), "m1").status, 200);
        QCOMPARE(olga.store(relay, rita->id(), "m2").status, 200);
        QVERIFY(eventually([&] { return relay.logged("Could not hand held messages to Rita: "); }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita->id()); }));
        // No answer is no refusal: both items stay, where a 403 would have dropped them.
        QCOMPARE(hub(relay).heldCount(), 2);
        QVERIFY(!relay.logged("Handed "));
    }

    // Checks the two limits to the millisecond, the one for held items and the one for delivered
    // marks. In both, an age equal to the limit still counts as young enough.
    void expiry() {
        FakeDnsSdNetwork network;
        qint64 clock = 1'700'000'000'000;
        Node relay(network, "r", "Rhea", &clock);
        turnOn(relay, {.days = 1});
        Origin olga("Olga");
        Recipient rita("Rita");
        const qint64 start = clock;
        QCOMPARE(olga.store(relay, rita.id(), "old").status, 200);
        // One millisecond apart, so that a single moment can be chosen at which the first is too
        // old and the second is not.
        clock += 1;
        QCOMPARE(olga.store(relay, rita.id(), "edge").status, 200);
        const QString oldPath = hub(relay).held().first().path;
        // The index is removed on purpose: if the expiry wrote anything, the file would be back.
        QFile::remove(hub(relay).dir() + "/index.json");
        QSignalSpy spy(&hub(relay), &RelayHub::changed);
        await(hub(relay).expire());
        // With nothing to drop there is no signal either, so views that listen to it are not
        // refreshed in vain.
        QCOMPARE(spy.count(), 0);
        QVERIFY(!QFileInfo::exists(hub(relay).dir() + "/index.json")); // nothing to write

        // "old" is now one day and a millisecond old and goes; "edge" is exactly one day old and
        // stays.
        clock = start + 1 + RelayHub::kDayMs;
        await(hub(relay).tick());
        QCOMPARE(hub(relay).heldCount(), 1);
        QCOMPARE(hub(relay).held().first().id, QString("edge"));
        QVERIFY(!QFileInfo::exists(oldPath));
        QVERIFY(relay.logged("Dropped 1 held message (too old)"));
        // One signal from the tick, after none from the expiry before it.
        QCOMPARE(spy.count(), 1);

        // Delivered marks live seven days whatever the relay keeps items for.
        await(hub(relay).save({.days = 30}));
        network.publish(rita.service());
        QVERIFY(eventually([&] { return hub(relay).delivered().size() == 1; }));
        // Without a sender it clears the held items of everybody. The marks are not mail waiting
        // here and remain, so status requests can still be answered.
        await(hub(relay).clear());
        QCOMPARE(hub(relay).delivered().size(), 1);
        // The mark now has exactly its full age and survives the save that follows; one more
        // millisecond ends it, in spite of the 30 days for items. Saving runs the expiry, which is
        // why it serves as the trigger.
        clock += RelayHub::kDeliveredMs;
        await(hub(relay).save({.days = 30}));
        QCOMPARE(hub(relay).delivered().size(), 1);
        clock += 1;
        await(hub(relay).save({.days = 30}));
        QCOMPARE(hub(relay).delivered().size(), 0);
    }

    // A tick or a clear waits only for the files it dropped itself: while the files of a
    // hand-off are still being deleted (their worker held here), an expiry of delivered marks
    // and a clear that drops nothing complete.
    void expiryDoesNotWaitForAHandOffsDeletions() {
        FakeDnsSdNetwork network;
        qint64 clock = 1'700'000'000'000;
        Node relay(network, "r", "Rhea", &clock);
        turnOn(relay);
        Origin olga("Olga");
        Recipient rita("Rita");
        QCOMPARE(olga.store(relay, rita.id(), "m1").status, 200);
        network.publish(rita.service());
        QVERIFY(eventually([&] { return hub(relay).delivered().size() == 1; }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        network.withdraw(rita.service().name);
        QVERIFY(eventually([&] { return !relay.sees(rita.id()); }));

        QSemaphore gate;
        // Opens the gate when the test is left early through a failed check, which would otherwise
        // leave the worker waiting for good. On the normal way the gate is opened twice, and the
        // second time has no effect.
        struct Opener {
            QSemaphore &gate;
            ~Opener() { gate.release(); }
        } opener{gate};
        // Keeps the worker that deletes files busy until the gate opens, so later deletions queue
        // up behind it.
        hub(relay).unlinkWorker().start([&gate] { gate.acquire(); });
        // One millisecond before the first mark expires: "m2" gets its mark while the one of "m1"
        // is still there, hence two below.
        clock += RelayHub::kDeliveredMs - 1;
        QCOMPARE(olga.store(relay, rita.id(), "m2").status, 200);
        const QString path = hub(relay).held().first().path;
        network.publish(rita.service());
        QVERIFY(eventually([&] { return hub(relay).delivered().size() == 2; }));
        QVERIFY(eventually([&] { return !hub(relay).isDelivering(rita.id()); }));
        QVERIFY(QFileInfo::exists(path)); // its deletion waits for the worker

        // The first mark is now one millisecond past its time, the second 2 ms old. The tick has
        // something to expire but no file to delete.
        clock += 2;
        bool ticked = false;
        // Started beside the test and not awaited: if the tick did wait for the blocked worker,
        // the check below would time out and report it, where an await would hang.
        spawn(settle(hub(relay).tick(), &ticked));
        QTRY_VERIFY(ticked);
        QCOMPARE(hub(relay).delivered().size(), 1);
        bool cleared = false;
        // A sender who has nothing here, so the clear drops no item and has no file of its own to
        // wait for.
        spawn(settle(hub(relay).clear(Stranger().keys->id()), &cleared));
        QTRY_VERIFY(cleared);
        // Tick and clear have both ended while the deletion is still waiting, which is the point
        // of the test.
        QVERIFY(QFileInfo::exists(path));

        gate.release();
        QVERIFY(eventually([&] { return !QFileInfo::exists(path); }));
    }

    // The figures the screens show: per sender the sum, the number and the recipients, which must
    // add up to what the relay holds in total.
    void views() {
        FakeDnsSdNetwork network;
        Node relay(network, "r", "Rhea");
        turnOn(relay);
        Origin olga("Olga");
        Origin omar("Omar");
        const QString a = Stranger().keys->id();
        const QString b = Stranger().keys->id();
        QCOMPARE(olga.storeFile(relay, a, "f1", bytesOf(300000, 'a')).status, 200);
        QCOMPARE(omar.storeFile(relay, a, "f2", bytesOf(200000, 'b')).status, 200);
        QCOMPARE(omar.storeFile(relay, b, "f3", bytesOf(300000, 'c')).status, 200);
        QCOMPARE(hub(relay).heldFor(), 2);
        const QList<RelaySenderView> senders = hub(relay).bySender();
        QCOMPARE(senders.size(), 2);
        // Omar has 500000 bytes of content in two files and Olga 300000 in one, so the larger
        // sender comes first although Olga stored first.
        QCOMPARE(senders[0].name, QString("Omar"));
        QCOMPARE(senders[0].bytes + senders[1].bytes, hub(relay).heldBytes());
        QCOMPARE(hub(relay).heldBytes(), 800000 + entryBytes(relay));
        QCOMPARE(senders[0].count, 2);
        // Each recipient is listed once and in the order in which items for them arrived.
        QCOMPARE(senders[0].to, (QStringList{a, b}));
        QCOMPARE(senders[1].name, QString("Olga"));
        await(hub(relay).clear(omar.keys->id()));
        QCOMPARE(hub(relay).heldCount(), 1);
        relay.restart();
        // The clear was written to disk too: after the restart only Olga's file is there.
        QCOMPARE(hub(relay).held().first().id, QString("f1"));
    }

    // The one-line summary of the settings. The saves build on each other, since fields that are
    // not given keep their earlier value: the three chosen people stay from the second save to the
    // last.
    void summary() {
        TestDevice dir;
        AppController controller(dir.env());
        RelayHub &relay = controller.relays();
        await(relay.load());
        QCOMPARE(relaySummary(relay), QString("Off"));
        // The default of 2048 MB reads as 2 GB, and the largest file is mentioned because files
        // are held at all.
        await(relay.save({.mode = RelayMode::everyone}));
        QCOMPARE(relaySummary(relay),
                 QString("On \u00B7 everyone \u00B7 2 GB \u00B7 7 days \u00B7 files up to 100 MB"));
        await(relay.save({.mode = RelayMode::chosen, .people = QStringList{"a", "b", "c"}}));
        // With photos and voice only, the limit for files has no meaning and is left out; one day
        // is written in the singular.
        await(relay.save({.capMb = 512, .days = 1, .holds = RelayHolds::media}));
        QCOMPARE(relaySummary(relay),
                 QString("On \u00B7 3 chosen \u00B7 512 MB \u00B7 1 day \u00B7 photos and voice"));
        // 3000 MB are about 2.9 GB and the text says 2 GB, so it does not round up.
        await(relay.save({.capMb = 3000, .holds = RelayHolds::text}));
        QCOMPARE(relaySummary(relay),
                 QString("On \u00B7 3 chosen \u00B7 2 GB \u00B7 1 day \u00B7 text only"));
        await(relay.save({.holds = RelayHolds::everything, .maxFileMb = 1024}));
        QVERIFY(relaySummary(relay).endsWith("files up to 1 GB"));
    }

    // What a relay hands over is refused, with nothing kept, unless the named origin sealed it
    // for this device and wrote it itself.
    void handedOverForgeries() {
        FakeDnsSdNetwork network;
        Node bo(network, "b", "Bo");
        HandRelay rex;
        Stranger olga;
        olga.name = "Olga";
        Stranger mallory;
        // Olga's id, used as the claimed author in most cases and as the contact that must not
        // appear.
        const QString m = olga.keys->id();
        const QJsonObject bad{{"error", "bad relay"}};
        const QByteArray body = bytesOf(1000, 'f');
        struct Case {
            const char *name;
            // Kept as a function and run in the loop, so that each request is sent and judged
            // before the next one is built. The lambdas refer to the devices above, which outlive
            // the list.
            std::function<Reply()> send;
            int status;
            QJsonObject answer;
        };
        const QList<Case> cases{
            {"origin is this device",
             [&] {
                 // The id and key match each other here, but they are Bo's own: a relay cannot
                 // hand a device something in its own name.
                 const QJsonObject from{
                     {"id", bo.id()}, {"name", "Bo"}, {"key", bo->keys()->encodedPublicKey()}};
                 return rex.message(
                     bo, {{"from", from},
                          {"blob", sealedText(olga, bo, "message", textWire("m1", m, "hi"))}});
             },
             400, bad},
            {"key of another device",
             [&] {
                 // Olga's id with Mallory's key. The two have to belong together, so the envelope
                 // is refused before the blob is opened.
                 QJsonObject from = originOf(olga);
                 from["key"] = mallory.keys->encodedPublicKey();
                 return rex.message(
                     bo, {{"from", from},
                          {"blob", sealedText(olga, bo, "message", textWire("m1", m, "hi"))}});
             },
             400, bad},
            {"no key",
             [&] {
                 QJsonObject from = originOf(olga);
                 from.remove("key");
                 return rex.message(
                     bo, {{"from", from},
                          {"blob", sealedText(olga, bo, "message", textWire("m1", m, "hi"))}});
             },
             400, bad},
            {"no blob",
             [&] {
                 return rex.message(bo, {{"from", originOf(olga)}});
             },
             400, bad},
            {"blob not base64",
             [&] {
                 return rex.message(bo, {{"from", originOf(olga)}, {"blob", "*?*"}});
             },
             400, bad},
            {"sealed by another device",
             [&] {
                 // The envelope is in order and names Olga, but Mallory sealed the blob. With
                 // Olga's key it does not open, which gives 403 and not 400.
                 return rex.message(
                     bo, {{"from", originOf(olga)},
                          {"blob", sealedText(mallory, bo, "message", textWire("m1", m, "hi"))}});
             },
             403,
             {{"error", "could not decrypt"}}},
            {"sealed for another device",
             [&] {
                 // Truly written and sealed by Olga, but for Mallory: a relay cannot pass on to Bo
                 // what was meant for another device.
                 const QByteArray blob = olga.keys->sealJson(
                     mallory.keys->id(), mallory.keys->publicKey(), "message",
                     {{"msg", textWire("m1", m, "hi")}, {"group", QJsonValue()}});
                 return rex.message(bo,
                                    {{"from", originOf(olga)}, {"blob", encodeSealedText(blob)}});
             },
             403,
             {{"error", "could not decrypt"}}},
            {"written by someone else",
             [&] {
                 // Olga sealed this one herself, so it opens; inside, the sender is Mallory. The
                 // check of the author after opening keeps a known device from writing in the name
                 // of another.
                 return rex.message(
                     bo, {{"from", originOf(olga)},
                          {"blob", sealedText(olga, bo, "message",
                                              textWire("m1", mallory.keys->id(), "hi"))}});
             },
             403,
             {{"error", "not the author"}}},
            {"payload not an object",
             [&] {
                 // Properly sealed and valid JSON, but a list where an object is expected. Getting
                 // this far shows that the payload is checked again after it was opened.
                 const QByteArray blob =
                     olga.keys->seal(bo.id(), bo->keys()->publicKey(), "message", "[1]");
                 return rex.message(bo,
                                    {{"from", originOf(olga)}, {"blob", encodeSealedText(blob)}});
             },
             400,
             {{"error", "bad message"}}},
            {"file without header",
             [&] { return rex.file(bo, std::nullopt, body); },
             403,
             {{"error", "could not decrypt"}}},
            {"file without meta",
             [&] {
                 return rex.file(bo, QJsonObject{{"from", originOf(olga)}}, body);
             },
             400, bad},
            {"file of a forged origin",
             [&] {
                 QJsonObject from = originOf(olga);
                 from["key"] = mallory.keys->encodedPublicKey();
                 return rex.file(bo,
                                 QJsonObject{{"from", from},
                                             {"meta", sealedText(olga, bo, "file-meta",
                                                                 fileWire("f1", m, 1000))}},
                                 body);
             },
             400, bad},
            {"file described by another device",
             [&] {
                 // For a file the description is what carries the proof of origin; it is opened
                 // before the body is used, so the body here can be any bytes.
                 return rex.file(bo,
                                 QJsonObject{{"from", originOf(olga)},
                                             {"meta", sealedText(mallory, bo, "file-meta",
                                                                 fileWire("f1", m, 1000))}},
                                 body);
             },
             403,
             {{"error", "could not decrypt"}}},
            {"file written by someone else",
             [&] {
                 return rex.file(
                     bo,
                     QJsonObject{{"from", originOf(olga)},
                                 {"meta", sealedText(olga, bo, "file-meta",
                                                     fileWire("f1", mallory.keys->id(), 1000))}},
                     body);
             },
             403,
             {{"error", "not the author"}}},
        };
        for (const Case &c : cases) {
            const Reply reply = c.send();
            QVERIFY2(reply.status == c.status, c.name);
            QVERIFY2(reply.json() == c.answer, c.name);
            // Checked after each case: an answer with an error is not enough, the refused item may
            // not have been stored on the way to it.
            QVERIFY2(bo->messages.isEmpty(), c.name);
            // Neither the claimed origin nor the relay becomes a contact through something that
            // was refused.
            QVERIFY2(!bo->contacts.contains(m) && !bo->contacts.contains(rex.keys->id()), c.name);
        }
        // The log blames the relay, which is the device that really spoke, and not the origin that
        // was merely named.
        QVERIFY(bo.logged("Refused data claiming to be from Rex: bad relay header"));
    }

    // Handed-over items become the origin's own, once each; the relay stays a stranger.
    void handedOverUnderTheOrigin() {
        FakeDnsSdNetwork network;
        Node bo(network, "b", "Bo");
        HandRelay rex;
        Stranger olga;
        olga.name = "Olga";
        const QString m = olga.keys->id();
        const QJsonObject envelope{
            {"from", originOf(olga)},
            {"blob", sealedText(olga, bo, "message", textWire("m1", m, "hi"))}};
        // The second round is what a relay does that could not note down its success. It gets the
        // same answer as the first, so that it stops, and adds nothing to the conversation.
        for (int round = 0; round < 2; ++round) {
            const Reply reply = rex.message(bo, envelope);
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.json(), QJsonObject());
        }
        const QByteArray bytes = bytesOf(140000, 'k');
        const QJsonObject fileEnvelope{
            {"from", originOf(olga)},
            {"meta", sealedText(olga, bo, "file-meta", fileWire("f1", m, bytes.size()))}};
        for (int round = 0; round < 2; ++round) {
            // The stream is sealed anew in each round, under the same file id; the id and not the
            // bytes decides that it is already known.
            const Reply reply = rex.file(bo, fileEnvelope, sealedStream(olga, bo, "f1", bytes));
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.json(), QJsonObject({{"ok", true}}));
        }
        const auto thread = bo->thread(m);
        // Four requests, two items.
        QCOMPARE(thread.size(), 2);
        QCOMPARE(thread[0]->body, std::optional<QString>("hi"));
        QCOMPARE(thread[0]->senderId, m);
        QCOMPARE(thread[1]->senderId, m);
        QVERIFY(thread[1]->filePath());
        QCOMPARE(contents(*thread[1]->filePath()), bytes);
        // The origin became a contact with its key, though it was never heard from directly.
        const Contact olgaContact = bo->contacts.value(m);
        QCOMPARE(olgaContact.name, QString("Olga"));
        QCOMPARE(olgaContact.publicKey, std::optional<QByteArray>(olga.keys->publicKey()));
        // No address is kept for Olga: the request came from the relay, and its address must not
        // be taken for hers. For the same reason she does not count as seen.
        QVERIFY(!olgaContact.host);
        QCOMPARE(olgaContact.lastSeen, 0);
        QVERIFY(!bo->contacts.contains(rex.keys->id()));

        // A group message of a member, handed over by a relay that is no member.
        QJsonObject inGroup = textWire("m2", m, "to the group");
        inGroup["conv"] = "g_lunch";
        // The description of the group travels with the message, so a member who has not heard of
        // the group can create it from there.
        const QJsonObject group{{"id", "g_lunch"},
                                {"name", "Lunch"},
                                {"members", QJsonObject{{m, "Olga"}, {bo.id(), "Bo"}}},
                                {"version", 1}};
        const QString blob =
            encodeSealedText(olga.sealFor(*bo.c, "message", {{"msg", inGroup}, {"group", group}}));
        QCOMPARE(rex.message(bo, {{"from", originOf(olga)}, {"blob", blob}}).status, 200);
        QVERIFY(bo->groups.contains("g_lunch"));
        // Handing something over does not make the relay a member; the list stays the one that
        // Olga sent.
        QVERIFY(!bo->groups.value("g_lunch").members.contains(rex.keys->id()));
        QCOMPARE(bo->thread("g_lunch").size(), 1);
        QCOMPARE(bo->thread("g_lunch").first()->senderId, m);
    }

    // A text and a file leave Ada for Bo while Bo is away; the relay Rhea holds them, hands them
    // over when Bo is back, and Ada's deliveries end done.
    void relayedWhileAway() {
        FakeDnsSdNetwork network;
        Node ada(network, "a", "Ada");
        Node rhea(network, "r", "Rhea");
        Node bo(network, "b", "Bo");
        turnOn(rhea);
        meet({&ada, &rhea, &bo});
        QVERIFY(eventually([&] { return seesRelay(ada, rhea); }));
        // A conversation, so that Ada keeps Bo's key.
        await(ada->sendText(bo.id(), "before"));
        QVERIFY(eventually([&] { return bo.texts(ada.id()) == QStringList{"before"}; }));
        await(bo->sendText(ada.id(), "reply"));
        // The relay route needs Bo's key, and Ada has it only after Bo has spoken to her. Without
        // this wait the messages below could stay pending.
        QVERIFY(eventually([&] { return ada->contacts.value(bo.id()).publicKey.has_value(); }));

        const QString boId = bo.id();
        bo.stop();
        // Both have to miss Bo: Ada, so that she turns to the relay, and Rhea, so that the items
        // stay held long enough to be looked at.
        QVERIFY(eventually([&] { return !ada.sees(boId) && !rhea.sees(boId); }));
        await(ada->sendText(boId, "while away"));
        const QByteArray bytes = bytesOf(300000, 'w');
        await(ada->sendFile(boId, writeFile(ada.dir.path(), "notes.bin", bytes)));
        const auto sent = ada->thread(boId);
        // "before" and "reply", then the two that are under test at positions 2 and 3.
        QCOMPARE(sent.size(), 4);
        const auto text = sent[2];
        const auto file = sent[3];
        QVERIFY(eventually([&] {
            return ada.states(text->id) == QStringList{"relayed"} &&
                   ada.states(file->id) == QStringList{"relayed"};
        }));
        QCOMPARE(ada->deliveries.value(text->id).first().relayId, std::optional(rhea.id()));
        QCOMPARE(ada->deliveries.value(file->id).first().relayId, std::optional(rhea.id()));
        QCOMPARE(text->extras().relayName, std::optional<QString>("Rhea"));
        // To Ada the message is still on its way. "relayed" is a state of the delivery; the
        // message counts as delivered only when Bo has it.
        QCOMPARE(text->status, MessageStatus::pending);
        QCOMPARE(ada->heldFor(*file), QStringList{boId});
        QVERIFY(ada.logged("Gave a message for Bo to Rhea to hold"));
        QVERIFY(ada.logged("Gave notes.bin for Bo to Rhea to hold"));
        QCOMPARE(hub(rhea).heldCount(), 2);
        QVERIFY(!file->extras().progress); // the upload to the relay has ended

        // While neither comes and goes, the check leaves them with the relay.
        await(hub(ada).checkHeld());
        QCOMPARE(ada.states(text->id), QStringList{"relayed"});

        bo.start();
        // The file is the last to arrive, so its content and an empty relay together mean that the
        // hand-off is complete.
        QVERIFY(eventually([&] {
            const auto got = bo->messageById(file->id);
            return got && got->filePath() && hub(rhea).heldCount() == 0;
        }));
        // A file has no text and appears as an empty string in its place.
        QCOMPARE(bo.texts(ada.id()), (QStringList{"before", "reply", "while away", ""}));
        QCOMPARE(bo->messageById(text->id)->senderId, ada.id());
        QCOMPARE(contents(*bo->messageById(file->id)->filePath()), bytes);
        // Bo received everything through Rhea and still knows only Ada; the relay does not enter
        // his contacts.
        QVERIFY(!bo->contacts.contains(rhea.id()));

        // Ada is not told when the relay hands something over. She learns it by asking, and only
        // then do the deliveries change.
        await(hub(ada).checkHeld());
        QCOMPARE(ada.states(text->id), QStringList{"done"});
        QCOMPARE(ada.states(file->id), QStringList{"done"});
        QCOMPARE(text->status, MessageStatus::delivered);
        // The name of the relay is shown only while it holds the item, and is removed with the end
        // of the delivery.
        QVERIFY(!text->extras().relayName);
        QVERIFY(!ada->deliveries.value(file->id).first().relayId);
        // Stored as well: a restart finds them done.
        ada.restart();
        QCOMPARE(ada.states(text->id), QStringList{"done"});
    }

    // The recipient's address went to another device, which refuses what was sealed for the
    // recipient: the relay keeps the item for the recipient, who gets it once back.
    void heldForARecipientWhoseAddressWentToAnotherDevice() {
        FakeDnsSdNetwork network;
        Node ada(network, "a", "Ada");
        Node rhea(network, "r", "Rhea");
        Node bo(network, "b", "Bo");
        Node cy(network, "c", "Cy");
        turnOn(rhea);
        meet({&ada, &rhea, &bo, &cy});
        QVERIFY(eventually([&] { return seesRelay(ada, rhea); }));
        // Both keep Bo's address and key.
        await(ada->contactForPeer(*ada->discovery->peerById(bo.id())));
        await(rhea->contactForPeer(*rhea->discovery->peerById(bo.id())));
        const QString boId = bo.id();
        // Noted while Bo still runs, as it is this port that Cy takes over.
        const int boPort = bo->port();
        bo.stop();
        QVERIFY(eventually([&] { return !ada.sees(boId) && !rhea.sees(boId); }));
        await(ada->sendText(boId, "while away"));
        const auto text = ada->thread(boId).last();
        QVERIFY(eventually([&] { return ada.states(text->id) == QStringList{"relayed"}; }));
        // An attempt that is still going on would turn the call to deliverTo below into nothing,
        // as a second run for the same recipient is not started.
        QVERIFY(eventually([&] { return !hub(rhea).isDelivering(boId); }));

        // Cy now answers at the address that the relay has kept for Bo.
        QVERIFY(cy.restartOn(boPort));
        await(hub(rhea).deliverTo(boId));
        QVERIFY(cy.logged("Refused data claiming to be from Rhea"));
        // Cy's refusal is not taken as Bo's: the relay finds out that another device answers there
        // and treats Bo as unreachable. Taken at face value, the refusal would have dropped the
        // item.
        QVERIFY2(rhea.logged(QString("Could not hand held messages to Bo: 127.0.0.1:%1 is "
                                     "unreachable: another device answers there")
                                 .arg(boPort)),
                 qPrintable(rhea->logLines.join('\n')));
        QVERIFY(!rhea.logged("refused a held message"));
        QCOMPARE(hub(rhea).heldCount(), 1);
        // The relay still holds the item, so its answer leaves the delivery as it is and does not
        // send it back to pending.
        await(hub(ada).checkHeld());
        QCOMPARE(ada.states(text->id), QStringList{"relayed"});

        // Bo comes back and is announced again; the relay uses the new record and no longer the
        // old address.
        bo.start();
        QVERIFY(eventually([&] { return hub(rhea).heldCount() == 0; }));
        QVERIFY(bo->messageById(text->id));
        QCOMPARE(bo->messageById(text->id)->senderId, ada.id());
        QVERIFY(!cy->messageById(text->id));
        await(hub(ada).checkHeld());
        QCOMPARE(ada.states(text->id), QStringList{"done"});
    }

    // Relays are asked in the order of their names; the recipient is never its own relay; a
    // recipient without a known key gets nothing handed off.
    void choosingARelay() {
        FakeDnsSdNetwork network;
        Node ada(network, "a", "Ada");
        Node beta(network, "y", "beta");
        Node alpha(network, "x", "Alpha");
        Node bo(network, "b", "Bo");
        // "chosen" without anybody on the list: the device announces itself as a relay and then
        // refuses everyone. Being first by name, it is asked first and shows that a refusal leads
        // on to the next.
        turnOn(alpha, {.mode = RelayMode::chosen});
        turnOn(beta);
        turnOn(bo);
        meet({&ada, &alpha, &beta, &bo});
        QVERIFY(eventually(
            [&] { return seesRelay(ada, alpha) && seesRelay(ada, beta) && seesRelay(ada, bo); }));
        QStringList order;
        // beta was started before Alpha, so the expected order comes from the names. Bo relays too
        // but is missing from the list, as he is the recipient.
        for (const Peer &peer : hub(ada)._relaysFor(bo.id()))
            order.append(peer.name);
        QCOMPARE(order, (QStringList{"Alpha", "beta"}));

        const QString stranger = Stranger().keys->id();
        await(ada->sendText(stranger, "nobody knows you"));
        const auto lost = ada->thread(stranger).first();
        // No lane is running any more, so the attempt is over and "pending" is its result and not
        // a state in between.
        QVERIFY(eventually([&] { return ada->runningLanes.isEmpty(); }));
        QCOMPARE(ada.states(lost->id), QStringList{"pending"});
        // Not only did no relay take it, none was asked: without a key there is nothing that could
        // be sealed for the stranger.
        QVERIFY(!ada.logged("would not hold it"));
        QCOMPARE(hub(alpha).heldCount() + hub(beta).heldCount() + hub(bo).heldCount(), 0);

        // Handed off by hand while Bo is here: Alpha refuses, beta takes it.
        const Sender to{bo.id(), "Bo", {}, std::nullopt, std::nullopt, std::nullopt};
        // Returns the id of the relay that took the message. The call does not look at whether Bo
        // can be reached, so the choice can be tested while he is here.
        QCOMPARE(await(hub(ada).handOff(lost, to, std::nullopt)), std::optional(beta.id()));
        QVERIFY(ada.logged("Alpha would not hold it: {\"error\":\"not relaying for you\"}"));
        QVERIFY(ada.logged("Gave a message for Bo to beta to hold"));

        // An attachment that has gone fails the hand-off before any relay is asked.
        auto gone = std::make_shared<Message>("gone1", bo.id(), true, "file", 1,
                                              MessageStatus::pending, ada.id(), std::nullopt);
        gone->setFileName("gone.bin");
        // The path is set but the file was never written, so opening it fails on Ada's side.
        gone->setFilePath(QDir(ada.dir.path()).filePath("gone.bin"));
        QVERIFY_THROWS_EXCEPTION(FileError, await(hub(ada).handOff(gone, to, std::nullopt)));
        // The one item is the message from before; the failed hand-off added nothing.
        QCOMPARE(hub(alpha).heldCount() + hub(beta).heldCount(), 1);
    }

    // Pausing a file while a relay takes it drops that upload, and no other relay is asked.
    void pauseStopsTheHandOff() {
        FakeDnsSdNetwork network;
        Node ada(network, "a", "Ada");
        Node alpha(network, "x", "Alpha");
        Node beta(network, "y", "beta");
        Node bo(network, "b", "Bo");
        // The limit is raised on both relays, so that the size is no reason to refuse and a second
        // relay would gladly take the file if it were asked.
        turnOn(alpha, {.maxFileMb = 1024});
        turnOn(beta, {.maxFileMb = 1024});
        meet({&ada, &alpha, &beta, &bo});
        QVERIFY(eventually([&] { return seesRelay(ada, alpha) && seesRelay(ada, beta); }));
        await(bo->sendText(ada.id(), "hi"));
        QVERIFY(eventually([&] { return ada->contacts.value(bo.id()).publicKey.has_value(); }));
        const QString boId = bo.id();
        bo.stop();
        QVERIFY(eventually([&] { return !ada.sees(boId); }));
        // 48 MiB, large enough that the upload is still running when the test notices its
        // progress.
        await(ada->sendFile(boId, writeFile(ada.dir.path(), "big.bin", bytesOf(48 * kMiB, 'b'))));
        const auto item = ada->thread(boId).last();
        // Bo is away, so this progress can only be that of the upload to a relay; the pause falls
        // into the middle of it.
        QVERIFY(eventually([&] { return item->extras().progress.value_or(0) > 4 * kMiB; }));
        await(ada->pauseTransfer(item));
        QVERIFY(eventually([&] { return ada->runningLanes.isEmpty(); }));
        QCOMPARE(ada.states(item->id), QStringList{"failed"});
        // The broken connection was wanted. It must not be reported as a relay that could not be
        // reached, which would also lead on to the next one.
        QVERIFY(!ada.logged("Could not reach relay"));
        QVERIFY(!ada.logged("Gave big.bin"));
        QCOMPARE(hub(alpha).heldCount() + hub(beta).heldCount(), 0);
        // The client of the upload is removed with it, so a later attempt for the same item starts
        // with a fresh one.
        QVERIFY(!ada->uploadClients.contains(item->id));
    }

    // The status check: a relay's answer makes deliveries done or pending; without an answer
    // they go back to pending only while the recipient itself is on the network.
    void statusCheck() {
        FakeDnsSdNetwork network;
        Node ada(network, "a", "Ada");
        Node rhea(network, "r", "Rhea");
        Node bo(network, "b", "Bo");
        turnOn(rhea);
        meet({&ada, &rhea, &bo});
        QVERIFY(eventually([&] { return seesRelay(ada, rhea); }));
        await(ada->sendText(bo.id(), "hello"));
        QVERIFY(eventually([&] { return bo.texts(ada.id()).size() == 1; }));
        await(bo->sendText(ada.id(), "reply"));
        QVERIFY(eventually([&] { return ada->contacts.value(bo.id()).publicKey.has_value(); }));
        const QString boId = bo.id();
        const QString rheaId = rhea.id();
        bo.stop();
        QVERIFY(eventually([&] { return !ada.sees(boId) && !rhea.sees(boId); }));
        await(ada->sendText(boId, "one"));
        await(ada->sendText(boId, "two"));
        // Positions 0 and 1 are "hello" and "reply" from when Bo was still here.
        const auto one = ada->thread(boId)[2];
        const auto two = ada->thread(boId)[3];
        const auto bothAre = [&](const QString &state) {
            return ada.states(one->id) == QStringList{state} &&
                   ada.states(two->id) == QStringList{state};
        };
        QVERIFY(eventually([&] { return bothAre("relayed"); }));

        // The relay is gone and so is the recipient: nothing changes.
        rhea.stop();
        QVERIFY(eventually([&] { return !ada.sees(rheaId); }));
        // Nobody can be asked, and Bo is not here to receive directly. Going back to pending would
        // gain nothing and lose track of where the items are.
        await(hub(ada).checkHeld());
        QVERIFY(bothAre("relayed"));

        // Back, but it lost what it held and relays no more: both go back to pending and stay
        // there, since no relay takes them now.
        rhea.start();
        // The items were on disk and are back, so the loss has to be brought about by hand:
        // relaying is turned off and everything cleared.
        QCOMPARE(hub(rhea).heldCount(), 2);
        await(hub(rhea).save({.mode = RelayMode::off}));
        await(hub(rhea).clear());
        // Ada must see the device without its flag first, or she would give the items straight
        // back to it once they are pending.
        QVERIFY(eventually([&] { return seesRelay(ada, rhea, false); }));
        await(hub(ada).checkHeld());
        // The relay answers and knows neither item, held nor delivered. That is a clear answer, so
        // both deliveries start over.
        QVERIFY(eventually([&] { return bothAre("pending") && ada->runningLanes.isEmpty(); }));
        QCOMPARE(one->status, MessageStatus::pending);
        QVERIFY(!one->extras().relayName);

        // Relayed again, then the relay leaves while Bo comes back: without an answer they are
        // pending again, and go to Bo directly.
        turnOn(rhea);
        QVERIFY(eventually([&] { return seesRelay(ada, rhea); }));
        // Starts the sending to Bo by hand, since the return of the relay is what the test is
        // about and not what sets off the next attempt.
        spawn(ada->_flush(boId));
        QVERIFY(eventually([&] { return bothAre("relayed"); }));
        rhea.stop();
        QVERIFY(eventually([&] { return !ada.sees(rheaId); }));
        bo.start();
        // Bo's presence decides here: the relay is as silent as before, but now a direct way
        // exists, so the check puts the deliveries back to pending.
        QVERIFY(eventually([&] { return ada.sees(bo); }));
        await(hub(ada).checkHeld());
        QVERIFY(eventually([&] { return bothAre("done"); }));
        // Each text arrived once and in order, although both had been left with a relay twice
        // before they went directly.
        QCOMPARE(bo.texts(ada.id()), (QStringList{"hello", "reply", "one", "two"}));
    }
};

// Provides main() with an event loop but without a display. The include after it is needed because
// the class with Q_OBJECT is declared in a .cpp file, so the generated code has to be compiled as
// part of it.
QTEST_GUILESS_MAIN(TestRelay)
#include "test_relay.moc"
