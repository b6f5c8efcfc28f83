// Serving own shares to other devices: listings, files from any 64 KiB boundary, and files that
// others add to a folder share. Every path from a peer is checked step by step against its
// share's folder before the disk sees it.
#include "shares.h"

#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "http.h"
#include "opened_stream_source.h"
#include "sealed_file_source.h"
#include "secure.h"
#include "shown_name.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// An extension longer than this is no extension worth keeping when a name is shortened.
constexpr qsizetype kMostExtensionBytes = 32;

FileError outside(const QString &path) {
    return FileError(path, QStringLiteral("outside the share"));
}

// The path with every link resolved, or the system's reason why it cannot be.
QString resolved(const QString &path) {
    char buffer[PATH_MAX];
    const QByteArray native = QFile::encodeName(path);
    if (!::realpath(native.constData(), buffer))
        throw FileError(path, QString::fromLocal8Bit(std::strerror(errno)));
    return QFile::decodeName(buffer);
}

bool strictlyInside(const QString &path, const QString &root) {
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix) && path.size() > prefix.size();
}

FileError hidden(const QString &path) {
    return FileError(path, QStringLiteral("%1 is hidden").arg(path));
}

// Whether a resolved path below the resolved top of a share passes through a hidden name: a
// link of a plain name may lead into a hidden folder.
bool hiddenBelow(const QString &real, const QString &realRoot) {
    if (!strictlyInside(real, realRoot))
        return false;
    const QString below = real.mid(realRoot.size() + (realRoot.endsWith(QLatin1Char('/')) ? 0 : 1));
    for (const QString &part : below.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (ShareHub::hiddenName(part))
            return true;
    return false;
}

QCoro::Task<> discard(std::shared_ptr<HttpRequest> request) {
    std::unique_ptr<ByteSource> body = request->body();
    co_await peerkit::discardBody(std::move(body));
}

// Answers a failed request whose peer may have gone already: there is nobody left to tell.
QCoro::Task<> replyIfStill(std::shared_ptr<HttpRequest> request, int status, QJsonObject map) {
    try {
        co_await peerkit::reply(request, status, map);
    } catch (const HttpError &) {
    }
}

// Exactly `left` bytes of another source.
class RangeSource : public ByteSource {
public:
    RangeSource(std::unique_ptr<ByteSource> inner, qint64 left)
        : _inner(std::move(inner)), _left(left) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_left <= 0) {
            _inner->cancel();
            co_return std::nullopt;
        }
        std::optional<QByteArray> piece = co_await _inner->next();
        if (!piece)
            co_return std::nullopt;
        if (piece->size() > _left)
            piece->truncate(_left);
        _left -= piece->size();
        co_return piece;
    }
    void cancel() override { _inner->cancel(); }

private:
    std::unique_ptr<ByteSource> _inner;
    qint64 _left;
};

struct CloseWhenDone {
    std::shared_ptr<ShareHub::Readable> file;
    ~CloseWhenDone() { file->close(); }
};

qint64 mtimeOf(const QFileInfo &info) {
    return info.lastModified().toMSecsSinceEpoch();
}

// Whether the disk under `folder` has less room than what was still to come.
bool diskFull(const FileError &e, const QString &folder, qint64 still) {
    if (QString::fromUtf8(e.what()).contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        return true;
    const QStorageInfo disk(folder);
    return disk.isValid() && disk.bytesAvailable() < std::max<qint64>(1, still);
}

qsizetype utf8Size(QStringView text) {
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else {
            bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        }
    }
    return bytes;
}

// The longest start of text that takes at most `room` bytes of UTF-8, ending between two
// characters (a pair of surrogates is one character).
QString cutToBytes(const QString &text, qsizetype room) {
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const char16_t c = text.at(end).unicode();
        const bool pair =
            QChar::isHighSurrogate(c) && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        const qsizetype n = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (bytes + n > room)
            break;
        bytes += n;
        end += pair ? 2 : 1;
    }
    return text.left(end);
}

// A stem shortened to `room` bytes; what the cut leaves at its end as dots or spaces goes too,
// as cleaning takes them off a whole name.
QString cutStem(const QString &stem, qsizetype room) {
    if (utf8Size(stem) <= room)
        return stem;
    QString cut = cutToBytes(stem, room);
    while (!cut.isEmpty() && (cut.back() == QLatin1Char('.') || cut.back().isSpace()))
        cut.chop(1);
    return cut.isEmpty() ? QStringLiteral("_") : cut;
}

} // namespace

std::unique_ptr<ByteSource> ShareHub::Readable::read(qint64 offset) const {
    return std::make_unique<FileSource>(path, offset);
}

std::unique_ptr<ByteSource> ShareHub::Readable::range(qint64 start, qint64 end) const {
    return std::make_unique<RangeSource>(std::make_unique<FileSource>(path, start),
                                         std::max<qint64>(0, end - start + 1));
}

QString ShareHub::_safe(const QString &name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"\\/:*?\"<>|").contains(c))
            out += QLatin1Char('_');
        else
            out += c;
    }
    out = out.trimmed();
    qsizetype lead = 0;
    while (lead < out.size() && out.at(lead) == QLatin1Char('.'))
        ++lead;
    out.remove(0, lead);
    while (!out.isEmpty() && (out.back() == QLatin1Char('.') || out.back() == QLatin1Char(' ')))
        out.chop(1);
    static const QRegularExpression reserved(
        QStringLiteral("^(con|prn|aux|nul|conin\\$|conout\\$|com[0-9¹²³]|lpt[0-9¹²³])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    if (reserved.match(out).hasMatch())
        out.prepend(QLatin1Char('_'));
    if (out.isEmpty())
        out = QStringLiteral("_");
    return fitName(out, kMostNameBytes);
}

QString ShareHub::fitName(const QString &name, qsizetype bytes) {
    if (utf8Size(name) <= bytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 ? name.mid(dot) : QString();
    if (utf8Size(extension) > kMostExtensionBytes)
        extension.clear();
    const QString stem = extension.isEmpty() ? name : name.left(dot);
    return cutStem(stem, bytes - utf8Size(extension)) + extension;
}

QString ShareHub::numberedName(const QString &name, int n) {
    if (n <= 1)
        return fitName(name, kMostNameBytes);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 ? name.mid(dot) : QString();
    QString stem = dot > 0 ? name.left(dot) : name;
    const QString counter = QStringLiteral(" (%1)").arg(n);
    if (utf8Size(stem) + utf8Size(counter) + utf8Size(extension) <= kMostNameBytes)
        return stem + counter + extension;
    // Only a name that would not fit with its counter loses the end of its stem.
    if (utf8Size(extension) > kMostExtensionBytes) {
        stem = name;
        extension.clear();
    }
    return cutStem(stem, kMostNameBytes - utf8Size(counter) - utf8Size(extension)) + counter +
           extension;
}

namespace {

// A path below a share's top, with where it really lies and where the top really lies.
struct Inside {
    QString path;
    QString real;
    QString realRoot;
};

// The resolved form of `part` in the resolved folder `realFolder`: only a link is resolved in
// full; anything else is already where its name says. Throws FileError as realpath() fails.
QString resolvedIn(const QString &realFolder, const QString &part) {
    const QString at = realFolder.endsWith(QLatin1Char('/')) ? realFolder + part
                                                             : realFolder + QLatin1Char('/') + part;
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) != 0)
        throw FileError(at, QString::fromLocal8Bit(std::strerror(errno)));
    return S_ISLNK(st.st_mode) ? resolved(at) : at;
}

Inside inside(const QString &root, const QString &relative) {
    if (relative.isEmpty())
        return Inside{root, QString(), QString()};
    if (relative.contains(QLatin1Char(':')) || relative.contains(QChar(0)) ||
        relative.startsWith(QLatin1Char('/')))
        throw outside(relative);
    QStringList parts;
    for (const QString &part : relative.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (parts.isEmpty())
                throw outside(relative);
            parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    if (parts.isEmpty())
        throw outside(relative);
    Inside found{root, QString(), resolved(root)};
    // Each level on its own: a link on the way that leads out is refused even when the rest of
    // the path would come back in. Each level is resolved from the one above it, so a path of
    // plain folders costs one look at each level rather than a full resolution of each.
    found.real = found.realRoot;
    for (const QString &part : std::as_const(parts)) {
        found.path += QLatin1Char('/') + part;
        found.real = resolvedIn(found.real, part);
        if (!strictlyInside(found.real, found.realRoot))
            throw outside(relative);
    }
    return found;
}

} // namespace

QString ShareHub::insidePath(const QString &root, const QString &relative) {
    return inside(root, relative).path;
}

bool ShareHub::hiddenName(const QString &name) {
    return name.startsWith(QLatin1Char('.')) ||
           name.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("thumbs.db"), Qt::CaseInsensitive) == 0;
}

QString ShareHub::servedPath(const QString &root, const QString &relative) {
    for (const QString &part : relative.split(QLatin1Char('/'))) {
        if (part != QLatin1String(".") && part != QLatin1String("..") && hiddenName(part))
            throw hidden(relative);
    }
    const Inside found = inside(root, relative);
    if (found.path != root && hiddenBelow(found.real, found.realRoot))
        throw hidden(relative);
    return found.path;
}

QCoro::Task<QString> ShareHub::_inside(QString root, QString relative) {
    co_return insidePath(root, relative);
}

QCoro::Task<QList<ShareEntry>> ShareHub::_list(std::shared_ptr<FolderShare> share, QString dir) {
    QList<ShareEntry> entries;
    if (!share->isFolder()) {
        if (!dir.isEmpty())
            throw FileError(dir, QStringLiteral("not a folder"));
        for (qsizetype i = 0; i < share->files.size(); ++i) {
            const SharedFileRef &file = share->files.at(i);
            entries.append(ShareEntry{QString::number(i), file.name, false, file.size, file.mtime});
        }
        co_return entries;
    }
    if (!share->source)
        throw FileError(QString(), QStringLiteral("missing"));
    const QString source = *share->source;
    // The failure comes back with the listing: the worker's exceptions stay on its side.
    struct Listed {
        QList<ShareEntry> entries;
        std::exception_ptr failure;
    };
    QFuture<Listed> listing = QtConcurrent::run([source, dir] {
        Listed listed;
        try {
            listed.entries = listFolderNow(source, dir);
        } catch (...) {
            listed.failure = std::current_exception();
        }
        return listed;
    });
    Listed listed = co_await listing;
    if (listed.failure)
        std::rethrow_exception(listed.failure);
    co_return std::move(listed.entries);
}

QList<ShareEntry> ShareHub::listFolderNow(const QString &source, const QString &dir) {
    QList<ShareEntry> entries;
    const QString folder = servedPath(source, dir);
    const QDir listed(folder);
    if (!QFileInfo(folder).isDir() || !listed.isReadable())
        throw FileError(folder, QStringLiteral("cannot list %1").arg(folder));
    const QString realRoot = resolved(source);
    const QString realFolder = resolved(folder);
    const QString prefix = folder == source ? QString() : QDir(source).relativeFilePath(folder);
    // Each entry's status is read once, straight from the folder's descriptor, and its time
    // taken as the system gives it: a listing of thousands of names is mostly these calls.
    DIR *listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing)
        throw FileError(folder, QStringLiteral("cannot list %1").arg(folder));
    struct Closing {
        DIR *dir;
        ~Closing() { ::closedir(dir); }
    } closing{listing};
    while (const dirent *item = ::readdir(listing)) {
        const char *raw = item->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0)))
            continue;
        const QString name = QFile::decodeName(raw);
        if (hiddenName(name))
            continue;
        bool link = item->d_type == DT_LNK;
        if (item->d_type == DT_UNKNOWN) {
            struct stat own {};
            if (::fstatat(::dirfd(listing), raw, &own, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            link = S_ISLNK(own.st_mode);
        }
        // Its status through any link.
        struct stat st {};
        if (::fstatat(::dirfd(listing), raw, &st, 0) != 0)
            continue; // a broken link, or gone since it was listed
        const bool isDir = S_ISDIR(st.st_mode);
        if (!isDir && !S_ISREG(st.st_mode))
            continue;
        if (link) {
            // A link must lead to something inside the share and not into anything hidden, and
            // a folder link must not lead back to where it lies (a walk would never end).
            QString real;
            try {
                real = resolved(folder + QLatin1Char('/') + name);
            } catch (const FileError &) {
                continue;
            }
            if (!strictlyInside(real, realRoot) || hiddenBelow(real, realRoot))
                continue;
            if (isDir && (real == realFolder || strictlyInside(realFolder, real)))
                continue;
        }
        ShareEntry entry;
        entry.id = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        entry.name = name;
        entry.dir = isDir;
        entry.size = isDir ? 0 : qint64(st.st_size);
        entry.mtime = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        entries.append(entry);
    }
    return entries;
}

void ShareHub::sortListing(QList<ShareEntry> &entries) {
    // Each name lower-cased once, not once for every comparison.
    QList<std::pair<QString, qsizetype>> order;
    order.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        order.append({entries.at(i).name.toLower(), i});
    std::stable_sort(order.begin(), order.end(), [&entries](const auto &a, const auto &b) {
        const bool aDir = entries.at(a.second).dir;
        const bool bDir = entries.at(b.second).dir;
        if (aDir != bDir)
            return aDir;
        return a.first < b.first;
    });
    QList<ShareEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto &[name, at] : std::as_const(order))
        sorted.append(std::move(entries[at]));
    entries = std::move(sorted);
}

QCoro::Task<std::shared_ptr<ShareHub::Readable>> ShareHub::_openPath(QString path) {
    const QFileInfo info(path);
    if (!info.isFile())
        throw FileError(path, QStringLiteral("missing"));
    auto readable = std::make_shared<Readable>();
    readable->path = path;
    readable->length = info.size();
    readable->mtime = mtimeOf(info);
    co_return readable;
}

QCoro::Task<std::shared_ptr<ShareHub::Readable>> ShareHub::_open(std::shared_ptr<FolderShare> share,
                                                                 QString id) {
    if (!share->isFolder()) {
        const std::optional<qint64> index = plainInteger(id);
        if (index && *index >= 0 && *index < share->files.size() && !id.startsWith('-'))
            co_return co_await _openPath(share->files.at(*index).location);
    } else if (!id.isEmpty() && share->source) {
        QString path;
        try {
            path = servedPath(*share->source, id);
        } catch (const FileError &) {
            throw FileError(id, QStringLiteral("no such file"));
        }
        co_return co_await _openPath(path);
    }
    throw FileError(id, QStringLiteral("no such file"));
}

QCoro::Task<QString> ShareHub::_freeName(QString folder, QString name) {
    QString candidate = folder + QLatin1Char('/') + numberedName(name, 1);
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = folder + QLatin1Char('/') + numberedName(name, n);
    co_return candidate;
}

QString ShareHub::moveToFreeName(const QString &from, const QString &folder, const QString &name) {
    const QByteArray source = QFile::encodeName(from);
    for (int n = 1;; ++n) {
        const QString candidate = folder + QLatin1Char('/') + numberedName(name, n);
        const QByteArray target = QFile::encodeName(candidate);
        // The name is chosen and taken in one step: the rename fails when the name is taken,
        // also when another upload took it a moment ago.
        int result = ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(),
                                 RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a hard link is just as exclusive.
            result = ::link(source.constData(), target.constData());
            if (result == 0)
                ::unlink(source.constData());
        }
        if (result == 0)
            return candidate;
        if (errno != EEXIST)
            throw FileError(
                candidate, QStringLiteral("cannot move %1 to %2: %3")
                               .arg(from, candidate, QString::fromLocal8Bit(std::strerror(errno))));
    }
}

QCoro::Task<> ShareHub::_receiveInto(QFile &file, std::unique_ptr<ByteSource> stream, qint64 size) {
    const QString path = file.fileName();
    if (!file.isOpen() && !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        stream->cancel();
        throw FileError(path, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    }
    qint64 total = 0;
    bool over = false;
    ByteSource *raw = stream.get();
    // Closed however the writing ends.
    struct Closing {
        QFile &file;
        ~Closing() { file.close(); }
    } closing{file};
    {
        if (auto *opened = dynamic_cast<OpenedStreamSource *>(raw)) {
            // Opening and writing run on the stream's workers; the loop only feeds them.
            const std::function<void(qint64)> count = [&](qint64 n) {
                total += n;
                if (total > size && !over) {
                    over = true;
                    opened->cancel();
                }
            };
            const bool whole = co_await opened->writeTo(file, count);
            if (!whole && !over)
                throw std::runtime_error("the stream was called off");
        } else {
            while (std::optional<QByteArray> piece = co_await raw->next()) {
                total += piece->size();
                if (total > size) {
                    over = true;
                    raw->cancel();
                    break;
                }
                if (file.write(*piece) != piece->size())
                    throw FileError(
                        path, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
            }
        }
    }
    file.close();
    if (over)
        throw FileError(path, QStringLiteral("got more than %1 bytes").arg(size));
    const qint64 length = QFileInfo(path).size();
    if (length != size)
        throw FileError(path, QStringLiteral("got %1 of %2 bytes").arg(length).arg(size));
}

std::shared_ptr<FolderShare> ShareHub::_shareFor(const QString &shareId,
                                                 const QString &peerId) const {
    for (const auto &share : mine) {
        if (share->id == shareId && share->levelFor(peerId) != ShareLevel::none)
            return share;
    }
    return nullptr;
}

QCoro::Task<> ShareHub::_serveShares(std::shared_ptr<HttpRequest> request, Sender sender) {
    QJsonArray list;
    for (const auto &share : std::as_const(mine)) {
        const ShareLevel level = share->levelFor(sender.id);
        if (level == ShareLevel::none || share->missing)
            continue;
        QJsonObject described{{QStringLiteral("id"), share->id},
                              {QStringLiteral("name"), share->name},
                              {QStringLiteral("kind"), share->kind},
                              {QStringLiteral("everyone"), share->everyone != ShareLevel::none}};
        if (!share->isFolder())
            described.insert(QStringLiteral("count"), double(share->files.size()));
        if (level == ShareLevel::add)
            described.insert(QStringLiteral("writable"), true);
        list.append(described);
    }
    const QJsonObject answer{{QStringLiteral("shares"), list}};
    const QString purpose = QStringLiteral("shares");
    co_await _controller._replySealed(request, sender, purpose, answer);
}

QCoro::Task<> ShareHub::_serveList(std::shared_ptr<HttpRequest> request, Sender sender) {
    const HttpQuery &query = request->query();
    const QString shareId = query.value(QStringLiteral("share")).value_or(QString());
    const std::shared_ptr<FolderShare> share = _shareFor(shareId, sender.id);
    if (!share) {
        const QJsonObject answer = errorBody(QStringLiteral("no share"));
        co_await _controller._reply(request, 404, answer);
        co_return;
    }
    QPointer<ShareHub> alive(this);
    const QString dir = query.value(QStringLiteral("dir")).value_or(QString());
    QList<ShareEntry> entries;
    bool listed = false;
    try {
        entries = co_await _list(share, dir);
        listed = true;
    } catch (const std::exception &) {
    }
    if (!alive)
        co_return;
    // The share may have been withdrawn from the sender while its folder was read.
    if (_shareFor(shareId, sender.id) != share) {
        const QJsonObject answer = errorBody(QStringLiteral("no share"));
        co_await _controller._reply(request, 404, answer);
        co_return;
    }
    if (!listed) {
        const QJsonObject answer = errorBody(QStringLiteral("not found"));
        co_await _controller._reply(request, 404, answer);
        co_return;
    }
    // Sorted beside the listing, off the loop: a folder may hold a hundred thousand names.
    QFuture<QList<ShareEntry>> sorting =
        QtConcurrent::run([entries = std::move(entries)]() mutable {
            sortListing(entries);
            return entries;
        });
    entries = co_await sorting;
    QJsonArray list;
    for (qsizetype i = 0; i < entries.size() && i < mostListed; ++i)
        list.append(entries.at(i).toWire());
    QJsonObject answer{{QStringLiteral("entries"), list}};
    // Says the listing was cut, so that a sync never takes what it did not see for absent.
    // Older devices read only "entries".
    if (entries.size() > mostListed)
        answer.insert(QStringLiteral("more"), true);
    const QString purpose = QStringLiteral("share-list");
    co_await _controller._replySealed(request, sender, purpose, answer);
}

QCoro::Task<> ShareHub::_serveFile(std::shared_ptr<HttpRequest> request, Sender sender) {
    const HttpQuery &query = request->query();
    const std::optional<QString> offsetText = query.value(QStringLiteral("offset"));
    const qint64 offset = offsetText ? plainInteger(*offsetText).value_or(-1) : 0;
    const QString shareId = query.value(QStringLiteral("share")).value_or(QString());
    const std::shared_ptr<FolderShare> share = _shareFor(shareId, sender.id);
    if (!share) {
        const QJsonObject answer = errorBody(QStringLiteral("no share"));
        co_await _controller._reply(request, 404, answer);
        co_return;
    }
    const QString id = query.value(QStringLiteral("id")).value_or(QString());
    std::shared_ptr<Readable> file;
    try {
        file = co_await _open(share, id);
    } catch (const std::exception &) {
    }
    if (!file) {
        const QJsonObject answer = errorBody(QStringLiteral("not found"));
        co_await _controller._reply(request, 404, answer);
        co_return;
    }
    if (offset < 0 || offset > file->length || offset % kStreamChunk != 0) {
        file->close();
        const QJsonObject answer = errorBody(QStringLiteral("offset"));
        co_await _controller._reply(request, 400, answer);
        co_return;
    }
    // Reading and sealing run on worker threads; the loop only moves the sealed chunks on. The
    // chunks are numbered from the start of the file, so a resumed transfer goes on counting.
    std::unique_ptr<SealedFileSource> source;
    try {
        source = std::make_unique<SealedFileSource>(
            _controller.keys()->streamSealer(sender.id, sender.key,
                                             QStringLiteral("share-file:%1:%2").arg(shareId, id),
                                             offset / kStreamChunk),
            file->path, offset);
    } catch (const FileError &) {
    }
    if (!source) {
        file->close();
        const QJsonObject answer = errorBody(QStringLiteral("not found"));
        co_await _controller._reply(request, 404, answer);
        co_return;
    }
    const qint64 remaining = source->length();
    auto &response = request->response();
    response.setStatus(200);
    response.setHeader("Content-Type", "application/octet-stream");
    response.setHeader("x-corvane-size", QByteArray::number(offset + remaining));
    // Lets a resuming client tell whether the file is still the one its partial copy began as.
    response.setHeader("x-corvane-mtime", QByteArray::number(file->mtime));
    response.setContentLength(sealedStreamSize(remaining));
    // The file is closed however the body ends; a failure while streaming passes on and
    // breaks the connection.
    const CloseWhenDone closing{file};
    std::unique_ptr<ByteSource> sealed = std::move(source);
    while (std::optional<QByteArray> piece = co_await sealed->next()) {
        const QByteArray bytes = *piece;
        co_await response.write(bytes);
    }
    co_await response.close();
}

QCoro::Task<> ShareHub::_serveUpload(std::shared_ptr<HttpRequest> request, Sender sender) {
    const HttpQuery &query = request->query();
    const std::shared_ptr<FolderShare> share =
        _shareFor(query.value(QStringLiteral("share")).value_or(QString()), sender.id);
    if (!share) {
        co_await discard(request);
        const QJsonObject answer = errorBody(QStringLiteral("no share"));
        co_await _controller._reply(request, 404, answer);
        co_return;
    }
    if (!share->canAdd(sender.id)) {
        co_await discard(request);
        const QJsonObject answer = errorBody(QStringLiteral("read only"));
        co_await _controller._reply(request, 403, answer);
        co_return;
    }
    const QString name = query.value(QStringLiteral("name")).value_or(QString());
    const QString sizeText = query.value(QStringLiteral("size")).value_or(QString());
    const std::optional<qint64> size =
        sizeText.startsWith(QLatin1Char('-')) ? std::nullopt : plainInteger(sizeText);
    // The body must be the sealed stream of exactly the announced size, so that no upload can
    // write more than it said it would.
    if (!size || name.isEmpty() || request->contentLength() != sealedStreamSize(*size)) {
        co_await discard(request);
        const QJsonObject answer = errorBody(QStringLiteral("bad file"));
        co_await _controller._reply(request, 400, answer);
        co_return;
    }
    co_await _serveUploadInto(request, sender, share, name, *size);
}

QCoro::Task<> ShareHub::_serveUploadInto(std::shared_ptr<HttpRequest> request, Sender sender,
                                         std::shared_ptr<FolderShare> share, QString name,
                                         qint64 size) {
    const HttpQuery &query = request->query();
    const QString clean = _safe(name);
    QStringList parts;
    for (const QString &part :
         query.value(QStringLiteral("path")).value_or(QString()).split(QLatin1Char('/'))) {
        if (!part.trimmed().isEmpty())
            parts.append(_safe(part));
    }
    const QString source = share->source.value_or(QString());
    const QString shareName = share->name;
    QString part;
    QString folder = source;
    std::optional<QString> finalPath;
    std::optional<int> failure;
    try {
        std::unique_ptr<ByteSource> stream = std::make_unique<OpenedStreamSource>(
            _controller.keys()->streamOpener(
                sender.id, sender.key, QStringLiteral("share-upload:%1:%2").arg(share->id, name)),
            request->body());
        QString target;
        try {
            // Nothing of a name the listing hides is made, not even a folder on the way.
            for (const QString &level : std::as_const(parts))
                if (hiddenName(level))
                    throw hidden(level);
            if (hiddenName(clean))
                throw hidden(clean);
            target = servedPath(source, query.value(QStringLiteral("dir")).value_or(QString()));
            if (!QFileInfo(target).isDir())
                throw FileError(target, QStringLiteral("not a folder"));
            // Every level that is there is checked before any is made; then the missing ones
            // are made one at a time, each checked again once it exists.
            const QDir root(source);
            QString at = target;
            qsizetype missingFrom = parts.size();
            for (qsizetype i = 0; i < parts.size(); ++i) {
                at += QLatin1Char('/') + parts.at(i);
                const QFileInfo level(at);
                if (!level.exists() && !level.isSymLink()) {
                    missingFrom = i;
                    break;
                }
                servedPath(source, root.relativeFilePath(at));
                if (!QFileInfo(at).isDir())
                    throw FileError(at, QStringLiteral("not a folder"));
            }
            at = target;
            for (qsizetype i = 0; i < parts.size(); ++i) {
                at += QLatin1Char('/') + parts.at(i);
                if (i < missingFrom)
                    continue;
                if (!QDir().mkdir(at) && !QFileInfo(at).isDir())
                    throw FileError(at, QStringLiteral("cannot make the folder %1").arg(at));
                servedPath(source, root.relativeFilePath(at));
            }
            target = at;
            folder = target;
            part = target + QStringLiteral("/.") + fitName(clean, kPartNameBytes) +
                   QLatin1Char('.') + newId(4) + QStringLiteral(".corvane-part");
            QFile file(part);
            if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                throw FileError(part,
                                QStringLiteral("cannot open %1: %2").arg(part, file.errorString()));
            co_await _receiveInto(file, std::move(stream), size);
            finalPath = moveToFreeName(part, target, clean);
        } catch (const FileError &e) {
            const qint64 written = part.isEmpty() ? 0 : QFileInfo(part).size();
            _controller.log(QStringLiteral("Could not save a file into %1: %2")
                                .arg(shareName, QString::fromUtf8(e.what())));
            failure = diskFull(e, folder, size - written) ? 507 : 404;
        }
    } catch (const std::exception &e) {
        _controller.log(QStringLiteral("Upload into %1 stopped: %2")
                            .arg(shareName, QString::fromUtf8(e.what())));
        failure = 400;
    }
    if (failure) {
        if (!part.isEmpty())
            QFile::remove(part);
        const QString reason =
            *failure == 400 ? QStringLiteral("failed") : QStringLiteral("could not save");
        const QJsonObject answer = errorBody(reason);
        co_await replyIfStill(request, *failure, answer);
        co_return;
    }
    const QString finalName = QFileInfo(*finalPath).fileName();
    const QString who = _controller.nameOf(sender.id, sender.name);
    _controller.log(QStringLiteral("%1 added %2 to %3").arg(who, finalName, shareName));
    if (!_controller.muted.contains(sender.id))
        spawn(Background::notify(sender.id, shownName(who),
                                 QStringLiteral("Added \"%1\" to your shared folder %2")
                                     .arg(shownName(finalName), shownName(shareName))));
    // Where the file really is, for a device that keeps a folder in step with this one: the
    // name may have been cleaned, shortened or given a counter, and so may its folders.
    const QJsonObject saved{{QStringLiteral("name"), finalName},
                            {QStringLiteral("path"), QDir(source).relativeFilePath(*finalPath)}};
    co_await replyIfStill(request, 200, saved);
}
