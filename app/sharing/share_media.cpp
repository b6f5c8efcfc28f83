// Media of shares: the loopback proxy, previews of remote images and previews of own images.
#include "share_media.h"

#include "app_controller.h"
#include "async.h"
#include "http.h"
#include "opened_stream_source.h"
#include "peer_toolkit.h"
#include "photo.h"
#include "secure.h"
#include "shares.h"
#include "store.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/crypto.h>

#include <algorithm>

namespace {
constexpr auto kOwnerConnect = std::chrono::milliseconds(5000);
constexpr auto kStreamHead = std::chrono::milliseconds(15000);
constexpr auto kThumbHead = std::chrono::milliseconds(30000);
// What sealing adds to a preview: its nonce and its tag.
constexpr qint64 kSealOverhead = 12 + 16;

const QStringList kStreamable = {".mp4", ".m4v", ".mov", ".webm", ".mkv", ".3gp",
                                 ".mp3", ".m4a", ".aac", ".wav",  ".ogg", ".flac"};
const QStringList kPreviewable = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".heic"};

HttpQuery joined(const HttpQuery &identity, const HttpQuery &extra) {
    HttpQuery out = identity;
    for (const auto &[name, value] : extra.items())
        out.add(name, value);
    return out;
}

// A number of the range header: at most 18 digits, so that it fits; none otherwise.
std::optional<qint64> rangeNumber(const QString &digits) {
    if (digits.size() > 18)
        return std::nullopt;
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

QString thumbKey(const QString &shareId, const QString &id, qint64 length, qint64 mtime) {
    const QByteArray text =
        QStringList{shareId, id, QString::number(length), QString::number(mtime)}
            .join(QLatin1Char('|'))
            .toUtf8();
    return QString::fromLatin1(
        QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(24));
}

// Keeps the folder under its bounds, the oldest previews going first.
void pruneThumbs(const QString &folder, int mostFiles, qint64 mostBytes) {
    QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.png")}, QDir::Files,
                                                     QDir::Time | QDir::Reversed);
    qint64 bytes = 0;
    for (const QFileInfo &f : files)
        bytes += f.size();
    qsizetype i = 0;
    while (i < files.size() && (files.size() - i > mostFiles || bytes > mostBytes)) {
        bytes -= files.at(i).size();
        QFile::remove(files.at(i).filePath());
        ++i;
    }
}

// Reads the source file and makes its preview, on a worker: the loop never holds the bytes of a
// large picture nor decodes it.
std::optional<QByteArray> makePreview(const QString &source, const QString &target, int mostFiles,
                                      qint64 mostBytes) {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A file that grew since it was opened is still read no further than the limit.
    const QByteArray bytes = file.read(ShareMedia::kMaxThumbSource + 1);
    file.close();
    if (bytes.size() > ShareMedia::kMaxThumbSource)
        return std::nullopt;
    std::optional<QByteArray> png = photo::makeThumbnailNow(bytes);
    if (!png)
        return std::nullopt;
    const QString folder = QFileInfo(target).path();
    if (QDir().mkpath(folder)) {
        QSaveFile out(target);
        if (out.open(QIODevice::WriteOnly) && out.write(*png) == png->size())
            out.commit();
        pruneThumbs(folder, mostFiles, mostBytes);
    }
    return png;
}

// Bytes already read, then the rest of a source.
class PrefixedSource : public ByteSource {
public:
    PrefixedSource(QByteArray prefix, std::unique_ptr<ByteSource> rest)
        : _prefix(std::move(prefix)), _rest(std::move(rest)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (!_prefix.isEmpty())
            co_return std::exchange(_prefix, QByteArray());
        std::optional<QByteArray> piece = co_await _rest->next();
        co_return piece;
    }
    void cancel() override { _rest->cancel(); }

private:
    QByteArray _prefix;
    std::unique_ptr<ByteSource> _rest;
};

struct Closing {
    std::shared_ptr<ShareHub::Readable> file;
    ~Closing() { file->close(); }
};

std::optional<QByteArray> readPreview(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes;
}
} // namespace

QString shareExtension(const QString &name) {
    const QString last = name.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {};
    return last.mid(dot).toLower();
}

bool isStreamable(const QString &name) {
    return kStreamable.contains(shareExtension(name));
}

bool isPreviewable(const QString &name) {
    return kPreviewable.contains(shareExtension(name));
}

namespace {
// A reader of the bytes as PNG only, unable to allocate more than a preview's pixels take.
struct PreviewReader {
    QBuffer buffer;
    QImageReader reader;
    explicit PreviewReader(const QByteArray &png) {
        buffer.setData(png);
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
        reader.setFormat("png");
        reader.setDecideFormatFromContent(false);
        reader.setAutoTransform(false);
        // 320 × 320 at 8 bytes a pixel is under 1 MB; the reader refuses what would take more.
        reader.setAllocationLimit(2);
    }
    // The size its header gives, when it is a preview's.
    std::optional<QSize> size() {
        const QSize size = reader.size();
        if (!size.isValid() || size.isEmpty() || size.width() > ShareMedia::kPreviewSide ||
            size.height() > ShareMedia::kPreviewSide)
            return std::nullopt;
        return size;
    }
};
} // namespace

bool isPreviewSized(const QByteArray &png) {
    if (png.isEmpty() || png.size() > ShareMedia::kMaxPreviewBytes)
        return false;
    PreviewReader preview(png);
    return preview.size().has_value();
}

QImage decodePreviewNow(const QByteArray &png) {
    if (png.isEmpty() || png.size() > ShareMedia::kMaxPreviewBytes)
        return {};
    PreviewReader preview(png);
    const std::optional<QSize> size = preview.size();
    if (!size)
        return {};
    // Exactly the size the header promised: a decoder never makes more pixels than were checked.
    preview.reader.setScaledSize(*size);
    QImage image = preview.reader.read();
    if (image.isNull() || image.size() != *size)
        return {};
    return image;
}

// The future is named: GCC 12 mishandles temporaries inside a co_await expression.
QCoro::Task<QImage> decodePreview(QByteArray png) {
    QFuture<QImage> decoding =
        QtConcurrent::run([png = std::move(png)] { return decodePreviewNow(png); });
    co_return co_await decoding;
}

StreamRange streamRange(const QByteArray &header, qint64 size) {
    static const QRegularExpression pattern(QStringLiteral("bytes=(\\d*)-(\\d*)"));
    StreamRange r;
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    bool fits = true;
    if (!match.hasMatch()) {
        r.start = 0;
        r.end = size - 1;
    } else {
        r.ranged = true;
        const QString first = match.captured(1);
        const QString second = match.captured(2);
        const std::optional<qint64> a = first.isEmpty() ? 0 : rangeNumber(first);
        const std::optional<qint64> b = second.isEmpty() ? size - 1 : rangeNumber(second);
        fits = a && b;
        if (fits && first.isEmpty() && !second.isEmpty()) {
            // A suffix longer than the file asks for all of it.
            r.start = *b == 0 ? size : std::max<qint64>(0, size - *b);
            r.end = size - 1;
        } else if (fits) {
            r.start = *a;
            r.end = *b;
        }
    }
    if (!fits || size <= 0 || r.start < 0 || r.end < r.start || r.start >= size) {
        r.status = 416;
        return r;
    }
    r.end = std::min(r.end, size - 1);
    r.status = r.ranged ? 206 : 200;
    return r;
}

QCoro::Task<std::optional<QByteArray>> PendingThumb::result() {
    if (!finished) {
        QPointer<PendingThumb> alive(this);
        co_await qCoro(this, &PendingThumb::done);
        if (!alive)
            co_return std::nullopt;
    }
    // A copy for this caller, made apart from the co_return: GCC 12 moves a member named in a
    // co_return, which left the cached preview empty for everyone who asked after the first.
    std::optional<QByteArray> bytes = png;
    co_return bytes;
}

void PendingThumb::finish(std::optional<QByteArray> bytes) {
    png = std::move(bytes);
    finished = true;
    emit done();
}

// A place in a queue: opened when the turn comes, or when the owner goes (then `gone`).
class ShareMedia::Gate : public QObject {
    Q_OBJECT
public:
    bool gone = false;
    void open() { emit opened(); }
signals:
    void opened();
};

ShareMedia::ShareMedia(AppController &controller, QObject *parent)
    : QObject(parent), _controller(controller) {}

ShareMedia::~ShareMedia() {
    for (const auto &gate : std::as_const(_waiting)) {
        gate->gone = true;
        gate->open();
    }
    for (const auto &gate : std::as_const(_makeQueue)) {
        gate->gone = true;
        gate->open();
    }
}

quint16 ShareMedia::proxyPort() const {
    return _proxy ? _proxy->serverPort() : 0;
}

QString ShareMedia::thumbFolder() const {
    return _controller.store->filesDir() + QStringLiteral("/thumbs");
}

// --- The proxy ---

bool ShareMedia::_startStreams() {
    if (_proxy)
        return true;
    auto *server = new HttpServer(this);
    server->setHandler(
        [this](std::shared_ptr<HttpRequest> request) { return _serveStream(std::move(request)); });
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        _controller.log(
            QStringLiteral("The media proxy could not listen: %1").arg(server->errorString()));
        delete server;
        return false;
    }
    _proxy = server;
    return true;
}

QCoro::Task<QUrl> ShareMedia::streamUrl(RemoteShare share, ShareEntry entry) {
    if (!_startStreams())
        throw HttpError(QStringLiteral("the media proxy could not start"));
    const qsizetype index = _items.size();
    // Each address carries its own secret: another program on this computer can read nothing
    // through the proxy without being handed an address.
    const QByteArray token = newId(12).toLatin1();
    _items.append(Item{entry, share, token});
    QString extension = shareExtension(entry.name);
    const QString written = entry.name.mid(entry.name.size() - extension.size());
    static const QRegularExpression plain(QStringLiteral("^\\.[A-Za-z0-9]{1,10}$"));
    // The player guesses the type from the extension as written; anything odd is left out of
    // the address.
    extension = plain.match(written).hasMatch() ? written : QString();
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(_proxy->serverPort());
    url.setPath(
        QStringLiteral("/%1/%2%3").arg(QString::fromLatin1(token)).arg(index).arg(extension));
    co_return url;
}

QCoro::Task<> ShareMedia::_serveStream(std::shared_ptr<HttpRequest> request) {
    auto &response = request->response();
    const QStringList segments = request->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    std::optional<qsizetype> index;
    if (segments.size() == 2 && !request->path().endsWith(QLatin1Char('/'))) {
        const QString number = segments.at(1).section(QLatin1Char('.'), 0, 0);
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
        if (digits.match(number).hasMatch() && number.toLongLong() < _items.size())
            index = number.toLongLong();
    }
    if (index) {
        const QByteArray given = segments.at(0).toLatin1();
        const QByteArray &token = _items.at(*index).token;
        if (given.size() != token.size() ||
            CRYPTO_memcmp(given.constData(), token.constData(), token.size()) != 0)
            index.reset();
    }
    if (!index) {
        response.setStatus(404);
        response.setContentLength(0);
        co_await response.close();
        co_return;
    }
    const Item item = _items.at(*index);
    const qint64 size = item.entry.size;
    const StreamRange range = streamRange(request->headers().value("range"), size);
    if (range.status == 416) {
        response.setStatus(416);
        response.setHeader("content-range", "bytes */" + QByteArray::number(size));
        response.setContentLength(0);
        co_await response.close();
        co_return;
    }
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForFile(item.entry.name, QMimeDatabase::MatchExtension);
    const qint64 length = range.end - range.start + 1;
    response.setStatus(range.status);
    response.setHeader("accept-ranges", "bytes");
    response.setHeader("content-type", type.isDefault() ? QByteArray("application/octet-stream")
                                                        : type.name().toLatin1());
    response.setContentLength(length);
    if (range.ranged)
        response.setHeader(
            "content-range",
            QStringLiteral("bytes %1-%2/%3").arg(range.start).arg(range.end).arg(size).toLatin1());
    if (request->method() == "HEAD") {
        co_await response.close();
        co_return;
    }
    const std::optional<PeerAddress> address = _controller._addressOf(item.share.peerId);
    if (!address) {
        response.setStatus(502);
        response.removeHeader("content-range");
        response.setContentLength(0);
        co_await response.close();
        co_return;
    }
    _rangeStarts.append(range.start);
    if (_rangeStarts.size() > 64)
        _rangeStarts.removeFirst();
    QPointer<ShareMedia> alive(this);
    const PeerAddress where = *address;
    HttpClient client;
    client.setConnectTimeout(kOwnerConnect);
    client.setResponseTimeout(kStreamHead);
    const qint64 offset = range.start / kStreamChunk * kStreamChunk;
    try {
        const QByteArray key = co_await _controller._keyOf(item.share.peerId, where);
        if (!alive)
            throw HttpError(QStringLiteral("gone"));
        HttpQuery query;
        query.add(QStringLiteral("share"), item.share.id);
        query.add(QStringLiteral("id"), item.entry.id);
        query.add(QStringLiteral("offset"), QString::number(offset));
        const QUrl url = AppController::_uri(where.host, where.port, QStringLiteral("/share-file"),
                                             joined(_controller._fromParams(), query));
        std::unique_ptr<HttpClientResponse> owner = co_await client.get(url);
        if (!alive)
            throw HttpError(QStringLiteral("gone"));
        if (owner->status() != 200) {
            std::unique_ptr<ByteSource> rest = owner->body();
            co_await peerkit::discardBody(std::move(rest));
            throw HttpError(QStringLiteral("HTTP %1").arg(owner->status()));
        }
        const std::optional<qint64> sealedLength = owner->contentLength();
        if (!sealedLength || *sealedLength <= kStreamHeader)
            throw HttpError(QStringLiteral("the owner's answer has no usable length"));
        const QString label = QStringLiteral("share-file:%1:%2").arg(item.share.id, item.entry.id);
        const quint64 firstChunk = quint64(offset / kStreamChunk);
        qint64 skip = range.start - offset;
        qint64 left = length;
        // The part of a chunk's plaintext that belongs to the range.
        const auto inRange = [&skip, &left](QByteArray bytes) {
            if (skip > 0) {
                const qint64 dropped = std::min<qint64>(skip, bytes.size());
                bytes.remove(0, dropped);
                skip -= dropped;
            }
            if (bytes.size() > left)
                bytes.truncate(left);
            left -= bytes.size();
            return bytes;
        };
        // The first chunk is opened here as soon as it has come: a player that seeks waits for
        // one chunk, not for the worker's first MiB. The rest is opened on worker threads, like
        // a download's.
        std::unique_ptr<ByteSource> body = owner->body();
        const qint64 firstSealed =
            std::min<qint64>(*sealedLength, kStreamHeader + kStreamChunk + kStreamTag);
        QByteArray head;
        while (head.size() < firstSealed) {
            std::optional<QByteArray> piece = co_await body->next();
            if (!alive)
                throw HttpError(QStringLiteral("gone"));
            if (!piece)
                throw HttpConnectionLost(QStringLiteral("the owner's file ended early"));
            head += *piece;
        }
        std::unique_ptr<StreamOpener> opener =
            _controller.keys()->streamOpener(item.share.peerId, key, label, firstChunk);
        opener->begin(head.constData());
        const QByteArray first =
            inRange(opener->open(head.constData() + kStreamHeader, firstSealed - kStreamHeader,
                                 firstSealed == *sealedLength));
        if (!first.isEmpty())
            co_await response.write(first);
        std::unique_ptr<OpenedStreamSource> stream;
        if (left > 0 && firstSealed < *sealedLength) {
            // The same stream from its second chunk: its header again, then what came beyond
            // the first chunk, then the rest of the owner's body.
            QByteArray rest = head.left(kStreamHeader) + head.mid(firstSealed);
            stream = std::make_unique<OpenedStreamSource>(
                _controller.keys()->streamOpener(item.share.peerId, key, label, firstChunk + 1),
                std::make_unique<PrefixedSource>(std::move(rest), std::move(body)));
            while (left > 0) {
                std::optional<QByteArray> piece = co_await stream->next();
                if (!piece)
                    break;
                const QByteArray bytes = inRange(std::move(*piece));
                if (!bytes.isEmpty())
                    co_await response.write(bytes);
            }
        }
        if (stream)
            stream->cancel();
        owner->abort();
        if (left > 0)
            throw HttpConnectionLost(QStringLiteral("the owner's file ended early"));
        co_await response.close();
    } catch (const std::exception &) {
        // The player sees an incomplete reply and may ask again.
        client.abort();
        response.abort();
        co_return;
    }
    client.abort();
}

// --- Previews of remote images ---

std::shared_ptr<PendingThumb> ShareMedia::thumbnail(const RemoteShare &share,
                                                    const ShareEntry &entry) {
    const QString key = QStringList{share.peerId, share.id, entry.id, QString::number(entry.size),
                                    QString::number(entry.mtime)}
                            .join(QLatin1Char('/'));
    if (const auto found = _cache.constFind(key); found != _cache.constEnd())
        return *found;
    auto pending = std::make_shared<PendingThumb>();
    _cache.insert(key, pending);
    _order.append(key);
    if (_order.size() > kThumbCacheEntries)
        _forget(_order.first());
    spawn(_fetchInto(key, pending, share, entry), QStringLiteral("Preview"));
    return pending;
}

void ShareMedia::_forget(const QString &key) {
    _cache.remove(key);
    _order.removeOne(key);
    _cachedBytes -= _sizes.take(key);
}

void ShareMedia::_keep(const QString &key, qint64 bytes) {
    _sizes.insert(key, bytes);
    _cachedBytes += bytes;
    // The oldest go first, but never the one that just came: the screen is waiting for it.
    while (_cachedBytes > _cacheCap && !_order.isEmpty() && _order.first() != key)
        _forget(_order.first());
}

QCoro::Task<> ShareMedia::_fetchInto(QString key, std::shared_ptr<PendingThumb> pending,
                                     RemoteShare share, ShareEntry entry) {
    QPointer<ShareMedia> alive(this);
    // At most three at once, first come first served; a finished fetch hands its turn straight
    // to the first waiter, so that no later caller slips in between.
    if (_running >= kThumbFetches) {
        auto gate = std::make_shared<Gate>();
        _waiting.append(gate);
        co_await qCoro(gate.get(), &Gate::opened);
        if (gate->gone || !alive) {
            pending->finish(std::nullopt);
            co_return;
        }
    } else {
        ++_running;
    }
    std::optional<QByteArray> png;
    try {
        png = co_await _fetchThumb(share, entry);
    } catch (const std::exception &) {
        png.reset();
    }
    if (alive) {
        if (!_waiting.isEmpty())
            _waiting.takeFirst()->open();
        else
            --_running;
        // A fetch that found nothing is asked again next time.
        if (!png && _cache.value(key) == pending)
            _forget(key);
        else if (png && _cache.value(key) == pending)
            _keep(key, png->size());
    }
    pending->finish(png);
}

QCoro::Task<std::optional<QByteArray>> ShareMedia::_fetchThumb(RemoteShare share,
                                                               ShareEntry entry) {
    QPointer<ShareMedia> alive(this);
    const std::optional<PeerAddress> address = _controller._addressOf(share.peerId);
    if (!address)
        co_return std::nullopt;
    ++_fetchesStarted;
    const PeerAddress where = *address;
    HttpClient client;
    client.setConnectTimeout(kOwnerConnect);
    client.setResponseTimeout(kThumbHead);
    std::optional<QByteArray> png;
    try {
        const QByteArray key = co_await _controller._keyOf(share.peerId, where);
        if (!alive)
            throw HttpError(QStringLiteral("gone"));
        HttpQuery query;
        query.add(QStringLiteral("share"), share.id);
        query.add(QStringLiteral("id"), entry.id);
        const QUrl url = AppController::_uri(where.host, where.port, QStringLiteral("/share-thumb"),
                                             joined(_controller._fromParams(), query));
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        const int status = response->status();
        // A preview is small: a reply that says it is longer is not read at all, and one that
        // runs on past a preview's length is cut off there.
        const qint64 most = kMaxPreviewBytes + kSealOverhead;
        const std::optional<qint64> length = response->contentLength();
        if (status != 200 || (length && *length > most))
            throw HttpError(QStringLiteral("no usable preview"));
        std::unique_ptr<ByteSource> body = response->body();
        QByteArray sealed;
        while (const std::optional<QByteArray> piece = co_await body->next()) {
            if (sealed.size() + piece->size() > most) {
                body->cancel();
                throw HttpError(QStringLiteral("the preview is too long"));
            }
            sealed += *piece;
        }
        if (!alive)
            throw HttpError(QStringLiteral("gone"));
        png = _controller.keys()->open(share.peerId, key, QStringLiteral("share-thumb"), sealed);
        // Only what the screen can take is kept; its pixels are read from the header alone.
        if (png && !isPreviewSized(*png))
            png.reset();
    } catch (const std::exception &) {
        png.reset();
    }
    client.abort();
    co_return png;
}

// --- Previews of own images for others ---

QCoro::Task<> ShareMedia::_serveThumb(std::shared_ptr<HttpRequest> request, Sender sender) {
    const HttpQuery &query = request->query();
    const std::shared_ptr<FolderShare> share = _controller.shares()._shareFor(
        query.value(QStringLiteral("share")).value_or(QString()), sender.id);
    if (!share) {
        const QJsonObject answer = errorBody(QStringLiteral("no share"));
        co_await AppController::_reply(request, 404, answer);
        co_return;
    }
    QPointer<ShareMedia> alive(this);
    std::optional<QByteArray> png;
    try {
        png = co_await _thumbFor(share, query.value(QStringLiteral("id")).value_or(QString()));
    } catch (const std::exception &) {
        png.reset();
    }
    if (!alive)
        co_return;
    if (!png) {
        const QJsonObject answer = errorBody(QStringLiteral("no preview"));
        co_await AppController::_reply(request, 404, answer);
        co_return;
    }
    const QByteArray sealed =
        _controller.keys()->seal(sender.id, sender.key, QStringLiteral("share-thumb"), *png);
    co_await AppController::_replyBytes(request, sealed);
}

QCoro::Task<std::optional<QByteArray>> ShareMedia::_thumbFor(std::shared_ptr<FolderShare> share,
                                                             QString id) {
    QPointer<ShareMedia> alive(this);
    // One at a time, in the order asked; a failing one hands the turn on like any other.
    if (_making) {
        auto gate = std::make_shared<Gate>();
        _makeQueue.append(gate);
        co_await qCoro(gate.get(), &Gate::opened);
        if (gate->gone || !alive)
            co_return std::nullopt;
    } else {
        _making = true;
    }
    std::exception_ptr failure;
    std::optional<QByteArray> png;
    try {
        png = co_await _makeThumb(share, id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        if (!_makeQueue.isEmpty())
            _makeQueue.takeFirst()->open();
        else
            _making = false;
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return png;
}

QCoro::Task<std::optional<QByteArray>> ShareMedia::_makeThumb(std::shared_ptr<FolderShare> share,
                                                              QString id) {
    const std::shared_ptr<ShareHub::Readable> file = co_await ShareHub::_open(share, id);
    const Closing closing{file};
    if (file->length > kMaxThumbSource)
        co_return std::nullopt;
    const QString target =
        QStringLiteral("%1/%2.png")
            .arg(thumbFolder(), thumbKey(share->id, id, file->length, file->mtime));
    const QString source = file->path;
    const int mostFiles = _thumbDiskFiles;
    const qint64 mostBytes = _thumbDiskBytes;
    QFuture<std::optional<QByteArray>> making =
        QtConcurrent::run([source, target, mostFiles, mostBytes]() -> std::optional<QByteArray> {
            if (QFileInfo(target).isFile()) {
                if (std::optional<QByteArray> kept = readPreview(target))
                    return kept;
            }
            return makePreview(source, target, mostFiles, mostBytes);
        });
    co_return co_await making;
}

#include "share_media.moc"
