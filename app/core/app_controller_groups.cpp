// Groups: making and changing them, how copies meet, and catch-up between members.
#include "app_controller.h"
#include "counted.h"
#include "heard_from.h"

#include "async.h"
#include "opened_stream_source.h"
#include "secure.h"

#include <QJsonArray>

#include <algorithm>

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Serves as both the response and the idle timeout of a catch-up.
constexpr auto kSyncTimeout = std::chrono::seconds(15);
// Limit for each group in one sync answer, counted over its messages and ops together.
constexpr int kMostItems = 500;

// Includes the own id, which _sendEvent filters out again.
QStringList memberIds(const Group &group) {
    QStringList out;
    for (const auto &[id, name] : group.members)
        out.append(id);
    return out;
}
} // namespace

// Stores the group before anyone is told of it: the event for the members is queued last, so a
// failed save leaves nothing to take back elsewhere.
QCoro::Task<Group> AppController::createGroup(QString name, QList<Person> members) {
    Group group;
    group.id = QStringLiteral("g_") + newId();
    group.name = name.trimmed().isEmpty() ? QStringLiteral("New group") : name.trimmed();
    group.members.insert(selfId(), selfName());
    for (const Person &person : members)
        group.members.insert(person.id, person.name);
    // The time in milliseconds doubles as the version, and _mergeGroup lets the higher one win.
    // Each change to a group therefore has to set it anew.
    group.version = _env.nowMs();
    groups.insert(group.id, group);
    try {
        co_await store->saveGroup(group);
    } catch (...) {
        // A group that could not be stored is not made: it would be gone after a restart
        // while its members were never told of it.
        groups.remove(group.id);
        throw;
    }
    emit conversationChanged(group.id);
    for (const Person &person : members) {
        const Person p = person;
        co_await _learnName(p.id, p.name);
    }
    const QString text = QStringLiteral("created the group");
    const QStringList ids = memberIds(group);
    co_await _sendEvent(group, text, ids);
    log(QStringLiteral("Created group %1 with %2")
            .arg(group.name,
                 counted(members.size(), QStringLiteral("other"), QStringLiteral("others"))));
    co_return group;
}

// Does nothing for an unknown group, one that was left, or when nobody new remains, so a call
// without effect neither raises the version nor sends an event.
QCoro::Task<> AppController::addMembers(QString groupId, QList<Person> people) {
    auto it = groups.find(groupId);
    if (it == groups.end() || it->left)
        co_return;
    QList<Person> added;
    for (const Person &person : people) {
        // The second test catches a person named twice in one call: for A, A and B, with B already
        // a member, only a single A is added.
        if (!it->members.contains(person.id) &&
            std::none_of(added.begin(), added.end(),
                         [&](const Person &p) { return p.id == person.id; }))
            added.append(person);
    }
    if (added.isEmpty())
        co_return;
    for (const Person &person : added)
        it->members.insert(person.id, person.name);
    it->version = _env.nowMs();
    // Copied before the first wait. The iterator must not be used after it, since groups may
    // change meanwhile.
    const Group group = *it;
    co_await store->saveGroup(group);
    emit conversationChanged(group.id);
    QStringList names;
    for (const Person &person : added) {
        const Person p = person;
        names.append(p.name);
        co_await _learnName(p.id, p.name);
    }
    const QString text = QStringLiteral("added ") + names.join(QStringLiteral(", "));
    // Taken from the extended list, so the new members get the event too.
    const QStringList ids = memberIds(group);
    co_await _sendEvent(group, text, ids);
}

// A name that is blank, or the same after trimming, returns early and leaves the version alone.
QCoro::Task<> AppController::renameGroup(QString groupId, QString name) {
    const QString trimmed = name.trimmed();
    auto it = groups.find(groupId);
    if (it == groups.end() || it->left || trimmed.isEmpty() || trimmed == it->name)
        co_return;
    it->name = trimmed;
    it->version = _env.nowMs();
    const Group group = *it;
    co_await store->saveGroup(group);
    emit conversationChanged(group.id);
    const QString text = QStringLiteral("renamed the group to \"%1\"").arg(trimmed);
    const QStringList ids = memberIds(group);
    co_await _sendEvent(group, text, ids);
}

// Queues the "left" event first and sets the left flag afterwards, so the event is built while the
// group still counts as active here.
QCoro::Task<> AppController::leaveGroup(QString groupId) {
    auto it = groups.find(groupId);
    if (it == groups.end() || it->left)
        co_return;
    const QStringList recipients = memberIds(*it);
    it->members.remove(selfId());
    // The higher version lets the shortened member list win over older copies in _mergeGroup.
    it->version = _env.nowMs();
    const Group copy = *it;
    const QString text = QStringLiteral("left");
    co_await _sendEvent(copy, text, recipients);
    // Looked up afresh, because the group may have been replaced or removed during the wait and
    // the old iterator may no longer be valid.
    auto again = groups.find(groupId);
    if (again == groups.end())
        co_return;
    // The group is kept and only flagged; addMembers, renameGroup and a second leaveGroup then
    // return at once.
    again->left = true;
    const Group group = *again;
    co_await store->saveGroup(group);
    emit conversationChanged(group.id);
    _notify();
}

// Lists contacts first and then discovered peers, skipping ids already listed, so a person found
// in both appears under the contact's name. Without discovery only contacts are offered.
QList<Person> AppController::groupCandidates() const {
    QList<Person> out;
    QSet<QString> listed;
    const QString self = selfId();
    for (const Contact &contact : contacts) {
        if (contact.id == self)
            continue;
        out.append({contact.id, contact.name});
        listed.insert(contact.id);
    }
    if (discovery) {
        for (const Peer &peer : discovery->peers()) {
            if (peer.id == self || listed.contains(peer.id) || _isSelf(peer))
                continue;
            out.append({peer.id, peer.name});
            listed.insert(peer.id);
        }
    }
    // Ignores case, so "bob" and "Bob" compare equal; the stable sort then keeps contacts ahead of
    // discovered peers.
    std::stable_sort(out.begin(), out.end(), [](const Person &a, const Person &b) {
        return a.name.toLower() < b.name.toLower();
    });
    return out;
}

// Creates an event item written by this user and queues it for the given ids except the own one.
// In a group without other members _queue is still called, with an empty list.
QCoro::Task<> AppController::_sendEvent(Group group, QString text, QStringList recipientIds) {
    auto event = std::make_shared<Message>(newId(), group.id, true, QStringLiteral("event"),
                                           _nextTs(), MessageStatus::pending, selfId(), text);
    event->senderName = selfName();
    const QString self = selfId();
    QStringList to;
    for (const QString &id : recipientIds) {
        if (id != self)
            to.append(id);
    }
    co_await _queue(event, to);
}

// For a group known here, a copy counts only if its sender is in the local member list; naming
// itself in the copy does not help. Otherwise the local group comes back unchanged. For an unknown
// group _mergeGroup decides.
QCoro::Task<std::optional<Group>> AppController::_mergeGroupFrom(Group group, QString from) {
    if (const auto it = groups.constFind(group.id);
        it != groups.constEnd() && !it->members.contains(from))
        co_return *it;
    co_return co_await _mergeGroup(group);
}

// Copies compete as a whole and are not merged field by field. Against a local version 100, a copy
// with 120 replaces everything but the left flag, while one with 100 or less changes nothing.
QCoro::Task<std::optional<Group>> AppController::_mergeGroup(Group group) {
    const auto local = groups.constFind(group.id);
    const bool joined = local == groups.constEnd();
    if (joined) {
        // A group that does not list this user is not taken up, and nullopt reports that.
        if (!group.members.contains(selfId()))
            co_return std::nullopt;
        group.left = false;
    } else {
        if (local->version >= group.version)
            co_return *local;
        // The received flag is ignored in favour of the local one. Once set it stays, even if a
        // newer copy lists this user again; a newer copy without this user sets it.
        group.left = local->left || !group.members.contains(selfId());
    }
    groups.insert(group.id, group);
    const Group saved = group;
    co_await store->saveGroup(saved);
    emit conversationChanged(saved.id);
    for (const auto &[id, name] : saved.members) {
        const QString memberId = id;
        const QString memberName = name;
        co_await _learnName(memberId, memberName);
    }
    if (joined)
        log(QStringLiteral("Joined group %1").arg(saved.name));
    // Read again, because another copy may have come in during the waits above.
    co_return groups.value(saved.id);
}

// Used on both sides of catch-up: local items are neither listed as held nor handed out.
bool AppController::_shareable(const Message &message) {
    return !message.isLocal();
}

// Sends the peer this side's copy of each shared group with the ids held, merges the answer and
// then fetches missing files over the same client. Errors end the round and are logged, not
// thrown; what was merged before them stays.
QCoro::Task<> AppController::_syncWith(QString peerId) {
    const QList<Group> shared = _sharedGroups(peerId);
    const auto address = _addressOf(peerId);
    // Allows one round per peer at a time. Nothing waits between this test and the insert below,
    // so two calls cannot both get through.
    if (shared.isEmpty() || !address || syncing.contains(peerId))
        co_return;
    syncing.insert(peerId);
    const QString peerName = nameOf(peerId);
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kSyncTimeout);
    client.setIdleTimeout(kSyncTimeout);
    try {
        const PeerAddress where = *address;
        const QByteArray key = co_await _keyOf(peerId, where);
        QList<QPair<QString, WireJson>> entries;
        for (const Group &group : shared) {
            // Messages and ops go into one list of ids, as _answerSync checks both against it.
            QJsonArray have;
            for (const auto &item : threads.value(group.id))
                if (_shareable(*item))
                    have.append(item->id);
            for (const auto &item : ops.value(group.id))
                if (_shareable(*item))
                    have.append(item->id);
            entries.append(
                {group.id, WireJson::object({{QStringLiteral("group"), group.toWire()},
                                             {QStringLiteral("have"), QJsonValue(have)}})});
        }
        const WireJson request =
            WireJson::object({{QStringLiteral("groups"), WireJson::object(entries)}});
        // The labels "sync" and "sync-reply" must match those used in _answerSync.
        const QByteArray sealed = keys()->seal(peerId, key, QStringLiteral("sync"), request.text());
        const QUrl url = _uri(where.host, where.port, QStringLiteral("/sync"), _fromParams());
        const HttpHeaders headers = _binaryHeaders();
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        std::unique_ptr<ByteSource> stream = response->body();
        const QByteArray body = co_await _readBody(std::move(stream));
        // Any other status ends the round with nothing merged and no files fetched.
        if (response->status() == 200) {
            QByteArray text;
            const QJsonObject reply =
                keys()->openJson(peerId, key, QStringLiteral("sync-reply"), body, &text).toObject();
            const QJsonObject answered = reply.value(QStringLiteral("groups")).toObject();
            int count = 0;
            for (auto it = answered.begin(); it != answered.end(); ++it) {
                if (!it.value().isObject())
                    continue;
                const QString groupId = it.key();
                const QJsonObject entry = it.value().toObject();
                // Leads to this group's copy in the raw text, where the members still stand in the
                // order they were sent.
                const QStringList order = memberOrderIn(
                    text, {QStringLiteral("groups"), groupId, QStringLiteral("group")});
                // Merged before the messages, so that _ingest runs with the newer member list in
                // place.
                co_await _mergeSyncedCopy(entry, groupId, peerId, order);
                const QJsonArray items = entry.value(QStringLiteral("messages")).toArray();
                for (const QJsonValue &item : items) {
                    // Only items of the group that was asked about are taken from its answer.
                    const QJsonValue itemConv = item.toObject().value(QStringLiteral("conv"));
                    if (itemConv.toString() != groupId)
                        continue;
                    const QString id = item.toObject().value(QStringLiteral("id")).toString();
                    // Noted before _ingest, so that an item sent again is not counted as caught
                    // up.
                    const bool known = messages.contains(id);
                    // The items carry no group of their own here; its copy was merged just above.
                    const QJsonValue none;
                    const auto reason = co_await _ingest(item, none, peerId);
                    if (!reason && !known && messages.contains(id))
                        ++count;
                }
            }
            if (count > 0)
                log(QStringLiteral("Caught up %1 from %2")
                        .arg(counted(count, QStringLiteral("message"), QStringLiteral("messages")),
                             peerName));
            const Sender peer{peerId, peerName, key, std::nullopt, std::nullopt, std::nullopt};
            // Asked again, since the merges may have changed which groups are shared.
            const QList<Group> now = _sharedGroups(peerId);
            co_await _fetchMissingFiles(&client, peer, where, now);
        }
    } catch (...) {
        log(QStringLiteral("Catch-up with %1 failed: %2")
                .arg(peerName, describeCurrentException()));
    }
    client.close();
    // Also reached after an error, as the handler above does not rethrow. Otherwise the peer would
    // stay shut out of later rounds.
    syncing.remove(peerId);
}

// Skips a copy that cannot be read, or whose id differs from the key it came under: an entry for
// g_1 cannot change g_2.
QCoro::Task<> AppController::_mergeSyncedCopy(QJsonObject entry, QString groupId, QString from,
                                              QStringList memberOrder) {
    const auto copy = Group::fromWire(entry.value(QStringLiteral("group")), memberOrder);
    if (copy && copy->id == groupId) {
        const Group received = *copy;
        co_await _mergeGroupFrom(received, from);
    }
}

// The other half of _syncWith. For each group asked about it first takes in the asker's copy, then
// returns its own together with the items the asker did not list.
QCoro::Task<> AppController::_answerSync(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await _readBody(std::move(stream));
    QByteArray text;
    const QJsonValue value =
        keys()->openJson(sender.id, sender.key, QStringLiteral("sync"), body, &text);
    // A request for catch-up carries nothing new about its sender: it may be a recording.
    co_await peerkit::heardSealed(this, sender, std::nullopt);
    const QJsonObject asked = value.toObject().value(QStringLiteral("groups")).toObject();
    QList<QPair<QString, WireJson>> answer;
    for (auto it = asked.begin(); it != asked.end(); ++it) {
        if (!it.value().isObject())
            continue;
        const QString groupId = it.key();
        const QJsonObject entry = it.value().toObject();
        const QString from = sender.id;
        const QStringList order =
            memberOrderIn(text, {QStringLiteral("groups"), groupId, QStringLiteral("group")});
        co_await _mergeSyncedCopy(entry, groupId, from, order);
        const auto local = groups.constFind(groupId);
        // Tested after the merge, which may just have changed the members. A group that is
        // unknown, was left or does not list the asker is simply absent from the answer.
        if (local == groups.constEnd() || local->left || !local->members.contains(sender.id))
            continue;
        QSet<QString> have;
        // A missing list reads as an empty array, so every shareable item then counts as lacking.
        for (const QJsonValue &id : entry.value(QStringLiteral("have")).toArray())
            if (id.isString())
                have.insert(id.toString());
        QList<WireJson> items;
        const auto add = [&](const QList<std::shared_ptr<Message>> &list) {
            for (const auto &item : list) {
                if (items.size() >= kMostItems)
                    return;
                if (_shareable(*item) && !have.contains(item->id))
                    items.append(item->toWire());
            }
        };
        // Messages go first and ops take the room that is left: 400 missing messages and 300 ops
        // give 400 and 100. Once those are held, the next round can bring the other 200.
        add(threads.value(groupId));
        add(ops.value(groupId));
        answer.append(
            {groupId, WireJson::object({{QStringLiteral("group"), local->toWire()},
                                        {QStringLiteral("messages"), WireJson::array(items)}})});
    }
    const WireJson reply = WireJson::object({{QStringLiteral("groups"), WireJson::object(answer)}});
    co_await _replySealed(request, sender, QStringLiteral("sync-reply"), reply);
}

// Fetches one file after another over the caller's client, which the caller also closes. An answer
// other than 200 skips that file; an exception ends the whole run and is logged by _syncWith.
QCoro::Task<> AppController::_fetchMissingFiles(HttpClient *client, Sender peer,
                                                PeerAddress address, QList<Group> groups) {
    for (const Group &group : groups) {
        // A copy of the list, since the thread can change during the waits in the loop.
        const auto items = threads.value(group.id);
        for (const auto &item : items) {
            if (!item->fileMissing() || item->receiving)
                continue;
            // Whole chunks only, as _serveAttachment refuses other offsets. With chunks of 1000, a
            // part of 2500 bytes asks from 2000.
            const qint64 have = _partialLength(item->id, _attachmentName(*item));
            HttpQuery query = _fromParams();
            query.add(QStringLiteral("id"), item->id);
            query.add(QStringLiteral("offset"), QString::number(have));
            const QUrl url = _uri(address.host, address.port, QStringLiteral("/attachment"), query);
            std::unique_ptr<HttpClientResponse> response = co_await client->get(url);
            // The peer may lack the file as well, in which case _serveAttachment answers 404.
            if (response->status() != 200) {
                std::unique_ptr<ByteSource> rest = response->body();
                co_await readAll(std::move(rest));
                continue;
            }
            // Tested a second time because an upload may have begun while get was waiting. From
            // here nothing waits until _receiveBytes sets the flag.
            if (item->receiving) {
                // It started arriving another way meanwhile. Each request has its connection of
                // its own: dropping this one is cheaper than reading a whole file to discard it.
                response->body()->cancel();
                continue;
            }
            // Opening and writing run on a worker thread; the loop only moves the sealed bytes.
            auto sealed = std::make_unique<OpenedStreamSource>(
                keys()->streamOpener(peer.id, peer.key, QStringLiteral("attachment:") + item->id,
                                     have / kStreamChunk),
                response->body());
            // The query, the opener and this call must all use the same offset, or the chunks
            // would not line up with the part.
            const QString path = co_await _receiveBytes(std::move(sealed), item, have);
            // Set after the move into place, so an interrupted file still counts as missing and is
            // tried in a later round.
            item->setFilePath(path);
            const Message updated = *item;
            co_await store->updateMessage(updated);
            emit messageChanged(item->id, FileAspect);
            _notify();
        }
    }
}
