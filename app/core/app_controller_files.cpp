// Incoming files and attachment downloads: sealed streams into ".part" files, with resume.
#include "app_controller.h"
#include "heard_from.h"
#include "opened_stream_source.h"
#include "sealed_file_source.h"

#include "async.h"
#include "secure.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace {
// Passes ownership of the request's body to peerkit::discardBody and waits for it, so the refusals
// below send their answer only after that is done. The shared pointer in the parameter keeps the
// request alive across the wait.
QCoro::Task<> discardBody(std::shared_ptr<HttpRequest> request) {
    std::unique_ptr<ByteSource> body = request->body();
    co_await peerkit::discardBody(std::move(body));
}

} // namespace

// A missing and an empty file name both become "file". Uploads, status answers and catch-up all
// take the name from here, which makes them agree on one ".part" path for an item.
QString AppController::_attachmentName(const Message &message) {
    return message.fileName() && !message.fileName()->isEmpty() ? *message.fileName()
                                                                : QStringLiteral("file");
}

// A group id passes only if the group is known here and lists the requester as a member; an
// unknown group gives false.
bool AppController::_belongsTo(const QString &requesterId, const QString &conversationId) const {
    if (isGroupId(conversationId)) {
        const auto it = groups.constFind(conversationId);
        return it != groups.constEnd() && it->members.contains(requesterId);
    }
    // A one-to-one conversation is keyed by the other side's id, so a requester reaches only its
    // own.
    return conversationId == requesterId;
}

// Measures the ".part" file on disk at each call, at the path _receiveBytes writes to; 0 when
// there is no such file.
qint64 AppController::_partialLength(const QString &id, const QString &name) const {
    const QFileInfo part(store->attachmentPath(id, name) + QStringLiteral(".part"));
    if (!part.isFile())
        return 0;
    // Rounds down to a whole chunk, since a stream is resumed by chunk number. If a chunk were
    // 1000 bytes, a part of 2500 would count as 2000 and its last 500 bytes would be sent again.
    return part.size() / kStreamChunk * kStreamChunk;
}

// Collects what travels outside the body, the description in a header and the offset in the query.
// Only the Base64 layer comes off here; the description is still sealed when _receiveFileFrom gets
// it.
QCoro::Task<> AppController::_receiveFile(std::shared_ptr<HttpRequest> request, Sender sender) {
    const QString header = QString::fromLatin1(request->headers().value("x-corvane-meta"));
    const auto meta = decodeBase64Text(header);
    if (!meta)
        throw SecurityException(QStringLiteral("bad file header"));
    // No offset means an upload from 0. An empty result from plainInteger is passed on and
    // answered later with 409 and the usable length.
    const std::optional<qint64> offset = plainInteger(
        request->query().value(QStringLiteral("offset")).value_or(QStringLiteral("0")));
    const QByteArray bytes = *meta;
    co_await _receiveFileFrom(request, sender, bytes, offset);
}

// Opens the description, finds or ingests the item, checks offset and length, and only then
// streams the body. The order matters: every refusal returns or throws before the part file is
// touched.
QCoro::Task<> AppController::_receiveFileFrom(std::shared_ptr<HttpRequest> request, Sender sender,
                                              QByteArray meta, std::optional<qint64> offset) {
    // Receives the opened text next to the parsed value. It is needed for the order of the group's
    // members, because QJsonObject sorts its keys.
    QByteArray text;
    const QJsonValue description =
        keys()->openJson(sender.id, sender.key, QStringLiteral("file-meta"), meta, &text);
    const QJsonObject map = description.toObject();
    const QJsonValue msg = map.value(QStringLiteral("msg"));
    // A relayed origin (no address) is not heard from. The same description comes again with
    // every resumed upload, so a contact learns from it only when its item is stored now.
    const bool direct = sender.host.has_value();
    const std::optional<QString> author = peerkit::authorNameOf(msg, sender.id);
    // Read once, before either call to heardSealed. A stranger is noted at once, even if its file
    // is then refused; a known contact only after its item was ingested.
    const bool met = contacts.contains(sender.id);
    if (direct && !met)
        co_await peerkit::heardSealed(this, sender, author);
    const QJsonObject msgMap = msg.toObject();
    if (!description.isObject() || !msg.isObject() ||
        !msgMap.value(QStringLiteral("id")).isString() ||
        !msgMap.value(QStringLiteral("fileName")).isString()) {
        const QJsonObject answer = errorBody(QStringLiteral("bad file"));
        co_await _reply(request, 400, answer);
        co_return;
    }
    const QString id = msgMap.value(QStringLiteral("id")).toString();
    // For a known item the stored row, not the description just sent, decides the name, size and
    // conversation used below.
    std::shared_ptr<Message> message = messages.value(id);
    if (message) {
        // Only the author, within its own conversation, may send a known item's file.
        std::optional<QString> refusal;
        // The conversation is checked before the author, so an outsider hears only "not found",
        // and just those inside it learn that the item is someone else's.
        if (!_belongsTo(sender.id, message->conv))
            refusal = QStringLiteral("not found");
        else if (message->senderId != sender.id)
            refusal = QStringLiteral("not the author");
        if (refusal) {
            co_await discardBody(request);
            const QJsonObject answer = errorBody(*refusal);
            // The refusal text also selects the status, so its wording must stay the same here and
            // where it is set.
            co_await _reply(request, *refusal == QLatin1String("not found") ? 404 : 403, answer);
            co_return;
        }
        // A text's row must not become a file's: the sender described the wrong item.
        if (!message->isFile()) {
            co_await discardBody(request);
            const QJsonObject answer = errorBody(QStringLiteral("bad file"));
            co_await _reply(request, 403, answer);
            co_return;
        }
        // A file that is already here, or whose item was deleted, gets the same answer as a
        // finished transfer, so the sender has no reason to send it again.
        if (message->filePath() || message->deleted) {
            co_await discardBody(request);
            const QJsonObject answer{{QStringLiteral("ok"), true}};
            co_await _reply(request, 200, answer);
            co_return;
        }
    } else {
        std::optional<QString> reason = directAuthorRefusal(msg, sender.id);
        // Only a file item comes with a file; anything else is refused before it is stored.
        if (!reason && msgMap.value(QStringLiteral("kind")) != QJsonValue(QStringLiteral("file")))
            reason = QStringLiteral("bad file");
        if (!reason) {
            const QJsonValue group = map.value(QStringLiteral("group"));
            const QString from = sender.id;
            const QStringList order = memberOrderIn(text, {QStringLiteral("group")});
            reason = co_await _ingest(msg, group, from, order);
        }
        // _ingest returns only a reason, so the item has to be looked up. Null without a reason
        // means nothing was stored under this id, and that is refused as "bad file".
        message = messages.value(id);
        if (direct && met && !reason && message)
            co_await peerkit::heardSealed(this, sender, author);
        if (reason || !message || !message->isFile()) {
            co_await discardBody(request);
            const QJsonObject answer = errorBody(reason.value_or(QStringLiteral("bad file")));
            co_await _reply(request, 403, answer);
            co_return;
        }
    }
    const QString name = _attachmentName(*message);
    const qint64 have = _partialLength(id, name);
    // The offset may lie before the end of the part, but not past it or inside a chunk. With
    // chunks of 1000 and 2000 usable bytes, 0, 1000 and 2000 pass, while 1500 and 3000 do not.
    const bool resumable = offset && *offset >= 0 && *offset % kStreamChunk == 0 && *offset <= have;
    if (!resumable) {
        co_await discardBody(request);
        // Carries the usable length, which tells the sender an offset that fits.
        const QJsonObject answer{{QStringLiteral("have"), have}};
        co_await _reply(request, 409, answer);
        co_return;
    }
    if (message->receiving) {
        co_await discardBody(request);
        const QJsonObject answer = errorBody(QStringLiteral("busy"));
        co_await _reply(request, 409, answer);
        co_return;
    }
    // The announced size fixes the length of the sealed stream. A body of another length is
    // refused before a byte is written, as the stream would be once it ended short or long.
    if (message->fileSize()) {
        // A file of 2500 bytes resumed at 1000 leaves 1500, and the body must be exactly as long
        // as 1500 bytes are when sealed. An offset beyond the announced size makes this negative
        // and is refused before the sealed size is worked out.
        const qint64 remaining = *message->fileSize() - *offset;
        if (remaining < 0 || request->contentLength() != sealedStreamSize(remaining)) {
            co_await discardBody(request);
            throw SecurityException(
                QStringLiteral("the stream of %1 does not have the length of its file").arg(id));
        }
    }
    // Taken before the first wait, so a second body for this file finds it busy.
    message->receiving = true;
    // Opening runs on a worker thread; the loop only moves the sealed bytes to it.
    auto stream = std::make_unique<OpenedStreamSource>(
        keys()->streamOpener(sender.id, sender.key, QStringLiteral("file:") + id,
                             *offset / kStreamChunk),
        request->body());
    // The same offset went to the opener as a chunk number, so the first opened chunk lands
    // exactly where _receiveBytes cuts the part.
    const qint64 start = *offset;
    const QString path = co_await _receiveBytes(std::move(stream), message, start);
    // Set only once the finished file is in place. If _receiveBytes throws, the path stays unset
    // and the file can be sent again.
    message->setFilePath(path);
    const Message updated = *message;
    co_await store->updateMessage(updated);
    emit messageChanged(message->id, FileAspect);
    _notify();
    const QJsonObject answer{{QStringLiteral("ok"), true}};
    co_await _reply(request, 200, answer);
    // Not awaited, so this request ends without waiting for the flush.
    spawn(_flush(sender.id));
}

// Appends the opened stream to the ".part" file, moves it to its final name and returns that path;
// setting it on the item and storing it is left to the caller. After a failure the part stays for
// a later resume, unless a security error or a wrong length made it useless.
QCoro::Task<QString> AppController::_receiveBytes(std::unique_ptr<OpenedStreamSource> stream,
                                                  std::shared_ptr<Message> message, qint64 offset) {
    const QString name = _attachmentName(*message);
    const QString path = store->attachmentPath(message->id, name);
    const QString partPath = path + QStringLiteral(".part");
    QFile part(partPath);
    const auto fail = [&](const QString &what) {
        return FileError(partPath,
                         QStringLiteral("%1 %2: %3").arg(what, partPath, part.errorString()));
    };
    // _receiveFileFrom has set this already, but _fetchMissingFiles relies on it being set here.
    message->receiving = true;
    try {
        // ReadWrite keeps the bytes of an earlier attempt; WriteOnly without Append would empty
        // the file.
        const QIODevice::OpenMode mode =
            offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::ReadWrite;
        if (!part.open(mode))
            throw fail(QStringLiteral("cannot open"));
        // Drops an incomplete last chunk and anything past the offset, so that new data continues
        // on a chunk boundary.
        if (!part.resize(offset))
            throw fail(QStringLiteral("cannot cut"));
        part.close();
        if (!part.open(QIODevice::WriteOnly | QIODevice::Append))
            throw fail(QStringLiteral("cannot open"));
    } catch (...) {
        // Without this reset, later uploads of the item would be told "busy".
        message->receiving = false;
        stream->cancel();
        throw;
    }
    message->startTransfer(offset, _env.nowMs());
    emit messageChanged(message->id, FileAspect);
    _notify();
    bool wrote = false;
    std::exception_ptr failure;
    bool security = false;
    try {
        // Opening and writing run on the stream's worker; the loop only feeds it. A stream
        // called off before its last chunk is never taken for the whole file, whether or not
        // its size was announced.
        const bool whole = co_await stream->writeTo(part, [&](qint64 n) {
            // Progress counts from the start of the file: a resume at 2000 that has added 500
            // shows 2500.
            MessageExtras &extras = message->changeExtras();
            extras.progress = extras.progress.value_or(offset) + n;
            _progressSoon(message->id);
        });
        // A stream that was called off returns false instead of throwing. Raising an error here
        // sends it through the same cleanup as other failures.
        if (!whole)
            throw std::runtime_error(
                QStringLiteral("The transfer of %1 was called off").arg(name).toStdString());
        wrote = true;
    } catch (const SecurityException &) {
        security = true;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!wrote) {
        stream->cancel();
        part.close();
        message->endTransfer();
        message->receiving = false;
        emit messageChanged(message->id, FileAspect);
        _notify();
        // After a security error the next attempt starts from 0. Other failures leave whole chunks
        // behind that can be resumed.
        if (security)
            QFile::remove(partPath);
        std::rethrow_exception(failure);
    }
    // Closing flushes buffered bytes, so the size read next is the full one.
    part.close();
    message->endTransfer();
    message->receiving = false;
    const qint64 length = QFileInfo(partPath).size();
    // With 2500 bytes announced and 2400 on disk the part is removed, and the next attempt starts
    // over. Without an announced size there is nothing to compare.
    if (message->fileSize() && length != *message->fileSize()) {
        QFile::remove(partPath);
        emit messageChanged(message->id, FileAspect);
        _notify();
        throw std::runtime_error(QStringLiteral("Incomplete transfer of %1 (%2 of %3 bytes)")
                                     .arg(name)
                                     .arg(length)
                                     .arg(*message->fileSize())
                                     .toStdString());
    }
    // QFile::rename does not overwrite, so an older file at this path has to go first.
    QFile::remove(path);
    if (!QFile::rename(partPath, path)) {
        emit messageChanged(message->id, FileAspect);
        _notify();
        throw FileError(path, QStringLiteral("cannot move %1 into place").arg(partPath));
    }
    log(QStringLiteral("Received %1 (%2 KB)").arg(name).arg(std::llround(double(length) / 1024.0)));
    co_return path;
}

// Tells a sender how much it need not send again. An unknown id, an item without a file and a
// foreign conversation all give 0, without saying which it was.
QCoro::Task<> AppController::_fileStatus(std::shared_ptr<HttpRequest> request, Sender sender) {
    qint64 have = 0;
    const QString id = request->query().value(QStringLiteral("id")).value_or(QString());
    if (const std::shared_ptr<Message> message = messages.value(id);
        message && message->isFile() && _belongsTo(sender.id, message->conv)) {
        have = message->filePath() ? message->fileSize().value_or(0)
                                   : _partialLength(id, _attachmentName(*message));
    }
    const QJsonObject answer{{QStringLiteral("have"), have}};
    co_await _replySealed(request, sender, QStringLiteral("file-status"), answer);
}

// Streams a stored file to a member of its conversation, from the requested chunk on. The checks
// come before the status and length are set, while another answer is still possible. The
// "attachment:" label must match the one _fetchMissingFiles opens with.
QCoro::Task<> AppController::_serveAttachment(std::shared_ptr<HttpRequest> request, Sender sender,
                                              std::optional<QString> id) {
    const std::shared_ptr<Message> message = id ? messages.value(*id) : nullptr;
    if (!message || !_belongsTo(sender.id, message->conv) || message->deleted ||
        !message->filePath() || !QFileInfo(*message->filePath()).isFile()) {
        const QJsonObject answer = errorBody(QStringLiteral("not found"));
        co_await _reply(request, 404, answer);
        co_return;
    }
    // Unlike in an upload, an offset that is missing or not a number counts as 0 here.
    const qint64 offset =
        plainInteger(request->query().value(QStringLiteral("offset")).value_or(QString()))
            .value_or(0);
    const QString path = *message->filePath();
    const qint64 length = QFileInfo(path).size();
    // An offset equal to the length passes, so a receiver that already holds all the chunks can
    // still finish its file.
    if (offset < 0 || offset > length || offset % kStreamChunk != 0) {
        const QJsonObject answer = errorBody(QStringLiteral("bad offset"));
        co_await _reply(request, 400, answer);
        co_return;
    }
    // Reading and sealing run on a worker thread; the loop only moves the sealed chunks on.
    auto source = std::make_unique<SealedFileSource>(
        keys()->streamSealer(sender.id, sender.key, QStringLiteral("attachment:") + message->id,
                             offset / kStreamChunk),
        path, offset);
    // Asked before the move below, which leaves source null.
    const qint64 remaining = source->length();
    std::unique_ptr<ByteSource> sealed = std::move(source);
    auto &response = request->response();
    response.setStatus(200);
    response.setHeader("Content-Type", "application/octet-stream");
    response.setContentLength(sealedStreamSize(remaining));
    // The next piece is requested only after the previous write has finished, so pieces do not
    // pile up here.
    while (std::optional<QByteArray> piece = co_await sealed->next()) {
        const QByteArray bytes = *piece;
        co_await response.write(bytes);
    }
    co_await response.close();
}
