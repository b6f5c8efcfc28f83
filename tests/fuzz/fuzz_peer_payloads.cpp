// The small payloads paired peers send besides messages, through the real route table on a
// loopback port and sealed with the real keys:
//   0  "/typing" {"conv", "typing"}: only the sender's typing mark may change, only in a
//      conversation it belongs to, and only to "now + 6 s"; nothing else moves;
//   1  "/sync" {"groups": {id: {"group", "have"}}}: the answer names only groups the asker is in,
//      carries at most 500 items each, none it has and none that never travel; no item is
//      stored, and a group copy is taken only as the merge rules allow;
//   2  the reply to this device's own catch-up request, served by a stand-in peer: items land
//      only in the group they were answered for and only when the ingest takes them; memory and
//      store agree afterwards and the catch-up is over.
// A body that does not open is refused with 403 and changes nothing but the log.
//
// Input: one byte for the play, one for the sending device (Bob, Carol or Dave), then the
// plaintext that is sealed (usually JSON, but any bytes).

#include "fuzz_rig.h"

#include <QJsonArray>

namespace {

using fuzz::check;
using fuzz::Device;

// The state with the parts a route may change taken from `after`.
fuzz::State allowing(fuzz::State before, const fuzz::State &after, bool typing, bool contacts,
                     bool groups) {
    before.log = after.log;
    before.revision = after.revision;
    if (typing)
        before.typing = after.typing;
    if (contacts) {
        before.contacts = after.contacts;
        before.storedContacts = after.storedContacts;
    }
    if (groups) {
        before.groups = after.groups;
        before.storedGroups = after.storedGroups;
    }
    return before;
}

void expectOnly(const fuzz::State &before, const fuzz::State &after, bool typing, bool contacts,
                bool groups) {
    if (const auto part = allowing(before, after, typing, contacts, groups).differs(after)) {
        std::fprintf(stderr, "changed: %s\n", *part);
        check(false, "a route changed what it must leave alone");
    }
}

bool belongs(const fuzz::State &s, const QString &sender, const QString &conversation) {
    if (conversation == sender)
        return s.contacts.contains(sender);
    const auto g = s.groups.constFind(conversation);
    return g != s.groups.constEnd() && !g->left && g->members.contains(sender);
}

// Groups change only by the merge rules: a higher version from a listed member, or a first copy
// that lists this device. Contacts only for the sender and the members of a group that changed.
void checkMerges(const fuzz::State &before, const fuzz::State &after, const QString &from,
                 const QString &self) {
    QSet<QString> learned{from};
    for (const Group &g : after.groups) {
        const auto old = before.groups.constFind(g.id);
        if (old != before.groups.constEnd() && *old == g)
            continue;
        if (old == before.groups.constEnd()) {
            check(g.members.contains(self) && !g.left, "joined a group that does not list us");
        } else {
            check(old->members.contains(from), "took a copy from a device outside the group");
            check(g.version > old->version, "took a copy that is not newer");
            check(!old->left || g.left, "a merge brought back a left group");
        }
        for (const auto &[id, name] : g.members)
            learned.insert(id);
    }
    for (const Group &g : before.groups)
        check(after.groups.contains(g.id), "a group went away");
    for (const Contact &contact : after.contacts)
        if (before.contacts.value(contact.id) != contact)
            check(learned.contains(contact.id), "a contact changed that had no part in it");
}

void typing(fuzz::Rig &rig, const Device &from, const QByteArray &plain) {
    AppController &c = rig.c();
    const QByteArray sealed = from.keys->seal(c.selfId(), c.keys()->publicKey(), "typing", plain);
    const fuzz::State before = rig.snapshot();
    const auto reply = rig.request("POST", from, QStringLiteral("/typing"), sealed);
    const fuzz::State after = rig.snapshot();
    check(reply.status == 200 || reply.status == 403, "an odd answer to typing");
    expectOnly(before, after, reply.status == 200, false, false);
    for (auto it = after.typing.begin(); it != after.typing.end(); ++it) {
        for (const auto &[id, until] : *it) {
            if (before.typing.value(it.key()).value(id, -1) == until)
                continue;
            check(id == from.id(), "a typing mark for someone else");
            check(until == fuzz::kNow + 6000, "a typing mark of another length");
            check(belongs(before, id, it.key()), "a typing mark where the sender is not");
        }
    }
    if (after.typing != before.typing)
        rig.markChanged();
}

void answerSync(fuzz::Rig &rig, const Device &from, const QByteArray &plain) {
    AppController &c = rig.c();
    const QByteArray sealed = from.keys->seal(c.selfId(), c.keys()->publicKey(), "sync", plain);
    const fuzz::State before = rig.snapshot();
    const auto reply = rig.request("POST", from, QStringLiteral("/sync"), sealed);
    const fuzz::State after = rig.snapshot();
    rig.noteChanges(before, after);
    rig.checkConsistent();
    if (reply.status == 403) {
        expectOnly(before, after, false, false, false);
        return;
    }
    check(reply.status == 200, "an odd answer to sync");
    expectOnly(before, after, false, true, true);
    checkMerges(before, after, from.id(), c.selfId());

    QJsonValue answer;
    try {
        answer = from.keys->openJson(c.selfId(), c.keys()->publicKey(), "sync-reply", reply.body);
    } catch (const SecurityException &) {
        check(false, "the sync answer does not open");
    }
    const QJsonObject asked = QJsonDocument::fromJson(plain).object()["groups"].toObject();
    const QJsonObject groups = answer.toObject()["groups"].toObject();
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        const auto local = after.groups.constFind(it.key());
        check(local != after.groups.constEnd() && !local->left &&
                  local->members.contains(from.id()),
              "answered for a group the asker is not in");
        const QJsonObject entry = it.value().toObject();
        check(entry["group"].toObject() == local->toWire().value().toObject(),
              "answered with another copy");
        QSet<QString> have;
        for (const QJsonValue &id : asked[it.key()].toObject()["have"].toArray())
            if (id.isString())
                have.insert(id.toString());
        const QJsonArray items = entry["messages"].toArray();
        check(items.size() <= 500, "more than 500 items in one answer");
        for (const QJsonValue &item : items) {
            const QString id = item.toObject()["id"].toString();
            const auto stored = after.messages.constFind(id);
            check(stored != after.messages.constEnd() && stored->conv == it.key(),
                  "answered with an item of another conversation");
            check(!stored->isLocal(), "answered with an item that never travels");
            check(!have.contains(id), "answered with an item the asker has");
        }
    }
}

// Bob's side of this device's catch-up: answers "/sync" with the bytes of the input.
class StandIn {
public:
    StandIn() {
        _server.setHandler(
            [this](std::shared_ptr<HttpRequest> request) { return handle(std::move(request)); });
        check(_server.listen(QHostAddress::LocalHost, 0), "cannot listen on loopback");
    }
    quint16 port() const { return _server.serverPort(); }

    QByteArray reply;
    int status = 200;
    QJsonValue asked;

private:
    QCoro::Task<> handle(std::shared_ptr<HttpRequest> request) {
        // (Named, not temporaries: GCC 12 mishandles temporaries that live across a co_await.)
        std::unique_ptr<ByteSource> source = request->body();
        auto reading = readAll(std::move(source));
        const QByteArray body = co_await reading;
        auto &response = request->response();
        if (request->path() == QLatin1String("/sync")) {
            AppController &c = fuzz::rig().c();
            asked = fuzz::bob().keys->openJson(c.selfId(), c.keys()->publicKey(), "sync", body);
            response.setStatus(status);
            response.setHeader("Content-Type", "application/octet-stream");
            const QByteArray bytes = reply;
            co_await response.end(bytes);
        } else {
            response.setStatus(404);
            response.setHeader("Content-Type", "application/json");
            const QByteArray bytes = R"({"error":"not found"})";
            co_await response.end(bytes);
        }
    }

    HttpServer _server;
};

void askSync(fuzz::Rig &rig, const QByteArray &plain, bool refuse) {
    static StandIn standIn;
    AppController &c = rig.c();
    standIn.reply = fuzz::bob().keys->seal(c.selfId(), c.keys()->publicKey(), "sync-reply", plain);
    standIn.status = refuse ? 500 : 200;
    standIn.asked = QJsonValue();
    const fuzz::State before = rig.snapshot();
    // Bob is served by the stand-in for this one catch-up.
    const int port = c.contacts[fuzz::bob().id()].port.value_or(0);
    c.contacts[fuzz::bob().id()].port = standIn.port();
    std::exception_ptr error;
    fuzz::run(c._syncWith(fuzz::bob().id()), error);
    check(!error, "catch-up let a failure out");
    check(c.syncing.isEmpty(), "a catch-up is still marked as running");
    c.contacts[fuzz::bob().id()].port = port;
    const fuzz::State after = rig.snapshot();
    rig.noteChanges(before, after);
    rig.checkConsistent();

    // What was asked names the shared group with every item of it that travels.
    const QJsonObject entry =
        standIn.asked.toObject()["groups"].toObject()[fuzz::kGroup].toObject();
    check(entry["group"].toObject() ==
              before.groups.value(fuzz::kGroup).toWire().value().toObject(),
          "asked with another copy");
    check(entry["have"].toArray().size() ==
              before.threads.value(fuzz::kGroup).size() + before.ops.value(fuzz::kGroup).size(),
          "asked without all that is here");

    checkMerges(before, after, fuzz::bob().id(), c.selfId());
    const QJsonObject groups = QJsonDocument::fromJson(plain).object()["groups"].toObject();
    for (const Message &m : after.messages) {
        if (before.messages.contains(m.id)) {
            check(before.messages.value(m.id).toRow() == m.toRow(),
                  "catch-up changed a stored item");
            continue;
        }
        check(!refuse, "a refused catch-up stored items");
        check(groups.contains(m.conv), "caught up an item for a group that was not answered");
        check(isGroupId(m.conv) && after.groups.contains(m.conv), "caught up outside a group");
        check(!m.isLocal(), "caught up an item that never travels");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Rig &rig = fuzz::rig();
    fuzz::Input in(data, size);
    const uint8_t play = in.byte();
    const Device &from = fuzz::device(in.byte());
    const QByteArray plain = in.rest();
    switch (play % 4) {
    case 0:
        typing(rig, from, plain);
        break;
    case 1:
        answerSync(rig, from, plain);
        break;
    default:
        askSync(rig, plain, play % 4 == 3);
        break;
    }
    rig.restore();
    return 0;
}
