/*
 * Picks a conversation's photos, videos and other files out of its thread, turns them into maps
 * for QML, and downloads a remote file to a temporary copy. The free functions do the filtering,
 * and Media::itemOf makes the maps that both Media and ChatMedia hand out. ChatMedia rebuilds its
 * lists when the controller, the conversation id or the controller's data changes. RemoteFile
 * starts one coroutine per usable address, and a round number decides which of them may still
 * write to the object.
 */
#include "media_view.h"

#include "async.h"
#include "http_client.h"
#include "shown_name.h"

#include <QFile>
#include <QUrl>

QList<std::shared_ptr<Message>> chatMedia(const AppController &controller,
                                          const QString &conversationId) {
    QList<std::shared_ptr<Message>> out;
    for (const auto &m : controller.thread(conversationId)) {
        if (m->isFile() && !m->deleted && !m->hidden && m->filePath() &&
            (m->isImage() || m->isVideo()))
            out.append(m);
    }
    return out;
}

QList<std::shared_ptr<Message>> chatFiles(const AppController &controller,
                                          const QString &conversationId) {
    QList<std::shared_ptr<Message>> out;
    for (const auto &m : controller.thread(conversationId)) {
        if (!m->isFile() || m->deleted || m->hidden || VoiceInfo::of(*m))
            continue;
        // The kind is tested by its prefix, not by whether the bytes are here: an image/ or video/
        // file that has not arrived is in neither list. A file without a kind counts as an
        // ordinary file and stays.
        const QString kind = m->kindOfFile().value_or(QString());
        if (kind.startsWith(QLatin1String("image/")) || kind.startsWith(QLatin1String("video/")))
            continue;
        // Prepending turns the thread's order round, which makes the list newest first.
        out.prepend(m);
    }
    return out;
}

QString mediaSender(const AppController &controller, const Message &m) {
    if (m.outgoing)
        return QStringLiteral("You");
    if (m.senderName && !m.senderName->isEmpty())
        return shownName(*m.senderName);
    // Without a sender id the conversation's own id is looked up instead.
    return shownName(controller.nameOf(m.senderId.value_or(m.conv)));
}

Media::Media(QObject *parent) : QObject(parent) {}

// A file that has not arrived gives an empty path and url and sets `missing`. Time and size go out
// as doubles, the number type of JavaScript.
QVariantMap Media::itemOf(const AppController &controller, const Message &m) {
    const QString path = m.filePath().value_or(QString());
    return {{"messageId", m.id},
            {"conversationId", m.conv.text()},
            {"fileName", shownName(m.fileName())},
            {"path", path},
            {"url", path.isEmpty() ? QString() : QUrl::fromLocalFile(path).toString()},
            {"image", m.isImage()},
            {"video", m.isVideo()},
            {"sender", mediaSender(controller, m)},
            {"ts", double(m.ts)},
            {"size", double(m.fileSize().value_or(0))},
            {"missing", !m.filePath().has_value()}};
}

QVariantList Media::chatMedia(AppController *controller, const QString &conversationId) const {
    QVariantList out;
    if (!controller)
        return out;
    // The `::` is needed: inside this method the plain name finds the member, which hides the free
    // function.
    for (const auto &m : ::chatMedia(*controller, conversationId))
        out.append(itemOf(*controller, *m));
    return out;
}

QString Media::clock(double ms) const {
    // Part seconds are cut off, and zero, negative or NaN input gives 0:00. 65900 ms is 65 s,
    // shown as 1:05; 3723000 ms is 3723 s, shown as 1:02:03.
    const qint64 total = ms > 0 ? qint64(ms) / 1000 : 0;
    const qint64 hours = total / 3600;
    const qint64 minutes = (total % 3600) / 60;
    const qint64 seconds = total % 60;
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(two(minutes), two(seconds));
    return QStringLiteral("%1:%2").arg(minutes).arg(two(seconds));
}

ChatMedia::ChatMedia(QObject *parent) : QObject(parent) {}

void ChatMedia::setController(AppController *controller) {
    if (_controller == controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller)
        connect(_controller, &AppController::changed, this, &ChatMedia::_reload);
    _reload();
    emit controllerChanged();
}

void ChatMedia::setConversationId(const QString &id) {
    if (_conversationId == id)
        return;
    _conversationId = id;
    _reload();
    emit conversationIdChanged();
}

int ChatMedia::indexOf(const QString &messageId) const {
    for (int i = 0; i < _media.size(); ++i) {
        if (_media.at(i).toMap().value("messageId").toString() == messageId)
            return i;
    }
    return -1;
}

// Builds the new state in locals first. Without a controller or a conversation id they stay empty,
// which clears the gallery.
void ChatMedia::_reload() {
    QString title;
    QVariantList media;
    QVariantList files;
    if (_controller && !_conversationId.isEmpty()) {
        title = shownName(_controller->titleOf(_conversationId));
        for (const auto &m : ::chatMedia(*_controller, _conversationId))
            media.append(Media::itemOf(*_controller, *m));
        for (const auto &m : chatFiles(*_controller, _conversationId))
            files.append(Media::itemOf(*_controller, *m));
    }
    // The controller's signal also fires for things that do not touch these lists. Comparing by
    // value keeps QML from rebuilding its views when nothing shown has changed.
    if (title == _title && media == _media && files == _files)
        return;
    _title = title;
    _media = media;
    _files = files;
    emit changed();
}

RemoteFile::RemoteFile(QObject *parent) : QObject(parent) {}

RemoteFile::~RemoteFile() = default;

void RemoteFile::setAddress(const QUrl &address) {
    if (_address == address)
        return;
    _address = address;
    // A new round disowns the fetch still running: if that one started as round 1 and _round is
    // now 2, it stops at its next check. This happens for an empty address too, which starts no
    // fetch of its own.
    ++_round;
    _status = QStringLiteral("loading");
    _received = 0;
    _total = -1;
    _localUrl = QUrl();
    // Replacing the folder deletes the previous one together with the old copy, which is why
    // _localUrl is cleared first.
    _folder = std::make_unique<QTemporaryDir>();
    emit addressChanged();
    emit changed();
    if (address.isValid() && !address.isEmpty())
        spawn(_fetch(this, address, _round), QStringLiteral("Remote file failed"));
}

// The client and the body belong to this task, so that the object may go while it runs: each
// step looks whether the object and its round are still there and stops quietly otherwise.
QCoro::Task<> RemoteFile::_fetch(QPointer<RemoteFile> self, QUrl address, int round) {
    // To be asked again after each co_await, since the object can be deleted or given another
    // address during the wait. `self` must not be used before it has answered true.
    const auto current = [&] { return self && self->_round == round; };
    const auto fail = [&] {
        if (!current())
            return;
        self->_status = QStringLiteral("failed");
        emit self->changed();
    };
    try {
        HttpClient client;
        auto response = co_await client.get(address);
        if (!current())
            co_return;
        if (response->status() != 200) {
            fail();
            co_return;
        }
        self->_total = response->contentLength().value_or(-1);
        emit self->changed();
        const QString path = self->_folder->filePath(QStringLiteral("file"));
        QFile file(path);
        // The folder is invalid when the temporary directory could not be created.
        if (!self->_folder->isValid() || !file.open(QIODevice::WriteOnly)) {
            fail();
            co_return;
        }
        auto body = response->body();
        // An empty result from next() marks the end of the body.
        while (auto piece = co_await body->next()) {
            if (!current()) {
                body->cancel();
                co_return;
            }
            if (file.write(*piece) != piece->size()) {
                fail();
                co_return;
            }
            self->_received += piece->size();
            emit self->changed();
        }
        // Closing writes out what QFile still buffers, so the copy is whole on disk before its
        // address is published.
        file.close();
        // The last next(), the one that found the end, was a wait as well.
        if (!current())
            co_return;
        self->_localUrl = QUrl::fromLocalFile(path);
        self->_status = QStringLiteral("ready");
        emit self->changed();
    } catch (...) {
        fail();
    }
}
