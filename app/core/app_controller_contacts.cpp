// Contacts and presence: what a newly seen peer sets off, the contact records of other devices,
// and who counts as online.
#include "app_controller.h"

#include "async.h"
#include "relay/relay.h"

#include <QJsonObject>
#include <QPointer>

#include <stdexcept>

namespace {
// A contact counts as online this long after it was last seen.
constexpr qint64 kOnlineWindowMs = 60000;

// Updates the contact of a seen peer, then sends what waits for it and catches up on the groups
// both are in.
QCoro::Task<> refreshSeenPeer(QPointer<AppController> self, Peer peer, bool shared) {
    if (!self)
        co_return;
    QString id = peer.id;
    QString name = peer.name;
    std::optional<QString> host = peer.host;
    std::optional<int> port = peer.port;
    QByteArray key = peer.publicKey;
    co_await self->_upsertContact(id, name, host, port, key);
    if (!self)
        co_return;
    // Side by side: a long upload to the peer must not hold back the catch-up.
    spawn(self->_flush(id));
    if (shared)
        co_await self->_syncWith(id);
}
} // namespace

void AppController::_onPeerSeen(const Peer &peer) {
    _noteAvatar(peer.id, peer.avatarVersion);
    spawn(relays().deliverTo(peer.id));
    if (_hasRelayed(peer.id))
        _checkHeldSoon();
    const bool shared = !_sharedGroups(peer.id).isEmpty();
    // A device that is merely nearby does not become a contact by being seen.
    if (!contacts.contains(peer.id) && !shared)
        return;
    spawn(refreshSeenPeer(QPointer<AppController>(this), peer, shared));
}

QCoro::Task<Contact> AppController::_upsertContact(QString id, QString name,
                                                   std::optional<QString> host,
                                                   std::optional<int> port, QByteArray key) {
    Contact contact;
    if (const auto it = contacts.constFind(id); it != contacts.constEnd()) {
        contact = *it;
    } else {
        contact.id = id;
        contact.name = name;
    }
    contact.name = name;
    if (host)
        contact.host = host;
    if (port)
        contact.port = port;
    // Only a key that belongs to the id is ever kept: sealing to any other would go to a
    // device that is not this contact.
    if (idForKey(key) == id)
        contact.publicKey = key;
    contact.lastSeen = _env.nowMs();
    contacts.insert(id, contact);
    co_await store->saveContact(contact);
    emit contactChanged(id);
    emit conversationChanged(id);
    _notify();
    co_return contact;
}

QCoro::Task<Contact> AppController::contactForPeer(Peer peer) {
    QString id = peer.id;
    QString name = peer.name;
    std::optional<QString> host = peer.host;
    std::optional<int> port = peer.port;
    QByteArray key = peer.publicKey;
    const Contact contact = co_await _upsertContact(id, name, host, port, key);
    co_return contact;
}

QCoro::Task<Contact> AppController::addByAddress(QString host, int port) {
    const QJsonObject info = co_await _fetchInfo(host, port);
    const QJsonValue idValue = info.value(QStringLiteral("id"));
    if (!idValue.isString())
        throw std::runtime_error("no id");
    QString id = idValue.toString();
    const QJsonValue pk = info.value(QStringLiteral("pk"));
    const auto key = keyForId(id, pk.isString() ? pk.toString() : QString());
    if (!key)
        throw std::runtime_error("no valid key");
    const QJsonValue nameValue = info.value(QStringLiteral("name"));
    if (!nameValue.isString())
        throw std::runtime_error("the device name is not text");
    // Our own server answers with our own id: that is no contact to talk to.
    if (id == selfId())
        throw std::runtime_error("this is this device's own address");
    QString name = nameValue.toString();
    std::optional<QString> contactHost = host;
    std::optional<int> contactPort = port;
    QByteArray contactKey = *key;
    const Contact contact = co_await _upsertContact(id, name, contactHost, contactPort, contactKey);
    co_return contact;
}

QCoro::Task<> AppController::_learnKey(Sender sender) {
    if (sender.id == selfId() || idForKey(sender.key) != sender.id)
        co_return;
    Contact contact;
    if (const auto it = contacts.constFind(sender.id); it != contacts.constEnd()) {
        contact = *it;
    } else {
        contact.id = sender.id;
        contact.name = sender.name;
    }
    // Trust on first use: a key once kept is never replaced.
    if (contact.publicKey)
        co_return;
    contact.publicKey = sender.key;
    contacts.insert(contact.id, contact);
    co_await store->saveContact(contact);
    emit contactChanged(contact.id);
}

QCoro::Task<> AppController::_learnName(QString id, QString name) {
    if (id.isEmpty() || id == selfId() || contacts.contains(id))
        co_return;
    Contact contact;
    contact.id = id;
    contact.name = name;
    contacts.insert(id, contact);
    co_await store->saveContact(contact);
    emit contactChanged(id);
    emit conversationChanged(id);
}

bool AppController::isOnline(const QString &id) const {
    if (identity && id == selfId())
        return true;
    if (discovery && discovery->peerById(id))
        return true;
    const auto it = contacts.constFind(id);
    if (it == contacts.constEnd())
        return false;
    return _env.nowMs() - it->lastSeen < kOnlineWindowMs;
}

QList<Peer> AppController::peersHere() const {
    QList<Peer> out;
    if (!discovery)
        return out;
    for (const auto &peer : discovery->peers()) {
        if (!_isSelf(peer))
            out.append(peer);
    }
    return out;
}

QList<Peer> AppController::newPeers() const {
    QList<Peer> out;
    for (const auto &peer : peersHere()) {
        if (threads.value(peer.id).isEmpty())
            out.append(peer);
    }
    return out;
}

bool AppController::_isSelf(const Peer &peer) const {
    return addresses.contains(peer.host) && peer.port == port();
}
