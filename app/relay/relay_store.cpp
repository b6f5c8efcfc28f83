#include "relay.h"
#include "relay_private.h"

#include "app_controller.h"
#include "async.h"
#include "counted.h"
#include "file_copy.h"
#include "heard_from.h"
#include "secure.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include <algorithm>
#include <filesystem>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace relaykit;

namespace {
const QString kIndex = QStringLiteral("index.json");
const QString kJournal = QStringLiteral("index.journal");
// From this size on, the index is no longer written whole for each change: the changes go to the
// journal beside it, until they weigh as much as the index itself.
constexpr qsizetype kJournalFrom = 64 * 1024;
const QString kBadRequest = QStringLiteral("bad request");

QJsonObject ok() {
    return {{QStringLiteral("ok"), true}};
}

// Makes what was written to the file survive a crash before the caller goes on.
bool syncToDisk(QFile &file) {
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Writes the bytes to `path` whole or not at all: through a temporary file beside it that is
// flushed to disk and then renamed over it, so a crash leaves the old or the new content.
void writeWhole(const QString &path, const QString &temporary, const QByteArray &bytes) {
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileError(temporary,
                        QStringLiteral("cannot open %1: %2").arg(temporary, file.errorString()));
    if (file.write(bytes) != bytes.size() || !syncToDisk(file)) {
        const QString error = file.errorString();
        file.close();
        QFile::remove(temporary);
        throw FileError(temporary, QStringLiteral("cannot write %1: %2").arg(temporary, error));
    }
    file.close();
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), error);
    if (error) {
        QFile::remove(temporary);
        throw FileError(path, QStringLiteral("cannot move %1 into place: %2")
                                  .arg(temporary, QString::fromStdString(error.message())));
    }
}

// Appends the lines to the journal at `path`, which holds `at` bytes of whole lines, and makes
// them durable. Anything past `at` (the torn end of an append that failed) is cut off first, and
// a failed append is cut back to `at`, so that no later line ever follows half a line.
QFuture<std::optional<QString>> appendAside(QString path, qint64 at, QByteArray lines) {
    return QtConcurrent::run([path, at, lines]() -> std::optional<QString> {
        const bool fresh = !QFileInfo::exists(path);
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite))
            return QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        // Shorter than what was appended: not the journal this relay wrote, so not added to.
        if (file.size() < at)
            return QStringLiteral("cannot write %1: it is shorter than was written").arg(path);
        if ((file.size() > at && !file.resize(at)) || !file.seek(at))
            return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        if (file.write(lines) != lines.size() || !syncToDisk(file)) {
            const QString error = file.errorString();
            file.resize(at);
            return QStringLiteral("cannot write %1: %2").arg(path, error);
        }
        file.close();
        if (fresh)
            syncFolder(QFileInfo(path).absolutePath());
        return std::nullopt;
    });
}

// The outcome of a whole write of the index: its failure, and whether the journal, whose
// changes the index now holds, is gone.
struct WholeIndex {
    std::optional<QString> error;
    bool journalGone = false;
};

// writeWhole of the index on a worker thread, then the journal goes: the index holds its changes.
QFuture<WholeIndex> writeIndexAside(QString path, QString temporary, QByteArray bytes,
                                    QString journal) {
    return QtConcurrent::run([path, temporary, bytes, journal]() -> WholeIndex {
        try {
            writeWhole(path, temporary, bytes);
        } catch (const std::exception &e) {
            return {QString::fromUtf8(e.what()), false};
        } catch (...) {
            return {QStringLiteral("cannot write %1").arg(path), false};
        }
        // A journal left behind is harmless, only slower to start from: folded into the index
        // that already holds its changes, it changes nothing.
        return {std::nullopt, !QFileInfo::exists(journal) || QFile::remove(journal)};
    });
}

WireJson wireText(const QString &text) {
    return WireJson(QJsonValue(text));
}
WireJson wireInt(qint64 value) {
    return WireJson(QJsonValue(value));
}

// The item's entry in the index, in the order of its fields.
WireJson indexEntry(const RelayHeld &item) {
    return WireJson::object({
        {QStringLiteral("id"), wireText(item.id)},
        {QStringLiteral("from"), wireText(item.from)},
        {QStringLiteral("fromName"), wireText(item.fromName)},
        {QStringLiteral("fromKey"), wireText(item.fromKey)},
        {QStringLiteral("to"), wireText(item.to)},
        {QStringLiteral("kind"), wireText(item.kind)},
        {QStringLiteral("size"), wireInt(item.size)},
        {QStringLiteral("at"), wireInt(item.at)},
        {QStringLiteral("path"), wireText(QFileInfo(item.path).fileName())},
        {QStringLiteral("meta"), item.meta ? wireText(*item.meta) : WireJson()},
    });
}

// The message id and the recipient become keys and file names here, as message ids do on the
// recipient: only plain ids are taken, and nothing of a request with others is kept.
std::optional<QString> badIds(const QString &to, const QString &id) {
    if (!isPlainId(id))
        return QStringLiteral("bad id");
    if (!isPlainId(to))
        return QStringLiteral("bad recipient id");
    return std::nullopt;
}
} // namespace

QJsonObject RelayHeld::toJson() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("from"), from},
            {QStringLiteral("fromName"), fromName},
            {QStringLiteral("fromKey"), fromKey},
            {QStringLiteral("to"), to},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("size"), size},
            {QStringLiteral("at"), at},
            {QStringLiteral("path"), QFileInfo(path).fileName()},
            {QStringLiteral("meta"), meta ? QJsonValue(*meta) : QJsonValue()}};
}

RelayHeld RelayHeld::fromJson(const QJsonValue &value, const QString &folder) {
    if (!value.isObject())
        throw std::runtime_error("a held item is not an object");
    const QJsonObject map = value.toObject();
    const auto required = [&](const char *key) {
        const auto text = textOf(map, key);
        if (!text)
            throw std::runtime_error(std::string("a held item has no text \"") + key + "\"");
        return *text;
    };
    const auto optionalText = [&](const char *key, const QString &fallback) {
        const QJsonValue v = map.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return fallback;
        if (!v.isString())
            throw std::runtime_error(std::string("a held item's \"") + key + "\" is not text");
        return v.toString();
    };
    const auto optionalInt = [&](const char *key) -> qint64 {
        const QJsonValue v = map.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return 0;
        const auto number = integerOf(v);
        if (!number)
            throw std::runtime_error(std::string("a held item's \"") + key +
                                     "\" is not an integer");
        return *number;
    };
    RelayHeld item;
    item.id = required("id");
    item.from = required("from");
    item.fromName = optionalText("fromName", QString());
    item.fromKey = required("fromKey");
    item.to = required("to");
    item.kind = optionalText("kind", kMessageKind);
    item.size = optionalInt("size");
    item.at = optionalInt("at");
    // Only the base name counts, so the folder can move and no entry points outside it.
    item.path = QDir(folder).filePath(QFileInfo(required("path")).fileName());
    const QJsonValue meta = map.value(QStringLiteral("meta"));
    if (meta.isString())
        item.meta = meta.toString();
    else if (!meta.isUndefined() && !meta.isNull())
        throw std::runtime_error("a held item's \"meta\" is not text");
    return item;
}

// --- The holding store ---

QList<RelaySenderView> RelayHub::bySender() const {
    OrderedMap<QString, RelaySenderView> senders;
    for (const auto &[key, item] : _held) {
        RelaySenderView &view = senders[item.from];
        view.from = item.from;
        view.bytes += item.kept;
        ++view.count;
        if (!view.to.contains(item.to))
            view.to.append(item.to);
        view.name = item.fromName;
    }
    QList<RelaySenderView> out = senders.values();
    for (RelaySenderView &view : out) {
        if (const auto contact = _controller.contacts.constFind(view.from);
            contact != _controller.contacts.constEnd())
            view.name = contact->name;
    }
    std::stable_sort(
        out.begin(), out.end(),
        [](const RelaySenderView &a, const RelaySenderView &b) { return a.bytes > b.bytes; });
    return out;
}

QCoro::Task<> RelayHub::clear(std::optional<QString> from) {
    QStringList paths;
    for (const RelayHeld &item : _held.values()) {
        if (!from || item.from == *from) {
            _drop(item);
            paths.append(item.path);
        }
    }
    // The screen that asked shows it gone at once; the files go once the index is written.
    _notify();
    co_await _saveIndex();
    // Only these: the deletions of a hand-off under way are not this clear's to wait for.
    co_await _untilUnlinked(paths);
}

QString RelayHub::_key(const QString &from, const QString &to, const QString &id) {
    return from + QLatin1Char('/') + to + QLatin1Char('/') + id;
}

qint64 RelayHub::_weigh(const RelayHeld &item) {
    return item.size + indexEntry(item).text().size();
}

void RelayHub::_fillIn(RelayHeld &item) {
    item.entry = indexEntry(item).text();
    item.kept = item.size + item.entry.size();
}

RelayHeld RelayHub::_newItem(const Sender &sender, const QString &to, const QString &id,
                             const QString &kind, qint64 size, std::optional<QString> meta) const {
    RelayHeld item;
    item.id = id;
    item.from = sender.id;
    item.fromName = sender.name;
    item.fromKey = encodeKey(sender.key);
    item.to = to;
    item.kind = kind;
    item.size = size;
    item.at = _controller.environment().nowMs();
    item.path = _pathFor(_key(sender.id, to, id));
    item.meta = std::move(meta);
    _fillIn(item);
    return item;
}

QString RelayHub::_pathFor(const QString &key) const {
    if (_dir.isEmpty())
        throw std::logic_error("the relay folder is used before the relay was loaded");
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
    return QDir(_dir).filePath(QString::fromLatin1(digest.toHex().left(32)) +
                               QStringLiteral(".bin"));
}

void RelayHub::_readIndexFile(const QString &path) {
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileError(path,
                            QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError)
            throw std::runtime_error(error.errorString().toStdString());
        if (!doc.isObject())
            throw std::runtime_error("the index is not an object");
        const QJsonObject index = doc.object();
        const QJsonValue held = index.value(QStringLiteral("held"));
        if (!held.isUndefined() && !held.isArray())
            throw std::runtime_error("\"held\" is not a list");
        for (const QJsonValue &entry : held.toArray()) {
            RelayHeld item = RelayHeld::fromJson(entry, _dir);
            _fillIn(item);
            if (QFileInfo(item.path).isFile())
                _setHeld(_key(item.from, item.to, item.id), item);
        }
        // Marks written by older versions are keyed "<from>/<id>" and name no recipient. They
        // stay until they expire, and speak only to a status request that names no recipient
        // either, as such a request was answered before.
        const QJsonValue delivered = index.value(QStringLiteral("delivered"));
        if (delivered.isObject()) {
            const QJsonObject marks = delivered.toObject();
            for (auto it = marks.begin(); it != marks.end(); ++it) {
                if (const auto at = integerOf(it.value()))
                    _setMark(it.key(), *at);
            }
        }
    } catch (...) {
        _controller.log(QStringLiteral("Could not read held messages: ") +
                        describeCurrentException());
    }
}

void RelayHub::_readIndex() {
    const QString path = QDir(_dir).filePath(kIndex);
    if (QFileInfo::exists(path))
        _readIndexFile(path);
    // The changes since the index was last written whole, in their order. A last line without
    // its end is an append that was cut off: its change was never answered as done.
    QFile journal(QDir(_dir).filePath(kJournal));
    if (!journal.exists())
        return;
    _writeWholeNext = true; // folded in, it goes with the first write
    ++_changes;
    if (!journal.open(QIODevice::ReadOnly)) {
        _controller.log(QStringLiteral("Could not read held messages: cannot open %1: %2")
                            .arg(journal.fileName(), journal.errorString()));
        return;
    }
    const QByteArray lines = journal.readAll();
    int damaged = 0;
    for (qsizetype at = 0, end; (end = lines.indexOf('\n', at)) >= 0; at = end + 1) {
        try {
            _replay(lines.mid(at, end - at));
        } catch (...) {
            ++damaged;
        }
    }
    if (damaged > 0)
        _controller.log(QStringLiteral("Could not read held messages: %1")
                            .arg(counted(damaged, QStringLiteral("damaged change"),
                                         QStringLiteral("damaged changes"))));
}

void RelayHub::_replay(const QByteArray &line) {
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject())
        throw std::runtime_error("a change is not an object");
    const QJsonObject change = doc.object();
    const auto key = [&](const char *name) {
        const auto text = textOf(change, name);
        if (!text)
            throw std::runtime_error("a change names no item");
        return *text;
    };
    if (change.contains(QLatin1String("held"))) {
        RelayHeld item = RelayHeld::fromJson(change.value(QLatin1String("held")), _dir);
        _fillIn(item);
        const QString heldKey = _key(item.from, item.to, item.id);
        // As with the index: an item whose file is not there is not held.
        if (QFileInfo(item.path).isFile())
            _setHeld(heldKey, item);
        else
            _removeHeld(heldKey);
    } else if (change.contains(QLatin1String("drop"))) {
        _removeHeld(key("drop"));
    } else if (change.contains(QLatin1String("mark"))) {
        const auto at = integerOf(change, "at");
        if (!at)
            throw std::runtime_error("a mark has no time");
        _setMark(key("mark"), *at);
    } else if (change.contains(QLatin1String("unmark"))) {
        _removeMark(key("unmark"));
    } else {
        throw std::runtime_error("an unknown change");
    }
}

QByteArray RelayHub::_indexText() {
    QByteArray text;
    text.reserve(_indexSize());
    text += "{\"held\":[";
    bool first = true;
    for (const auto &[key, item] : _held) {
        if (!first)
            text += ',';
        first = false;
        text += item.entry;
    }
    text += "],\"delivered\":{";
    first = true;
    for (const auto &[key, at] : _delivered) {
        auto cached = _markText.find(key);
        if (cached == _markText.end() || cached->first != at)
            cached = _markText.insert(
                key, {at, WireJson(QJsonValue(key)).text() + ':' + wireInt(at).text()});
        if (!first)
            text += ',';
        first = false;
        text += cached->second;
    }
    text += "}}";
    // Marks that expired leave their texts behind; they go now and then, all at once.
    if (_markText.size() > 2 * _delivered.size() + 64) {
        for (auto it = _markText.begin(); it != _markText.end();) {
            if (_delivered.contains(it.key()))
                ++it;
            else
                it = _markText.erase(it);
        }
    }
    return text;
}

QCoro::Task<> RelayHub::_saveIndex() {
    const QPointer<RelayHub> self(this);
    const quint64 wanted = _changes;
    while (_written < wanted) {
        if (_indexWriting) {
            // This change came after the running write took its copy: it goes with the next.
            // Once the running one has settled, the first waiter to go on starts it.
            auto settled = qCoro(this, &RelayHub::_indexSettled);
            co_await settled;
            if (!self)
                throw RelayClosed();
            continue;
        }
        _indexWriting = true;
        const quint64 upTo = _changes;
        const QHash<QString, QString> unlink = std::exchange(_unlinkAfterWrite, {});
        const QByteArray lines = std::exchange(_journalLines, {});
        const QDir dir(_dir);
        const QString path = dir.filePath(kIndex);
        const QString journal = dir.filePath(kJournal);
        // A small index is written whole, as it costs no more than an append; a large one gets
        // its changes appended beside it until they outweigh it, and is then written whole.
        const qsizetype whole = _indexSize();
        const bool append =
            !_writeWholeNext && whole >= kJournalFrom && _journalBytes + lines.size() <= whole;
        std::optional<QString> error;
        if (append) {
            // One write at a time, each appended whole or cut off again.
            QFuture<std::optional<QString>> writing = appendAside(journal, _journalBytes, lines);
            error = co_await writing;
            if (!self)
                throw RelayClosed();
            if (error)
                _writeWholeNext = true; // what this append held goes with the next whole write
            else
                _journalBytes += lines.size();
        } else {
            // Through the temporary name, so "index.json" always holds one complete write and the
            // last change is the one that stays.
            QFuture<WholeIndex> writing = writeIndexAside(
                path, dir.filePath(QStringLiteral("index.json.tmp")), _indexText(), journal);
            const WholeIndex written = co_await writing;
            if (!self)
                throw RelayClosed();
            error = written.error;
            if (!error) {
                _journalBytes = 0;
                // Appends never follow a journal that could not be removed: its end may be torn.
                _writeWholeNext = !written.journalGone;
            }
        }
        _indexWriting = false;
        if (error) {
            // The index on disk still names these items: their files stay until one that does
            // not is written.
            for (auto it = unlink.begin(); it != unlink.end(); ++it) {
                if (!_unlinkAfterWrite.contains(it.key()))
                    _unlinkAfterWrite.insert(it.key(), it.value());
            }
        } else {
            _written = std::max(_written, upTo);
            QStringList gone;
            for (auto it = unlink.begin(); it != unlink.end(); ++it) {
                // Stored again since it was dropped: the file is the new item's.
                if (!_held.contains(it.key()) && !_arriving.contains(it.key()))
                    gone.append(it.value());
            }
            _unlinkAside(gone);
        }
        emit _indexSettled();
        if (error)
            throw FileError(append ? journal : path, *error);
    }
}

void RelayHub::_unlinkAside(QStringList paths) {
    if (paths.isEmpty())
        return;
    for (const QString &path : std::as_const(paths))
        ++_unlinking[path];
    _unlinkQueue += paths;
    if (!_unlinkRunning)
        spawn(_drainUnlinks());
}

QCoro::Task<> RelayHub::_drainUnlinks() {
    const QPointer<RelayHub> self(this);
    _unlinkRunning = true;
    while (!_unlinkQueue.isEmpty()) {
        const QStringList paths = std::exchange(_unlinkQueue, {});
        // A file that cannot be deleted is left; the index no longer names it.
        QFuture<void> removing = QtConcurrent::run(&_unlinkWorker, [paths] {
            for (const QString &path : paths)
                QFile::remove(path);
        });
        co_await removing;
        if (!self)
            co_return;
        for (const QString &path : paths) {
            const auto it = _unlinking.find(path);
            if (it != _unlinking.end() && --*it <= 0)
                _unlinking.erase(it);
        }
        emit _unlinksSettled();
    }
    _unlinkRunning = false;
}

QCoro::Task<> RelayHub::_untilUnlinked(QStringList paths) {
    const QPointer<RelayHub> self(this);
    const auto pending = [&] {
        return std::any_of(paths.cbegin(), paths.cend(),
                           [&](const QString &path) { return _unlinking.contains(path); });
    };
    while (pending()) {
        auto settled = qCoro(this, &RelayHub::_unlinksSettled);
        co_await settled;
        if (!self)
            throw RelayClosed();
    }
}

qsizetype RelayHub::_indexSize() const {
    return 32 + _entryBytes + _markBytes;
}

void RelayHub::_count(const RelayHeld &item, int sign) {
    _heldTally.bytes += sign * item.kept;
    _heldTally.count += sign;
    RelayTally &sender = _heldFrom[item.from];
    sender.bytes += sign * item.kept;
    sender.count += sign;
    if (sender.count <= 0)
        _heldFrom.remove(item.from);
    int &recipient = _heldFor[item.to];
    recipient += sign;
    if (recipient <= 0)
        _heldFor.remove(item.to);
    _entryBytes += sign * (item.entry.size() + 1);
}

void RelayHub::_setHeld(const QString &key, const RelayHeld &item) {
    if (const auto was = _held.find(key); was != _held.end())
        _count(was->second, -1);
    _held.insert(key, item);
    _count(item, +1);
}

bool RelayHub::_removeHeld(const QString &key) {
    const std::optional<RelayHeld> was = _held.take(key);
    if (!was)
        return false;
    _count(*was, -1);
    return true;
}

void RelayHub::_setMark(const QString &key, qint64 at) {
    if (!_delivered.contains(key))
        _markBytes += key.size() + 20;
    _delivered.insert(key, at);
}

bool RelayHub::_removeMark(const QString &key) {
    if (!_delivered.remove(key))
        return false;
    _markBytes -= key.size() + 20;
    return true;
}

void RelayHub::_hold(const QString &key, const RelayHeld &item) {
    _setHeld(key, item);
    _journalLines += "{\"held\":" + item.entry + "}\n";
    ++_changes;
}

bool RelayHub::_unhold(const QString &key) {
    if (!_removeHeld(key))
        return false;
    _journalLines += "{\"drop\":" + wireText(key).text() + "}\n";
    ++_changes;
    return true;
}

void RelayHub::_mark(const QString &key, qint64 at) {
    _setMark(key, at);
    _journalLines += "{\"mark\":" + wireText(key).text() + ",\"at\":" + wireInt(at).text() + "}\n";
    ++_changes;
}

void RelayHub::_unmark(const QString &key) {
    if (!_removeMark(key))
        return;
    _journalLines += "{\"unmark\":" + wireText(key).text() + "}\n";
    ++_changes;
}

void RelayHub::_drop(const RelayHeld &item) {
    const QString key = _key(item.from, item.to, item.id);
    if (!_unhold(key))
        return;
    _unlinkAfterWrite.insert(key, item.path);
}

QCoro::Task<> RelayHub::_admit(RelayHeld item) {
    const QPointer<RelayHub> self(this);
    const QString key = _key(item.from, item.to, item.id);
    const std::optional<RelayHeld> before =
        _held.contains(key) ? std::optional<RelayHeld>(_held.value(key)) : std::nullopt;
    _hold(key, item);
    // Held again: its file is the one just written, which no earlier drop may take.
    _unlinkAfterWrite.remove(key);
    std::exception_ptr failure;
    try {
        co_await _saveIndex();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (!self)
        std::rethrow_exception(failure);
    // Still this item, unless a hand-off or a clear took it while the write ran.
    const auto now = _held.find(key);
    if (now != _held.end() && now->second.at == item.at && now->second.entry == item.entry) {
        if (before)
            _hold(key, *before);
        else
            _unhold(key);
        QFile::remove(item.path);
    }
    std::rethrow_exception(failure);
}

// --- The holding routes ---

QCoro::Task<> RelayHub::_serveStore(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-store"), body);
    co_await peerkit::heardSealed(&_controller, sender, std::nullopt);
    const QJsonObject map = value.toObject();
    const auto to = textOf(map, "to");
    const auto id = textOf(map, "id");
    const auto blobText = textOf(map, "blob");
    const auto blob = blobText ? decodeBase64Text(*blobText) : std::nullopt;
    if (!value.isObject() || !to || !id || !blob) {
        const QJsonObject answer = errorBody(kBadRequest);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    if (const auto bad = badIds(*to, *id)) {
        const QJsonObject answer = errorBody(*bad);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const QString key = _key(sender.id, *to, *id);
    // Its file may still be going with an earlier copy that was dropped.
    const QStringList itsFile{_pathFor(key)};
    co_await _untilUnlinked(itsFile);
    if (_held.contains(key) || _delivered.contains(key)) {
        // The first copy may still be on its way to disk: this one is answered once it is.
        co_await _saveIndex();
        const QJsonObject answer = ok();
        co_await peerkit::reply(request, 200, answer);
        co_return;
    }
    const RelayHeld item = _newItem(sender, *to, *id, kMessageKind, blob->size(), std::nullopt);
    if (const auto refusal = _refuse(sender.id, *to, blob->size(), kText, item.kept)) {
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    // Through a temporary file, so the index never names a file that is only half there. On
    // the loop: a copy of the same item that arrives meanwhile must find it held.
    writeWhole(item.path, item.path + QStringLiteral(".part"), *blob);
    co_await _admit(item);
    _controller.log(QStringLiteral("Holding a message from %1 for %2")
                        .arg(sender.name, _controller.nameOf(*to)));
    _notify();
    const QJsonObject answer = ok();
    co_await peerkit::reply(request, 200, answer);
    spawn(deliverTo(*to));
}

QCoro::Task<> RelayHub::_serveOffer(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-offer"), body);
    const QJsonObject map = value.toObject();
    const auto to = textOf(map, "to");
    const auto id = textOf(map, "id");
    const auto size = integerOf(map, "size");
    const auto type = textOf(map, "type");
    if (!value.isObject() || !to || !id || !size || !type) {
        const QJsonObject answer = errorBody(kBadRequest);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    if (const auto bad = badIds(*to, *id)) {
        const QJsonObject answer = errorBody(*bad);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    if (_held.contains(_key(sender.id, *to, *id))) {
        const QJsonObject answer = QJsonObject();
        co_await peerkit::reply(request, 200, answer);
        co_return;
    }
    // A file never counts as text, whatever it claims.
    const QString kind = *type == kText ? kFile : *type;
    // The file's description comes only with the file itself, which is judged again with it.
    const qint64 kept = _newItem(sender, *to, *id, kFile, *size, std::nullopt).kept;
    if (const auto refusal = _refuse(sender.id, *to, *size, kind, kept)) {
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    const QJsonObject answer = QJsonObject();
    co_await peerkit::reply(request, 200, answer);
}

QCoro::Task<> RelayHub::_serveStoreFile(std::shared_ptr<HttpRequest> request, Sender sender) {
    const QString header = QString::fromLatin1(request->headers().value("x-corvane-meta"));
    const auto sealed = decodeBase64Text(header);
    if (!sealed)
        throw SecurityException(QStringLiteral("bad relay header"));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-file"), *sealed);
    co_await peerkit::heardSealed(&_controller, sender, std::nullopt);
    const QJsonObject map = value.toObject();
    const QJsonValue typeValue = map.value(QStringLiteral("type"));
    QString type = kFile;
    if (typeValue.isString())
        type = typeValue.toString();
    else if (value.isObject() && !typeValue.isUndefined() && !typeValue.isNull())
        throw std::runtime_error("the type of a relayed file is not text");
    const auto to = textOf(map, "to");
    const auto id = textOf(map, "id");
    const auto size = integerOf(map, "size");
    const auto meta = textOf(map, "meta");
    if (!value.isObject() || !to || !id || !size || !meta) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(kBadRequest);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    if (const auto bad = badIds(*to, *id)) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(*bad);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const QString key = _key(sender.id, *to, *id);
    if (_held.contains(key) || _delivered.contains(key)) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        co_await _saveIndex();
        const QJsonObject answer = ok();
        co_await peerkit::reply(request, 200, answer);
        co_return;
    }
    // Two bodies of one item at once would write the same part file: the second waits its turn.
    if (_arriving.contains(key)) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(QStringLiteral("busy"));
        co_await peerkit::reply(request, 409, answer);
        co_return;
    }
    const QString kind = type == kText ? kFile : type;
    const qint64 kept = _newItem(sender, *to, *id, kFile, *size, *meta).kept;
    std::optional<QString> refusal = _refuse(sender.id, *to, *size, kind, kept);
    if (!refusal && request->contentLength() != *size)
        refusal = QStringLiteral("wrong length");
    if (refusal) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    // The room is taken before the first byte is written and given back on every way out, so
    // uploads that arrive side by side are admitted against each other's sizes.
    const qint64 reserved = kept;
    const QString from = sender.id;
    _reserved.bytes += reserved;
    ++_reserved.count;
    Reservation &mine = _reservedFrom[from];
    mine.bytes += reserved;
    ++mine.count;
    _arriving.insert(key);
    const auto release = [this, reserved, from, key] {
        _reserved.bytes -= reserved;
        --_reserved.count;
        auto it = _reservedFrom.find(from);
        if (it != _reservedFrom.end()) {
            it->bytes -= reserved;
            if (--it->count <= 0)
                _reservedFrom.erase(it);
        }
        _arriving.remove(key);
    };

    const QString path = _pathFor(key);
    const QString partPath = path + QStringLiteral(".part");
    QFile part(partPath);
    std::unique_ptr<ByteSource> body = request->body();
    qint64 received = 0;
    try {
        // Another upload's reservation may already have claimed the rest of the disk.
        const qint64 free = QStorageInfo(_dir).bytesAvailable();
        if (free >= 0 && free < _reserved.bytes)
            throw FileError(partPath, QStringLiteral("not enough free space for %1").arg(partPath));
        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileError(partPath,
                            QStringLiteral("cannot open %1: %2").arg(partPath, part.errorString()));
        while (std::optional<QByteArray> piece = co_await body->next()) {
            if (part.write(*piece) != piece->size())
                throw FileError(
                    partPath,
                    QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString()));
            received += piece->size();
        }
        if (!syncToDisk(part))
            throw FileError(
                partPath, QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString()));
        part.close();
    } catch (...) {
        body->cancel();
        part.close();
        QFile::remove(partPath);
        release();
        throw;
    }
    if (received != *size || QFileInfo(partPath).size() != *size) {
        QFile::remove(partPath);
        release();
        const QJsonObject answer = errorBody(QStringLiteral("cut off"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    try {
        const QStringList itsFile{path};
        co_await _untilUnlinked(itsFile);
    } catch (const RelayClosed &) {
        QFile::remove(partPath);
        throw;
    }
    std::error_code renameError;
    std::filesystem::rename(std::filesystem::path(partPath.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), renameError);
    if (renameError) {
        QFile::remove(partPath);
        release();
        throw FileError(path, QStringLiteral("cannot move %1 into place").arg(partPath));
    }
    const RelayHeld item = _newItem(sender, *to, *id, kFile, *size, *meta);
    release();
    co_await _admit(item);
    _controller.log(QStringLiteral("Holding a file (%1 KB) from %2 for %3")
                        .arg(std::llround(double(*size) / 1024.0))
                        .arg(sender.name, _controller.nameOf(*to)));
    _notify();
    const QJsonObject answer = ok();
    co_await peerkit::reply(request, 200, answer);
    spawn(deliverTo(*to));
}

QCoro::Task<> RelayHub::_serveStatus(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-status"), body);
    const QJsonObject map = value.toObject();
    const QJsonValue toValue = map.value(QStringLiteral("to"));
    QJsonArray delivered;
    QJsonArray held;
    if (toValue.isString()) {
        // Asked for one recipient: each of its items speaks for itself.
        const QString to = toValue.toString();
        for (const QJsonValue &entry : map.value(QStringLiteral("ids")).toArray()) {
            if (!entry.isString())
                continue;
            const QString key = _key(sender.id, to, entry.toString());
            if (_delivered.contains(key))
                delivered.append(entry);
            if (_held.contains(key))
                held.append(entry);
        }
    } else if (toValue.isUndefined()) {
        // An older sender names no recipient and takes "delivered" as done for every recipient
        // of that id: it is told so only once no copy of it is held here any more.
        const QString mine = sender.id + QLatin1Char('/');
        QSet<QString> heldIds;
        for (const auto &[key, item] : _held) {
            if (item.from == sender.id)
                heldIds.insert(item.id);
        }
        QSet<QString> markedIds;
        for (const auto &[key, at] : _delivered) {
            if (!key.startsWith(mine))
                continue;
            const QString rest = key.mid(mine.size());
            // "<to>/<id>", or an older mark's "<id>", which names no recipient.
            const qsizetype slash = rest.indexOf(QLatin1Char('/'));
            markedIds.insert(slash < 0 ? rest : rest.mid(slash + 1));
        }
        for (const QJsonValue &entry : map.value(QStringLiteral("ids")).toArray()) {
            if (!entry.isString())
                continue;
            const QString id = entry.toString();
            if (heldIds.contains(id))
                held.append(entry);
            else if (markedIds.contains(id) || _delivered.contains(mine + id))
                delivered.append(entry);
        }
    }
    const QJsonObject answer{{QStringLiteral("delivered"), delivered},
                             {QStringLiteral("held"), held}};
    const std::shared_ptr<DeviceKeys> keys = _controller.keys();
    const QString purpose = QStringLiteral("relay-status");
    co_await peerkit::replySealed(keys, request, sender, purpose, answer);
}
