// The six relay routes through the real route table on a loopback port, sealed with the real
// keys, on a device that relays for everyone into a small space (1 MiB):
//   0  "/relay-store" {"to", "id", "blob"}
//   1  "/relay-offer" {"to", "id", "size", "type"}
//   2  "/relay-file", the sealed {"to", "id", "size", "type", "meta"} in "x-corvane-meta" and a
//      body of "size" bytes (at most 200,000)
//   3  "/relay-status" {"ids", "to"}
//   4  "/relayed" {"from", "blob"}: a "blob" that is an object is first sealed by the origin
//   5  "/relayed-file" {"from", "meta"}: a "meta" that is an object is first sealed by the
//      origin, and the body is the origin's sealed stream of the file it describes
// and checks after every request:
//   - the answer is one the route gives;
//   - what is held is what the index names: plain ids and recipients only, each item file there
//     with its size, no part file left, the space counted whole and never passed, and a second
//     hub reading the index finds the same items and marks;
//   - a holding route that refuses keeps nothing, and one that takes an item takes only the
//     sender's own; a status answer names only ids that were asked;
//   - a handed-over item lands under its origin, never under the relay that handed it over, and
//     memory and store agree.
//
// Input: one byte for the route, one for the sending device (Bob, Carol or Dave), one for the
// form (1 raw header or body, unsealed; 2 no padding; 4 no header; 8 a body one byte short),
// then the plaintext that is sealed (usually JSON, but any bytes).

#include "fuzz_rig.h"

#include "relay/relay.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace {

using fuzz::check;
using fuzz::Device;

constexpr qint64 kMaxBody = 200000;

QByteArray fileBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

// The device the envelope names as the origin, when it is one of the three.
const Device *originNamed(const QJsonObject &envelope) {
    const QString id = envelope["from"].toObject()["id"].toString();
    for (int i = 0; i < 3; ++i)
        if (fuzz::device(i).id() == id)
            return &fuzz::device(i);
    return nullptr;
}

RelayHub &relayOf(fuzz::Rig &rig) {
    RelayHub &hub = rig.c().relays();
    if (hub.dir().isEmpty()) {
        fuzz::await(hub.load());
        fuzz::await(hub.save({.mode = RelayMode::everyone, .capMb = 1, .sharePercent = 100}));
    }
    return hub;
}

QSet<QString> heldKeys(const RelayHub &hub) {
    QSet<QString> out;
    for (const RelayHeld &item : hub.held())
        out.insert(RelayHub::_key(item.from, item.to, item.id));
    return out;
}

// What is held is what the index names, and the space is counted whole.
void checkStore(fuzz::Rig &rig, RelayHub &hub) {
    qint64 total = 0;
    for (const RelayHeld &item : hub.held()) {
        check(isPlainId(item.id) && isPlainId(item.to), "an item is held under a bad id");
        check(QFileInfo(item.path).dir() == QDir(hub.dir()), "an item file outside the folder");
        check(QFileInfo(item.path).size() == item.size, "an item file of another size");
        check(item.kept == RelayHub::_weigh(item), "an item is counted as another");
        total += item.kept;
    }
    check(hub.heldBytes() == total, "the space is not the sum of the items");
    check(total <= qint64(hub.capMb()) * 1048576, "the relay holds more than its space");
    check(QDir(hub.dir()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty(),
          "a part file is left behind");
    RelayHub again(rig.c());
    fuzz::await(again.load());
    check(heldKeys(again) == heldKeys(hub), "the index names other items than are held");
    const QList<QString> read = again.delivered().keys();
    const QList<QString> kept = hub.delivered().keys();
    check(QSet<QString>(read.begin(), read.end()) == QSet<QString>(kept.begin(), kept.end()),
          "the index names other marks than are kept");
}

// Lets every hand-off the request started end, so that the next input starts from rest.
void settle(RelayHub &hub) {
    const auto busy = [&] {
        for (const RelayHeld &item : hub.held())
            if (hub.isDelivering(item.to))
                return true;
        for (int i = 0; i < 3; ++i)
            if (hub.isDelivering(fuzz::device(i).id()))
                return true;
        return false;
    };
    while (busy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Rig &rig = fuzz::rig();
    fuzz::Input in(data, size);
    const uint8_t route = in.byte() % 6;
    const Device &from = fuzz::device(in.byte());
    const uint8_t form = in.byte();
    QByteArray plain = in.rest();

    AppController &c = rig.c();
    RelayHub &hub = relayOf(rig);
    static const char *const paths[] = {"/relay-store",  "/relay-offer", "/relay-file",
                                        "/relay-status", "/relayed",     "/relayed-file"};
    static const char *const purposes[] = {"relay-store",  "relay-offer", "relay-file",
                                           "relay-status", "relayed",     "relayed-file"};
    const QJsonObject map = QJsonDocument::fromJson(plain).object();
    const Device *origin = originNamed(map);

    // Inner pieces the origin seals for this device, and the body of the file routes.
    QByteArray body;
    if (route == 4 && origin && map["blob"].isObject()) {
        QJsonObject envelope = map;
        envelope["blob"] = encodeSealedText(origin->keys->sealJson(
            c.selfId(), c.keys()->publicKey(), QStringLiteral("message"), map["blob"].toObject()));
        plain = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    }
    if (route == 2) {
        const double announced = map["size"].toDouble(-1);
        body = fileBytes(announced >= 0 && announced <= kMaxBody ? qint64(announced) : 100);
    }
    if (route == 5) {
        const QJsonObject description = map["meta"].toObject();
        const QJsonObject msg = description["msg"].toObject();
        const double announced = msg["fileSize"].toDouble(-1);
        const qint64 length = announced >= 0 && announced <= kMaxBody ? qint64(announced) : 100;
        const Device &author = origin ? *origin : from;
        if (map["meta"].isObject()) {
            QJsonObject envelope = map;
            envelope["meta"] = encodeSealedText(author.keys->sealJson(
                c.selfId(), c.keys()->publicKey(), QStringLiteral("file-meta"), description));
            plain = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
        }
        std::exception_ptr error;
        const auto sealed = fuzz::run(
            readAll(author.keys->sealStream(c.selfId(), c.keys()->publicKey(),
                                            QStringLiteral("file:") + msg["id"].toString(),
                                            std::make_unique<BytesSource>(fileBytes(length)))),
            error);
        check(!error, "the stream could not be sealed");
        body = *sealed;
    }
    if ((route == 2 || route == 5) && (form & 8) && !body.isEmpty())
        body.chop(1);

    const bool inHeader = route == 2 || route == 5;
    const QByteArray sealed = (form & 1)
                                  ? plain
                                  : from.keys->seal(c.selfId(), c.keys()->publicKey(),
                                                    QString::fromLatin1(purposes[route]), plain);
    HttpHeaders headers;
    if (inHeader) {
        QByteArray header = (form & 1) ? plain : encodeSealedText(sealed).toLatin1();
        if (form & 2)
            header.replace('=', "");
        if (!isHttpFieldValue(header) || header.size() > 60000)
            return 0; // no client can send such a field
        if (!(form & 4))
            headers.set("x-corvane-meta", header);
    } else {
        body = sealed;
    }

    const QSet<QString> before = heldKeys(hub);
    const fuzz::State was = rig.snapshot();
    const auto reply = rig.request("POST", from, QString::fromLatin1(paths[route]), body, headers);
    settle(hub);
    const fuzz::State now = rig.snapshot();
    rig.noteChanges(was, now);
    rig.checkConsistent();
    check(reply.routed, "a relay request reached no route");
    const int status = reply.status;
    const QSet<QString> after = heldKeys(hub);

    switch (route) {
    case 0:
    case 1:
    case 2:
        // A file's "type" that is neither text nor null fails the request as a whole (500).
        check(status == 200 || status == 400 || status == 403 ||
                  (route == 2 && (status == 409 || status == 500)),
              "an odd answer of a holding route");
        if (status != 200)
            check(after == before, "a refused item was kept");
        for (const QString &key : after - before)
            check(key.startsWith(from.id() + u'/'), "an item was kept for another sender");
        check(after.size() <= before.size() + 1, "one request kept more than one item");
        check(route != 1 || after == before, "an offer kept something");
        check(now.messages == was.messages, "a holding route stored a message");
        break;
    case 3: {
        check(status == 200 || status == 403, "an odd answer to a status request");
        check(after == before, "a status request changed what is held");
        if (status != 200)
            break;
        QJsonValue answer;
        try {
            answer = from.keys->openJson(c.selfId(), c.keys()->publicKey(),
                                         QStringLiteral("relay-status"), reply.body);
        } catch (const SecurityException &) {
            check(false, "the status answer does not open");
        }
        QSet<QString> asked;
        for (const QJsonValue &id : map["ids"].toArray())
            asked.insert(id.toString());
        for (const char *list : {"delivered", "held"})
            for (const QJsonValue &id : answer.toObject()[QLatin1String(list)].toArray())
                check(id.isString() && asked.contains(id.toString()), "answered an id not asked");
        break;
    }
    default: {
        check(status == 200 || status == 400 || status == 403 || status == 404 || status == 409 ||
                  (route == 5 && status == 500),
              "an odd answer to a handed-over item");
        for (const Message &m : now.messages) {
            if (was.messages.contains(m.id))
                continue;
            check(status == 200 || route == 5, "a refused item was stored");
            check(origin && m.senderId == origin->id(), "an item landed under another than its "
                                                        "origin");
        }
        break;
    }
    }
    checkStore(rig, hub);
    // The relay's own state is part of the known start too: a changed one is made anew.
    if (!hub.held().isEmpty() || !hub.delivered().isEmpty())
        rig.markChanged();
    rig.restore();
    return 0;
}
