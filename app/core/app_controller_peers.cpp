// The peer toolkit: who sent a request, reading and answering it, and reaching other devices.
#include "app_controller.h"
#include "heard_from.h"

#include "signaling.h"

#include <QJsonDocument>
#include <QStringDecoder>

std::optional<Sender> AppController::_sender(const HttpRequest &request) const {
    const auto &query = request.query();
    const auto id = query.value(QStringLiteral("fromId"));
    const auto name = query.value(QStringLiteral("fromName"));
    if (!id || !name)
        return std::nullopt;
    if (*id == selfId())
        return std::nullopt;
    const auto key = keyForId(*id, query.value(QStringLiteral("fromKey")).value_or(QString()));
    if (!key)
        return std::nullopt;
    Sender sender{*id, *name, *key, std::nullopt, std::nullopt, std::nullopt};
    const QHostAddress remote = request.remoteAddress();
    if (!remote.isNull()) {
        // A v4 peer reaching our v4 socket can show up in its mapped v6 form.
        bool isV4 = false;
        const quint32 v4 = remote.toIPv4Address(&isV4);
        sender.host = isV4 ? QHostAddress(v4).toString() : remote.toString();
    }
    if (const auto port = query.value(QStringLiteral("fromPort"))) {
        // Anything but a usable TCP port would be stored with the contact and dialled later.
        const auto value = plainInteger(*port);
        if (value && *value >= 1 && *value <= 65535)
            sender.port = int(*value);
    }
    sender.avatarVersion = query.value(QStringLiteral("fromAvatar"));
    return sender;
}

HttpQuery AppController::_fromParams() const {
    HttpQuery query;
    query.add(QStringLiteral("fromId"), selfId());
    query.add(QStringLiteral("fromName"), selfName());
    query.add(QStringLiteral("fromPort"), QString::number(port()));
    query.add(QStringLiteral("fromKey"), identity ? identity->keys->encodedPublicKey() : QString());
    query.add(QStringLiteral("fromAvatar"), avatarVersion());
    return query;
}

std::optional<PeerAddress> AppController::_addressOf(const QString &id) const {
    if (discovery) {
        if (const auto peer = discovery->peerById(id))
            return PeerAddress{peer->host, peer->port};
    }
    const auto it = contacts.constFind(id);
    if (it == contacts.constEnd() || !it->host || !it->port)
        return std::nullopt;
    return PeerAddress{*it->host, *it->port};
}

QCoro::Task<QByteArray> AppController::_keyOf(QString id, PeerAddress address) {
    if (const auto it = contacts.constFind(id); it != contacts.constEnd() && it->publicKey)
        co_return *it->publicKey;
    if (discovery) {
        if (const auto peer = discovery->peerById(id); peer && !peer->publicKey.isEmpty())
            co_return peer->publicKey;
    }
    const QString host = address.host;
    const QJsonObject info = co_await _fetchInfo(host, address.port);
    const QJsonValue pk = info.value(QStringLiteral("pk"));
    const auto key = pk.isString() ? keyForId(id, pk.toString()) : std::nullopt;
    if (!key)
        throw Rejected(QStringLiteral("no encryption key (old version or another device)"));
    if (auto it = contacts.find(id); it != contacts.end()) {
        it->publicKey = *key;
        const Contact contact = *it;
        co_await store->saveContact(contact);
        emit contactChanged(contact.id);
    }
    co_return *key;
}

QCoro::Task<bool> AppController::_isAt(QString id, PeerAddress address) {
    const QString host = address.host;
    try {
        const QJsonObject info = co_await _fetchInfo(host, address.port);
        // The id alone: a device that is `id` but has no usable key (an old version) still
        // speaks for `id` when it refuses.
        co_return info.value(QStringLiteral("id")) == QJsonValue(id);
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<> AppController::_toRecipientAt(QString id, PeerAddress address,
                                            QCoro::Task<> request) {
    std::optional<Rejected> refusal;
    try {
        co_await std::move(request);
        co_return;
    } catch (const Rejected &e) {
        refusal = e;
    }
    if (co_await _isAt(id, address))
        throw *refusal;
    throw HttpUnreachable(QStringLiteral("%1:%2 is unreachable: another device answers there")
                              .arg(address.host)
                              .arg(address.port));
}

QCoro::Task<> AppController::_heardFrom(Sender sender) {
    const QString id = sender.id;
    const QString name = sender.name;
    co_await _upsertContact(id, name, sender.host, sender.port, sender.key);
    _noteAvatar(id, sender.avatarVersion);
}

QCoro::Task<> peerkit::heardSealed(AppController *controller, Sender sender,
                                   std::optional<QString> sealedName) {
    // Only the opened seal vouches for anything. The query's name, port and picture version and
    // the address the socket came from travel outside it: a body recorded earlier can be sent
    // again from anywhere, with any of them.
    const auto known = controller->contacts.constFind(sender.id);
    const bool met = known != controller->contacts.constEnd();
    if (sealedName && !sealedName->trimmed().isEmpty())
        sender.name = *sealedName;
    else if (met)
        sender.name = known->name;
    // A device's first word has nothing to overwrite and needs somewhere to be answered, as
    // does a contact met only through others; a known address moves only with discovery or
    // when the user adds the device by its address.
    if (met && known->host && known->port) {
        sender.host.reset();
        sender.port.reset();
    }
    // A picture is kept only when the sealed picture fetched for a version is the one it names,
    // so any version may set off a fetch; a removal would rest on the query alone and comes
    // with discovery instead.
    if (sender.avatarVersion && sender.avatarVersion->isEmpty())
        sender.avatarVersion.reset();
    co_await controller->_heardFrom(sender);
}

std::optional<QString> peerkit::authorNameOf(const QJsonValue &msg, const QString &from) {
    if (!msg.isObject() || directAuthorRefusal(msg, from))
        return std::nullopt;
    const QJsonValue name = msg.toObject().value(QStringLiteral("senderName"));
    return name.isString() ? std::optional<QString>(name.toString()) : std::nullopt;
}
