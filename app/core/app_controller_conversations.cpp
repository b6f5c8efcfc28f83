// Conversations as the screens see them, sending, reading and changes to sent items.
#include "app_controller.h"

#include "async.h"
#include "background.h"
#include "file_copy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace {
// Files from this size on are sent while their copy into the files folder is made; smaller
// ones, photos among them, are copied first, so they are whole as soon as they are shown.
constexpr qint64 kCopyWhileSendingFrom = 16 * 1048576;
} // namespace

QList<std::shared_ptr<Message>> AppController::thread(const QString &conversationId) const {
    return threads.value(conversationId);
}

int AppController::unread(const QString &conversationId) const {
    const auto found = threads.constFind(conversationId);
    if (found == threads.constEnd())
        return 0;
    int n = 0;
    for (const auto &message : *found) {
        if (!message->outgoing && !message->read)
            ++n;
    }
    return n;
}

QString AppController::titleOf(const QString &conversationId) const {
    if (isGroupId(conversationId)) {
        const auto it = groups.constFind(conversationId);
        return it != groups.constEnd() ? it->name : QStringLiteral("Group");
    }
    return nameOf(conversationId);
}

qint64 AppController::_nextTs() {
    // Items made in the same millisecond still get distinct, increasing times, so that every
    // device shows them, and the lanes send them, in the order they were made.
    _lastTs = std::max(_env.nowMs(), _lastTs + 1);
    return _lastTs;
}

std::shared_ptr<Message> AppController::messageById(const QString &id) const {
    return messages.value(id);
}

QCoro::Task<> AppController::sendText(QString conversationId, QString text,
                                      std::optional<QString> replyTo) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return;
    const auto recipients = _recipientsFor(conversationId);
    if (!recipients)
        co_return;
    auto message = std::make_shared<Message>(newId(), conversationId, true, QStringLiteral("text"),
                                             _nextTs(), MessageStatus::pending, selfId(), trimmed);
    message->senderName = selfName();
    message->setReplyTo(replyTo);
    if (const auto it = disappearing.constFind(conversationId); it != disappearing.constEnd())
        message->setTtl(*it);
    const QStringList to = *recipients;
    co_await _queue(message, to);
}

QCoro::Task<> AppController::sendFile(QString conversationId, QString file,
                                      std::optional<QString> name, std::optional<QString> mime,
                                      std::optional<QString> body, std::optional<QString> replyTo,
                                      bool move) {
    const auto recipients = _recipientsFor(conversationId);
    if (!recipients)
        co_return;
    const QString id = newId();
    QString fileName = name.value_or(QString());
    if (fileName.isEmpty()) {
        fileName =
            file.endsWith(QLatin1Char('\\')) ? QStringLiteral("file") : QFileInfo(file).fileName();
        if (fileName.isEmpty())
            fileName = QStringLiteral("file");
    }
    const QString path = store->attachmentPath(id, fileName);
    QFile::remove(path);
    const QFileInfo original(file);
    qint64 size = 0;
    if (!move && original.isFile() && original.size() >= kCopyWhileSendingFrom) {
        // A large copy would hold the send back as long as it takes (seconds for a GiB where
        // the file system cannot clone): the file goes out from the copy as it grows. The copy
        // is made as a ".part" file and takes its name only when whole, so no preview or other
        // reader ever sees half an attachment.
        const QString part = path + QStringLiteral(".part");
        QFile made(part);
        if (!made.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileError(
                file, QStringLiteral("could not copy %1 into the attachment folder").arg(file));
        made.close();
        size = original.size();
        auto growth = std::make_shared<GrowingFile>(size);
        growingFiles.insert(path, growth);
        QFuture<bool> copying = QtConcurrent::run(
            [file, part, growth] { return copyFileGrowing(file, part, *growth); });
        spawn(_finishCopy(std::move(copying), id, path, growth));
    } else {
        // A copy takes a while; it runs on a worker thread so that the device keeps serving.
        QFuture<bool> placing = QtConcurrent::run([file, path, move] {
            if (move && QFile::rename(file, path))
                return true;
            if (!copyFileFast(file, path))
                return false;
            if (move)
                QFile::remove(file);
            return true;
        });
        const bool placed = co_await placing;
        if (!placed)
            throw FileError(file,
                            QStringLiteral("could not %1 %2 into the attachment folder")
                                .arg(move ? QStringLiteral("move") : QStringLiteral("copy"), file));
        const QFileInfo stored(path);
        if (!stored.isFile()) {
            QFile::remove(path);
            throw FileError(path, QStringLiteral("%1 cannot be read").arg(path));
        }
        size = stored.size();
    }
    QString type = mime.value_or(QString());
    if (type.isEmpty())
        type = mimeTypeForName(fileName);
    auto message = std::make_shared<Message>(id, conversationId, true, QStringLiteral("file"),
                                             _nextTs(), MessageStatus::pending, selfId(), body);
    message->senderName = selfName();
    message->setFileName(fileName);
    message->setFilePath(path);
    message->setFileSize(size);
    message->setMime(type);
    message->setReplyTo(replyTo);
    if (const auto it = disappearing.constFind(conversationId); it != disappearing.constEnd())
        message->setTtl(*it);
    const QStringList to = *recipients;
    co_await _queue(message, to);
}

QCoro::Task<> AppController::_finishCopy(QFuture<bool> copying, QString messageId, QString path,
                                         std::shared_ptr<GrowingFile> growth) {
    const QPointer<AppController> self(this);
    const bool copied = co_await copying;
    const QString part = path + QStringLiteral(".part");
    if (!self)
        co_return;
    if (growingFiles.value(path) == growth)
        growingFiles.remove(path);
    // Deleted while it was copied: the copy goes with it. A copy can also be whole before its
    // message is queued, which is no reason to drop it.
    const std::shared_ptr<Message> message = messageById(messageId);
    if (message && (message->deleted || message->filePath() != path)) {
        QFile::remove(part);
        co_return;
    }
    if (!copied || !QFile::rename(part, path)) {
        QFile::remove(part);
        log(QStringLiteral("Attachment missing: %1 (%2)")
                .arg(path, copied ? QStringLiteral("cannot rename the copy") : growth->error()));
        co_return;
    }
    emit messageChanged(messageId, FileAspect);
    _notify();
}

QCoro::Task<> AppController::_saveTimer(QString conversationId, qint64 seconds) {
    if (seconds < 1)
        disappearing.remove(conversationId);
    else
        disappearing.insert(conversationId, seconds);
    QJsonObject map;
    for (auto it = disappearing.cbegin(); it != disappearing.cend(); ++it)
        map.insert(it.key(), it.value());
    _env.settings->setString(QStringLiteral("disappearing"),
                             QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact)));
    emit conversationChanged(conversationId);
    _notify();
    co_return;
}

QCoro::Task<> AppController::_adoptTimer(std::shared_ptr<Message> message) {
    if (const auto found = threads.constFind(message->conv); found != threads.constEnd()) {
        // Newest first: a later timer, when there is one, is near the end.
        for (auto it = found->crbegin(); it != found->crend() && (*it)->ts > message->ts; ++it) {
            if ((*it)->isTimer())
                co_return;
        }
    }
    const QString conversation = message->conv;
    co_await _saveTimer(conversation, message->timerSeconds());
}

QCoro::Task<> AppController::markRead(QString conversationId) {
    bool changed = false;
    for (const auto &message : threads.value(conversationId)) {
        if (!message->outgoing && !message->read) {
            message->read = true;
            changed = true;
            emit messageChanged(message->id, ReadAspect);
        }
    }
    spawn(Background::cancel(conversationId));
    if (!changed)
        co_return;
    _sendReceiptSoon(conversationId);
    co_await store->markRead(conversationId);
    emit conversationChanged(conversationId);
    _notify();
}

void AppController::_sendReceiptSoon(const QString &conversationId) {
    if (!readReceipts)
        return;
    if (QTimer *old = receiptTimers.take(conversationId)) {
        old->stop();
        old->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    receiptTimers.insert(conversationId, timer);
    connect(timer, &QTimer::timeout, this, [this, timer, conversationId] {
        if (receiptTimers.value(conversationId) == timer)
            receiptTimers.remove(conversationId);
        timer->deleteLater();
        const auto items = threads.value(conversationId);
        std::shared_ptr<Message> newest;
        for (auto it = items.crbegin(); it != items.crend(); ++it) {
            const Message &m = **it;
            if (!m.outgoing && !m.isCall() && !m.isEvent() && !m.isHide()) {
                newest = *it;
                break;
            }
        }
        if (!newest || lastReceipt.value(conversationId) == newest->id)
            return;
        lastReceipt.insert(conversationId, newest->id);
        spawn(_sendChange(newest, MessageOp{QStringLiteral("read"), newest->id, {}, {}}));
    });
    timer->start(800);
}

QCoro::Task<> AppController::_sendChange(std::shared_ptr<Message> target, MessageOp op) {
    const auto recipients = _recipientsFor(target->conv);
    if (!recipients)
        co_return;
    auto change =
        std::make_shared<Message>(newId(), target->conv, true, QStringLiteral("op"), _nextTs(),
                                  MessageStatus::pending, selfId(), op.encode());
    change->senderName = selfName();
    const QStringList to = *recipients;
    co_await _queue(change, to);
}

std::shared_ptr<Message> AppController::_lastShown(const QString &conversationId) const {
    const auto items = threads.value(conversationId);
    const qint64 now = _env.nowMs();
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        if (!(*it)->hidden && !(*it)->expired(now))
            return *it;
    }
    return nullptr;
}

QList<Conversation> AppController::conversations() const {
    QList<Conversation> rows;
    const auto rowOf = [this](const QString &id, const QString &title, bool group) {
        Conversation row{id, title, group, std::nullopt};
        if (const auto last = _lastShown(id))
            row.last = *last;
        return row;
    };
    for (const Contact &contact : contacts) {
        if (!threads.value(contact.id).isEmpty())
            rows.append(rowOf(contact.id, contact.name, false));
    }
    for (const Group &group : groups)
        rows.append(rowOf(group.id, group.name, true));
    std::stable_sort(rows.begin(), rows.end(),
                     [this](const Conversation &a, const Conversation &b) {
                         const bool pinnedA = pinned.contains(a.id);
                         const bool pinnedB = pinned.contains(b.id);
                         if (pinnedA != pinnedB)
                             return pinnedA;
                         const qint64 tsA = a.last ? a.last->ts : 0;
                         const qint64 tsB = b.last ? b.last->ts : 0;
                         return tsA > tsB;
                     });
    return rows;
}

QList<std::shared_ptr<Message>> AppController::allMessages() const {
    return messages.values();
}

namespace {
// Whether the ASCII units `s` lowered contain `q`, which is already lowered: ASCII lowers unit by
// unit to ASCII, so it is compared in place, without the copy that lowering makes, and it can
// only hold an ASCII query.
template <typename Unit>
bool asciiLowerContains(const Unit *s, qsizetype n, const QString &q, bool asciiQuery) {
    const qsizetype m = q.size();
    if (!asciiQuery || m > n)
        return false;
    const auto *p = reinterpret_cast<const char16_t *>(q.constData());
    const auto lower = [](char16_t c) { return char16_t(unsigned(c - u'A') < 26u ? c + 32 : c); };
    const char16_t first = p[0];
    for (qsizetype i = 0; i + m <= n; ++i) {
        if (lower(s[i]) != first)
            continue;
        qsizetype k = 1;
        while (k < m && lower(s[i + k]) == p[k])
            ++k;
        if (k == m)
            return true;
    }
    return false;
}

// Whether `text` lowered (QString::toLower) contains `q`, which is already lowered. A text of
// plain ASCII is compared in place; any other text is lowered as a whole.
bool lowerContains(const QString &text, const QString &q, bool asciiQuery) {
    const auto *s = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    char16_t any = 0;
    for (qsizetype i = 0; i < n; ++i)
        any |= s[i];
    if (any >= 0x80)
        return text.toLower().contains(q);
    return asciiLowerContains(s, n, q, asciiQuery);
}

// The same for a text held as UTF-8, which is read as a QString only when it is not ASCII.
bool lowerContains(const CompactText &text, const QString &q, bool asciiQuery) {
    const QByteArray &bytes = text.utf8();
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    unsigned char any = 0;
    for (qsizetype i = 0; i < n; ++i)
        any |= s[i];
    if (any >= 0x80)
        return (*text).toLower().contains(q);
    return asciiLowerContains(s, n, q, asciiQuery);
}
} // namespace

QList<std::shared_ptr<Message>> AppController::search(const QString &query) const {
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return {};
    bool asciiQuery = true;
    for (const QChar c : q)
        asciiQuery = asciiQuery && c.unicode() < 0x80;
    QList<std::shared_ptr<Message>> hits;
    // The texts lie apart from their items, and fetching them from memory is most of what a
    // search costs: each text is asked for a few items before it is read.
    constexpr qsizetype kAhead = 8;
    for (const auto &items : threads) {
        const qsizetype count = items.size();
        for (qsizetype i = 0; i < count; ++i) {
            if (i + kAhead < count)
                __builtin_prefetch(items[i + kAhead]->body.utf8().constData());
            const auto &item = items[i];
            const Message &m = *item;
            if (m.hidden || m.deleted || m.isCall() || m.isEvent() || m.isTimer())
                continue;
            // Both sides lowered: case folding leaves "İ" as it is while lowering makes two
            // units of it, so a folded compare would miss the query's own lowered form. A
            // voice message is never found, not even by its file name; whether a file is one
            // is asked only of the files whose name matches.
            if (m.isFile()) {
                if (m.fileName() && lowerContains(*m.fileName(), q, asciiQuery) &&
                    !VoiceInfo::of(m))
                    hits.append(item);
                continue;
            }
            const OptionalText &edited = m.extras().editedText;
            if (edited ? lowerContains(*edited, q, asciiQuery)
                       : m.body && lowerContains(m.body, q, asciiQuery))
                hits.append(item);
        }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto &a, const auto &b) { return a->ts > b->ts; });
    if (hits.size() > 200)
        hits.resize(200);
    return hits;
}

QCoro::Task<> AppController::sendVoice(QString conversationId, VoiceInfo info, QString recording,
                                       std::optional<QString> replyTo) {
    const std::optional<QString> name = QStringLiteral("Voice message.m4a");
    const std::optional<QString> mime = QStringLiteral("audio/mp4");
    const std::optional<QString> body = info.encode();
    // The recording is the message's or nobody's: a send that fails leaves no file behind in the
    // recordings folder, which nothing else ever empties.
    try {
        co_await sendFile(conversationId, recording, name, mime, body, replyTo);
    } catch (...) {
        QFile::remove(recording);
        throw;
    }
    QFile::remove(recording);
}

QCoro::Task<> AppController::setMuted(QString conversationId, bool value) {
    if (value)
        muted.insert(conversationId);
    else
        muted.remove(conversationId);
    QStringList list(muted.begin(), muted.end());
    list.sort();
    _env.settings->setStringList(QStringLiteral("muted"), list);
    if (value)
        spawn(Background::cancel(conversationId));
    emit conversationChanged(conversationId);
    _notify();
    co_return;
}

QCoro::Task<> AppController::setPinned(QString conversationId, bool value) {
    if (value)
        pinned.insert(conversationId);
    else
        pinned.remove(conversationId);
    QStringList list(pinned.begin(), pinned.end());
    list.sort();
    _env.settings->setStringList(QStringLiteral("pinned"), list);
    emit conversationChanged(conversationId);
    _notify();
    co_return;
}

QCoro::Task<> AppController::setDisappearing(QString conversationId, qint64 seconds) {
    const auto recipients = _recipientsFor(conversationId);
    if (!recipients)
        co_return;
    co_await _saveTimer(conversationId, seconds);
    auto timer = std::make_shared<Message>(newId(), conversationId, true, QStringLiteral("timer"),
                                           _nextTs(), MessageStatus::pending, selfId(),
                                           QString::number(std::max<qint64>(seconds, 0)));
    timer->senderName = selfName();
    const QStringList to = *recipients;
    co_await _queue(timer, to);
}
