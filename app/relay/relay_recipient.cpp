/*
 * Takes in items that another device held for this one. What arrives is sealed twice: the outer
 * layer opens with the key of the relay that delivers it and names the origin, the inner one opens
 * with the origin's own key. Both receiving methods keep the same order: open the outer layer,
 * establish the origin, open the inner layer, check that the origin may write the item, learn its
 * key, then pass the item to the controller under the origin's name.
 */
#include "relay.h"
#include "relay_private.h"

#include "app_controller.h"
#include "secure.h"

using namespace relaykit;

// --- Receiving side ---

std::optional<Sender> RelayHub::_originOf(const QJsonValue &value) const {
    // toObject() gives an empty object for a value of another type, so this lookup can stand
    // before the type test.
    const QJsonValue from = value.toObject().value(QStringLiteral("from"));
    if (!value.isObject() || !from.isObject())
        return std::nullopt;
    const QJsonObject map = from.toObject();
    const auto id = textOf(map, "id");
    const auto name = textOf(map, "name");
    const auto keyText = textOf(map, "key");
    // An origin with this device's own id is refused, so a relay cannot hand back an item as
    // written here.
    if (!id || !name || !keyText || *id == _controller.selfId())
        return std::nullopt;
    const auto key = keyForId(*id, *keyText);
    if (!key)
        return std::nullopt;
    return Sender{*id, *name, *key, std::nullopt, std::nullopt, std::nullopt};
}

QCoro::Task<> RelayHub::_receiveMessage(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relayed"), body);
    const std::optional<Sender> origin = _originOf(value);
    const auto blobText = textOf(value.toObject(), "blob");
    const auto blob = blobText ? decodeBase64Text(*blobText) : std::nullopt;
    if (!origin || !blob) {
        const QJsonObject answer = errorBody(QStringLiteral("bad relay"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    // Only what the origin itself sealed for this device opens here; a relay cannot make it up.
    QByteArray text;
    const QJsonValue payload = _controller.keys()->openJson(
        origin->id, origin->key, QStringLiteral("message"), *blob, &text);
    if (!payload.isObject()) {
        const QJsonObject answer = errorBody(QStringLiteral("bad message"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const QJsonValue msg = payload.toObject().value(QStringLiteral("msg"));
    // The origin vouches for its own items only, as it would have over "/message"; refused
    // before anything of it is kept.
    if (const auto refusal = directAuthorRefusal(msg, origin->id)) {
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    co_await _controller._learnKey(*origin);
    const QJsonValue group = payload.toObject().value(QStringLiteral("group"));
    // QJsonObject keeps its keys sorted, so the order in which the origin wrote the group's
    // members is read from the opened text instead.
    const QStringList order = memberOrderIn(text, {QStringLiteral("group")});
    const std::optional<QString> reason =
        co_await _controller._ingest(msg, group, origin->id, order);
    // A reason from _ingest becomes a 403 that carries it; without one the relay gets 200 and an
    // empty object.
    const QJsonObject answer = reason ? errorBody(*reason) : QJsonObject();
    co_await peerkit::reply(request, reason ? 403 : 200, answer);
}

// The description comes sealed in a header because the body is the file itself. The body stays
// unread until the origin and the author have been checked.
QCoro::Task<> RelayHub::_receiveFile(std::shared_ptr<HttpRequest> request, Sender sender) {
    const QString header = QString::fromLatin1(request->headers().value("x-corvane-meta"));
    const auto sealed = decodeBase64Text(header);
    if (header.isEmpty() || !sealed)
        throw SecurityException(QStringLiteral("bad relay header"));
    const QJsonValue value = _controller.keys()->openJson(sender.id, sender.key,
                                                          QStringLiteral("relayed-file"), *sealed);
    const std::optional<Sender> origin = _originOf(value);
    const auto metaText = textOf(value.toObject(), "meta");
    if (!origin || !metaText) {
        // The rest of the upload is read away before the answer goes out; the refusal further down
        // does the same.
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(QStringLiteral("bad relay"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const auto meta = decodeBase64Text(*metaText);
    if (!meta)
        throw std::runtime_error("the description of a handed-over file is not base64url");
    // Opened here once before anything is kept, so that a file the origin did not describe, or
    // one it did not write, leaves no contact behind; the file receiver opens it again.
    const QJsonValue description =
        _controller.keys()->openJson(origin->id, origin->key, QStringLiteral("file-meta"), *meta);
    const QJsonValue msg = description.toObject().value(QStringLiteral("msg"));
    if (const auto refusal = directAuthorRefusal(msg, origin->id)) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    co_await _controller._learnKey(*origin);
    // On this path the body is still unread and no answer has been sent, so the request is passed
    // on whole.
    co_await _controller._receiveFileFrom(request, *origin, *meta, 0);
}
