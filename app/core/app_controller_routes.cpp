// The route table of the device server.
#include "app_controller.h"
#include "heard_from.h"

#include "async.h"
#include "background.h"
#include "browser/web_access.h"
#include "calls/voice.h"
#include "relay/relay.h"
#include "setup/app_lock.h"
#include "sharing/share_media.h"
#include "sharing/shares.h"
#include "shown_name.h"

namespace {
// Answers the HTTP requests of other devices and turns the messages among them into stored items
// and notifications. _onRequest holds requests back during start-up, lets web() take browser
// traffic, identifies the sender from the query and picks a handler by method and path. A direct
// message goes through _receiveMessage, which opens the sealed body, to _ingest, which checks it,
// merges group data, writes the row and only then files the item in memory with _index. Notices
// branch off to _applyMeta, and _maybeNotify decides whether the user is told.
const QString kBadMessage = QStringLiteral("bad message");

// A missing key and a value of another type both give nullopt; a caller that must tell them apart
// looks at the QJsonValue itself, as _ingest does for kind and senderId.
std::optional<QString> textOf(const QJsonObject &map, const char *key) {
    const QJsonValue value = map.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// JSON numbers arrive as doubles, which stop holding every whole number just above 9.0e15, hence
// the limit. 12.0 gives 12, while 12.5 and 1e16 give nullopt.
std::optional<qint64> integerOf(const QJsonObject &map, const char *key) {
    const QJsonValue value = map.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::abs(number) > 9.0e15 || std::floor(number) != number)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace

// Returns the reason for a refusal, or nullopt if there is none. A missing senderId is no
// objection, since the sending device then counts as the author. A msg that is not an object also
// passes, so callers have to test for that separately.
std::optional<QString> directAuthorRefusal(const QJsonValue &msg, const QString &from) {
    const QJsonValue sender = msg.toObject().value(QStringLiteral("senderId"));
    if (sender.isUndefined() || sender.isNull())
        return std::nullopt;
    if (!sender.isString() || sender.toString() != from)
        return QStringLiteral("not the author");
    return std::nullopt;
}

// Needs `identity` to be set, as it is used without a check. Other devices read `id` and `pk` from
// this answer in _isAt and _keyOf, so these names are part of the protocol.
QJsonObject AppController::deviceInfo() const {
    return QJsonObject{{QStringLiteral("app"), QStringLiteral("corvane")},
                       {QStringLiteral("id"), selfId()},
                       {QStringLiteral("name"), selfName()},
                       {QStringLiteral("pk"), identity->keys->encodedPublicKey()},
                       {QStringLiteral("av"), avatarVersion()}};
}

QCoro::Task<> AppController::_onRequest(std::shared_ptr<HttpRequest> request) {
    // Who this device is is known from the first request on; what else a request reads or
    // changes is there once start-up has taken in everything stored.
    if (_holdingRequests) {
        // A browser asking for the same path names text/html in its accept header and waits like
        // every other request.
        const bool who = request->method() == "GET" && request->path() == QLatin1String("/") &&
                         !request->headers().value("accept").contains("text/html");
        if (!who && !co_await _untilServing()) {
            const QJsonObject body = errorBody(QStringLiteral("not ready"));
            co_await _reply(request, 503, body);
            co_return;
        }
    }
    // Browser requests are told apart first; the rest goes on below untouched.
    const bool browser = co_await web().handle(request);
    if (browser)
        co_return;
    const QByteArray method = request->method();
    const QString path = request->path();
    // Comes before _sender, so a device can ask who this is without giving an id or key of its
    // own.
    if (method == "GET" && path == QLatin1String("/")) {
        const QJsonObject info = deviceInfo();
        co_await _reply(request, 200, info);
        co_return;
    }
    // Also empty when fromId or fromName is missing, or when fromId is this device's own id.
    const auto sender = _sender(*request);
    if (!sender) {
        const QJsonObject body = errorBody(QStringLiteral("missing or wrong key"));
        co_await _reply(request, 400, body);
        co_return;
    }
    // C++ does not allow co_await inside a catch block, so the handler only notes the refusal and
    // the reply is sent after it.
    bool refused = false;
    QString reason;
    try {
        if (method == "POST" && path == QLatin1String("/message")) {
            co_await _receiveMessage(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/file")) {
            co_await _receiveFile(request, *sender);
        } else if (method == "GET" && path == QLatin1String("/file-status")) {
            co_await _fileStatus(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/sync")) {
            co_await _answerSync(request, *sender);
        } else if (method == "GET" && path == QLatin1String("/shares")) {
            co_await shares()._serveShares(request, *sender);
        } else if (method == "GET" && path == QLatin1String("/share-list")) {
            co_await shares()._serveList(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/share-upload")) {
            co_await shares()._serveUpload(request, *sender);
        } else if (method == "GET" && path == QLatin1String("/share-file")) {
            co_await shares()._serveFile(request, *sender);
        } else if (method == "GET" && path == QLatin1String("/share-thumb")) {
            co_await shares().media()._serveThumb(request, *sender);
        } else if (method == "GET" && path == QLatin1String("/avatar")) {
            co_await _serveAvatar(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/typing")) {
            co_await _receiveTyping(request, *sender);
        } else if (method == "GET" && path == QLatin1String("/attachment")) {
            const std::optional<QString> id = request->query().value(QStringLiteral("id"));
            co_await _serveAttachment(request, *sender, id);
        } else if (method == "POST" && path == QLatin1String("/relay-store")) {
            co_await relays()._serveStore(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/relay-offer")) {
            co_await relays()._serveOffer(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/relay-file")) {
            co_await relays()._serveStoreFile(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/relay-status")) {
            co_await relays()._serveStatus(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/relayed")) {
            co_await relays()._receiveMessage(request, *sender);
        } else if (method == "POST" && path == QLatin1String("/relayed-file")) {
            co_await relays()._receiveFile(request, *sender);
        } else {
            const QJsonObject body = errorBody(QStringLiteral("not found"));
            co_await _reply(request, 404, body);
        }
    } catch (const SecurityException &e) {
        refused = true;
        reason = e.message;
    }
    if (refused) {
        // The detailed reason goes to the local log only; the other device gets the same general
        // text for each such refusal.
        log(QStringLiteral("Refused data claiming to be from %1: %2").arg(sender->name, reason));
        const QJsonObject body = errorBody(QStringLiteral("could not decrypt"));
        co_await _reply(request, 403, body);
    }
}

QCoro::Task<> AppController::_receiveMessage(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await _readBody(std::move(stream));
    QByteArray text;
    const QJsonValue value =
        keys()->openJson(sender.id, sender.key, QStringLiteral("message"), body, &text);
    const QJsonObject payload = value.toObject();
    const QJsonValue msg = payload.value(QStringLiteral("msg"));
    // Taken from the opened body, not from the query, and empty when the item names another
    // author.
    const std::optional<QString> name = peerkit::authorNameOf(msg, sender.id);
    // A first word makes the contact before the item, which may need it (a notice). A contact
    // learns from the body only once its item has been stored: an item already known may be a
    // recording sent again.
    const bool met = contacts.contains(sender.id);
    if (!met)
        co_await peerkit::heardSealed(this, sender, name);
    if (!value.isObject()) {
        const QJsonObject answer = errorBody(kBadMessage);
        co_await _reply(request, 400, answer);
        co_return;
    }
    const QString id = msg.toObject().value(QStringLiteral("id")).toString();
    // Has to be read before _ingest. Together with the second lookup below it shows that this very
    // call stored the item: a repeat has `news` false, and an item dropped as expired is still
    // absent afterwards.
    const bool news = !messages.contains(id);
    // _ingest by itself accepts a group item written by another member; this check narrows
    // /message to items written by the device that sends them.
    std::optional<QString> reason = directAuthorRefusal(msg, sender.id);
    if (!reason) {
        const QJsonValue group = payload.value(QStringLiteral("group"));
        // QJsonObject keeps its keys sorted, so the order they were written in can only come from
        // the opened text.
        const QStringList order = memberOrderIn(text, {QStringLiteral("group")});
        reason = co_await _ingest(msg, group, sender.id, order);
    }
    if (met && !reason && news && messages.contains(id))
        co_await peerkit::heardSealed(this, sender, name);
    if (reason) {
        const QJsonObject answer = errorBody(*reason);
        co_await _reply(request, 403, answer);
    } else {
        const QJsonObject answer;
        co_await _reply(request, 200, answer);
    }
    // Not awaited, so the request ends without waiting for it.
    spawn(_flush(sender.id));
}

// Returns a reason for a refusal and nullopt otherwise. Nullopt also covers items that are quietly
// dropped, such as duplicates, expired ones and those for a group that was left, so
// _receiveMessage answers 200 for them too. Arguments come by value because the coroutine suspends
// and must not depend on the caller's variables.
QCoro::Task<std::optional<QString>> AppController::_ingest(QJsonValue msgValue,
                                                           QJsonValue groupValue, QString from,
                                                           QStringList memberOrder) {
    if (!msgValue.isObject())
        co_return kBadMessage;
    const QJsonObject msg = msgValue.toObject();
    const std::optional<QString> id = textOf(msg, "id");
    if (!id || !isPlainId(*id))
        co_return kBadMessage;
    const QJsonValue kindValue = msg.value(QStringLiteral("kind"));
    // Missing or null means "text"; any other type is refused rather than taken for the default.
    if (!kindValue.isUndefined() && !kindValue.isNull() && !kindValue.isString())
        co_return kBadMessage;
    const QString kind = kindValue.isString() ? kindValue.toString() : QStringLiteral("text");
    // A hide from outside must not reach _index: _applyChange carries out hides without asking who
    // sent them.
    if (kind == QLatin1String("call") || kind == QLatin1String("hide"))
        co_return kBadMessage;

    const QJsonValue senderValue = msg.value(QStringLiteral("senderId"));
    if (!senderValue.isUndefined() && !senderValue.isNull() && !senderValue.isString())
        co_return kBadMessage;
    const QString senderId = senderValue.isString() ? senderValue.toString() : from;
    const QString senderName = textOf(msg, "senderName").value_or(nameOf(senderId));

    const QJsonValue convValue = msg.value(QStringLiteral("conv"));
    QString conversation;
    if (convValue.isUndefined() || convValue.isNull()) {
        // An item without conv is one-to-one and filed under the sending device's id, so nobody
        // else can be its author.
        if (senderId != from)
            co_return QStringLiteral("not the author");
        conversation = from;
    } else {
        if (!convValue.isString() || !isGroupId(convValue.toString()))
            co_return kBadMessage;
        // Notices are one-to-one; refused before a copy that came with one could be merged.
        if (kind == QLatin1String("meta"))
            co_return kBadMessage;
        conversation = convValue.toString();
        const auto before = groups.constFind(conversation);
        // Kept as a plain bool because the merge below suspends and may change `groups`, after
        // which `before` must not be used. It also lets an item through when its author was a
        // member until this merge.
        const bool memberBefore = before != groups.constEnd() && before->members.contains(senderId);
        std::optional<Group> local;
        if (before != groups.constEnd())
            local = *before;
        // A copy describing some other group is treated as if none had come.
        auto copy = Group::fromWire(groupValue, memberOrder);
        if (copy && copy->id != conversation)
            copy.reset();
        // A sender that neither copy lists is refused before anything is merged, so that a
        // refused item leaves no joined or changed group behind.
        if (!memberBefore && !(copy && copy->members.contains(senderId))) {
            // "not a member" is said only if the group is known here or the copy lists this
            // device; otherwise the answer is "unknown group".
            if (local || (copy && copy->members.contains(selfId())))
                co_return QStringLiteral("not a member");
            co_return QStringLiteral("unknown group");
        }
        if (copy) {
            const Group received = *copy;
            local = co_await _mergeGroupFrom(received, from);
        }
        if (!local)
            co_return QStringLiteral("unknown group");
        if (!memberBefore && !local->members.contains(senderId))
            co_return QStringLiteral("not a member");
        // Once this device has left a group, only its events are still taken in.
        if (local->left && kind != QLatin1String("event"))
            co_return std::nullopt;
    }
    // Tested after the merge, so even a repeated item can bring in a newer copy of its group.
    if (messages.contains(*id))
        co_return std::nullopt;
    if (kind == QLatin1String("meta")) {
        const QString metaId = *id;
        co_return co_await _applyMeta(metaId, conversation, msg);
    }
    if (kind != QLatin1String("op")) {
        // A real item ends the author's typing mark. Operations such as read receipts do not, as
        // they can arrive while someone is still writing. remove() is true only if the mark was
        // set, which avoids needless signals.
        if (auto it = typing.find(conversation); it != typing.end() && it->remove(senderId)) {
            emit typingChanged(conversation);
            _notify();
        }
    }

    const QString self = selfId();
    const bool fromSelf = senderId == self;
    // An item whose author is this device is filed as outgoing and delivered. A missing or
    // non-integer ts is replaced by the current time.
    auto message = std::make_shared<Message>(
        *id, conversation, fromSelf, kind, integerOf(msg, "ts").value_or(_env.nowMs()),
        fromSelf ? MessageStatus::delivered : MessageStatus::received, senderId,
        textOf(msg, "text"));
    message->senderName = senderName;
    message->setFileName(textOf(msg, "fileName"));
    message->setFileSize(integerOf(msg, "fileSize"));
    message->setMime(textOf(msg, "mime"));
    if (!message->mime() && message->fileName())
        message->setMime(mimeTypeForName(*message->fileName()));
    message->setReplyTo(textOf(msg, "replyTo"));
    message->setTtl(integerOf(msg, "ttl"));
    const bool inFront = activeConversation == conversation && Background::appVisible();
    // Read from the start if its conversation is open in a visible app. Operations count as read
    // too, so they need no attention from the user.
    message->read = inFront || fromSelf || message->isOp();
    if (message->expired(_env.nowMs()))
        co_return std::nullopt;
    const Message row = *message;
    // When the store does not insert the row, the item is left out of memory as well, and no
    // receipt or notification follows.
    if (!co_await store->insertMessage(row))
        co_return std::nullopt;
    _index(message);
    if (message->isTimer())
        co_await _adoptTimer(message);
    // Items opened later are not handled here. Operations are left out, or a read receipt would
    // itself be answered with a receipt.
    if (message->read && !message->outgoing && !message->isOp())
        _sendReceiptSoon(conversation);
    if (!fromSelf)
        co_await _learnName(senderId, senderName);
    // _maybeNotify has no test for operations, so they are held back here.
    if (!message->isOp())
        _maybeNotify(*message);
    _notify();
    co_return std::nullopt;
}

// Handles a one-to-one notice, which changes state instead of appearing in a thread. It bypasses
// _index and files the item in `messages` itself.
QCoro::Task<std::optional<QString>> AppController::_applyMeta(QString id, QString from,
                                                              QJsonObject msg) {
    const auto text = textOf(msg, "text");
    if (!contacts.contains(from) || !text)
        co_return QStringLiteral("unknown sender");
    auto message = std::make_shared<Message>(id, from, false, QStringLiteral("meta"),
                                             integerOf(msg, "ts").value_or(_env.nowMs()),
                                             MessageStatus::received, from, *text);
    message->read = true;
    const Message row = *message;
    // The stored id is what keeps a notice from being applied twice: after "dropin:on" and then
    // "dropin:off", the first one sent again is found by its id in _ingest and does not switch
    // drop-in back on.
    if (!co_await store->insertMessage(row))
        co_return std::nullopt;
    messages.insert(message->id, message);
    if (text->startsWith(QLatin1String("share:"))) {
        // Skips the six characters of "share:", so "share:abc" passes on "abc".
        shares()._onSharedWithMe(from, text->mid(6));
    } else if (*text == QLatin1String("dropin:on") || *text == QLatin1String("dropin:off")) {
        // Looked up again because the contact may have gone while the insert was suspended.
        auto it = contacts.find(from);
        if (it == contacts.end())
            co_return std::nullopt;
        it->canDropIn = *text == QLatin1String("dropin:on");
        // The iterator may not survive the await below, so saving, signalling and logging use this
        // copy.
        const Contact contact = *it;
        co_await store->saveContact(contact);
        emit contactChanged(contact.id);
        log(contact.canDropIn ? QStringLiteral("%1 lets you drop in").arg(contact.name)
                              : QStringLiteral("%1 no longer lets you drop in").arg(contact.name));
        _notify();
    }
    co_return std::nullopt;
}

// Stays silent for own items, events, notices and timers, for muted conversations, and for the one
// the user is looking at. Being open is not enough: the app must be visible too.
void AppController::_maybeNotify(const Message &message) {
    if (message.outgoing || message.isEvent() || message.isMeta() || message.isTimer())
        return;
    if (muted.contains(message.conv))
        return;
    if (Background::appVisible() && activeConversation == message.conv)
        return;
    // An empty senderName counts as missing. If there is no senderId either, the conversation id
    // supplies the name.
    QString title = shownName(message.senderName && !message.senderName->isEmpty()
                                  ? *message.senderName
                                  : nameOf(message.senderId.value_or(message.conv)));
    if (isGroupId(message.conv))
        title += QStringLiteral(" · ") + shownName(titleOf(message.conv));
    QString body;
    // Asked before isFile, so a voice recording is not announced as a plain attachment.
    if (const auto voice = VoiceInfo::of(message)) {
        body = QStringLiteral("🎤 Voice message (") + formatDuration(voice->ms) + QLatin1Char(')');
    } else if (message.isFile()) {
        if (message.isImage())
            body = QStringLiteral("📷 Photo");
        else if (message.isVideo())
            body = QStringLiteral("🎬 Video");
        else
            body = QStringLiteral("📎 ") + shownName(message.fileName());
    } else {
        body = message.body.value_or(QString());
    }
    const int n = unread(message.conv);
    // With the app lock on, the text is replaced by a count. For three unread items the body is "3
    // new messages"; without the lock, "hi" becomes "hi  (3 new)".
    if (AppLock::instance().enabled())
        body = n <= 1 ? QStringLiteral("New message") : QStringLiteral("%1 new messages").arg(n);
    else if (n > 1)
        body += QStringLiteral("  (%1 new)").arg(n);
    spawn(Background::notify(message.conv, title, body));
}
