// Changes to sent items (reactions, edits, deletions, forwarding), who has seen them, typing.
#include "app_controller.h"

#include "async.h"
#include "calls/voice.h"
#include "discovery.h"

#include <QFile>

#include <algorithm>

namespace {
// Milliseconds to wait before telling the peers again that typing goes on. At half of kTypingLife,
// a steady typist never lapses on the other side: a note received at 0 lasts until 6000, and the
// next one, at about 3000, extends that to about 9000.
constexpr qint64 kTypingResend = 3000;
constexpr qint64 kTypingLife = 6000;
constexpr auto kTypingTimeout = std::chrono::seconds(3);

// The text as the user sees it: an edit wins over the original body, and a message with neither
// gives an empty string.
QString shownText(const Message &message) {
    return message.extras().editedText.value_or(message.body.value_or(QString()));
}
} // namespace

// Works as a toggle: picking the emoji this device already has on the message sends an empty one,
// picking another sends that one. The op travels as a message of its own, through _sendChange.
QCoro::Task<> AppController::react(std::shared_ptr<Message> message, QString emoji) {
    const auto &reactions = message->extras().reactions;
    const auto current = reactions.find(selfId());
    const bool same = current != reactions.end() && current->second.emoji == emoji;
    MessageOp op{QStringLiteral("react"), message->id, same ? QString() : emoji, std::nullopt};
    co_await _sendChange(message, op);
}

bool AppController::canEdit(const Message &message) const {
    return message.outgoing && message.kind == QLatin1String("text") && !message.deleted &&
           _recipientsFor(message.conv).has_value();
}

QCoro::Task<> AppController::editMessage(std::shared_ptr<Message> message, QString text) {
    const QString trimmed = text.trimmed();
    // The comparison is with the shown text, not the original body. With body "a" edited to "b",
    // going back to "a" is sent as a change, while "b " trims to "b" and is dropped.
    if (!canEdit(*message) || trimmed.isEmpty() || trimmed == shownText(*message))
        co_return;
    MessageOp op{QStringLiteral("edit"), message->id, std::nullopt, trimmed};
    co_await _sendChange(message, op);
}

bool AppController::canDeleteForEveryone(const Message &message) const {
    return message.outgoing && (message.kind == QLatin1String("text") || message.isFile()) &&
           !message.deleted && _recipientsFor(message.conv).has_value();
}

QCoro::Task<> AppController::deleteForEveryone(std::shared_ptr<Message> message) {
    if (!canDeleteForEveryone(*message))
        co_return;
    MessageOp op{QStringLiteral("delete"), message->id, std::nullopt, std::nullopt};
    co_await _sendChange(message, op);
}

// Hides the item by adding a "hide" row whose body is the id of the hidden message. The row starts
// out as delivered and is not passed to _queue, unlike the ops above; the message itself stays in
// the store.
QCoro::Task<> AppController::deleteForMe(std::shared_ptr<Message> message) {
    auto hide =
        std::make_shared<Message>(newId(), message->conv, true, QStringLiteral("hide"), _nextTs(),
                                  MessageStatus::delivered, selfId(), message->id);
    hide->senderName = selfName();
    const Message row = *hide;
    co_await store->insertMessage(row);
    _index(hide);
    if (message->isFile() && message->filePath()) {
        const auto list = deliveries.value(message->id);
        // A delivery that is pending or relayed may still need the file, so it is kept then. No
        // deliveries at all counts as nothing under way.
        const bool underWay = std::any_of(list.begin(), list.end(), [](const Delivery &d) {
            return d.state == QLatin1String("pending") || d.state == QLatin1String("relayed");
        });
        if (!underWay) {
            const QString path = *message->filePath();
            // The path is cleared in memory and in the store before the file goes, so a failed
            // update leaves the file on disk rather than a row pointing at nothing. A copy still
            // being made is dropped too: _finishCopy sees that the path no longer matches.
            message->setFilePath(std::nullopt);
            const Message updated = *message;
            co_await store->updateMessage(updated);
            QFile::remove(path);
            emit messageChanged(message->id, FileAspect);
        }
    }
    _notify();
}

QList<Conversation> AppController::forwardTargets() const {
    QList<Conversation> out;
    for (const Conversation &row : conversations()) {
        if (_recipientsFor(row.id) && (isGroupId(row.id) || row.id.size() == 32))
            out.append(row);
    }
    return out;
}

QCoro::Task<> AppController::forward(std::shared_ptr<Message> message,
                                     QStringList conversationIds) {
    for (const QString &id : conversationIds) {
        // The message is read afresh for each target, because it can change while a send is
        // awaited; its file path, for one, may be cleared by deleteForMe. Sends run one after
        // another, and one that throws ends the loop.
        const QString conversation = id;
        if (message->isFile() && message->filePath()) {
            const QString path = *message->filePath();
            const std::optional<QString> name = message->fileName();
            const std::optional<QString> mime = message->mime();
            // For a voice message the body holds the encoded VoiceInfo, so it must go along; other
            // files are forwarded without their body.
            const std::optional<QString> body =
                VoiceInfo::of(*message) ? message->body : std::nullopt;
            co_await sendFile(conversation, path, name, mime, body);
        } else if (message->kind == QLatin1String("text") && !message->deleted) {
            if (message->extras().editedText || message->body) {
                const QString text = shownText(*message);
                co_await sendText(conversation, text);
            }
        }
    }
}

QStringList AppController::seenBy(const Message &message) const {
    const auto marks = readMarks.constFind(message.conv);
    if (!message.outgoing || marks == readMarks.constEnd())
        return {};
    QStringList candidates;
    if (isGroupId(message.conv)) {
        for (const Delivery &delivery : deliveries.value(message.id))
            candidates.append(delivery.recipientId);
    } else {
        candidates.append(message.conv);
    }
    QStringList out;
    for (const QString &id : candidates) {
        // A read mark is a time that covers everything up to and including it: a mark of 500
        // covers items at 499 and 500, not 501. The default of -1 stands for a reader without a
        // mark.
        if (marks->value(id, -1) >= message.ts)
            out.append(id);
    }
    return out;
}

bool AppController::seenByAll(const Message &message) const {
    if (!message.outgoing || message.status != MessageStatus::delivered)
        return false;
    const int needed = isGroupId(message.conv) ? message.recipientCount : 1;
    // Without the check for needed > 0, a group message with no recipients would count as seen by
    // all, since 0 >= 0.
    return needed > 0 && seenBy(message).size() >= needed;
}

void AppController::setTyping(const QString &conversationId, bool value) {
    const qint64 now = _env.nowMs();
    const auto sent = typingSent.constFind(conversationId);
    // With a note sent at 10000, calls up to 12999 are dropped and one at 13000 goes out. Stopping
    // removes the entry, so the next start is sent at once.
    if (value && sent != typingSent.constEnd() && now - *sent < kTypingResend)
        return;
    if (!value && sent == typingSent.constEnd())
        return;
    if (value)
        typingSent.insert(conversationId, now);
    else
        typingSent.remove(conversationId);
    const auto recipients = _recipientsFor(conversationId);
    if (!recipients || !discovery)
        return;
    for (const QString &id : *recipients) {
        // Each peer gets its own task, so a slow one does not delay the others.
        if (discovery->peerById(id))
            spawn(_postTyping(id, conversationId, value));
    }
}

QCoro::Task<> AppController::_postTyping(QString peerId, QString conversationId, bool value) {
    const auto address = _addressOf(peerId);
    if (!address)
        co_return;
    HttpClient client;
    client.setConnectTimeout(kTypingTimeout);
    client.setResponseTimeout(kTypingTimeout);
    client.setIdleTimeout(kTypingTimeout);
    try {
        const PeerAddress where = *address;
        const QByteArray key = co_await _keyOf(peerId, where);
        // A direct chat is sent as null because each side files it under the other's id; the
        // receiver puts the sender's id in its place.
        const QJsonObject map{{QStringLiteral("conv"), isGroupId(conversationId)
                                                           ? QJsonValue(conversationId)
                                                           : QJsonValue(QJsonValue::Null)},
                              {QStringLiteral("typing"), value}};
        const QByteArray sealed = keys()->sealJson(peerId, key, QStringLiteral("typing"), map);
        const QUrl url = _uri(where.host, where.port, QStringLiteral("/typing"), _fromParams());
        const HttpHeaders headers = _binaryHeaders();
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        std::unique_ptr<ByteSource> body = response->body();
        co_await readAll(std::move(body));
    } catch (...) {
        // Typing is a hint: a peer that cannot hear it misses nothing.
    }
    client.close();
}

QCoro::Task<> AppController::_receiveTyping(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await _readBody(std::move(stream));
    const QJsonValue value =
        keys()->openJson(sender.id, sender.key, QStringLiteral("typing"), body);
    const QJsonObject answer;
    // The answer goes out before the content is checked, so the sender gets the same 200 whether
    // or not the note is used.
    co_await _reply(request, 200, answer);
    if (!value.isObject())
        co_return;
    const QJsonObject map = value.toObject();
    const QJsonValue conv = map.value(QStringLiteral("conv"));
    QString conversation;
    if (conv.isUndefined() || conv.isNull()) {
        if (!contacts.contains(sender.id))
            co_return;
        conversation = sender.id;
    } else {
        const auto group = groups.constFind(conv.toString());
        // The test for a missing group has to come before group is dereferenced.
        if (!conv.isString() || group == groups.constEnd() || group->left ||
            !group->members.contains(sender.id))
            co_return;
        conversation = group->id;
    }
    if (map.value(QStringLiteral("typing")) == QJsonValue(true)) {
        // The deadline is taken from this device's clock, so the two clocks need not agree.
        typing[conversation].insert(sender.id, _env.nowMs() + kTypingLife);
        // Fires just after the deadline, so that typingIn then finds the entry expired. If a newer
        // note has extended it, this only causes a redraw and the later timer ends it.
        QTimer::singleShot(kTypingLife + 100, this, [this, conversation] {
            emit typingChanged(conversation);
            _notify();
        });
    } else if (auto it = typing.find(conversation); it != typing.end()) {
        it->remove(sender.id);
    }
    emit typingChanged(conversation);
    _notify();
}

// Expired entries are removed here, on reading, which is why the method is not const.
QStringList AppController::typingIn(const QString &conversationId) {
    const auto it = typing.find(conversationId);
    if (it == typing.end())
        return {};
    const qint64 now = _env.nowMs();
    // Expired ids are collected first, as removing them inside the loop would disturb the
    // iteration.
    QStringList gone;
    for (const auto &[id, until] : *it) {
        if (until <= now)
            gone.append(id);
    }
    for (const QString &id : gone)
        it->remove(id);
    QStringList names;
    for (const auto &[id, until] : *it)
        names.append(nameOf(id));
    return names;
}
