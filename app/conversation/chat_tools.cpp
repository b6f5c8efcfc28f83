/*
 * Gives the chat screen its view of one conversation and carries out what the user does there.
 * Questions are answered afresh from the controller at each call, with ids turned into names and
 * messages into maps for QML, and a revision number tells the screen when to ask again. Actions
 * look up the message, then start the controller's coroutine without waiting for it. Sending files
 * and forwarding have coroutines of their own outside the class, which check before use that the
 * controller still exists.
 */
#include "chat_tools.h"

#include "async.h"
#include "display_format.h"
#include "store.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryFile>
#include <QtConcurrent>

#include <cmath>

namespace {
QString textOr(const std::optional<QString> &value) {
    return value.value_or(QString());
}

// Keeps the order of the ids; each entry is a map that QML reads as an object with id and name.
QVariantList people(const AppController &controller, const QStringList &ids) {
    QVariantList out;
    for (const QString &id : ids)
        out.append(QVariantMap{{"id", id}, {"name", shownName(controller.nameOf(id))}});
    return out;
}

// What goes out for one picked file: the file itself, or a smaller copy of our own that is
// moved into place.
struct Outgoing {
    QString path;
    // Set only for a shrunk copy, whose temporary file name must not reach the other side.
    std::optional<QString> name;
    // True when path is our temporary file, which has to be removed if it is not sent.
    bool copy = false;
};

// A photo larger than 2560 px on a side goes as a JPEG of at most 2560 x 2560 at quality 85, as
// a phone's photo picker gives it; anything else, or a picture that cannot be read, as it is.
// Runs on a worker thread: decoding a large photo takes a while.
Outgoing shrinkPhoto(const QString &file) {
    constexpr int kSide = 2560;
    QImageReader reader(file);
    reader.setAutoTransform(true);
    // Read from the header without decoding the pixels. It ignores the rotation, which does no
    // harm since both sides have the same limit.
    const QSize size = reader.size();
    if (!size.isValid() || (size.width() <= kSide && size.height() <= kSide))
        return {file, std::nullopt, false};
    // 4000 x 3000 becomes 2560 x 1920. Scaling inside the reader avoids holding the full-size
    // picture where the format supports it.
    reader.setScaledSize(size.scaled(kSide, kSide, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return {file, std::nullopt, false};
    QTemporaryFile out(QDir::tempPath() + QStringLiteral("/corvane-photo-XXXXXX.jpg"));
    // Otherwise the file would be deleted as soon as this function returns, before it can be sent;
    // from here on every path must remove it or hand it over.
    out.setAutoRemove(false);
    if (!out.open() || !image.save(&out, "JPEG", 85)) {
        out.remove();
        return {file, std::nullopt, false};
    }
    // "beach.day.png" goes out as "beach.day.jpg", as the content is now a JPEG. The file is
    // written out and closed when out is destroyed on return.
    return {out.fileName(), QFileInfo(file).completeBaseName() + QStringLiteral(".jpg"), true};
}

// Sends the files in order, each awaited so that they are queued in that order; holds only the
// controller, so that it goes on when the chat that asked for it has closed.
QCoro::Task<> sendEach(QPointer<AppController> controller, QPointer<ChatTools> tools,
                       QString conversationId, QStringList files, std::optional<QString> replyTo,
                       bool photos) {
    for (const QString &file : files) {
        // Checked again for each file, as the controller may have gone while the one before was
        // being sent.
        if (!controller)
            co_return;
        Outgoing outgoing{file, std::nullopt, false};
        if (photos)
            outgoing = co_await QtConcurrent::run(shrinkPhoto, file);
        // Shrinking took time on another thread; with the controller gone nobody else would remove
        // the copy.
        if (!controller) {
            if (outgoing.copy)
                QFile::remove(outgoing.path);
            co_return;
        }
        try {
            // The last argument tells the controller that the file is ours to move; a file the
            // user picked is passed with false and stays where it is.
            co_await controller->sendFile(conversationId, outgoing.path, outgoing.name,
                                          std::nullopt, std::nullopt, replyTo, outgoing.copy);
        } catch (...) {
            // A failure ends this file only: its copy is removed, and the loop goes on with the
            // next one.
            if (outgoing.copy)
                QFile::remove(outgoing.path);
            // Has to be called inside the handler, while the exception is still the current one.
            const QString error = describeCurrentException();
            if (controller)
                controller->log(QStringLiteral("Could not send %1: %2").arg(file, error));
            if (tools)
                emit tools->sendFailed(
                    QStringLiteral("Could not send %1").arg(QFileInfo(file).fileName()));
        }
    }
}

QCoro::Task<> forwardTo(QPointer<AppController> controller, std::shared_ptr<Message> message,
                        QStringList targets) {
    // Covers a missing controller, an unknown message and an empty choice at once, so that callers
    // need not check.
    if (!controller || !message || targets.isEmpty())
        co_return;
    try {
        // The coroutine's own shared pointer keeps the message alive while this waits, even if the
        // chat drops it.
        co_await controller->forward(message, targets);
    } catch (...) {
        // The error goes to the log and no further, so the task ends normally for whoever awaits
        // it.
        const QString error = describeCurrentException();
        if (controller)
            controller->log(QStringLiteral("Could not forward: %1").arg(error));
    }
}
} // namespace

ChatTools::ChatTools(QObject *parent) : QObject(parent) {}

void ChatTools::setController(AppController *controller) {
    if (_controller == controller)
        return;
    // Without this, changes of the former controller would go on waking this chat.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller)
        connect(_controller, &AppController::changed, this, &ChatTools::_bump);
    emit controllerChanged();
    _bump();
}

void ChatTools::setConversationId(const QString &id) {
    if (_conversationId == id)
        return;
    _conversationId = id;
    emit conversationIdChanged();
    _bump();
}

void ChatTools::_bump() {
    // Raised before the signal, so that whoever reacts to changed() reads the new number.
    ++_revision;
    emit changed();
}

// A result that is not null implies a controller, and the methods below rely on it: after checking
// the message they use _controller without a check of its own.
std::shared_ptr<Message> ChatTools::_message(const QString &id) const {
    return _controller ? _controller->messageById(id) : nullptr;
}

bool ChatTools::isGroup() const {
    // Told from the id alone, so it works without a controller.
    return isGroupId(_conversationId);
}

bool ChatTools::isLegacy() const {
    return _controller && !isGroup() && _controller->isLegacyChat(_conversationId);
}

bool ChatTools::isLeft() const {
    if (!_controller || !isGroup())
        return false;
    const auto it = _controller->groups.constFind(_conversationId);
    // A group the controller does not know counts as left, just like one marked so.
    return it == _controller->groups.constEnd() || it->left;
}

QString ChatTools::title() const {
    return _controller ? shownName(_controller->titleOf(_conversationId)) : QString();
}

int ChatTools::timer() const {
    // 0 when no timer is set for the conversation.
    return _controller ? int(_controller->disappearing.value(_conversationId, 0)) : 0;
}

bool ChatTools::isPinned() const {
    return _controller && _controller->pinned.contains(_conversationId);
}

bool ChatTools::isMuted() const {
    return _controller && _controller->muted.contains(_conversationId);
}

bool ChatTools::canDropIn() const {
    if (!_controller || isGroup())
        return false;
    const auto it = _controller->contacts.constFind(_conversationId);
    // False for somebody who is not among the contacts.
    return it != _controller->contacts.constEnd() && it->canDropIn;
}

QVariantMap ChatTools::actionsFor(const QString &messageId, bool canSend) const {
    const auto message = _message(messageId);
    // The same keys as below, all off, so that QML finds a value for each of them when the message
    // is gone.
    if (!message)
        return {{"reactions", false}, {"reply", false},    {"forward", false},
                {"copy", false},      {"info", false},     {"edit", false},
                {"remove", false},    {"ownReaction", ""}, {"copyText", ""}};
    const Message &m = *message;
    // The edited text goes before the original body. A deleted message has no text, and one
    // without a body gives none either.
    const std::optional<QString> copyText = m.deleted ? std::nullopt
                                            : m.extras().editedText
                                                ? std::optional<QString>(m.extras().editedText)
                                                : std::optional<QString>(m.body);
    QString own;
    if (const auto it = m.extras().reactions.find(_controller->selfId());
        it != m.extras().reactions.end())
        own = it->second.emoji;
    const bool live = !m.deleted;
    // Reactions and replies need a chat that can be written to, while forwarding does not, as it
    // goes elsewhere. A file can be forwarded only when it has a path here, and copying is for
    // texts alone. Removing stays possible even for a deleted message.
    return {
        {"reactions", canSend && live},
        {"reply", canSend && live},
        {"forward", live && (m.kind == QLatin1String("text") || (m.isFile() && m.filePath()))},
        {"copy", live && !m.isFile() && copyText.has_value()},
        {"info", m.outgoing && live && !m.isEvent()},
        {"edit", _controller->canEdit(m)},
        {"remove", true},
        {"ownReaction", own},
        {"copyText", textOr(copyText)},
    };
}

QString ChatTools::authorOf(const QString &messageId) const {
    const auto message = _message(messageId);
    if (!message)
        return {};
    if (message->outgoing)
        return QStringLiteral("You");
    // Without an id there is nobody to look up, so the name stored with the message is shown; with
    // one, the controller is asked and given the stored name as well.
    if (!message->senderId)
        return shownName(message->senderName);
    return shownName(_controller->nameOf(*message->senderId, message->senderName));
}

QString ChatTools::editableText(const QString &messageId) const {
    const auto message = _message(messageId);
    if (!message || message->deleted)
        return {};
    // Starts from the latest edit, so that editing twice does not bring back the first wording.
    return message->extras().editedText ? *message->extras().editedText : textOr(message->body);
}

bool ChatTools::canDeleteForEveryone(const QString &messageId) const {
    const auto message = _message(messageId);
    return message && _controller->canDeleteForEveryone(*message);
}

bool ChatTools::isOutgoing(const QString &messageId) const {
    const auto message = _message(messageId);
    return message && message->outgoing;
}

QVariantMap ChatTools::messageInfo(const QString &messageId) const {
    const auto message = _message(messageId);
    if (!message)
        return {};
    const QStringList seen = _controller->seenBy(*message);
    QStringList delivered;
    // Whoever has seen the message is left out here, so nobody is listed twice: delivered to A, B
    // and C and seen by B gives B under seen, A and C under delivered.
    for (const QString &id : _controller->deliveredTo(*message))
        if (!seen.contains(id))
            delivered.append(id);
    return {
        {"sent", QStringLiteral("Sent ") + formatFullTime(message->ts)},
        {"group", isGroupId(message->conv)},
        {"seen", people(*_controller, seen)},
        {"delivered", people(*_controller, delivered)},
        {"held", people(*_controller, _controller->heldFor(*message))},
        {"relay", shownName(message->extras().relayName.value_or(QStringLiteral("a relay")))},
    };
}

QVariantList ChatTools::forwardTargets() const {
    QVariantList out;
    if (!_controller)
        return out;
    for (const Conversation &target : _controller->forwardTargets()) {
        // The network is asked about only for a single person; a group gets its fixed label.
        const QString subtitle = target.group ? QStringLiteral("Group")
                                 : _controller->isOnline(target.id)
                                     ? QStringLiteral("On this network")
                                     : QStringLiteral("Sends when they are back");
        out.append(QVariantMap{{"id", target.id},
                               {"title", shownName(target.title)},
                               {"group", target.group},
                               {"subtitle", subtitle}});
    }
    return out;
}

QString ChatTools::titleOf(const QString &conversationId) const {
    return _controller ? shownName(_controller->titleOf(conversationId)) : QString();
}

QString ChatTools::nameOf(const QString &id) const {
    return _controller ? shownName(_controller->nameOf(id)) : QString();
}

void ChatTools::sendText(const QString &text, const QString &replyTo) {
    if (!_controller)
        return;
    // QML hands over an empty string for "no reply", which becomes nullopt for the controller.
    spawn(_controller->sendText(_conversationId, text,
                                replyTo.isEmpty() ? std::nullopt : std::optional(replyTo)));
}

void ChatTools::sendVoice(const QString &path, double ms, const QVariantList &wave,
                          const QString &replyTo) {
    if (!_controller)
        return;
    VoiceInfo info;
    // QML numbers are doubles; 1234.6 ms is stored as 1235.
    info.ms = std::llround(ms);
    for (const QVariant &level : wave)
        info.wave.append(level.toDouble());
    spawn(_controller->sendVoice(_conversationId, info, path,
                                 replyTo.isEmpty() ? std::nullopt : std::optional(replyTo)));
}

void ChatTools::sendFiles(const QList<QUrl> &files, const QString &replyTo, bool photos) {
    if (!_controller)
        return;
    QStringList paths;
    for (const QUrl &url : files)
        paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    // The conversation id and the paths are copied into the coroutine, so files still waiting go
    // to this chat even when the screen has moved to another. The pointer to this object is
    // guarded there and used only to report failures.
    spawn(sendEach(_controller, this, _conversationId, paths,
                   replyTo.isEmpty() ? std::nullopt : std::optional(replyTo), photos));
}

void ChatTools::editMessage(const QString &messageId, const QString &text) {
    // An id without a message does nothing, as in the three actions below. The message goes along
    // as a shared pointer, so it outlasts this call.
    if (const auto message = _message(messageId))
        spawn(_controller->editMessage(message, text));
}

void ChatTools::react(const QString &messageId, const QString &emoji) {
    if (const auto message = _message(messageId))
        spawn(_controller->react(message, emoji));
}

void ChatTools::deleteForMe(const QString &messageId) {
    if (const auto message = _message(messageId))
        spawn(_controller->deleteForMe(message));
}

void ChatTools::deleteForEveryone(const QString &messageId) {
    if (const auto message = _message(messageId))
        spawn(_controller->deleteForEveryone(message));
}

void ChatTools::setTyping(bool typing) {
    if (_controller)
        _controller->setTyping(_conversationId, typing);
}

void ChatTools::setDisappearing(int seconds) {
    if (_controller)
        spawn(_controller->setDisappearing(_conversationId, seconds));
}

void ChatTools::setPinned(bool value) {
    if (_controller)
        spawn(_controller->setPinned(_conversationId, value));
}

void ChatTools::setMuted(bool value) {
    if (_controller)
        spawn(_controller->setMuted(_conversationId, value));
}

QCoro::QmlTask ChatTools::forward(const QString &messageId, const QStringList &targets) {
    // Returned as a task QML can wait on, unlike the other actions.
    return forwardTo(_controller, _message(messageId), targets);
}
