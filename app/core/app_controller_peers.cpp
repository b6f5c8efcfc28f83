// The peer toolkit: who sent a request, reading and answering it, and reaching other devices.
#include "app_controller.h"

#include "signaling.h"

#include <QJsonDocument>
#include <QStringDecoder>

namespace {
constexpr qint64 kMaxBody = 33554432; // 32 MiB
constexpr auto kInfoTimeout = std::chrono::seconds(5);

QString strictUtf8(const QByteArray &bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError())
        throw std::runtime_error("the answer is not UTF-8 text");
    return text;
}
} // namespace

QJsonObject errorBody(const QString &reason) { return {{QStringLiteral("error"), reason}}; }

Rejected::Rejected(const QString &reason)
    : std::runtime_error(reason.toStdString()), reason(reason) {}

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
        bool ok = false;
        const int value = port->toInt(&ok);
        if (ok)
            sender.port = value;
    }
    sender.avatarVersion = query.value(QStringLiteral("fromAvatar"));
    return sender;
}

QCoro::Task<QByteArray> AppController::_readBody(std::unique_ptr<ByteSource> stream) {
    QByteArray bytes;
    while (true) {
        const std::optional<QByteArray> piece = co_await stream->next();
        if (!piece)
            break;
        if (bytes.size() + piece->size() > kMaxBody) {
            stream->cancel();
            throw SecurityException(QStringLiteral("body too large"));
        }
        bytes.append(*piece);
    }
    co_return bytes;
}

QCoro::Task<> AppController::_reply(std::shared_ptr<HttpRequest> request, int status,
                                    QJsonObject map) {
    auto &response = request->response();
    if (response.headersSent())
        throw std::logic_error("reply after the response was under way");
    const QByteArray body = QJsonDocument(map).toJson(QJsonDocument::Compact);
    response.setStatus(status);
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.setContentLength(body.size());
    co_await response.end(body);
}

QCoro::Task<> AppController::_replySealed(std::shared_ptr<HttpRequest> request, Sender sender,
                                          QString purpose, QJsonObject map) {
    const QByteArray sealed = keys()->sealJson(sender.id, sender.key, purpose, map);
    co_await _replyBytes(request, sealed);
}

QCoro::Task<> AppController::_replyBytes(std::shared_ptr<HttpRequest> request, QByteArray bytes) {
    auto &response = request->response();
    response.setStatus(200);
    response.setHeader("Content-Type", "application/octet-stream");
    response.setContentLength(bytes.size());
    co_await response.end(bytes);
}

HttpHeaders AppController::_binaryHeaders() {
    HttpHeaders headers;
    headers.set("Content-Type", "application/octet-stream");
    return headers;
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

QUrl AppController::_uri(const QString &host, int port, const QString &path,
                         const std::optional<HttpQuery> &query) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(path);
    if (query && !query->isEmpty())
        url.setQuery(QString::fromLatin1(query->toEncoded()), QUrl::StrictMode);
    return url;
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

QCoro::Task<QJsonObject> AppController::_fetchInfo(QString host, int port) {
    HttpClient client;
    client.setConnectTimeout(kInfoTimeout);
    client.setResponseTimeout(kInfoTimeout);
    client.setIdleTimeout(kInfoTimeout);
    const QUrl url = _uri(host, port, QStringLiteral("/"));
    QJsonObject info;
    bool isDevice = false;
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        std::unique_ptr<ByteSource> body = response->body();
        const QByteArray bytes = co_await _readBody(std::move(body));
        const auto doc = QJsonDocument::fromJson(strictUtf8(bytes).toUtf8());
        info = doc.object();
        isDevice = doc.isObject() && info.value(QStringLiteral("app")) == QLatin1String("corvane");
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
    if (!isDevice)
        throw std::runtime_error("not a Tolvia device");
    co_return info;
}

QCoro::Task<> AppController::_checkResponse(std::unique_ptr<HttpClientResponse> response) {
    std::unique_ptr<ByteSource> body = response->body();
    const QByteArray bytes = co_await _readBody(std::move(body));
    const QString text = strictUtf8(bytes);
    const int status = response->status();
    if (status == 200)
        co_return;
    if (status >= 400 && status <= 499 && status != 409)
        throw Rejected(text);
    throw HttpError(QStringLiteral("HTTP %1").arg(status));
}

QCoro::Task<> AppController::_heardFrom(Sender sender) {
    const QString id = sender.id;
    const QString name = sender.name;
    co_await _upsertContact(id, name, sender.host, sender.port, sender.key);
    _noteAvatar(id, sender.avatarVersion);
}

