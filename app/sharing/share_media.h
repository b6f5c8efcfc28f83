#pragma once

// Media of shares without downloading them: a loopback proxy that the app's player and photo
// view read remote files from by byte ranges, previews of remote images fetched three at a time
// and kept in memory, and previews of own images made one at a time for others and kept on disk.
#include "share_model.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class AppController;
class HttpServer;
class HttpRequest;
struct Sender;

// The lower-cased extension of the last component, from its last "." when that is not its
// first character (".mp4"); empty when there is none.
QString shareExtension(const QString &name);
// Names the player can play and names the photo view can show.
bool isStreamable(const QString &name);
bool isPreviewable(const QString &name);

// How the proxy answers a "range" header for a file of `size` bytes.
struct StreamRange {
    int status = 200;    // 200, 206 or 416
    qint64 start = 0;    // first byte, included
    qint64 end = -1;     // last byte, included
    bool ranged = false; // the header held a byte range
};
StreamRange streamRange(const QByteArray &header, qint64 size);

// The result of one preview fetch, shared by everyone who asked for it while it ran.
class PendingThumb : public QObject {
    Q_OBJECT
public:
    bool finished = false;
    std::optional<QByteArray> png;

    // The PNG bytes, or none; waits while the fetch runs.
    QCoro::Task<std::optional<QByteArray>> result();
    void finish(std::optional<QByteArray> bytes);

signals:
    void done();
};

// Whether the bytes are a preview as owners make them: a PNG whose header says it fits in
// 320 pixels a side and that is no longer than ShareMedia::kMaxPreviewBytes. Reads the header
// only.
bool isPreviewSized(const QByteArray &png);
// The preview in the bytes, decoded within those bounds and an allocation limit to match; a null
// image when they are anything else. Decodes on the calling thread.
QImage decodePreviewNow(const QByteArray &png);
// The same on a worker thread, so that the screen's thread never decodes what a peer sent.
QCoro::Task<QImage> decodePreview(QByteArray png);

class ShareMedia : public QObject {
    Q_OBJECT
public:
    static constexpr int kThumbCacheEntries = 400;
    // Owners make previews of at most 320 pixels a side, which a PNG of 16-bit colour with
    // alpha holds in some 820 KB: a preview from a peer is refused beyond these.
    static constexpr int kPreviewSide = 320;
    static constexpr qint64 kMaxPreviewBytes = 1024 * 1024;
    // The previews kept in memory take no more than this together, however many there are.
    static constexpr qint64 kThumbCacheBytes = qint64(48) * 1024 * 1024;
    static constexpr int kThumbFetches = 3;
    // Previews are made only from files up to this length.
    static constexpr qint64 kMaxThumbSource = 62914560;
    // The disk cache of previews for others keeps at most this many files and bytes: beyond
    // them the least recently made go first.
    static constexpr int kThumbDiskFiles = 4000;
    static constexpr qint64 kThumbDiskBytes = qint64(256) * 1024 * 1024;

    explicit ShareMedia(AppController &controller, QObject *parent = nullptr);
    ~ShareMedia() override;

    // The loopback address that serves the remote entry. Fails when the proxy cannot listen.
    QCoro::Task<QUrl> streamUrl(RemoteShare share, ShareEntry entry);
    // The preview of a remote image, pending or finished.
    std::shared_ptr<PendingThumb> thumbnail(const RemoteShare &share, const ShareEntry &entry);

    QCoro::Task<> _serveThumb(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveStream(std::shared_ptr<HttpRequest> request);
    // The preview of an own file, made once per version of the file; none when it is no image
    // or too long. Throws when the entry cannot be opened.
    QCoro::Task<std::optional<QByteArray>> _thumbFor(std::shared_ptr<FolderShare> share,
                                                     QString id);

    // For tests and benchmarks.
    quint16 proxyPort() const;
    int thumbsRunning() const { return _running; }
    int thumbsWaiting() const { return int(_waiting.size()); }
    int thumbFetchesStarted() const { return _fetchesStarted; }
    qsizetype thumbCacheSize() const { return _cache.size(); }
    qint64 thumbCacheBytes() const { return _cachedBytes; }
    // A smaller memory cap, so that a test reaches it with a few previews.
    void setThumbCacheCap(qint64 bytes) { _cacheCap = bytes; }
    // The first bytes of the latest ranges the proxy was asked to fetch, oldest first.
    const QList<qint64> &rangeStarts() const { return _rangeStarts; }
    QString thumbFolder() const;
    // A smaller disk cap, so that a test reaches it with a few previews.
    void setThumbDiskCap(int files, qint64 bytes) {
        _thumbDiskFiles = files;
        _thumbDiskBytes = bytes;
    }

private:
    struct Item {
        ShareEntry entry;
        RemoteShare share;
        QByteArray token;
    };
    class Gate;

    bool _startStreams();
    QCoro::Task<> _fetchInto(QString key, std::shared_ptr<PendingThumb> pending, RemoteShare share,
                             ShareEntry entry);
    QCoro::Task<std::optional<QByteArray>> _fetchThumb(RemoteShare share, ShareEntry entry);
    QCoro::Task<std::optional<QByteArray>> _makeThumb(std::shared_ptr<FolderShare> share,
                                                      QString id);
    void _forget(const QString &key);
    // Counts a preview that came into the memory cache and lets the oldest go beyond its cap.
    void _keep(const QString &key, qint64 bytes);

    AppController &_controller;
    // The proxy and what it hands out, for the whole run.
    HttpServer *_proxy = nullptr;
    QList<Item> _items;
    QList<qint64> _rangeStarts;
    // Fetched previews by key, oldest first in _order.
    QHash<QString, std::shared_ptr<PendingThumb>> _cache;
    QList<QString> _order;
    QHash<QString, qint64> _sizes;
    qint64 _cachedBytes = 0;
    qint64 _cacheCap = kThumbCacheBytes;
    int _running = 0;
    int _fetchesStarted = 0;
    QList<std::shared_ptr<Gate>> _waiting;
    // Previews for others are made one at a time.
    bool _making = false;
    int _thumbDiskFiles = kThumbDiskFiles;
    qint64 _thumbDiskBytes = kThumbDiskBytes;
    QList<std::shared_ptr<Gate>> _makeQueue;
};
