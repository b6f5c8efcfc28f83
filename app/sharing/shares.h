#pragma once

#include "folder_sync.h"
#include "share_model.h"

#include "models.h"
#include "peer_toolkit.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class AppController;
class ByteSource;
class HttpClient;
class HttpConnectionPool;
class HttpRequest;
class QFile;
class ShareMedia;

// Where a transfer of the queue stands, in this order. Not stored: the queue is empty at start.
enum class DownloadState { queued, running, paused, failed, done };
QString downloadStateName(DownloadState state);

// A number that no other transfer of this process has: rows and the screens' buttons name a
// transfer by it, since two uploads of one file into one folder share their key.
quint64 nextTransferId();

// One entry of the transfer queue: a download, or an upload when localPath is set.
struct Download {
    quint64 id = nextTransferId();
    std::optional<QString> localPath;
    QString peerId;
    QString shareId;
    QString entryId; // download: the entry; upload: the remote folder ("" for the top)
    QString name;
    qint64 size = 0;
    QString folder; // download: below the downloads root; upload: as shown to the user
    DownloadState state = DownloadState::queued;
    qint64 done = 0;
    std::optional<QString> result;
    std::optional<QString> error;
    std::optional<qint64> startedAt; // ms since the epoch
    qint64 startBytes = 0;
    // The running attempt's client, aborted to pause or cancel it.
    std::shared_ptr<HttpClient> client;
    // Taken out of the queue by cancel(): an attempt still under way lets go of it quietly.
    bool removed = false;
    // An attempt is under way, or still ending after a pause: a resumed transfer waits for it,
    // so that two attempts never write one partial file or settle one state.
    bool attempting = false;

    bool isUpload() const { return localPath.has_value(); }
    // Holds a place of the queue's two: running, or still ending an attempt after a pause.
    bool takesPlace() const { return state == DownloadState::running || attempting; }
    QString key() const;
    // Bytes per second of the running attempt, once it has run 700 ms.
    std::optional<double> speed(qint64 nowMs) const;
};

// The file-sharing hub: this device's own shares and their access, the routes that serve them to
// other devices, the shares nearby devices offer, and the transfer queue.
class ShareHub : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool refreshing READ isRefreshing NOTIFY changed)
public:
    explicit ShareHub(AppController &controller);
    ~ShareHub() override;

    int revision() const { return _revision; }
    bool isRefreshing() const { return refreshing; }

    // Streaming and previews of shares' media.
    ShareMedia &media();

    // A folder's listing holds at most this many entries; "more" says the rest was left out.
    static constexpr int kMostListed = 5000;
    int mostListed = kMostListed; // a test's own, smaller cap

    // --- Own shares ---
    QList<std::shared_ptr<FolderShare>> mine;

    QCoro::Task<> load();
    // Shares the folder that the picker gave (an empty path: the picker was cancelled, null).
    QCoro::Task<std::shared_ptr<FolderShare>> shareFolder(QString path);
    // One file the open-files dialog gave: the name it reports, and its local path (empty when
    // the item has none).
    struct ChosenFile {
        QString name;
        QString path;
    };
    QCoro::Task<std::shared_ptr<FolderShare>> shareFiles(QList<ChosenFile> chosen);
    QCoro::Task<> rename(std::shared_ptr<FolderShare> share, QString name);
    QCoro::Task<> setAccess(std::shared_ptr<FolderShare> share, ShareLevel everyone,
                            SharePeople people);
    QCoro::Task<> stopSharing(std::shared_ptr<FolderShare> share);
    QCoro::Task<bool> canAcceptFiles(std::shared_ptr<FolderShare> share);
    void _onSharedWithMe(const QString &peerId, const QString &shareName);
    // What "shared with you" notices said since the start, oldest first and at most
    // kMostNotices: the Files screen shows them until they are dismissed or their share is
    // opened, so that a notice leaves a trace in the app whether or not a desktop notification
    // showed (a muted chat shows none). Not stored.
    struct SharedNotice {
        quint64 id = 0;
        QString peerId;
        QString shareName;
        qint64 at = 0; // ms since the epoch
    };
    static constexpr int kMostNotices = 20;
    QList<SharedNotice> notices;
    void dismissNotice(quint64 id);
    // Dismisses the notices of that share of that peer, which the user has now opened.
    void dismissNotices(const QString &peerId, const QString &shareName);
    void _changed();
    // The folder sync pairs and their syncing.
    FolderSync &folderSync();

    // --- Serving own shares ---
    // An opened file of an own share. Streams read the file as it is when they are made.
    struct Readable {
        QString path;
        qint64 length = 0;
        qint64 mtime = 0; // ms since the epoch
        std::unique_ptr<ByteSource> read(qint64 offset) const;
        // Exactly the bytes start..end, both included.
        std::unique_ptr<ByteSource> range(qint64 start, qint64 end) const;
        void close() {}
    };

    QCoro::Task<> _serveShares(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveList(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveFile(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveUpload(std::shared_ptr<HttpRequest> request, Sender sender);

    std::shared_ptr<FolderShare> _shareFor(const QString &shareId, const QString &peerId) const;
    // The path of `relative` inside `root`, checked component by component: each step must
    // resolve (links followed) strictly inside the resolved root, and the result must exist.
    // FileError "outside the share" otherwise, or the file system's own error for a path that
    // is not there. Gives the textual form, not the resolved one.
    static QString insidePath(const QString &root, const QString &relative);
    // Whether a listing leaves the name out: hidden names (a leading ".") and the desktop's
    // "desktop.ini" and "Thumbs.db".
    static bool hiddenName(const QString &name);
    // insidePath for what a share serves to others: a path that names anything the listing
    // leaves out, or leads into it through a link, is refused ("... is hidden") whether or not
    // it exists, so that a share gives out exactly what its listing shows.
    static QString servedPath(const QString &root, const QString &relative);
    static QCoro::Task<QString> _inside(QString root, QString relative);
    // One level of a share, unsorted. A folder is read on a worker thread: a folder of a
    // hundred thousand names never holds up the loop.
    static QCoro::Task<QList<ShareEntry>> _list(std::shared_ptr<FolderShare> share, QString dir);
    // One level of the folder `dir` below `source` as _list gives it, on the calling thread.
    static QList<ShareEntry> listFolderNow(const QString &source, const QString &dir);
    // In the order listings are sent: folders first, then by lower-cased names compared code
    // unit by code unit; stable for names that compare alike.
    static void sortListing(QList<ShareEntry> &entries);
    static QCoro::Task<std::shared_ptr<Readable>> _open(std::shared_ptr<FolderShare> share,
                                                        QString id);
    static QCoro::Task<std::shared_ptr<Readable>> _openPath(QString path);
    // Writes the stream into `file` and checks that it holds exactly `size` bytes; stops as soon
    // as the stream gives more.
    static QCoro::Task<> _receiveInto(QFile &file, std::unique_ptr<ByteSource> stream, qint64 size);
    // The first name in folder at which nothing exists: name, then "<stem> (2)<ext>", ...
    static QCoro::Task<QString> _freeName(QString folder, QString name);
    // Moves `from` to the first free name in folder, choosing and taking the name in one step
    // (a rename that never replaces), so that two files finished at once never take one name.
    static QString moveToFreeName(const QString &from, const QString &folder, const QString &name);
    // The cleaned file name; a name too long for the file system is shortened before its
    // extension.
    static QString _safe(const QString &name);
    // The longest name the file system holds, in bytes.
    static constexpr qsizetype kMostNameBytes = 255;
    // How much of a name goes into a partial file's name, in bytes: the rest of the room is
    // for the partial file's own marks. A partial file is known by its marks, not by the name.
    static constexpr qsizetype kPartNameBytes = 180;
    // The name in at most `bytes` of UTF-8: a name that fits is kept whole; otherwise its stem
    // is cut before the extension, never inside a character.
    static QString fitName(const QString &name, qsizetype bytes);
    // The n-th name tried for a file: the name itself, then "<stem> (n)<extension>", whose
    // stem is cut only when the counter would make it too long for the file system.
    static QString numberedName(const QString &name, int n);

    // --- Shares of nearby devices and the transfer queue ---
    OrderedMap<QString, QList<RemoteShare>> nearby;
    bool refreshing = false;
    QList<std::shared_ptr<Download>> transfers;

    QCoro::Task<> refreshNearby();
    QCoro::Task<> refreshPeer(QString peerId);
    QCoro::Task<QList<ShareEntry>> browse(QString peerId, QString shareId, QString dir);
    void download(const RemoteShare &share, const ShareEntry &entry, const QString &folder);
    QCoro::Task<int> downloadFolder(RemoteShare share, QString dirId, QString folder);
    void upload(const RemoteShare &share, const QString &localPath, const QString &dir = {},
                const QString &inside = {}, const std::optional<QString> &name = std::nullopt);
    std::shared_ptr<Download> downloadOf(const QString &peerId, const QString &shareId,
                                         const QString &entryId) const;
    // The transfer of that id, or null once it has left the queue.
    std::shared_ptr<Download> transferById(quint64 id) const;
    void pause(const std::shared_ptr<Download> &transfer);
    void resume(const std::shared_ptr<Download> &transfer);
    QCoro::Task<> cancel(std::shared_ptr<Download> transfer);
    void clearFinished();

    QCoro::Task<QJsonValue> _get(QString peerId, QString path, QString purpose, HttpQuery query);
    // Connections to nearby devices kept alive between the listings, fetches and sends of
    // folder sync and browsing: a run of many small requests costs no handshake for each.
    std::shared_ptr<HttpConnectionPool> peerConnections;
    // Appends a transfer to the queue and tells the queue's list; run _pump to start it.
    void _append(std::shared_ptr<Download> transfer);
    void _pump();
    QCoro::Task<> _run(std::shared_ptr<Download> transfer);
    QCoro::Task<> _runUpload(std::shared_ptr<Download> transfer);
    QString _partPath(const Download &transfer) const;
    // Makes the folder of that path below the downloads folder, one level at a time.
    void _makeDownloadFolder(const QString &relative) const;
    QString _downloadsRoot() const;
    void _repaintSoon();

signals:
    void changed();
    // Precise notices for the queue's list model, beside changed().
    void transferInserted(int row);
    void transferRemoved(int row);
    void transferUpdated(const Download *transfer);

private:
    void _notify();
    void _save();
    void _add(const std::shared_ptr<FolderShare> &share);
    void _removeTransfer(const std::shared_ptr<Download> &transfer);
    // Queues the download or resumes its paused transfer, telling listeners nothing and
    // starting nothing: a caller that queues many tells them once. False when nothing changed.
    bool _queueDownload(const RemoteShare &share, const ShareEntry &entry, const QString &folder);
    // The downloads of the queue by key, the newest of each; made again whenever the queue holds
    // other transfers than the ones indexed (a queue filled from outside, as pictures do).
    const QHash<QString, std::shared_ptr<Download>> &_downloadIndex() const;
    void _touch(const Download &transfer);
    QCoro::Task<> _cleanUp();
    QCoro::Task<> _download(std::shared_ptr<Download> transfer);
    // What a download and an upload both begin with: the peer's address and a client of the
    // transfer's own, which pause and cancel drop. None: the peer is not here, and the transfer
    // failed saying so.
    std::optional<std::pair<PeerAddress, std::shared_ptr<HttpClient>>>
    _transferStart(std::shared_ptr<Download> transfer);
    // The peer's key. Throws Stopped when the transfer was paused or cancelled meanwhile, or
    // the hub went.
    QCoro::Task<QByteArray> _transferKey(std::shared_ptr<Download> transfer, PeerAddress where);
    // One attempt of a download; false when the file changed since its partial file was
    // begun (nothing was written then).
    QCoro::Task<bool> _attempt(std::shared_ptr<Download> transfer, QByteArray key,
                               PeerAddress where, std::shared_ptr<HttpClient> client,
                               bool fromStart);
    QCoro::Task<> _serveUploadInto(std::shared_ptr<HttpRequest> request, Sender sender,
                                   std::shared_ptr<FolderShare> share, QString name, qint64 size);

    AppController &_controller;
    ShareMedia *_media = nullptr;
    int _revision = 0;
    quint64 _lastNotice = 0;
    QTimer *_repaint = nullptr;
    mutable QHash<QString, std::shared_ptr<Download>> _downloadsByKey;
    mutable qsizetype _indexedTransfers = -1;
    std::unique_ptr<FolderSync> _folderSync;
};
