// The client side of sharing: what nearby devices share with this one, their listings, and the
// transfer queue that moves files both ways, two at a time.
#include "shares.h"

#include "app_controller.h"
#include "async.h"
#include "http.h"
#include "opened_stream_source.h"
#include "sealed_file_source.h"
#include "secure.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {
// Listings are small JSON answers and transfers carry whole files, so _get uses the two list
// limits, while _transferStart, _attempt and _runUpload use the others.
constexpr auto kListConnect = std::chrono::seconds(4);
constexpr auto kListResponse = std::chrono::seconds(10);
constexpr auto kTransferConnect = std::chrono::seconds(5);
constexpr auto kFileResponse = std::chrono::seconds(15);
constexpr auto kUploadResponse = std::chrono::seconds(60);
constexpr auto kStall = std::chrono::seconds(30);
constexpr int kMostRunning = 2;
constexpr int kMostFiles = 10000;
// A listing that only ever holds further folders would otherwise be walked without end.
constexpr int kMostFolders = 10000;
constexpr int kRepaintMs = 250;

// A failure the user is shown as it is: an answer of the other device, or a short file.
class TransferFailure : public std::runtime_error {
public:
    // The text goes to the base class for what() and is also kept as a QString, so errorText can
    // return it without converting it back.
    explicit TransferFailure(const QString &text)
        : std::runtime_error(text.toStdString()), text(text) {}
    QString text;
};

// The attempt no longer belongs to a running transfer (paused or cancelled while it waited).
struct Stopped {};

// Turns the outcome of an attempt into the line stored in transfer->error. A null pointer is
// accepted, because an attempt that ended with Stopped has no exception to hand over, and it gives
// the general text.
QString errorText(std::exception_ptr failure) {
    if (!failure)
        return QStringLiteral("Connection lost");
    try {
        std::rethrow_exception(failure);
    } catch (const TransferFailure &e) {
        // Handlers are tried in order, so the specific ones must stay ahead of HttpError. The
        // three empty ones leave the try block and reach the general text at the end instead of
        // showing their own message.
        return e.text;
    } catch (const HttpUnreachable &) {
    } catch (const HttpConnectionLost &) {
    } catch (const HttpTimeout &) {
    } catch (const HttpError &e) {
        return e.message();
    } catch (...) {
    }
    return QStringLiteral("Connection lost");
}

// The peer's identifying query with the given items, a given name replacing an identifying one.
HttpQuery withQuery(const HttpQuery &identity, const HttpQuery &extra) {
    HttpQuery out;
    for (const auto &[name, value] : identity.items()) {
        if (!extra.contains(name))
            out.add(name, value);
    }
    for (const auto &[name, value] : extra.items())
        out.add(name, value);
    return out;
}

// What a partial download was begun from: the size and modification time the other device
// announced. Kept beside the partial file, so that a resume after a restart can tell too.
struct SourceVersion {
    qint64 size = 0;
    // Empty when the other device sent no modification time; _attempt then compares sizes alone.
    std::optional<qint64> mtime;
};

// The version file lives and dies with its partial file: cancel removes both, and _attempt removes
// it once the partial file has been moved to its final name.
QString versionPath(const QString &partPath) {
    return partPath + QStringLiteral(".source");
}

// Reads back what writeVersion wrote: "5000 1700" gives size 5000 and mtime 1700, while "5000 -"
// gives size 5000 and no mtime. Anything that doesn't parse gives nullopt, the same as a missing
// file, and _attempt then starts from byte 0. The 64 byte limit leaves room for two 64-bit numbers
// and the space between them.
std::optional<SourceVersion> readVersion(const QString &partPath) {
    QFile file(versionPath(partPath));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> words = file.read(64).trimmed().split(' ');
    bool ok = false;
    SourceVersion version;
    version.size = words.value(0).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    if (words.size() > 1 && words.at(1) != "-") {
        version.mtime = words.at(1).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    return version;
}

void writeVersion(const QString &partPath, const SourceVersion &version) {
    // QSaveFile writes to a temporary file and puts it in place on commit, so a half-written
    // version is not left under the real name. A failed write also makes commit return false,
    // which is why the result of write is not looked at.
    QSaveFile file(versionPath(partPath));
    if (!file.open(QIODevice::WriteOnly))
        throw FileError(file.fileName(), QStringLiteral("cannot write %1").arg(file.fileName()));
    file.write(QByteArray::number(version.size) + ' ' +
               (version.mtime ? QByteArray::number(*version.mtime) : QByteArray("-")));
    if (!file.commit())
        throw FileError(file.fileName(), QStringLiteral("cannot write %1").arg(file.fileName()));
}

std::optional<qint64> headerNumber(const HttpHeaders &headers, const char *name) {
    if (!headers.contains(name))
        return std::nullopt;
    return plainInteger(QString::fromLatin1(headers.value(name)));
}
} // namespace

// Does one listing request from end to end: look up the address, get the key, send the GET, read
// the answer and open it with the key and purpose. Failures are thrown to the caller. The
// parameters are taken by value because the coroutine outlives the call that started it, and
// references could dangle across a co_await.
QCoro::Task<QJsonValue> ShareHub::_get(QString peerId, QString path, QString purpose,
                                       HttpQuery query) {
    // The hub can be destroyed while this coroutine waits. The pointer turns null then, so it must
    // be checked after a co_await and before any member is used.
    QPointer<ShareHub> alive(this);
    const std::optional<PeerAddress> address = _controller._addressOf(peerId);
    if (!address)
        throw HttpUnreachable(QStringLiteral("no address"));
    HttpClient client;
    client.setPool(peerConnections);
    client.setConnectTimeout(kListConnect);
    client.setResponseTimeout(kListResponse);
    client.setIdleTimeout(kListResponse);
    const PeerAddress where = *address;
    QByteArray body;
    QByteArray key;
    int status = 0;
    // The catch is there so the client is aborted on failure too, and the exception then goes on
    // unchanged.
    try {
        key = co_await _controller._keyOf(peerId, where);
        if (!alive)
            throw HttpError("gone");
        const QUrl url = AppController::_uri(where.host, where.port, path,
                                             withQuery(_controller._fromParams(), query));
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        status = response->status();
        std::unique_ptr<ByteSource> stream = response->body();
        body = co_await AppController::_readBody(std::move(stream));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
    if (!alive)
        throw HttpError("gone");
    // Checked after the body has been read, so an error answer is read as well but is not passed
    // to openJson.
    if (status != 200)
        throw HttpError(QStringLiteral("HTTP %1").arg(status));
    co_return _controller.keys()->openJson(peerId, key, purpose, body);
}

// Asks the discovered peers for their shares and then drops the peers that are gone. A call made
// while another refresh is under way returns at once, without waiting for that one's result.
QCoro::Task<> ShareHub::refreshNearby() {
    if (refreshing)
        co_return;
    QPointer<ShareHub> alive(this);
    refreshing = true;
    _notify();
    // Ids are collected without duplicates and without this device. With no discovery the list
    // stays empty, so the loop further down clears nearby.
    QStringList ids;
    if (_controller.discovery) {
        for (const Peer &peer : _controller.discovery->peers()) {
            if (!_controller._isSelf(peer) && !ids.contains(peer.id))
                ids.append(peer.id);
        }
    }
    // All at once, then each waited for: the slowest peer sets the pace, not their sum.
    std::vector<QCoro::Task<>> running;
    // A QCoro task begins to run when it is called, so this loop starts the requests and the next
    // one merely collects their ends.
    for (const QString &id : std::as_const(ids))
        running.push_back(refreshPeer(id));
    // refreshPeer catches the failures of its own request, so an unreachable peer does not throw
    // out of this loop and leave refreshing set, which would block later refreshes.
    for (auto &task : running)
        co_await std::move(task);
    if (!alive)
        co_return;
    // keys() returns a separate list, so entries can be removed from nearby while it is walked.
    for (const QString &id : nearby.keys()) {
        if (!ids.contains(id))
            nearby.remove(id);
    }
    refreshing = false;
    _notify();
}

// Replaces one peer's entry in nearby. A failed request, a reply without a shares array and an
// empty list have the same effect: the entry is removed, so a peer found in nearby through this
// method has at least one share.
QCoro::Task<> ShareHub::refreshPeer(QString peerId) {
    QPointer<ShareHub> alive(this);
    // Filled once the reply has been read to the end. If the request throws, it stays empty and
    // the peer is dropped below.
    std::optional<QList<RemoteShare>> found;
    try {
        const QString path = QStringLiteral("/shares");
        const QString purpose = QStringLiteral("shares");
        const QJsonValue reply = co_await _get(peerId, path, purpose, HttpQuery());
        QList<RemoteShare> list;
        const QJsonValue shares = reply.toObject().value(QStringLiteral("shares"));
        for (const QJsonValue &item : shares.toArray()) {
            // An id that is no plain id could not name a partial file; such a share is not
            // offered.
            const std::optional<RemoteShare> share = RemoteShare::fromWire(peerId, item);
            if (share && isPlainShareId(share->id))
                list.append(*share);
        }
        found = list;
    } catch (...) {
    }
    if (!alive)
        co_return;
    if (found && !found->isEmpty())
        nearby.insert(peerId, *found);
    else
        nearby.remove(peerId);
    _notify();
}

// Lists one folder of a share. Items that ShareEntry::fromWire turns down are left out, but a
// failed request is thrown to the caller. No member is touched after the co_await, so there is no
// check here that the hub still exists.
QCoro::Task<QList<ShareEntry>> ShareHub::browse(QString peerId, QString shareId, QString dir) {
    HttpQuery query;
    query.add(QStringLiteral("share"), shareId);
    query.add(QStringLiteral("dir"), dir);
    const QString path = QStringLiteral("/share-list");
    const QString purpose = QStringLiteral("share-list");
    const QJsonValue reply = co_await _get(peerId, path, purpose, query);
    QList<ShareEntry> entries;
    for (const QJsonValue &item : reply.toObject().value(QStringLiteral("entries")).toArray()) {
        if (const auto entry = ShareEntry::fromWire(item))
            entries.append(*entry);
    }
    co_return entries;
}

// The key joined here has to match what Download::key() returns, since the index is filled with
// the latter. A null pointer means no such download is listed.
std::shared_ptr<Download> ShareHub::downloadOf(const QString &peerId, const QString &shareId,
                                               const QString &entryId) const {
    const QString key = QStringList{peerId, shareId, entryId}.join(QLatin1Char('/'));
    return _downloadIndex().value(key);
}

// Rebuilds the index when the number of transfers differs from the number it was last built for,
// which catches a list filled directly from outside. A swap that keeps the count the same goes
// unnoticed by this test, so code that changes the list must keep the index in step itself. When
// two downloads share a key, the later one wins, because insert replaces the earlier value.
const QHash<QString, std::shared_ptr<Download>> &ShareHub::_downloadIndex() const {
    if (_indexedTransfers != transfers.size()) {
        _downloadsByKey.clear();
        for (const auto &transfer : transfers) {
            if (!transfer->isUpload())
                _downloadsByKey.insert(transfer->key(), transfer);
        }
        _indexedTransfers = transfers.size();
    }
    return _downloadsByKey;
}

std::shared_ptr<Download> ShareHub::transferById(quint64 id) const {
    for (const auto &transfer : transfers) {
        if (transfer->id == id)
            return transfer;
    }
    return nullptr;
}

void ShareHub::_append(std::shared_ptr<Download> transfer) {
    // Brings the index up to date with earlier outside changes first. Without this call, setting
    // _indexedTransfers below would mark a stale index as current.
    _downloadIndex();
    transfers.append(transfer);
    if (!transfer->isUpload())
        _downloadsByKey.insert(transfer->key(), transfer);
    _indexedTransfers = transfers.size();
    // Sent after the list and the index agree, so a listener that looks up the new last row finds
    // it.
    emit transferInserted(int(transfers.size()) - 1);
}

void ShareHub::_removeTransfer(const std::shared_ptr<Download> &transfer) {
    const qsizetype row = transfers.indexOf(transfer);
    // Set even if the transfer is not in the list: an attempt still winding down holds its own
    // reference and reads this flag to learn that it must not report a failure.
    transfer->removed = true;
    if (row < 0)
        return;
    _downloadIndex();
    transfers.removeAt(row);
    if (!transfer->isUpload()) {
        const QString key = transfer->key();
        if (_downloadsByKey.value(key) == transfer) {
            _downloadsByKey.remove(key);
            // An older transfer of the same entry, if the queue was filled from outside.
            for (auto it = transfers.crbegin(); it != transfers.crend(); ++it) {
                if (!(*it)->isUpload() && (*it)->key() == key) {
                    _downloadsByKey.insert(key, *it);
                    break;
                }
            }
        }
    }
    _indexedTransfers = transfers.size();
    emit transferRemoved(int(row));
}

void ShareHub::_touch(const Download &transfer) {
    emit transferUpdated(&transfer);
}

void ShareHub::download(const RemoteShare &share, const ShareEntry &entry, const QString &folder) {
    if (_queueDownload(share, entry, folder))
        _pump();
}

// Returns true when something is now waiting in the queue, and the caller must then call _pump. An
// existing download of the same entry decides the case: queued, running or done gives false,
// paused is put back in the queue as the same object, and failed is removed and replaced by a new
// transfer. The replacement can continue the old partial file, because _partPath depends on ids,
// folder and name and not on the object.
bool ShareHub::_queueDownload(const RemoteShare &share, const ShareEntry &entry,
                              const QString &folder) {
    if (!isPlainShareId(share.id))
        return false;
    if (const std::shared_ptr<Download> existing = downloadOf(share.peerId, share.id, entry.id)) {
        if (existing->state != DownloadState::failed) {
            if (existing->state != DownloadState::paused)
                return false;
            existing->state = DownloadState::queued;
            existing->error.reset();
            _touch(*existing);
            return true;
        }
        _removeTransfer(existing);
    }
    // The path is built from cleaned parts, with the share's name first and empty parts dropped:
    // share "Docs" and folder "trip//day1" give "Docs/trip/day1" where _safe leaves the names as
    // they are.
    QStringList parts{_safe(share.name)};
    for (const QString &part : folder.split(QLatin1Char('/'))) {
        if (!part.isEmpty())
            parts.append(_safe(part));
    }
    auto transfer = std::make_shared<Download>();
    transfer->peerId = share.peerId;
    transfer->shareId = share.id;
    transfer->entryId = entry.id;
    transfer->name = entry.name;
    transfer->size = entry.size;
    transfer->folder = parts.join(QLatin1Char('/'));
    _append(transfer);
    return true;
}

// Walks a remote folder with an explicit stack instead of recursion and queues the files it finds.
// The result counts the files seen, including those _queueDownload refused because they were
// already listed. If a listing fails, the exception reaches the caller, and files queued from
// earlier listings stay in the queue.
QCoro::Task<int> ShareHub::downloadFolder(RemoteShare share, QString dirId, QString folder) {
    QPointer<ShareHub> alive(this);
    // Pairs of remote folder id and the local path below the share. The path starts as the given
    // folder and grows by one name per level: "a", then "a/b".
    QList<std::pair<QString, QString>> stack{{dirId, folder}};
    // A folder is listed once, however many links or listings lead to it again.
    QSet<QString> seen{dirId};
    int count = 0;
    int listed = 0;
    // The limits are tested between listings, so a listing once begun is queued in full: with 9999
    // files counted, a next folder of 500 ends the walk at 10499.
    while (!stack.isEmpty() && count < kMostFiles && listed < kMostFolders) {
        const auto [id, local] = stack.takeLast();
        ++listed;
        const QList<ShareEntry> entries = co_await browse(share.peerId, share.id, id);
        if (!alive)
            co_return count;
        // The files of one listing join the queue together and listeners hear of them once:
        // a screen redraws once for a folder of thousands, not once for each of its files.
        bool queued = false;
        for (const ShareEntry &entry : entries) {
            if (entry.dir) {
                if (seen.contains(entry.id))
                    continue;
                seen.insert(entry.id);
                stack.append({entry.id, local.isEmpty() ? entry.name
                                                        : local + QLatin1Char('/') + entry.name});
            } else {
                // The |= evaluates its right side each time. Written with ||, the call would be
                // skipped after the first queued file and the rest of the folder would be lost.
                queued |= _queueDownload(share, entry, local);
                ++count;
            }
        }
        if (queued)
            _pump();
    }
    co_return count;
}

// Queues one local file for a writable share; for a share that is not writable it does nothing. An
// upload reuses the Download type, with entryId holding the target folder's id and folder holding
// readable text for display and the log. There is no check for duplicates, so the same file added
// twice makes two transfers.
void ShareHub::upload(const RemoteShare &share, const QString &localPath, const QString &dir,
                      const QString &inside, const std::optional<QString> &name) {
    if (!share.writable)
        return;
    const QFileInfo info(localPath);
    auto transfer = std::make_shared<Download>();
    transfer->localPath = localPath;
    transfer->peerId = share.peerId;
    transfer->shareId = share.id;
    transfer->entryId = dir;
    transfer->name = name.value_or(info.fileName());
    transfer->size = info.exists() ? info.size() : 0;
    transfer->folder = inside.isEmpty() ? share.name : share.name + QLatin1Char('/') + inside;
    _append(transfer);
    _pump();
}

void ShareHub::pause(const std::shared_ptr<Download> &transfer) {
    if (transfer->state != DownloadState::queued && transfer->state != DownloadState::running)
        return;
    // The state must change before the abort. The attempt ends with an error once its connection
    // drops, and it is marked failed if the state still says running at that point.
    transfer->state = DownloadState::paused;
    // The running attempt fails on its dropped connection and sees that it was paused.
    if (transfer->client)
        transfer->client->abort();
    _touch(*transfer);
    _notify();
}

// Takes paused and failed transfers back into the queue. If the earlier attempt has not ended yet,
// _pump passes the transfer over because attempting is still set, and _run calls _pump again when
// that attempt is finished.
void ShareHub::resume(const std::shared_ptr<Download> &transfer) {
    if (transfer->state == DownloadState::done || transfer->state == DownloadState::running ||
        transfer->removed)
        return;
    transfer->state = DownloadState::queued;
    transfer->error.reset();
    _touch(*transfer);
    _notify();
    _pump();
}

QCoro::Task<> ShareHub::cancel(std::shared_ptr<Download> transfer) {
    // Stops a running attempt first; the removed flag set next then keeps it from being resumed or
    // reported as failed.
    pause(transfer);
    _removeTransfer(transfer);
    if (!transfer->isUpload()) {
        try {
            // _partPath throws for a share id that is not plain. No partial file can exist under
            // such an id, so the error is dropped.
            const QString part = _partPath(*transfer);
            QFile::remove(part);
            QFile::remove(versionPath(part));
        } catch (const FileError &) {
        }
    }
    _notify();
    co_return;
}

void ShareHub::clearFinished() {
    for (qsizetype row = transfers.size() - 1; row >= 0; --row) {
        if (transfers.at(row)->state == DownloadState::done)
            _removeTransfer(transfers.at(row));
    }
    _notify();
}

void ShareHub::_pump() {
    // A place is held until its attempt has ended, not only while the state says running: a
    // transfer paused and resumed at once still has its first attempt winding down, and a
    // third transfer started beside the two would make three attempts at once. Counted afresh
    // for each start, since a run that ends at once pumps again from inside this loop.
    const auto places = [this] {
        return std::count_if(transfers.cbegin(), transfers.cend(),
                             [](const auto &t) { return t->takesPlace(); });
    };
    // A copy, because starting a transfer can run code that changes the list during the loop. That
    // is also why removed is tested below: the copy may still hold a transfer taken out meanwhile.
    const QList<std::shared_ptr<Download>> queue = transfers;
    for (const auto &transfer : queue) {
        // Suppose A runs while B and C wait, and B's device has no address. B fails before its
        // first wait, the _pump nested in its _run starts C, and back here the fresh count is 2,
        // so the loop ends.
        if (places() >= kMostRunning)
            break;
        if (transfer->state != DownloadState::queued || transfer->attempting || transfer->removed)
            continue;
        transfer->state = DownloadState::running;
        _touch(*transfer);
        spawn(_run(transfer), QStringLiteral("Transfer"));
    }
    _notify();
}

// Wraps one attempt in the attempting flag, which keeps a transfer from being started twice and
// holds its place in _pump.
QCoro::Task<> ShareHub::_run(std::shared_ptr<Download> transfer) {
    QPointer<ShareHub> alive(this);
    transfer->attempting = true;
    if (transfer->isUpload())
        co_await _runUpload(transfer);
    else
        co_await _download(transfer);
    // Must be cleared before _pump runs, or a transfer paused and resumed during this attempt
    // would be skipped and stay queued. The coroutine's own reference keeps the transfer alive
    // here even if the hub is gone.
    transfer->attempting = false;
    if (alive)
        _pump();
}

QString ShareHub::_downloadsRoot() const {
    return _controller.environment().downloadsDir;
}

void ShareHub::_makeDownloadFolder(const QString &relative) const {
    const QString root = _downloadsRoot();
    if (!QDir().mkpath(root))
        throw FileError(root, QStringLiteral("cannot make the folder %1").arg(root));
    // Level by level, each checked before anything is made inside it: a link on the way that
    // leads out of the downloads folder is refused before a folder is made through it.
    QString at = root;
    QString below;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at += QLatin1Char('/') + part;
        below = below.isEmpty() ? part : below + QLatin1Char('/') + part;
        const QFileInfo level(at);
        // exists() follows links, so a link to nothing counts as missing; isSymLink() keeps mkdir
        // from being tried on it, and the checks below decide. A failed mkdir is forgiven if a
        // folder is there afterwards, as when something else made it at the same moment.
        if (!level.exists() && !level.isSymLink() && !QDir().mkdir(at) && !QFileInfo(at).isDir())
            throw FileError(at, QStringLiteral("cannot make the folder %1").arg(at));
        try {
            insidePath(root, below);
        } catch (const FileError &) {
            // Rethrown as a TransferFailure because errorText shows the text of that type to the
            // user.
            throw TransferFailure(
                QStringLiteral("Cannot save into %1: it leads outside the downloads folder")
                    .arg(below));
        }
        // Asks the disk again: the QFileInfo above was taken before mkdir and may hold cached
        // answers.
        if (!QFileInfo(at).isDir())
            throw TransferFailure(QStringLiteral("Cannot save into %1: not a folder").arg(below));
    }
}

// The path is built from the transfer's ids, name and folder alone, so a resume after a restart
// finds the same file. Changing the scheme would leave existing partial files behind unused.
QString ShareHub::_partPath(const Download &transfer) const {
    if (!isPlainShareId(transfer.shareId))
        throw FileError(transfer.shareId, QStringLiteral("not a share id"));
    // One partial file per peer, share and entry: two entries whose names or folders come out
    // the same here (a name taken twice in a files share, two folders cleaned alike) never
    // write into one file.
    QCryptographicHash owner(QCryptographicHash::Sha256);
    for (const QString &part : {transfer.peerId, transfer.shareId, transfer.entryId}) {
        owner.addData(part.toUtf8());
        // The line break marks where each id ends. Without it, "ab" followed by "c" and "a"
        // followed by "bc" would give the same hash.
        owner.addData(QByteArrayView("\n", 1));
    }
    const QString name = QLatin1Char('.') + fitName(_safe(transfer.name), kPartNameBytes) +
                         QLatin1Char('.') + QString::fromLatin1(owner.result().toHex().left(16));
    return _downloadsRoot() + QLatin1Char('/') + transfer.folder + QLatin1Char('/') + name +
           QStringLiteral(".part");
}

// Gathers progress reports into one update. The first call starts a 250 ms timer and further calls
// return until it fires, so thousands of written chunks lead to about four updates a second.
void ShareHub::_repaintSoon() {
    if (_repaint)
        return;
    _repaint = new QTimer(this);
    _repaint->setSingleShot(true);
    connect(_repaint, &QTimer::timeout, this, [this] {
        // The timer is deleted later and not at once because this code runs inside its own timeout
        // signal. Clearing the pointer lets the next progress report start a new one.
        _repaint->deleteLater();
        _repaint = nullptr;
        for (const auto &transfer : std::as_const(transfers)) {
            if (transfer->state == DownloadState::running)
                _touch(*transfer);
        }
        _notify();
    });
    _repaint->start(kRepaintMs);
}

std::optional<std::pair<PeerAddress, std::shared_ptr<HttpClient>>>
ShareHub::_transferStart(std::shared_ptr<Download> transfer) {
    const std::optional<PeerAddress> address = _controller._addressOf(transfer->peerId);
    if (!address) {
        transfer->state = DownloadState::failed;
        transfer->error =
            QStringLiteral("%1 is not on this network").arg(_controller.nameOf(transfer->peerId));
        _touch(*transfer);
        _notify();
        return std::nullopt;
    }
    auto client = std::make_shared<HttpClient>();
    client->setConnectTimeout(kTransferConnect);
    client->setIdleTimeout(kStall);
    // Stored on the transfer so that pause can reach the connection and abort it.
    transfer->client = client;
    return std::make_pair(*address, client);
}

QCoro::Task<QByteArray> ShareHub::_transferKey(std::shared_ptr<Download> transfer,
                                               PeerAddress where) {
    QPointer<ShareHub> alive(this);
    QByteArray key = co_await _controller._keyOf(transfer->peerId, where);
    // The key request does not go through the transfer's client, so the abort in pause cannot end
    // it. A pause during that wait is noticed here instead.
    if (!alive || transfer->state != DownloadState::running)
        throw Stopped{};
    co_return key;
}

// Runs up to two attempts for one download and then settles the state. An attempt that finishes
// sets done itself; what is handled here is failure and cleanup.
QCoro::Task<> ShareHub::_download(std::shared_ptr<Download> transfer) {
    QPointer<ShareHub> alive(this);
    const auto start = _transferStart(transfer);
    if (!start)
        co_return;
    const auto [where, client] = *start;
    std::exception_ptr failure;
    bool stopped = false;
    try {
        const QByteArray key = co_await _transferKey(transfer, where);
        // A file that changed since its partial copy was begun is fetched again whole.
        if (!co_await _attempt(transfer, key, where, client, false) && alive)
            co_await _attempt(transfer, key, where, client, true);
    } catch (const Stopped &) {
        stopped = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // The state still says running when nobody paused the transfer, so this is a real failure. A
    // transfer that was paused, or paused and queued again, keeps the state it was given.
    if ((failure || stopped) && transfer->state == DownloadState::running && !transfer->removed) {
        // A paused or cancelled transfer ends quietly; its partial file stays for a resume.
        transfer->state = DownloadState::failed;
        transfer->error = errorText(failure);
        _controller.log(
            QStringLiteral("Download of %1 stopped: %2").arg(transfer->name, *transfer->error));
    }
    client->abort();
    if (transfer->client == client)
        transfer->client.reset();
    transfer->startedAt.reset();
    _touch(*transfer);
    _notify();
}

// Fetches the file from a chunk boundary into the partial file and moves it into place when its
// length is right. Returns true when done, returns false when the source has changed since the
// partial copy, and throws otherwise. The partial file is kept on those other ways out, so a later
// attempt can continue it.
QCoro::Task<bool> ShareHub::_attempt(std::shared_ptr<Download> transfer, QByteArray key,
                                     PeerAddress where, std::shared_ptr<HttpClient> client,
                                     bool fromStart) {
    QPointer<ShareHub> alive(this);
    const QString peerName = _controller.nameOf(transfer->peerId);
    const QString partPath = _partPath(*transfer);
    const QString folder = QFileInfo(partPath).path();
    _makeDownloadFolder(transfer->folder);
    const QFileInfo had(partPath);
    // Integer division rounds down to whole chunks, since the stream can be picked up only where a
    // chunk begins. If a chunk were 1000 bytes, a partial file of 2500 would resume at 2000 and
    // the last 500 bytes would be fetched again.
    qint64 offset = fromStart ? 0 : (had.isFile() ? had.size() : 0) / kStreamChunk * kStreamChunk;
    if (transfer->size < offset)
        offset = 0;
    const std::optional<SourceVersion> known = readVersion(partPath);
    // A partial file nobody can say the origin of is not continued.
    if (!known)
        offset = 0;
    HttpQuery query;
    query.add(QStringLiteral("share"), transfer->shareId);
    query.add(QStringLiteral("id"), transfer->entryId);
    query.add(QStringLiteral("offset"), QString::number(offset));
    const QUrl url = AppController::_uri(where.host, where.port, QStringLiteral("/share-file"),
                                         withQuery(_controller._fromParams(), query));
    client->setResponseTimeout(kFileResponse);
    std::unique_ptr<HttpClientResponse> response = co_await client->get(url);
    if (!alive || transfer->state != DownloadState::running)
        throw Stopped{};
    if (response->status() != 200) {
        std::unique_ptr<ByteSource> rest = response->body();
        // The rest of the answer is read and dropped before the failure is thrown.
        co_await peerkit::discardBody(std::move(rest));
        throw TransferFailure(response->status() == 404
                                  ? QStringLiteral("No longer shared with you")
                                  : QStringLiteral("HTTP %1").arg(response->status()));
    }
    // The size announced now replaces the one from the listing, which may be older. The length
    // check at the end relies on it. A missing or negative value leaves the listed size in place.
    if (const auto size = headerNumber(response->headers(), "x-corvane-size"); size && *size >= 0)
        transfer->size = *size;
    const std::optional<qint64> mtime = headerNumber(response->headers(), "x-corvane-mtime");
    // Two versions of a file are never joined into one.
    if (offset > 0 &&
        (known->size != transfer->size || (mtime && known->mtime && *mtime != *known->mtime))) {
        response->abort();
        co_return false;
    }
    if (offset == 0)
        writeVersion(partPath, SourceVersion{transfer->size, mtime});
    QFile part(partPath);
    // ReadWrite creates a missing file but keeps the content of an existing one, where WriteOnly
    // alone would empty it. The resize cuts off the incomplete last chunk, so the appended data
    // begins exactly at offset.
    if (!part.open(QIODevice::ReadWrite) || !part.resize(offset))
        throw FileError(partPath,
                        QStringLiteral("cannot open %1: %2").arg(partPath, part.errorString()));
    part.close();
    if (!part.open(QIODevice::WriteOnly | QIODevice::Append))
        throw FileError(partPath,
                        QStringLiteral("cannot open %1: %2").arg(partPath, part.errorString()));
    transfer->done = offset;
    // Keeps the bytes from earlier attempts apart from those this one brings.
    transfer->startBytes = offset;
    transfer->startedAt = _controller.environment().nowMs();
    _touch(*transfer);
    _notify();
    // Opening and writing run on worker threads; the loop only feeds them.
    auto stream = std::make_unique<OpenedStreamSource>(
        _controller.keys()->streamOpener(
            transfer->peerId, key,
            QStringLiteral("share-file:%1:%2").arg(transfer->shareId, transfer->entryId),
            offset / kStreamChunk),
        response->body());
    // Named, not a temporary of the co_await expression, which the compiler would destroy twice.
    Download *counted = transfer.get();
    const std::function<void(qint64)> progress = [alive, counted](qint64 n) {
        counted->done += n;
        if (alive)
            alive->_repaintSoon();
    };
    const bool whole = co_await stream->writeTo(part, progress);
    stream.reset();
    // Closing flushes what QFile still buffers; the length read from disk below would otherwise
    // come out too small.
    part.close();
    // Comes before the completeness checks, so a pause is not taken for a lost connection or a
    // short file.
    if (!alive || transfer->state != DownloadState::running)
        throw Stopped{};
    if (!whole)
        throw HttpConnectionLost(QStringLiteral("the download was called off"));
    const qint64 length = QFileInfo(partPath).size();
    if (length != transfer->size)
        throw TransferFailure(QStringLiteral("Got %1 of %2 bytes").arg(length).arg(transfer->size));
    // The returned path is stored because the name used can differ from the transfer's own. The
    // state becomes done after the move, so a finished download has its file in place.
    const QString finalPath = moveToFreeName(partPath, folder, _safe(transfer->name));
    QFile::remove(versionPath(partPath));
    transfer->result = finalPath;
    transfer->state = DownloadState::done;
    _controller.log(QStringLiteral("Downloaded %1 from %2").arg(transfer->name, peerName));
    co_return true;
}

// Sends one local file from its first byte; unlike a download, an upload does not continue where
// an earlier attempt stopped. It ends in the same way as _download, with the state deciding
// whether a failure is reported.
QCoro::Task<> ShareHub::_runUpload(std::shared_ptr<Download> transfer) {
    QPointer<ShareHub> alive(this);
    const QString peerName = _controller.nameOf(transfer->peerId);
    const auto start = _transferStart(transfer);
    if (!start)
        co_return;
    const auto [where, client] = *start;
    std::exception_ptr failure;
    bool stopped = false;
    try {
        const QByteArray key = co_await _transferKey(transfer, where);
        Download *counted = transfer.get();
        auto source = std::make_unique<SealedFileSource>(
            _controller.keys()->streamSealer(
                transfer->peerId, key,
                QStringLiteral("share-upload:%1:%2").arg(transfer->shareId, transfer->name), 0),
            *transfer->localPath, 0, [alive, counted](qint64 n) {
                counted->done += n;
                if (alive)
                    alive->_repaintSoon();
            });
        // Read before the source is moved into body. The plain length goes into the query, while
        // the request itself is given the length of the sealed stream.
        const qint64 length = source->length();
        HttpQuery query;
        query.add(QStringLiteral("share"), transfer->shareId);
        query.add(QStringLiteral("dir"), transfer->entryId);
        query.add(QStringLiteral("name"), transfer->name);
        query.add(QStringLiteral("size"), QString::number(length));
        const QUrl url =
            AppController::_uri(where.host, where.port, QStringLiteral("/share-upload"),
                                withQuery(_controller._fromParams(), query));
        // A repeated upload begins again, so the bytes counted by an earlier attempt are cleared.
        transfer->done = 0;
        transfer->startBytes = 0;
        transfer->startedAt = _controller.environment().nowMs();
        _touch(*transfer);
        _notify();
        client->setResponseTimeout(kUploadResponse);
        std::unique_ptr<ByteSource> body = std::move(source);
        std::unique_ptr<HttpClientResponse> response = co_await client->post(
            url, std::move(body), sealedStreamSize(length), AppController::_binaryHeaders());
        if (!alive)
            co_return;
        std::unique_ptr<ByteSource> answer = response->body();
        const QByteArray text = co_await AppController::_readBody(std::move(answer));
        if (!alive)
            co_return;
        // Tested before the status, so an upload paused while waiting keeps its state whatever the
        // answer says.
        if (transfer->state != DownloadState::running)
            throw Stopped{};
        switch (response->status()) {
        case 200:
            break;
        case 403:
            throw TransferFailure(QStringLiteral("They no longer let you add files here"));
        case 404:
            throw TransferFailure(QStringLiteral("No longer shared with you"));
        case 507:
            throw TransferFailure(QStringLiteral("Their device is full"));
        default:
            throw TransferFailure(QStringLiteral("HTTP %1").arg(response->status()));
        }
        // The other device may report the name it saved the file under. If the answer is not JSON
        // or has no such string, the lookup gives no string, result stays as it was and the upload
        // still counts as done.
        const QJsonValue saved =
            QJsonDocument::fromJson(text).object().value(QStringLiteral("name"));
        if (saved.isString())
            transfer->result = saved.toString();
        transfer->state = DownloadState::done;
        _controller.log(
            QStringLiteral("Added %1 to %2 on %3").arg(transfer->name, transfer->folder, peerName));
    } catch (const Stopped &) {
        stopped = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if ((failure || stopped) && transfer->state == DownloadState::running && !transfer->removed) {
        transfer->state = DownloadState::failed;
        transfer->error = errorText(failure);
        _controller.log(
            QStringLiteral("Upload of %1 stopped: %2").arg(transfer->name, *transfer->error));
    }
    client->abort();
    // Lets go of the client if it is still this attempt's own, so another one stored since would
    // be left alone.
    if (transfer->client == client)
        transfer->client.reset();
    transfer->startedAt.reset();
    _touch(*transfer);
    _notify();
}
