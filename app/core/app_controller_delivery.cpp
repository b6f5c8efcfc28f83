// Delivery state of outgoing items.
#include "app_controller.h"

#include "async.h"
#include "relay/relay.h"
#include "sealed_file_source.h"
#include "secure.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>

namespace {
constexpr qint64 kResumeThreshold = 1048576; // files up to 1 MiB are always sent whole
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kMessageTimeout = std::chrono::seconds(10);
constexpr auto kUploadTimeout = std::chrono::seconds(30);
constexpr auto kStatusTimeout = std::chrono::seconds(5);

// These words are what a Delivery's state holds. _pendingRecipients, _hasRelayed and
// _checkHeldSoon compare against the same words written out as literals, so a change here must be
// made there as well.
const QString kPending = QStringLiteral("pending");
const QString kDone = QStringLiteral("done");
const QString kFailed = QStringLiteral("failed");
const QString kRelayed = QStringLiteral("relayed");

// The peer could not be reached, or the connection to it broke: worth a relay.
bool isUnreachable(const std::exception &e) {
    // Casting pointers gives null on a mismatch, where casting references would throw. Any other
    // exception ends the lane in _flushLane without trying a relay.
    return dynamic_cast<const HttpUnreachable *>(&e) ||
           dynamic_cast<const HttpConnectionLost *>(&e) || dynamic_cast<const HttpTimeout *>(&e);
}

// Releases a lane key when its runner ends, however it ends.
struct LaneKey {
    // A reference to the controller's own set, so the controller has to outlive each lane. The
    // runner is a coroutine, and this object sits in its frame until it returns or throws.
    QSet<QString> &lanes;
    QString key;
    ~LaneKey() { lanes.remove(key); }
};

// Takes an upload's client out of the item's set and closes it, however the upload ends.
struct UploadClient {
    QHash<QString, QSet<HttpClient *>> &sets;
    QString messageId;
    std::unique_ptr<HttpClient> client;
    ~UploadClient() {
        // pauseTransfer takes the item's whole set out before it aborts the clients, so finding no
        // entry here is normal.
        if (auto it = sets.find(messageId); it != sets.end()) {
            // The set holds bare pointers, so the client leaves it before the unique_ptr member
            // destroys the client, which happens after this destructor's body.
            it->remove(client.get());
            if (it->isEmpty())
                sets.erase(it);
        }
        client->close();
    }
};

// An item outside a group carries an explicit null, so the "group" field is present in each
// payload built here.
WireJson groupWire(const std::optional<Group> &group) {
    return group ? group->toWire() : WireJson(QJsonValue(QJsonValue::Null));
}
} // namespace

// Works out the item's status from its deliveries, the most pressing state winning: pending, then
// failed, then relayed, then delivered. With one done, one failed and one relayed the item is
// failed, with 1 of 3 delivered. It changes only the message in memory; callers store it and emit
// the signals.
void AppController::_recomputeStatus(Message &message) {
    const auto it = deliveries.constFind(message.id);
    // With nobody to send to, such as a group whose only member is this user, a pending outgoing
    // item counts as delivered. Other statuses stay as they are.
    if (it == deliveries.constEnd() || it->isEmpty()) {
        if (message.outgoing && message.status == MessageStatus::pending)
            message.status = MessageStatus::delivered;
        return;
    }
    const auto &list = *it;
    // One pass: start-up runs this for every outgoing item.
    int done = 0;
    bool anyPending = false, anyFailed = false;
    const Delivery *firstRelayed = nullptr;
    for (const Delivery &d : list) {
        if (d.state == kDone)
            ++done;
        else if (d.state == kPending)
            anyPending = true;
        else if (d.state == kFailed)
            anyFailed = true;
        else if (d.state == kRelayed && !firstRelayed)
            firstRelayed = &d;
    }
    message.recipientCount = int(list.size());
    message.deliveredCount = done;
    // Start-up runs this for every outgoing item: only an item that names a relay, or did,
    // gets or keeps extras for it.
    if (message.extras().relayName)
        message.changeExtras().relayName.reset();
    if (anyPending) {
        message.status = MessageStatus::pending;
    } else if (anyFailed) {
        message.status = MessageStatus::failed;
    } else if (firstRelayed) {
        // A relay holding the item is not the recipient having it, so it still shows as pending.
        // When several relays hold copies, the first in list order is named.
        message.status = MessageStatus::pending;
        message.changeExtras().relayName =
            nameOf(firstRelayed->relayId.value_or(QString()), QStringLiteral("a relay"));
    } else {
        message.status = MessageStatus::delivered;
    }
}

// A set, so a peer that is owed three items appears once.
QSet<QString> AppController::_pendingRecipients() const {
    QSet<QString> out;
    for (const auto &list : deliveries) {
        for (const auto &delivery : list) {
            if (delivery.state == QLatin1String("pending"))
                out.insert(delivery.recipientId);
        }
    }
    return out;
}

// The peer matches in either role: as the relay that holds an item, or as the recipient it is held
// for. A delivery without a relayId can match only as recipient.
bool AppController::_hasRelayed(const QString &peerId) const {
    for (const auto &list : deliveries) {
        for (const auto &delivery : list) {
            if (delivery.state == QLatin1String("relayed") &&
                (delivery.relayId == peerId || delivery.recipientId == peerId))
                return true;
        }
    }
    return false;
}

void AppController::_checkHeldSoon() {
    // heldCheck doubles as the flag for a check that is scheduled or running, so calls made in
    // that time add no second one.
    if (heldCheck)
        return;
    const bool anyRelayed = std::any_of(deliveries.begin(), deliveries.end(), [](const auto &list) {
        return std::any_of(list.begin(), list.end(),
                           [](const Delivery &d) { return d.state == QLatin1String("relayed"); });
    });
    if (!anyRelayed)
        return;
    heldCheck = new QTimer(this);
    heldCheck->setSingleShot(true);
    connect(heldCheck, &QTimer::timeout, this, [this] {
        struct Done {
            // The controller is passed as a parameter because a coroutine keeps its parameters in
            // its frame, while the captures of a lambda coroutine would be gone once the lambda
            // object is.
            static QCoro::Task<> run(AppController *self) {
                try {
                    co_await self->relays().checkHeld();
                } catch (...) {
                    // Cleared on failure too; if it stayed set, the guard at the top would turn
                    // away every later check. deleteLater is used because this can still be
                    // running inside the timer's own timeout signal.
                    self->heldCheck->deleteLater();
                    self->heldCheck = nullptr;
                    throw;
                }
                self->heldCheck->deleteLater();
                self->heldCheck = nullptr;
            }
        };
        spawn(Done::run(this));
    });
    heldCheck->start(2000);
}

QCoro::Task<> AppController::_queue(std::shared_ptr<Message> message, QStringList recipients) {
    // row is the item before its status is worked out, updated the item after. Both are copies, so
    // changes to the shared message during the write do not reach the store.
    const Message row = *message;
    QList<Delivery> list;
    for (const QString &recipient : recipients)
        list.append(Delivery{message->id, recipient, kPending, std::nullopt});
    // The status comes from the deliveries held, so they are held before it is worked out; the
    // row, the deliveries and the status are then stored in one commit, and a failed one leaves
    // the deliveries held before.
    std::optional<QList<Delivery>> before;
    // Copied before the insert below replaces it, so the failure path can tell an earlier list
    // from none at all.
    if (const auto held = deliveries.constFind(message->id); held != deliveries.constEnd())
        before = *held;
    deliveries.insert(message->id, list);
    _recomputeStatus(*message);
    const Message updated = *message;
    try {
        co_await store->insertQueued(row, list, updated);
    } catch (...) {
        if (before)
            deliveries.insert(message->id, *before);
        else
            deliveries.remove(message->id);
        throw;
    }
    // An item queued again is already indexed. A new one has to be in messages before _notePending
    // runs, which reads its kind and time from there.
    if (!messages.contains(message->id))
        _index(message);
    // Lanes find work through the pending index and not through deliveries, so a new item is not
    // picked up before its commit has succeeded.
    for (const QString &recipient : recipients)
        _notePending(message->id, recipient);
    emit messageChanged(message->id, StatusAspect);
    _notify();
    // Not waited for. If a lane to this recipient is already running, the new call returns at once
    // and the running lane finds the item on its next lookup.
    for (const QString &recipient : recipients)
        spawn(_flush(recipient));
}

// No value means the group is unknown or has been left; an empty list means a known group with
// nobody else in it. Outside groups the conversation id is itself the recipient's id. Members A,
// self and B give A and B.
std::optional<QStringList> AppController::_recipientsFor(const QString &conversationId) const {
    if (!isGroupId(conversationId))
        return QStringList{conversationId};
    const auto it = groups.constFind(conversationId);
    if (it == groups.constEnd() || it->left)
        return std::nullopt;
    QStringList out;
    const QString self = selfId();
    for (const auto &[id, name] : it->members) {
        if (id != self)
            out.append(id);
    }
    return out;
}

// Sends what is pending for one peer, with messages and files in separate lanes so a long upload
// does not hold up short messages.
QCoro::Task<> AppController::_flush(QString peerId) {
    // Tasks start at once, so the two lanes run side by side; both are waited for.
    QCoro::Task<> messagesLane = _flushLane(peerId, false);
    QCoro::Task<> filesLane = _flushLane(peerId, true);
    std::exception_ptr failure;
    try {
        co_await std::move(messagesLane);
    } catch (...) {
        // Kept instead of rethrown, so the files lane is still waited for. If both lanes fail, the
        // first failure is passed on and the second is dropped.
        failure = std::current_exception();
    }
    try {
        co_await std::move(filesLane);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

namespace {
// The pointer leads into the list inside the map, so it must not be kept across a co_await or any
// change to the map; look it up again afterwards.
Delivery *deliveryTo(QHash<QString, QList<Delivery>> &deliveries, const QString &messageId,
                     const QString &peerId) {
    const auto it = deliveries.find(messageId);
    if (it == deliveries.end())
        return nullptr;
    for (Delivery &delivery : *it) {
        if (delivery.recipientId == peerId)
            return &delivery;
    }
    return nullptr;
}
} // namespace

// An item not yet in messages is filed in the messages lane with time 0. _nextPending moves it
// once the item is known.
void AppController::_notePending(const QString &messageId, const QString &recipientId) {
    const auto found = messages.constFind(messageId);
    const bool files = found != messages.constEnd() && (*found)->isFile();
    const qint64 ts = found != messages.constEnd() ? (*found)->ts : 0;
    _pendingIndex.add(PendingIndex::laneKey(recipientId, files), ts, messageId);
}

void AppController::_reindexPending() {
    for (const auto &list : std::as_const(deliveries)) {
        for (const Delivery &delivery : list) {
            if (delivery.state == kPending)
                _notePending(delivery.messageId, delivery.recipientId);
        }
    }
}

// The index is only a hint and deliveries is the truth, so each entry is checked as it is read.
// Entries that are no longer pending are dropped here, which spares the code that changes a state
// from touching the index.
std::optional<QString> AppController::_nextPending(const QString &peerId, bool files) {
    const QString lane = PendingIndex::laneKey(peerId, files);
    while (const auto entry = _pendingIndex.first(lane)) {
        const QString &id = entry->second;
        const Delivery *delivery = deliveryTo(deliveries, id, peerId);
        if (!delivery || delivery->state != kPending) {
            _pendingIndex.remove(lane, *entry);
            continue;
        }
        const auto found = messages.constFind(id);
        const bool isFile = found != messages.constEnd() && (*found)->isFile();
        const qint64 ts = found != messages.constEnd() ? (*found)->ts : 0;
        // For example, an entry filed as a message at time 0 whose item turns out to be a file
        // from time 500 moves to the files lane under 500. Within the same lane the loop then goes
        // on with the corrected order.
        if (isFile != files || ts != entry->first) {
            // Filed before its item was known, or under an older time: put it where it belongs.
            const PendingIndex::Entry stale = *entry;
            _pendingIndex.remove(lane, stale);
            _pendingIndex.add(PendingIndex::laneKey(peerId, isFile), ts, stale.second);
            continue;
        }
        // The entry stays in the index until a later call finds the delivery no longer pending. A
        // caller that loops must therefore change the state or stop, or it gets the same id again.
        return id;
    }
    return std::nullopt;
}

// Sends one lane's items to one peer, oldest first and one at a time, until none is pending or
// neither the peer nor a relay takes the next one.
QCoro::Task<> AppController::_flushLane(QString peerId, bool files) {
    const QString key = PendingIndex::laneKey(peerId, files);
    // One runner for each peer and lane keeps the order and avoids sending an item twice at once.
    if (runningLanes.contains(key))
        co_return;
    runningLanes.insert(key);
    const LaneKey release{runningLanes, key};
    // Cleared once the peer proves unreachable or a relay takes an item, so the rest of this run
    // does not wait out a connect time-out for each item. The next run tries the peer directly
    // again.
    bool tryDirect = true;
    while (true) {
        // The oldest pending item of this lane; looked up afresh each round, since the maps
        // change while a send is under way.
        const std::optional<QString> next = _nextPending(peerId, files);
        if (!next)
            co_return;
        const std::shared_ptr<Message> m = messages.value(*next);
        if (!m) {
            // Without leaving pending, the delivery would be returned by _nextPending on each
            // round and the loop would not end.
            if (Delivery *delivery = deliveryTo(deliveries, *next, peerId))
                delivery->state = kFailed;
            continue;
        }
        std::optional<QString> outcome; // the new state
        std::optional<QString> relayId;
        // A copy, since the group can change while the send is under way.
        std::optional<Group> group;
        if (isGroupId(m->conv)) {
            if (const auto it = groups.constFind(m->conv); it != groups.constEnd())
                group = *it;
        }
        const QString peerName = nameOf(peerId);
        // The key is still empty here; _sendDirect fills it in on its own copy.
        Sender peer{peerId, peerName, {}, std::nullopt, std::nullopt, std::nullopt};
        // An item deleted before it went out needs no sending. Counting it as done lets its file
        // be removed below once all recipients are done.
        if (m->deleted) {
            outcome = kDone;
        } else {
            std::optional<PeerAddress> address = tryDirect ? _addressOf(peerId) : std::nullopt;
            if (address) {
                bool retryRound = false;
                try {
                    const PeerAddress where = *address;
                    co_await _toRecipientAt(peerId, where, _sendDirect(where, peer, m, group));
                    outcome = kDone;
                    if (auto it = contacts.find(peerId); it != contacts.end())
                        it->lastSeen = _env.nowMs();
                } catch (const Rejected &e) {
                    log(QStringLiteral("Could not send to %1: %2").arg(peerName, e.reason));
                    // The peer answered and refused, so no relay is tried and the lane moves on to
                    // the next item.
                    outcome = kFailed;
                } catch (const FileError &e) {
                    log(QStringLiteral("Attachment missing: %1").arg(e.path));
                    outcome = kFailed;
                } catch (const std::exception &e) {
                    m->endTransfer();
                    emit messageChanged(m->id, FileAspect);
                    _notify();
                    // pauseTransfer has set the pending deliveries to failed, so the next lookup
                    // passes over this item and the lane goes on with the others.
                    if (m->paused) {
                        retryRound = true;
                    } else {
                        log(QStringLiteral("Could not reach %1 at %2:%3, will retry")
                                .arg(peerName, address->host)
                                .arg(address->port));
                        // The item stays pending for a later flush. Only a peer that cannot be
                        // reached is a case for a relay.
                        if (!isUnreachable(e))
                            co_return;
                        tryDirect = false;
                    }
                }
                if (retryRound)
                    continue;
            }
        }
        if (!outcome) {
            // Not sent directly: a relay may hold it for the peer.
            try {
                // Reached when there is no address, when direct sending was given up earlier in
                // this run, or when the attempt above could not reach the peer.
                relayId = co_await relays().handOff(m, peer, group);
                if (relayId) {
                    outcome = kRelayed;
                    tryDirect = false;
                }
            } catch (const FileError &e) {
                log(QStringLiteral("Attachment missing: %1").arg(e.path));
                outcome = kFailed;
            }
            // No relay took it either. The item stays pending and the lane ends.
            if (!outcome)
                co_return;
        }
        m->endTransfer();
        // Looked up again because the map may have changed during the awaits above.
        Delivery *delivery = deliveryTo(deliveries, m->id, peerId);
        if (!delivery)
            continue; // the item went (it expired) while it was being sent
        // A pause during the send may have set the state to failed. A finished delivery still
        // wins, since the peer has the item; a relayed or failed outcome does not overwrite the
        // newer state.
        if (delivery->state == kPending || *outcome == kDone) {
            delivery->state = *outcome;
            delivery->relayId = relayId;
        }
        const Delivery saved = *delivery;
        _recomputeStatus(*m);
        // The file of a deleted item is kept until all its deliveries are done. The path is
        // cleared before the copy below is taken, so the stored row no longer names the removed
        // file.
        if (m->deleted && m->filePath()) {
            const auto list = deliveries.value(m->id);
            const bool allDone = std::all_of(list.begin(), list.end(),
                                             [](const Delivery &d) { return d.state == kDone; });
            if (allDone) {
                const QString path = *m->filePath();
                m->setFilePath(std::nullopt);
                QFile::remove(path);
            }
        }
        const Message updated = *m;
        // Not waited for: the next item goes out while this one's state is written. The store
        // writes in call order, so whatever reads the tables later sees it; should the app stop
        // before the write, the item is only sent again, and the receiver keeps it once.
        spawn(store->saveDeliveryOf(saved, updated));
        emit messageChanged(m->id, StatusAspect);
        // The transfer has ended: its progress is gone, which a last progress report may not
        // have been told yet.
        if (m->isFile())
            emit messageChanged(m->id, FileAspect);
        emit conversationChanged(m->conv);
        _notify();
    }
}

// Sealing needs peer.key, so the caller must have filled it in. The result travels in a header of
// the upload, apart from the file's content.
QByteArray AppController::_sealFileMeta(const Sender &peer, const Message &message,
                                        const std::optional<Group> &group) const {
    const WireJson meta = WireJson::object(
        {{QStringLiteral("msg"), message.toWire()}, {QStringLiteral("group"), groupWire(group)}});
    return keys()->seal(peer.id, peer.key, QStringLiteral("file-meta"), meta.text());
}

// Failures are not caught here; _flushLane decides by their type between failing the item, handing
// it to a relay and ending the lane.
QCoro::Task<> AppController::_sendDirect(PeerAddress address, Sender peer,
                                         std::shared_ptr<Message> message,
                                         std::optional<Group> group) {
    peer.key = co_await _keyOf(peer.id, address);
    if (message->isFile())
        co_await _postFile(address.host, address.port, peer, message, group);
    else
        co_await _postMessage(address.host, address.port, peer, message, group);
}

QCoro::Task<> AppController::_postMessage(QString host, int port, Sender peer,
                                          std::shared_ptr<Message> message,
                                          std::optional<Group> group) {
    const WireJson payload = WireJson::object(
        {{QStringLiteral("msg"), message->toWire()}, {QStringLiteral("group"), groupWire(group)}});
    const QByteArray sealed =
        keys()->seal(peer.id, peer.key, QStringLiteral("message"), payload.text());
    HttpClient client;
    // Messages can reuse connections kept from earlier sends. Uploads set no pool and have a
    // client each, which pauseTransfer can abort.
    client.setPool(_laneConnections);
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kMessageTimeout);
    client.setIdleTimeout(kMessageTimeout);
    const QUrl url = _uri(host, port, QStringLiteral("/message"), _fromParams());
    const HttpHeaders headers = _binaryHeaders();
    try {
        // The receiver keeps an item once by its id, so a copy sent again on a new connection,
        // should the kept one close as it is used, does no harm.
        std::unique_ptr<HttpClientResponse> response =
            co_await client.postRepeatable(url, sealed, headers);
        co_await _checkResponse(std::move(response));
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
}

// Uploads one file, from the point the receiver already holds when the file is large enough to
// ask. The client is registered in uploadClients before the first wait, so a pause can cut off the
// status request as well as the upload.
QCoro::Task<> AppController::_postFile(QString host, int port, Sender peer,
                                       std::shared_ptr<Message> message,
                                       std::optional<Group> group) {
    const QString path = message->filePath().value_or(QString());
    const QFileInfo info(path);
    // A copy still being made is sent as it grows (sendFile).
    std::shared_ptr<GrowingFile> growth = growingFiles.value(path);
    if (path.isEmpty() || (!growth && !info.isFile()))
        throw FileError(path, QStringLiteral("%1 is not there").arg(path));
    // For a copy still being made this is the size it will have in the end, not what has been
    // written so far.
    const qint64 length = growth ? growth->total() : info.size();
    const QByteArray meta = _sealFileMeta(peer, *message, group);

    auto client = std::make_unique<HttpClient>();
    client->setConnectTimeout(kConnectTimeout);
    // Taken before ownership moves into upload, which keeps the client alive until this coroutine
    // ends.
    HttpClient *raw = client.get();
    const UploadClient upload{uploadClients, message->id, std::move(client)};
    uploadClients[message->id].insert(raw);

    // Either a multiple of kStreamChunk or the full length, as _remoteHave ensures. The sealer
    // below relies on this, as it starts at chunk number offset / kStreamChunk.
    qint64 offset = 0;
    if (length > kResumeThreshold) {
        const QString messageId = message->id;
        offset = co_await _remoteHave(raw, host, port, peer, messageId, length);
    }
    // A pause may have come during the status request. Throwing the error of a broken connection
    // leads the lane into the branch that checks for a pause.
    if (message->paused)
        throw HttpConnectionLost(QStringLiteral("Paused"));

    HttpQuery query = _fromParams();
    query.add(QStringLiteral("offset"), QString::number(offset));
    const QUrl url = _uri(host, port, QStringLiteral("/file"), query);
    HttpHeaders headers = _binaryHeaders();
    headers.set("x-corvane-meta", encodeSealedText(meta).toLatin1());
    const QString fileName = message->fileName().value_or(QStringLiteral("file"));
    if (offset > 0 && offset < length) {
        // Rounds to the nearest percent in whole numbers: at 3/8 of the file it gives (600 + 8) /
        // 16 = 38, where plain division would cut 37.5 down to 37. The condition above rules out a
        // length of 0.
        const qint64 percent = (offset * 200 + length) / (length * 2);
        log(QStringLiteral("Resuming %1 for %2 at %3%").arg(fileName, peer.name).arg(percent));
    }
    // Progress starts at the offset, so a resumed file does not appear to start from nothing.
    message->startTransfer(offset, _env.nowMs());
    emit messageChanged(message->id, FileAspect);
    _notify();
    // Progress lives in the message, so the source holds it; the controller outlives uploads.
    std::shared_ptr<Message> counted = message;
    // The copy may have become whole, and taken its name, while this waited.
    growth = growingFiles.value(path);
    // Reading and sealing run on a worker thread; the loop only moves the sealed chunks on.
    auto source = std::make_unique<SealedFileSource>(
        keys()->streamSealer(peer.id, peer.key, QStringLiteral("file:") + message->id,
                             offset / kStreamChunk),
        growth ? path + QStringLiteral(".part") : path, offset,
        [this, counted](qint64 n) {
            // Each report is the number of bytes added, not a running total. Starting from 0
            // covers a report that finds no progress set.
            MessageExtras &extras = counted->changeExtras();
            extras.progress = extras.progress.value_or(0) + n;
            _progressSoon(counted->id);
        },
        growth);
    // Read before the source is moved into body, which leaves source null. The size announced to
    // the receiver is the sealed size worked out from this.
    const qint64 remaining = source->length();
    std::unique_ptr<ByteSource> body = std::move(source);
    // Replaces the shorter status time-out that _remoteHave may have left on this client.
    raw->setResponseTimeout(kUploadTimeout);
    std::unique_ptr<HttpClientResponse> response =
        co_await raw->post(url, std::move(body), sealedStreamSize(remaining), headers);
    co_await _checkResponse(std::move(response));
}

// Asks how many bytes of the file the receiver holds. An unusable answer gives 0, which means
// sending it whole; an unreachable peer or a lost connection is passed on, so the lane can turn to
// a relay.
QCoro::Task<qint64> AppController::_remoteHave(HttpClient *client, QString host, int port,
                                               Sender peer, QString messageId, qint64 length) {
    HttpQuery query = _fromParams();
    query.add(QStringLiteral("id"), messageId);
    const QUrl url = _uri(host, port, QStringLiteral("/file-status"), query);
    // Each request on the upload's client sets the time-out it needs.
    client->setResponseTimeout(kStatusTimeout);
    QByteArray body;
    int status = 0;
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client->get(url);
        status = response->status();
        std::unique_ptr<ByteSource> stream = response->body();
        body = co_await _readBody(std::move(stream));
    } catch (const HttpUnreachable &) {
        throw;
    } catch (const HttpConnectionLost &) {
        throw;
    } catch (...) {
        co_return 0;
    }
    if (status != 200)
        co_return 0;
    try {
        const QJsonValue reply =
            keys()->openJson(peer.id, peer.key, QStringLiteral("file-status"), body);
        // A reply that is not an object reads as an empty one, so it ends in the same way as a
        // missing or non-numeric value.
        const QJsonValue have = reply.toObject().value(QStringLiteral("have"));
        if (!have.isDouble())
            co_return 0;
        const double value = have.toDouble();
        // JSON numbers are doubles, so comparing the whole part with the original shows up
        // fractions: 10.5 becomes 10 and is refused. For a file of 2.5 chunks the accepted values
        // are 0, 1, 2 and 2.5 chunks, while 1.5 chunks gives 0.
        const qint64 n = static_cast<qint64>(value);
        // A receiver that holds the whole file gets an empty rest instead of all of it again.
        if (double(n) != value || n < 0 || n > length || (n % kStreamChunk != 0 && n != length))
            co_return 0;
        co_return n;
    } catch (...) {
        co_return 0;
    }
}

QCoro::Task<> AppController::pauseTransfer(std::shared_ptr<Message> message) {
    if (!message->outgoing || !message->isFile())
        co_return;
    // Set before the connections are dropped, because the lanes read it when their uploads fail.
    message->paused = true;
    // This creates an empty list when the item has none; it is removed again below so that no
    // empty entry stays behind.
    auto &list = deliveries[message->id];
    QList<Delivery> changed;
    for (Delivery &delivery : list) {
        if (delivery.state == kPending) {
            // Failed takes the delivery out of _nextPending's reach until retry makes it pending
            // again. Done and relayed deliveries are left alone.
            delivery.state = kFailed;
            changed.append(delivery);
        }
    }
    if (list.isEmpty())
        deliveries.remove(message->id);
    // Dropping the connections makes the running uploads fail; their lanes see the pause.
    for (HttpClient *client : uploadClients.take(message->id))
        client->abort();
    // Copies are saved, since the map may change during each wait.
    for (const Delivery &delivery : changed)
        co_await store->saveDelivery(delivery);
    message->endTransfer();
    _recomputeStatus(*message);
    const Message updated = *message;
    co_await store->updateMessage(updated);
    log(QStringLiteral("Paused %1").arg(message->fileName().value_or(QStringLiteral("file"))));
    emit messageChanged(message->id, FileAspect);
    emit messageChanged(message->id, StatusAspect);
    _notify();
}

// Puts the failed deliveries, paused ones included, back to pending and starts sending. Done and
// relayed ones keep their state, so nobody gets the item a second time through this.
QCoro::Task<> AppController::retry(std::shared_ptr<Message> message) {
    message->paused = false;
    QList<Delivery> changed;
    if (auto it = deliveries.find(message->id); it != deliveries.end()) {
        for (Delivery &delivery : *it) {
            if (delivery.state == kFailed) {
                delivery.state = kPending;
                // Filed again because _nextPending may have dropped the entry while the delivery
                // was failed.
                _notePending(delivery.messageId, delivery.recipientId);
                changed.append(delivery);
            }
        }
    }
    for (const Delivery &delivery : changed)
        co_await store->saveDelivery(delivery);
    if (changed.isEmpty())
        co_return;
    _recomputeStatus(*message);
    const Message updated = *message;
    co_await store->updateMessage(updated);
    emit messageChanged(message->id, StatusAspect);
    _notify();
    // Goes over a copy, as _flush starts at once and can change the map. For a recipient with
    // nothing pending the lanes end at their first lookup.
    for (const Delivery &delivery : deliveries.value(message->id))
        spawn(_flush(delivery.recipientId));
}

QStringList AppController::deliveredTo(const Message &message) const {
    QStringList out;
    for (const Delivery &delivery : deliveries.value(message.id)) {
        if (delivery.state == kDone)
            out.append(delivery.recipientId);
    }
    return out;
}

// Gives the recipients a relay is holding the item for, not the relays themselves.
QStringList AppController::heldFor(const Message &message) const {
    QStringList out;
    for (const Delivery &delivery : deliveries.value(message.id)) {
        if (delivery.state == kRelayed)
            out.append(delivery.recipientId);
    }
    return out;
}
