/*
 * Hands items for an unreachable recipient to relays on the network and later finds out what
 * became of them. handOff tries the relays one after another until one accepts; content is sealed
 * for the recipient first, and what describes it is sealed again for the relay, so the relay
 * learns where an item goes but not what it says. A text goes in one request, a file as an offer
 * followed by an upload. checkHeld later asks the relays about deliveries marked "relayed" and
 * moves them to "done" or back to "pending". Deliveries, running uploads and growing files are
 * state shared with the controller.
 */
#include "relay.h"
#include "relay_private.h"

#include "app_controller.h"
#include "async.h"
#include "sealed_file_source.h"
#include "secure.h"

#include <QFileInfo>
#include <QJsonArray>

using namespace relaykit;

// --- Sending side ---

QList<Peer> RelayHub::_relaysFor(const QString &to) const {
    // Without discovery no relay is known and the list is empty. The recipient itself is left out
    // even when it is a relay, and so is this device.
    QList<Peer> out;
    if (!_controller.discovery)
        return out;
    for (const Peer &peer : _controller.discovery->peers()) {
        if (peer.relay && peer.id != to && peer.id != _controller.selfId())
            out.append(peer);
    }
    return out;
}

QCoro::Task<std::optional<QString>> RelayHub::handOff(std::shared_ptr<Message> message, Sender peer,
                                                      std::optional<Group> group) {
    // An empty list also covers a missing discovery, so the lookup by peerById below may use
    // discovery without testing it again.
    const QList<Peer> relays = _relaysFor(peer.id);
    if (relays.isEmpty())
        co_return std::nullopt;
    // The key stored with the contact comes before the one discovery currently shows. With neither
    // there is nothing to seal for, and the item is not handed off.
    QByteArray key;
    if (const auto contact = _controller.contacts.constFind(peer.id);
        contact != _controller.contacts.constEnd() && contact->publicKey)
        key = *contact->publicKey;
    else if (const auto seen = _controller.discovery->peerById(peer.id))
        key = seen->publicKey;
    if (key.isEmpty())
        co_return std::nullopt;
    const Sender recipient{
        peer.id, _controller.nameOf(peer.id), key, std::nullopt, std::nullopt, std::nullopt};
    for (const Peer &relay : relays) {
        // Pausing the transfer drops the upload; no other relay is asked to take it instead.
        if (message->paused)
            co_return std::nullopt;
        // The kind of failure decides what follows. A relay that refuses, or cannot be reached,
        // leaves the next one to be tried; a FileError concerns the file on this device, which
        // would fail with the other relays too, so it goes to the caller.
        try {
            if (message->isFile())
                co_await _storeFile(relay, recipient, message, group);
            else
                co_await _storeMessage(relay, recipient, message, group);
        } catch (const Rejected &e) {
            _controller.log(relay.name + QStringLiteral(" would not hold it: ") + e.reason);
            continue;
        } catch (const FileError &) {
            throw;
        } catch (...) {
            // Pausing aborts the upload's client, which surfaces here as an ordinary failure. The
            // flag tells the two apart, so a pause is not logged as an unreachable relay.
            if (message->paused)
                co_return std::nullopt;
            _controller.log(QStringLiteral("Could not reach relay ") + relay.name +
                            QStringLiteral(": ") + describeCurrentException());
            continue;
        }
        const QString what = message->isFile()
                                 ? message->fileName().value_or(QStringLiteral("file"))
                                 : QStringLiteral("a message");
        _controller.log(QStringLiteral("Gave %1 for %2 to %3 to hold")
                            .arg(what, _controller.nameOf(peer.id), relay.name));
        // The first relay to accept ends the loop, so one call leaves the item with at most one
        // relay known to have taken it. The id returned is the kind checkHeld looks a relay up by.
        co_return relay.id;
    }
    co_return std::nullopt;
}

namespace {
// "group" is written as null when there is none, so both keys are present in the payload, where
// the receiving side looks for them.
WireJson itemPayload(const Message &message, const std::optional<Group> &group) {
    return WireJson::object({{QStringLiteral("msg"), message.toWire()},
                             {QStringLiteral("group"),
                              group ? group->toWire() : WireJson(QJsonValue(QJsonValue::Null))}});
}
} // namespace

// The blob is sealed for the recipient, then _post seals the map around it for the relay. Only the
// recipient's id, the message id and the opaque blob are readable to the relay.
QCoro::Task<> RelayHub::_storeMessage(Peer relay, Sender recipient,
                                      std::shared_ptr<Message> message,
                                      std::optional<Group> group) {
    // The very payload a direct send carries, so the recipient opens it the same way.
    const QByteArray blob =
        _controller.keys()->seal(recipient.id, recipient.key, QStringLiteral("message"),
                                 itemPayload(*message, group).text());
    const QJsonObject map{{QStringLiteral("to"), recipient.id},
                          {QStringLiteral("id"), message->id},
                          {QStringLiteral("blob"), encodeSealedText(blob)}};
    co_await _post(relay, QStringLiteral("/relay-store"), QStringLiteral("relay-store"), map);
}

// Seals a map for one relay and returns normally only if checkResponse accepts the answer. The
// purpose is sealed in with the map, so it has to be the one the relay expects for that path.
QCoro::Task<> RelayHub::_post(Peer relay, QString path, QString purpose, QJsonObject map) {
    const QByteArray sealed = _controller.keys()->sealJson(relay.id, relay.publicKey, purpose, map);
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kMessageTimeout);
    client.setIdleTimeout(kMessageTimeout);
    const QUrl url = peerkit::uri(relay.host, relay.port, path, _controller._fromParams());
    const HttpHeaders headers = peerkit::binaryHeaders();
    // The client is aborted on both ways out. The bare throw keeps the exception's type, which
    // handOff needs to tell a refusal from a lost connection.
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        co_await peerkit::checkResponse(std::move(response));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
}

// Works in three steps: the relay is asked whether it would take the file, the upload is
// registered with the controller, and then the sealed stream is posted. A failure in any step
// leaves as an exception for handOff to sort out.
QCoro::Task<> RelayHub::_storeFile(Peer relay, Sender recipient, std::shared_ptr<Message> message,
                                   std::optional<Group> group) {
    const QString path = message->filePath().value_or(QString());
    const QFileInfo info(path);
    // A copy still being made is sent as it grows, as for a direct upload.
    if (path.isEmpty() || (!_controller.growingFiles.contains(path) && !info.isFile()))
        throw FileError(path, QStringLiteral("%1 is not there").arg(path));
    const std::shared_ptr<GrowingFile> growing = _controller.growingFiles.value(path);
    // A growing file is measured by its final total, not by what is on disk. With 3 MB of a 10 MB
    // copy written, the relay is offered the sealed size of 10 MB, which is also the length the
    // upload announces.
    const qint64 size = sealedStreamSize(growing ? growing->total() : info.size());
    const QString type = relayTypeOf(*message);
    const QJsonObject offer{{QStringLiteral("to"), recipient.id},
                            {QStringLiteral("id"), message->id},
                            {QStringLiteral("size"), size},
                            {QStringLiteral("type"), type}};
    // Asked before the upload, so a relay that lacks room or does not want this type refuses
    // without the file being sent. _post throws in that case and nothing below has been registered
    // yet.
    co_await _post(relay, QStringLiteral("/relay-offer"), QStringLiteral("relay-offer"), offer);

    // Two layers again: the file's description is sealed for the recipient, then put beside the
    // offer's fields and sealed for the relay. The result travels in a header, since the body is
    // the file.
    const QByteArray meta = _controller._sealFileMeta(recipient, *message, group);
    QJsonObject described = offer;
    described.insert(QStringLiteral("meta"), encodeSealedText(meta));
    const QByteArray header = _controller.keys()->sealJson(relay.id, relay.publicKey,
                                                           QStringLiteral("relay-file"), described);
    // Registered with the message's uploads, so pausing or cancelling it drops this one too.
    auto client = std::make_unique<HttpClient>();
    client->setConnectTimeout(kConnectTimeout);
    HttpClient *raw = client.get();
    // Undoes the registration however the method ends: success, exception or a destroyed
    // coroutine. The client is taken out of the set in the destructor's body, before the member
    // that owns it is freed, so the set does not keep a dangling pointer. An emptied set is erased
    // with its key.
    struct Registered {
        QHash<QString, QSet<HttpClient *>> &sets;
        QString messageId;
        std::unique_ptr<HttpClient> client;
        std::shared_ptr<Message> message;
        AppController &controller;
        ~Registered() {
            message->endTransfer();
            if (auto it = sets.find(messageId); it != sets.end()) {
                it->remove(client.get());
                if (it->isEmpty())
                    sets.erase(it);
            }
            client->abort();
            emit controller.messageChanged(messageId, AppController::FileAspect);
            controller._notify();
        }
    } registered{_controller.uploadClients, message->id, std::move(client), message, _controller};
    // Inserted once the guard exists, so there is no moment at which the client is listed without
    // something to remove it. The set holds a bare pointer; the guard owns the client.
    _controller.uploadClients[message->id].insert(raw);

    const QUrl url = peerkit::uri(relay.host, relay.port, QStringLiteral("/relay-file"),
                                  _controller._fromParams());
    HttpHeaders headers = peerkit::binaryHeaders();
    headers.set("x-corvane-meta", encodeSealedText(header).toLatin1());
    // Progress starts from nothing for each relay tried, as the whole file is sent again from its
    // beginning.
    message->startTransfer(0, _controller.environment().nowMs());
    emit _controller.messageChanged(message->id, AppController::FileAspect);
    _controller._notify();
    // Progress lives in the message, so the source holds it; the controller outlives uploads.
    std::shared_ptr<Message> counted = message;
    AppController *controller = &_controller;
    // The copy may have become whole, and taken its name, while the offer was made.
    const std::shared_ptr<GrowingFile> growth = _controller.growingFiles.value(path);
    // Reading and sealing run on worker threads, as for a direct upload.
    std::unique_ptr<ByteSource> body = std::make_unique<SealedFileSource>(
        _controller.keys()->streamSealer(recipient.id, recipient.key,
                                         QStringLiteral("file:") + message->id, 0),
        growth ? path + QStringLiteral(".part") : path, 0,
        [controller, counted](qint64 n) {
            // The callback gets the amount added, not the sum, so it is added up here: calls with
            // 1000 and then 500 leave 1500. Missing progress counts as 0.
            MessageExtras &extras = counted->changeExtras();
            extras.progress = extras.progress.value_or(0) + n;
            controller->_progressSoon(counted->id);
        },
        growth);
    raw->setResponseTimeout(kFileTimeout);
    // size was worked out before the offer and must match what the sealed body yields, even if the
    // copy was finished in between.
    std::unique_ptr<HttpClientResponse> response =
        co_await raw->post(url, std::move(body), size, headers);
    co_await peerkit::checkResponse(std::move(response));
}

// Gives nothing when the relay answers with a status other than 200 or with something that is not
// an object. Connection failures are thrown; checkHeld treats both as silence.
QCoro::Task<std::optional<QJsonObject>> RelayHub::_askStatus(Peer relay, QString to,
                                                             QStringList ids) {
    // "to" is new to the request: a relay of an older version passes over it and answers for
    // the ids alone, as it always did.
    const QJsonObject map{{QStringLiteral("ids"), QJsonArray::fromStringList(ids)},
                          {QStringLiteral("to"), to}};
    const QString purpose = QStringLiteral("relay-status");
    const QByteArray sealed = _controller.keys()->sealJson(relay.id, relay.publicKey, purpose, map);
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kMessageTimeout);
    client.setIdleTimeout(kMessageTimeout);
    const QUrl url = peerkit::uri(relay.host, relay.port, QStringLiteral("/relay-status"),
                                  _controller._fromParams());
    const HttpHeaders headers = peerkit::binaryHeaders();
    int status = 0;
    QByteArray body;
    // The body is read inside the try as well, so a connection lost halfway through the answer
    // also aborts the client.
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        status = response->status();
        std::unique_ptr<ByteSource> stream = response->body();
        body = co_await peerkit::readBody(std::move(stream));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
    if (status != 200)
        co_return std::nullopt;
    const QJsonValue answer =
        _controller.keys()->openJson(relay.id, relay.publicKey, purpose, body);
    if (!answer.isObject())
        co_return std::nullopt;
    co_return answer.toObject();
}

// Goes through relay by relay. For each it collects the answers, changes the deliveries they
// settle, saves the messages concerned and then starts sending again to recipients whose items
// came back. The controller's lists can change at every co_await, so the items are copied first
// and looked up again before they are changed.
QCoro::Task<> RelayHub::checkHeld() {
    struct Held {
        QString messageId;
        QString recipientId;
    };
    OrderedMap<QString, QList<Held>> byRelay;
    // Only ids are kept from the deliveries, not references, as these would not outlast the
    // waiting further down.
    for (auto it = _controller.deliveries.cbegin(); it != _controller.deliveries.cend(); ++it) {
        for (const Delivery &delivery : *it) {
            if (delivery.state == QLatin1String("relayed") && delivery.relayId)
                byRelay[*delivery.relayId].append({it.key(), delivery.recipientId});
        }
    }
    // Finds a device only while discovery shows it; without discovery nobody is seen.
    const auto seen = [this](const QString &id) -> std::optional<Peer> {
        return _controller.discovery ? _controller.discovery->peerById(id) : std::nullopt;
    };
    // What the relay said for one recipient; a relay that was not asked or did not answer said
    // nothing.
    struct Answer {
        // Tells an answer with two empty lists from no answer at all. The first means the relay no
        // longer has the items, the second says nothing about them.
        bool given = false;
        QSet<QString> delivered;
        QSet<QString> held;
    };
    const auto listed = [](const QJsonObject &answer, const char *key) {
        QSet<QString> out;
        // A list that is absent counts as empty. Anything else that is not a list throws, as
        // reading it as empty would make held items look lost.
        const QJsonValue value = answer.value(QLatin1String(key));
        if (value.isUndefined())
            return out;
        if (!value.isArray())
            throw std::runtime_error(std::string("the relay's \"") + key + "\" is not a list");
        for (const QJsonValue &entry : value.toArray())
            out.insert(entry.toString());
        return out;
    };
    for (const auto &[relayId, items] : byRelay) {
        // Asked once per recipient, so that an item delivered to one member of a group is not
        // taken for delivered to the others.
        OrderedMap<QString, QStringList> idsFor;
        for (const Held &item : items) {
            QStringList &ids = idsFor[item.recipientId];
            if (!ids.contains(item.messageId))
                ids.append(item.messageId);
        }
        QHash<QString, Answer> answers;
        // A relay that is not in sight is not asked, and its items go through the decision below
        // with an answer that was not given.
        if (const auto relay = seen(relayId)) {
            for (const auto &[to, ids] : idsFor) {
                std::optional<QJsonObject> answer;
                try {
                    answer = co_await _askStatus(*relay, to, ids);
                } catch (...) {
                    // A failed question counts as silence, so one relay out of reach does not stop
                    // the check of the others.
                    answer.reset();
                }
                if (answer)
                    answers.insert(
                        to, Answer{true, listed(*answer, "delivered"), listed(*answer, "held")});
            }
        }
        QStringList changedMessages;
        // Asked about A, B and C, a relay may say A is delivered and B is held: A becomes "done",
        // B stays as it is, and C, which it no longer knows, goes back to "pending". If it said
        // nothing, an item goes back only when its recipient is in sight; otherwise it stays
        // "relayed".
        for (const Held &item : items) {
            const Answer answer = answers.value(item.recipientId);
            std::optional<QString> next;
            if (answer.delivered.contains(item.messageId))
                next = QStringLiteral("done");
            else if (answer.given && !answer.held.contains(item.messageId))
                next = QStringLiteral("pending");
            else if (!answer.given && seen(item.recipientId))
                next = QStringLiteral("pending");
            if (!next)
                continue;
            // Looked up afresh: the lists may have changed while the relay was asked.
            auto list = _controller.deliveries.find(item.messageId);
            if (list == _controller.deliveries.end())
                continue;
            for (Delivery &delivery : *list) {
                // The delivery must still be relayed through this very relay. One that was changed
                // during the wait keeps its newer state.
                if (delivery.recipientId != item.recipientId ||
                    delivery.state != QLatin1String("relayed") || delivery.relayId != relayId)
                    continue;
                delivery.state = *next;
                delivery.relayId.reset();
                // The copy is what gets saved, since the list may change while the store works.
                // For the same reason the loop ends right after the save instead of stepping on
                // through the list.
                const Delivery saved = delivery;
                // Back in the lane's queue, so that the flush below finds it at once.
                if (*next == QLatin1String("pending"))
                    _controller._notePending(item.messageId, item.recipientId);
                co_await _controller.store->saveDelivery(saved);
                // A group message can have several deliveries settled here, yet it is recomputed
                // and saved once.
                if (!changedMessages.contains(item.messageId))
                    changedMessages.append(item.messageId);
                break;
            }
        }
        for (const QString &id : changedMessages) {
            // The message may have gone while its deliveries were saved; then there is no status
            // left to bring up to date.
            const std::shared_ptr<Message> message = _controller.messages.value(id);
            if (!message)
                continue;
            _controller._recomputeStatus(*message);
            const Message row = *message;
            co_await _controller.store->updateMessage(row);
            emit _controller.messageChanged(id, AppController::StatusAspect);
            emit _controller.conversationChanged(message->conv);
        }
        if (changedMessages.isEmpty())
            continue;
        _controller._notify();
        QStringList again;
        // The states are read again instead of being remembered from above, since saving gave
        // other tasks time to change them. Each recipient is listed once, however many of its
        // items came back.
        for (const Held &item : items) {
            for (const Delivery &delivery : _controller.deliveries.value(item.messageId)) {
                if (delivery.recipientId == item.recipientId &&
                    delivery.state == QLatin1String("pending") && !again.contains(item.recipientId))
                    again.append(item.recipientId);
            }
        }
        // Started without being awaited, so a slow recipient does not hold up the next relay's
        // check.
        for (const QString &to : again)
            spawn(_controller._flush(to));
    }
}
