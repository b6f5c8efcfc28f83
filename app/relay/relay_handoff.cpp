/*
 * Passes held items on to their recipients once they can be reached, and clears out those that
 * have waited too long. A periodic pass expires first and then starts one delivery run per listed
 * recipient; each run seals an item anew for that recipient and posts it. How the post ends
 * decides the item's fate: success marks and drops it, some failures only drop it, others leave it
 * held. Both delivery and expiry change the store in memory first and then await an index write,
 * which the deletion of dropped files depends on.
 */
#include "relay.h"
#include "relay_private.h"

#include "app_controller.h"
#include "async.h"
#include "counted.h"
#include "secure.h"

#include <QFile>
#include <QPointer>

#include <algorithm>

using namespace relaykit;

// --- Hand-off and expiry ---

QJsonObject RelayHub::_origin(const RelayHeld &item) const {
    // Travels inside the sealed part of both kinds of hand-off, so the recipient learns who first
    // sent the item although the relay is the one connecting.
    return {{QStringLiteral("id"), item.from},
            {QStringLiteral("name"), item.fromName},
            {QStringLiteral("key"), item.fromKey}};
}

QCoro::Task<> RelayHub::deliverTo(QString to) {
    if (!_heldFor.contains(to))
        co_return;
    // Nothing suspends between this check and the insert below, so two calls for the same
    // recipient cannot both start a run and send the items twice.
    const std::optional<PeerAddress> address = _controller._addressOf(to);
    if (!address || _delivering.contains(to))
        co_return;
    _delivering.insert(to);
    const QPointer<RelayHub> self(this);
    // Clears the recipient's entry on every way out, early returns and exceptions included; an
    // entry left behind would block all later runs for that recipient. The guarded pointer covers
    // a hub destroyed while the run is suspended.
    struct Leave {
        const QPointer<RelayHub> &hub;
        QString id;
        ~Leave() {
            if (hub)
                hub->_delivering.remove(id);
        }
    } leave{self, to};

    // When the key cannot be had, the run ends before touching any item, so all of them stay held
    // for a later run.
    QByteArray key;
    try {
        key = co_await _controller._keyOf(to, *address);
    } catch (...) {
        co_return;
    }
    // Works on copies, because the store can change at each await below; that is also why each
    // item is looked up again before it is sent.
    QList<RelayHeld> items;
    for (const auto &[k, item] : _held) {
        if (item.to == to)
            items.append(item);
    }
    // Oldest first; items with the same time keep the order they have in the store.
    std::stable_sort(items.begin(), items.end(),
                     [](const RelayHeld &a, const RelayHeld &b) { return a.at < b.at; });
    const Sender recipient{to,          _controller.nameOf(to), key, address->host, address->port,
                           std::nullopt};
    int handed = 0;
    for (const RelayHeld &item : items) {
        const QString key = _key(item.from, item.to, item.id);
        // Cleared or expired while the run waited for the ones before.
        if (!_held.contains(key))
            continue;
        // Written down before a file goes out: a relay stopped while a large file is on its way
        // (that can take minutes) must still know what it handed over before it, or the origin's
        // status check would find those items neither held nor delivered and send them all over
        // again. Texts go one after another and are written down once, when the run ends; one
        // handed over twice after a crash is harmless, since its recipient drops an id it knows.
        if (item.kind == kFile && _written < _changes) {
            try {
                co_await _saveIndex();
            } catch (const RelayClosed &) {
                co_return;
            }
            _notify();
        }
        try {
            // A refusal from a device that took the recipient's address is no refusal of the
            // recipient's: the recipient is away, and the item waits for it.
            const PeerAddress where = *address;
            if (item.kind == kFile)
                co_await _controller._toRecipientAt(to, where,
                                                    _forwardFile(where, recipient, item));
            else
                co_await _controller._toRecipientAt(to, where,
                                                    _forwardMessage(where, recipient, item));
            // The mark and the drop below happen with no await between them, so an index write
            // sees the item either as held or as delivered, not as neither.
            _mark(key, _controller.environment().nowMs());
            ++handed;
        } catch (const Rejected &e) {
            // A refused item, like one whose file raises FileError, goes on to the drop below
            // without a delivered mark, so it does not hold up the items behind it.
            _controller.log(_controller.nameOf(to) + QStringLiteral(" refused a held message: ") +
                            e.reason);
        } catch (const FileError &) {
        } catch (...) {
            _controller.log(QStringLiteral("Could not hand held messages to ") +
                            _controller.nameOf(to) + QStringLiteral(": ") +
                            describeCurrentException());
            // Leaves the loop before the drop, so this item and those after it stay held. With
            // five items and a failure on the third, two are gone and three wait for the next run.
            break;
        }
        _drop(item);
    }
    if (handed > 0)
        _controller.log(QStringLiteral("Handed %1 to %2")
                            .arg(counted(handed, QStringLiteral("held message"),
                                         QStringLiteral("held messages")),
                                 _controller.nameOf(to)));
    try {
        // Needed even when nothing was handed over, since refused items were dropped too and their
        // files go only after a write.
        co_await _saveIndex();
    } catch (const RelayClosed &) {
        co_return;
    }
    _notify();
}

QCoro::Task<> RelayHub::_forwardMessage(PeerAddress address, Sender recipient, RelayHeld item) {
    QFile file(item.path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(item.path,
                        QStringLiteral("cannot open %1: %2").arg(item.path, file.errorString()));
    const QByteArray blob = file.readAll();
    // readAll returns whatever it got before an error, so without this check a truncated blob
    // could be sent and then marked delivered.
    if (file.error() != QFileDevice::NoError)
        throw FileError(item.path,
                        QStringLiteral("cannot read %1: %2").arg(item.path, file.errorString()));
    file.close();
    const QJsonObject payload{{QStringLiteral("from"), _origin(item)},
                              {QStringLiteral("blob"), encodeSealedText(blob)}};
    // The stored blob is already sealed by its origin; this second seal, made for the recipient,
    // wraps it together with the origin's details.
    const QByteArray sealed = _controller.keys()->sealJson(recipient.id, recipient.key,
                                                           QStringLiteral("relayed"), payload);
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kMessageTimeout);
    client.setIdleTimeout(kMessageTimeout);
    const QUrl url = peerkit::uri(address.host, address.port, QStringLiteral("/relayed"),
                                  _controller._fromParams());
    const HttpHeaders headers = peerkit::binaryHeaders();
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        co_await peerkit::checkResponse(std::move(response));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
}

QCoro::Task<> RelayHub::_forwardFile(PeerAddress address, Sender recipient, RelayHeld item) {
    const QJsonObject header{{QStringLiteral("from"), _origin(item)},
                             {QStringLiteral("meta"), item.meta.value_or(QString())}};
    const QByteArray sealed = _controller.keys()->sealJson(recipient.id, recipient.key,
                                                           QStringLiteral("relayed-file"), header);
    auto source = std::make_unique<FileSource>(item.path, 0);
    // Read before the post, because the source is moved into that call.
    const qint64 length = source->length();
    HttpHeaders headers = peerkit::binaryHeaders();
    // The body is the stored file, streamed as it is, so the sealed origin and description go in a
    // header instead of being wrapped around the content as for a text.
    headers.set("x-corvane-meta", encodeSealedText(sealed).toLatin1());
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kFileTimeout);
    client.setIdleTimeout(kFileTimeout);
    const QUrl url = peerkit::uri(address.host, address.port, QStringLiteral("/relayed-file"),
                                  _controller._fromParams());
    try {
        std::unique_ptr<HttpClientResponse> response =
            co_await client.post(url, std::move(source), length, headers);
        co_await peerkit::checkResponse(std::move(response));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
}

QCoro::Task<> RelayHub::tick() {
    // Expiring first keeps items that are past their time from being handed out by the runs
    // started below.
    co_await expire();
    QStringList recipients;
    QSet<QString> seen;
    for (const auto &[key, item] : _held) {
        if (!seen.contains(item.to)) {
            seen.insert(item.to);
            recipients.append(item.to);
        }
    }
    for (const QString &to : recipients) {
        // Runs are started without waiting for them, so a slow recipient does not delay the
        // others.
        if (_controller.discovery && _controller.discovery->peerById(to))
            spawn(deliverTo(to));
    }
}

QCoro::Task<> RelayHub::expire() {
    const QStringList paths = co_await _expire();
    co_await _untilUnlinked(paths);
}

QCoro::Task<QStringList> RelayHub::_expire() {
    QStringList paths;
    const qint64 now = _controller.environment().nowMs();
    // With 7 days the cutoff lies 604800000 ms back. An item taken exactly then is kept, and one a
    // millisecond older is dropped.
    const qint64 oldest = now - qint64(_days) * kDayMs;
    int dropped = 0;
    // Loops over a copied list, since dropping an item changes the store.
    for (const RelayHeld &item : _held.values()) {
        if (item.at < oldest) {
            _drop(item);
            paths.append(item.path);
            ++dropped;
        }
    }
    int removed = 0;
    for (const QString &key : _delivered.keys()) {
        if (_delivered.value(key) < now - kDeliveredMs) {
            _unmark(key);
            ++removed;
        }
    }
    // Without changes there is no index write and no notification.
    if (dropped == 0 && removed == 0)
        co_return paths;
    if (dropped > 0)
        _controller.log(QStringLiteral("Dropped %1 (too old)")
                            .arg(counted(dropped, QStringLiteral("held message"),
                                         QStringLiteral("held messages"))));
    co_await _saveIndex();
    _notify();
    co_return paths;
}
