// Folder sync: the stored pairs, the plan of one sync, and carrying it out over the share routes.
// Names from the other device become local paths only as plain single components, each folder
// level opened without following links; a local file is replaced only while it is still as it
// was listed, and atomically.
#include "folder_sync.h"

#include "app_controller.h"
#include "async.h"
#include "http.h"
#include "opened_stream_source.h"
#include "sealed_file_source.h"
#include "secure.h"
#include "shares.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kFolderSyncs = QStringLiteral("folder_syncs");
constexpr int kPeriodMs = 60000;
constexpr int kFirstRunMs = 8000;
constexpr auto kTransferConnect = std::chrono::seconds(5);
constexpr auto kFileResponse = std::chrono::seconds(15);
constexpr auto kUploadResponse = std::chrono::seconds(60);
constexpr auto kStall = std::chrono::seconds(30);
// The longest name a file system here holds, in bytes.
constexpr qsizetype kMostNameBytes = 255;
// Files up to this size are opened on the loop rather than on a worker.
constexpr qint64 kSmallFile = 256 * 1024;
// Transfers of one sync under way at once: a sync of many small files is bound by round trips.
constexpr int kAtOnce = 8;

using share_format::wholeNumber;
using share_format::wrong;

QString text(const QJsonObject &map, const char *key) {
    const QJsonValue value = map.value(QLatin1String(key));
    if (!value.isString())
        wrong(QStringLiteral("\"%1\" is not text").arg(QLatin1String(key)));
    return value.toString();
}

std::optional<QString> optionalText(const QJsonObject &map, const char *key) {
    const QJsonValue value = map.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        wrong(QStringLiteral("\"%1\" is neither text nor null").arg(QLatin1String(key)));
    return value.toString();
}

// A failure the user is shown as it is.
class SyncFailure : public std::runtime_error {
public:
    explicit SyncFailure(const QString &text) : std::runtime_error(text.toStdString()) {}
};

// A failure of one file alone (the other device refused it, or it came cut short): that file
// is passed over and named, and the sync goes on with the others.
class FileFailure : public SyncFailure {
public:
    using SyncFailure::SyncFailure;
};

// A local file changed between its listing and the end of its sending: it is still being
// written, and goes with a later sync.
class StillChanging : public SyncFailure {
public:
    using SyncFailure::SyncFailure;
};

// The words for a file passed over, or none when the failure is the whole sync's: the device
// gone or the link lost end the sync.
std::optional<QString> ownFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FileFailure &e) {
        return QString::fromUtf8(e.what());
    } catch (const FileError &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return std::nullopt;
}

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

qint64 mtimeMs(const struct stat &st) {
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Whether a local file is still the plain file of the size and time it was listed with.
bool asListed(const LocalFile &file) {
    struct stat st {};
    return ::lstat(QFile::encodeName(file.full).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           qint64(st.st_size) == file.size && mtimeMs(st) == file.mtime;
}

// A local file's sealed stream that holds its last piece back until the file, read to its end,
// is seen still as listed: a file that changed while it was read is broken off before the
// other side has all of it, so a half-written file is never taken there for a whole one.
class SteadySource : public ByteSource {
public:
    SteadySource(std::unique_ptr<ByteSource> inner, LocalFile file)
        : _inner(std::move(inner)), _file(std::move(file)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_ended)
            co_return std::nullopt;
        if (!_held) {
            _held = co_await _inner->next();
            if (!_held) {
                _ended = true;
                _check();
                co_return std::nullopt;
            }
        }
        std::optional<QByteArray> following = co_await _inner->next();
        if (!following) {
            _ended = true;
            _check();
        }
        std::optional<QByteArray> out = std::exchange(_held, std::move(following));
        co_return out;
    }
    void cancel() override { _inner->cancel(); }

private:
    void _check() const {
        if (!asListed(_file))
            throw StillChanging(QStringLiteral("%1 changed while it was sent").arg(_file.full));
    }
    std::unique_ptr<ByteSource> _inner;
    LocalFile _file;
    std::optional<QByteArray> _held;
    bool _ended = false;
};

// Closes a descriptor however a scope ends.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

void walkFolder(int dirFd, const QString &full, const QString &relative, LocalListing &out) {
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    QList<std::pair<QByteArray, bool>> found;
    while (dirent *item = ::readdir(dir)) {
        const char *name = item->d_name;
        // What a share's listing leaves out is left out here too, and with it "." and "..":
        // the other side would never list it, nor take it.
        if (name[0] == '.')
            continue;
        const QString decoded = QFile::decodeName(name);
        if (ShareHub::hiddenName(decoded))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            const QString path =
                relative.isEmpty() ? decoded : relative + QLatin1Char('/') + decoded;
            out.append({path, LocalFile{full + QLatin1Char('/') + decoded, qint64(st.st_size),
                                        mtimeMs(st)}});
        } else if (S_ISDIR(st.st_mode)) {
            found.append({QByteArray(name), true});
        }
    }
    for (const auto &[name, isDir] : std::as_const(found)) {
        Q_UNUSED(isDir);
        const int sub = ::openat(::dirfd(dir), name.constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        const QString decoded = QFile::decodeName(name);
        walkFolder(sub, full + QLatin1Char('/') + decoded,
                   relative.isEmpty() ? decoded : relative + QLatin1Char('/') + decoded, out);
    }
    ::closedir(dir);
}

// The folder of `relative` (its components before the last) below root, each level opened
// without following a link and made when missing. None when something other than a folder is
// in the way; throws FileError when a level cannot be made.
std::optional<Fd> openFolderOf(const QString &root, const QStringList &parts) {
    Fd at(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0)
        throw FileError(root, QStringLiteral("cannot open %1: %2").arg(root, systemError(errno)));
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts.at(i));
        int next =
            ::openat(at.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(at.fd, name.constData(), 0777) != 0 && errno != EEXIST)
                throw FileError(parts.at(i), QStringLiteral("cannot make the folder %1: %2")
                                                 .arg(parts.at(i), systemError(errno)));
            next =
                ::openat(at.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0)
            return std::nullopt; // a link, a file or something stranger: never gone through
        at = Fd(next);
    }
    return std::optional<Fd>(std::move(at));
}

// Renames, replacing what is there or, with `noReplace`, only when the name is free. 0 or the
// system's error (EEXIST: the name is taken).
int renameInto(int fromDir, const char *from, int toDir, const char *to, bool noReplace) {
    if (!noReplace)
        return ::renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
    if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without that rename: a hard link is just as exclusive.
    if (::linkat(fromDir, from, toDir, to, 0) != 0)
        return errno;
    ::unlinkat(fromDir, from, 0);
    return 0;
}

void flush(int dirFd, const char *path, const QString &shown) {
    Fd data(::openat(dirFd, path, O_RDONLY | O_CLOEXEC));
    if (data.fd < 0 || ::fdatasync(data.fd) != 0)
        throw FileError(shown,
                        QStringLiteral("cannot flush %1: %2").arg(shown, systemError(errno)));
}

// Copies a file into a new hidden file of the folder (for a folder on another file system than
// the temporary file); its name.
QByteArray copyBeside(const QString &from, int dirFd, const QByteArray &name) {
    const QByteArray temp = "." + name.left(200) + "." + newId(4).toLatin1() + ".corvane-sync";
    Fd out(::openat(dirFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd < 0)
        throw FileError(from, QStringLiteral("cannot write beside %1: %2")
                                  .arg(QFile::decodeName(name), systemError(errno)));
    QFile in(from);
    bool ok = in.open(QIODevice::ReadOnly);
    while (ok) {
        const QByteArray piece = in.read(1 << 20);
        if (piece.isEmpty())
            break;
        ok = ::write(out.fd, piece.constData(), size_t(piece.size())) == piece.size();
    }
    if (!ok || in.error() != QFileDevice::NoError) {
        const int code = errno;
        ::unlinkat(dirFd, temp.constData(), 0);
        throw FileError(
            from,
            QStringLiteral("cannot copy %1: %2").arg(QFile::decodeName(name), systemError(code)));
    }
    return temp;
}

struct Placed {
    bool placed = false;
    qint64 mtime = 0;
};

// Gives a file the modification time `ms`, leaving its access time.
void stampFile(int dirFd, const char *path, qint64 ms, const QString &shown) {
    const timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
    if (::utimensat(dirFd, path, times, AT_SYMLINK_NOFOLLOW) != 0)
        throw FileError(
            shown, QStringLiteral("cannot set the time of %1: %2").arg(shown, systemError(errno)));
}

// Puts the fetched temporary file at the relative path (parts) below root. A replaced file must
// still be a plain file of the listed size and time at the moment it is replaced, and is
// replaced atomically by a file already flushed to the disk; a new file never replaces
// anything. With a stamp, the placed file has that modification time. Runs on a worker.
Placed place(QString root, QStringList parts, QString temp, std::optional<LocalFile> replacing,
             std::optional<qint64> stamp) {
    Placed outcome;
    const std::optional<Fd> folder = openFolderOf(root, parts);
    if (!folder)
        return outcome;
    const QByteArray name = QFile::encodeName(parts.last());
    const QByteArray from = QFile::encodeName(temp);
    const bool noReplace = !replacing;
    if (stamp)
        stampFile(AT_FDCWD, from.constData(), *stamp, temp);
    if (replacing) {
        struct stat st {};
        const bool still = ::fstatat(folder->fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode) && qint64(st.st_size) == replacing->size &&
                           mtimeMs(st) == replacing->mtime;
        if (!still)
            return outcome; // changed here meanwhile: the next sync sees it
        // The old bytes go only once the new ones are surely on the disk.
        flush(AT_FDCWD, from.constData(), temp);
    }
    int result = renameInto(AT_FDCWD, from.constData(), folder->fd, name.constData(), noReplace);
    if (result == EXDEV) {
        const QByteArray copy = copyBeside(temp, folder->fd, name);
        try {
            if (stamp)
                stampFile(folder->fd, copy.constData(), *stamp, temp);
            if (replacing)
                flush(folder->fd, copy.constData(), temp);
        } catch (const FileError &) {
            ::unlinkat(folder->fd, copy.constData(), 0);
            throw;
        }
        result = renameInto(folder->fd, copy.constData(), folder->fd, name.constData(), noReplace);
        if (result != 0)
            ::unlinkat(folder->fd, copy.constData(), 0);
    }
    if (result == EEXIST && noReplace)
        return outcome; // something came to be there: left as it is
    if (result != 0)
        throw FileError(temp, QStringLiteral("cannot place %1: %2")
                                  .arg(QFile::decodeName(name), systemError(result)));
    struct stat st {};
    if (::fstatat(folder->fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        outcome.mtime = mtimeMs(st);
    outcome.placed = true;
    return outcome;
}

// place() on the caller's thread: the placed file's modification time, or none.
std::optional<qint64> placeNow(const QString &root, const QStringList &parts, const QString &temp,
                               const std::optional<LocalFile> &replacing,
                               std::optional<qint64> stamp) {
    const Placed placed = place(root, parts, temp, replacing, stamp);
    return placed.placed ? std::optional<qint64>(placed.mtime) : std::nullopt;
}

QString joined(const QString &folder, const QString &name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

SyncAction recordOf(const QString &path, const SyncedFile &as) {
    SyncAction record;
    record.kind = SyncAction::Kind::record;
    record.path = path;
    record.as = as;
    return record;
}

bool plainPath(const QString &path) {
    if (path.isEmpty())
        return false;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (!FolderSync::isPlainName(part))
            return false;
    }
    return true;
}

// Whether the file changed against what was in step: its size, or a time that was recorded.
bool changed(qint64 size, qint64 mtime, qint64 wasSize, const std::optional<qint64> &wasMtime) {
    return size != wasSize || (wasMtime && *wasMtime != mtime);
}

// A conflict copy deleted here is forgotten; the name may be the user's own again.
void forgetCopiesGone(SyncPair &pair, const LocalListing &local) {
    if (pair.conflictCopies.empty())
        return;
    QSet<QString> present;
    for (const auto &[path, file] : local)
        if (pair.conflictCopies.count(path))
            present.insert(path);
    std::erase_if(pair.conflictCopies,
                  [&](const QString &copy) { return !present.contains(copy); });
}

} // namespace

QJsonObject SyncPair::toJson() const {
    QJsonObject sizes;
    QJsonObject times;
    QJsonObject paths;
    for (const auto &[path, file] : synced) {
        sizes.insert(path, QJsonArray{double(file.remote), double(file.local)});
        if (const auto there = remotePaths.find(path); there != remotePaths.end())
            paths.insert(path, there->second);
        if (file.localMtime || file.remoteMtime)
            times.insert(path, QJsonArray{file.localMtime ? QJsonValue(double(*file.localMtime))
                                                          : QJsonValue(QJsonValue::Null),
                                          file.remoteMtime ? QJsonValue(double(*file.remoteMtime))
                                                           : QJsonValue(QJsonValue::Null)});
    }
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("peerId"), peerId},
                       {QStringLiteral("shareId"), shareId},
                       {QStringLiteral("shareName"), shareName},
                       {QStringLiteral("local"), local},
                       {QStringLiteral("localName"), localName},
                       {QStringLiteral("bookmark"),
                        bookmark ? QJsonValue(*bookmark) : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("synced"), sizes},
                       {QStringLiteral("syncedTimes"), times}};
    if (!fetching.empty()) {
        QJsonObject underWay;
        for (const auto &[path, remote] : fetching)
            underWay.insert(path, QJsonArray{double(remote.first), double(remote.second)});
        object.insert(QStringLiteral("fetching"), underWay);
    }
    if (!paths.isEmpty())
        object.insert(QStringLiteral("syncedPaths"), paths);
    if (!conflictCopies.empty()) {
        QJsonArray copies;
        for (const QString &copy : conflictCopies)
            copies.append(copy);
        object.insert(QStringLiteral("conflictCopies"), copies);
    }
    return object;
}

SyncPair SyncPair::fromJson(const QJsonValue &value) {
    if (!value.isObject())
        wrong(QStringLiteral("a pair is not an object"));
    const QJsonObject map = value.toObject();
    SyncPair pair;
    pair.id = text(map, "id");
    pair.peerId = text(map, "peerId");
    pair.shareId = text(map, "shareId");
    pair.local = text(map, "local");
    pair.shareName = optionalText(map, "shareName").value_or(QStringLiteral("Shared folder"));
    pair.localName = optionalText(map, "localName").value_or(QStringLiteral("Folder"));
    pair.bookmark = optionalText(map, "bookmark");
    const QJsonValue synced = map.value(QStringLiteral("synced"));
    if (!synced.isUndefined() && !synced.isNull()) {
        if (!synced.isObject())
            wrong(QStringLiteral("\"synced\" is not an object"));
        const QJsonObject entries = synced.toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (!it.value().isArray() || it.value().toArray().size() != 2)
                continue;
            const QJsonArray sizes = it.value().toArray();
            const auto remote = wholeNumber(sizes.at(0));
            const auto local = wholeNumber(sizes.at(1));
            if (!remote || !local)
                wrong(QStringLiteral("a size in \"synced\" is not a whole number"));
            pair.synced[it.key()] = SyncedFile{*local, *remote, std::nullopt, std::nullopt};
        }
    }
    // Written beside "synced" by newer versions; anything odd in it only loses the times.
    const QJsonObject times = map.value(QStringLiteral("syncedTimes")).toObject();
    for (auto it = times.begin(); it != times.end(); ++it) {
        const auto found = pair.synced.find(it.key());
        const QJsonArray both = it.value().toArray();
        if (found == pair.synced.end() || both.size() != 2)
            continue;
        found->second.localMtime = wholeNumber(both.at(0));
        found->second.remoteMtime = wholeNumber(both.at(1));
    }
    // Likewise: an entry that cannot be read is a fetch the next run does not recognise.
    const QJsonObject underWay = map.value(QStringLiteral("fetching")).toObject();
    for (auto it = underWay.begin(); it != underWay.end(); ++it) {
        const QJsonArray both = it.value().toArray();
        if (both.size() != 2)
            continue;
        const auto size = wholeNumber(both.at(0));
        const auto mtime = wholeNumber(both.at(1));
        if (size && mtime)
            pair.fetching[it.key()] = {*size, *mtime};
    }
    // Likewise: an odd entry only loses where the other device holds that file.
    const QJsonObject paths = map.value(QStringLiteral("syncedPaths")).toObject();
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (pair.synced.count(it.key()) && it.value().isString() &&
            plainPath(it.value().toString()))
            pair.remotePaths[it.key()] = it.value().toString();
    }
    for (const QJsonValue &copy : map.value(QStringLiteral("conflictCopies")).toArray())
        if (copy.isString())
            pair.conflictCopies.insert(copy.toString());
    return pair;
}

QByteArray encodeSyncList(const QList<std::shared_ptr<SyncPair>> &pairs) {
    QJsonArray list;
    for (const auto &pair : pairs)
        list.append(pair->toJson());
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

SyncListReading decodeSyncList(const QByteArray &text) {
    SyncListReading reading;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        reading.error = error.errorString();
        return reading;
    }
    if (!doc.isArray()) {
        reading.error = QStringLiteral("not a list");
        return reading;
    }
    try {
        for (const QJsonValue &item : doc.array())
            reading.pairs.append(SyncPair::fromJson(item));
    } catch (const ShareFormatError &e) {
        reading.error = QString::fromUtf8(e.what());
    }
    return reading;
}

// --- The plan ---

bool FolderSync::isPlainName(const QString &name) {
    return !name.isEmpty() && !ShareHub::hiddenName(name) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QChar(0)) && QFile::encodeName(name).size() <= kMostNameBytes;
}

QString FolderSync::safeName(const QString &name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name)
        out += c.unicode() < 0x20 || QStringView(u"\\/:*?\"<>|").contains(c) ? QChar(u'_') : c;
    return out.trimmed();
}

QString FolderSync::conflictName(const QString &path, const QString &peerName) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > slash + 1;
    const QString stem = hasExtension ? path.left(dot) : path;
    const QString extension = hasExtension ? path.mid(dot) : QString();
    return stem + QStringLiteral(" (from ") + safeName(peerName) + QLatin1Char(')') + extension;
}

bool FolderSync::isConflictCopy(const QString &path) {
    static const QRegularExpression mark(QStringLiteral(" \\(from [^)]*\\)(\\.[^./]*)?$"));
    return mark.match(path).hasMatch();
}

void FolderSync::adoptFetched(SyncPair &pair, const LocalListing &local) {
    if (pair.fetching.empty())
        return;
    for (const auto &[path, file] : local) {
        const auto found = pair.fetching.find(path);
        if (found == pair.fetching.end())
            continue;
        const auto [size, mtime] = found->second;
        // The copy placed here carries the other side's time: a file of that size and time
        // is the one fetched, whatever was recorded before it.
        if (file.size == size && file.mtime == mtime)
            pair.synced[path] = SyncedFile{size, size, mtime, mtime};
    }
    pair.fetching.clear();
}

bool FolderSync::isConflictCopyOf(const QString &path, const QString &peerName) {
    const QString mark = QStringLiteral(" (from ") + safeName(peerName) + QLatin1Char(')');
    const QStringView name = QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.size() > mark.size() && name.endsWith(mark))
        return true;
    // The mark goes before the extension, which a name of the device may look like too.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > mark.size() && name.left(dot).endsWith(mark);
}

QString FolderSync::savedPath(const QString &path, const QByteArray &answer) {
    const QJsonObject reply = QJsonDocument::fromJson(answer).object();
    const QJsonValue saved = reply.value(QStringLiteral("path"));
    if (saved.isString() && plainPath(saved.toString()))
        return saved.toString();
    const QJsonValue name = reply.value(QStringLiteral("name"));
    if (name.isString() && isPlainName(name.toString())) {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        return joined(slash < 0 ? QString() : path.left(slash), name.toString());
    }
    return path;
}

QList<SyncAction> FolderSync::plan(const RemoteTree &remote, const LocalListing &local,
                                   const std::map<QString, SyncedFile> &synced, bool writable,
                                   const QString &peerName,
                                   const std::map<QString, QString> &remotePaths,
                                   const std::set<QString> &copies) {
    QHash<QString, const LocalFile *> here;
    here.reserve(local.size());
    for (const auto &[path, file] : local)
        here.insert(path, &file);
    // Files sent from here that the other device saved under another name: its path -> ours.
    QHash<QString, QString> sentAs;
    for (const auto &[path, there] : remotePaths)
        if (there != path && synced.count(path))
            sentAs.insert(there, path);
    QSet<QString> paired; // local paths that a remote file is paired with
    QList<SyncAction> actions;
    for (const auto &[remotePath, entry] : remote.files) {
        // A path from the other device is only taken as plain components.
        if (!plainPath(remotePath))
            continue;
        const QString path = sentAs.value(remotePath, remotePath);
        paired.insert(path);
        const auto prevAt = synced.find(path);
        const SyncedFile *prev = prevAt == synced.end() ? nullptr : &prevAt->second;
        const LocalFile *mine = here.value(path, nullptr);
        SyncAction fetch;
        fetch.kind = SyncAction::Kind::fetch;
        fetch.path = path;
        fetch.entry = entry;
        if (path != remotePath)
            fetch.remotePath = remotePath;
        const auto pairedWith = remotePaths.find(path);
        if (prev && pairedWith != remotePaths.end() && pairedWith->second != remotePath) {
            // The file here is in step with another one there, which took a free name when it
            // was sent: this one is the other device's own and comes beside it.
            fetch.target = conflictName(path, peerName);
            fetch.conflict = true;
            if (!here.contains(fetch.target) && plainPath(fetch.target))
                actions.append(fetch);
            continue;
        }
        if (!mine && prev)
            continue; // deleted here after it was in step: not fetched again
        if (!mine) {
            fetch.target = path;
        } else if (!prev) {
            if (mine->size == entry.size) {
                actions.append(
                    recordOf(path, SyncedFile{mine->size, entry.size, mine->mtime, entry.mtime}));
                continue;
            }
            fetch.target = conflictName(path, peerName);
            fetch.conflict = true;
        } else {
            const bool localChanged =
                changed(mine->size, mine->mtime, prev->local, prev->localMtime);
            if (!changed(entry.size, entry.mtime, prev->remote, prev->remoteMtime)) {
                // Unchanged there. A pair stored without times learns them now.
                if (!localChanged && (!prev->localMtime || !prev->remoteMtime))
                    actions.append(recordOf(
                        path, SyncedFile{mine->size, entry.size, mine->mtime, entry.mtime}));
                continue;
            }
            if (!localChanged) {
                fetch.target = path;
                fetch.replacing = *mine;
            } else {
                fetch.target = conflictName(path, peerName);
                fetch.conflict = true;
            }
        }
        // A conflict name too long for the file system could never be made.
        if (fetch.conflict && (here.contains(fetch.target) || !plainPath(fetch.target)))
            continue;
        actions.append(fetch);
    }
    if (!writable)
        return actions;
    for (const auto &[path, file] : local) {
        // The other side's versions stay here: a copy made here, or one of the name a copy of
        // that device gets, made before copies were remembered.
        if (paired.contains(path) || synced.count(path) || copies.count(path) ||
            isConflictCopy(path) || isConflictCopyOf(path, peerName))
            continue;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString folderPart = slash < 0 ? QString() : path.left(slash);
        QString known = folderPart;
        while (!known.isEmpty() && !remote.folders.contains(known)) {
            const qsizetype up = known.lastIndexOf(QLatin1Char('/'));
            known = up < 0 ? QString() : known.left(up);
        }
        // A folder seen only in part may hold this very file: sending it would make a copy.
        if (!remote.whole.contains(known))
            continue;
        SyncAction push;
        push.kind = SyncAction::Kind::push;
        push.path = path;
        push.dirId = remote.folders.value(known);
        push.subPath = known == folderPart ? QString()
                                           : folderPart.mid(known.isEmpty() ? 0 : known.size() + 1);
        push.name = slash < 0 ? path : path.mid(slash + 1);
        push.file = file;
        actions.append(push);
    }
    return actions;
}

// --- The pairs ---

FolderSync::FolderSync(ShareHub &hub, AppController &controller)
    : _hub(hub), _controller(controller), _settings(controller.environment().settings) {
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, &_hub, [this] { _saveUnderWay(); });
}

FolderSync::~FolderSync() {
    _saveUnderWay();
}

void FolderSync::_saveUnderWay() {
    const bool running =
        std::any_of(pairs.cbegin(), pairs.cend(), [](const auto &pair) { return pair->busy; });
    if (!running || !_settings)
        return;
    _written = ++_saving;
    _settings->setString(kFolderSyncs, QString::fromUtf8(encodeSyncList(pairs)));
}

FolderSync &ShareHub::folderSync() {
    if (!_folderSync)
        _folderSync = std::make_unique<FolderSync>(*this, _controller);
    return *_folderSync;
}

void FolderSync::_saveSyncs() {
    _written = ++_saving; // a save under way for an older list gives way to this one
    _settings->setString(kFolderSyncs, QString::fromUtf8(encodeSyncList(pairs)));
}

QCoro::Task<> FolderSync::_saveSyncsSoon() {
    QPointer<ShareHub> alive(&_hub);
    const quint64 mine = ++_saving;
    // The text of many thousand files is made on a worker, from copies. A list is written
    // unless a newer one already is, so an older one never replaces a newer one, and a save
    // that ends has its list, or a newer one, written.
    QList<std::shared_ptr<SyncPair>> copies;
    for (const auto &pair : std::as_const(pairs))
        copies.append(std::make_shared<SyncPair>(*pair));
    QFuture<QByteArray> encoding = QtConcurrent::run([copies] { return encodeSyncList(copies); });
    const QByteArray text = co_await encoding;
    if (!alive || mine <= _written)
        co_return;
    _written = mine;
    // A list just as it is written already is not written and flushed again: a sync that
    // found nothing changed ends without touching the disk.
    const QString list = QString::fromUtf8(text);
    if (_settings->string(kFolderSyncs) != list)
        _settings->setString(kFolderSyncs, list);
}

QCoro::Task<> FolderSync::loadSyncs(ShareHub &shares, AppController &controller) {
    Q_UNUSED(controller);
    co_await shares.folderSync().loadSyncs();
}

QCoro::Task<> FolderSync::loadSyncs() {
    const QString text =
        _controller.environment().settings->string(kFolderSyncs).value_or(QStringLiteral("[]"));
    const SyncListReading reading = decodeSyncList(text.toUtf8());
    for (const SyncPair &pair : reading.pairs)
        pairs.append(std::make_shared<SyncPair>(pair));
    if (reading.error)
        _controller.log(QStringLiteral("Could not read synced folders: %1").arg(*reading.error));
    QPointer<ShareHub> hub(&_hub);
    if (!_periodic) {
        _periodic = new QTimer(&_hub);
        _periodic->setInterval(kPeriodMs);
        QObject::connect(_periodic, &QTimer::timeout, &_hub, [hub] {
            if (hub)
                hub->folderSync().syncAll();
        });
        _periodic->start();
    }
    QTimer::singleShot(kFirstRunMs, &_hub, [hub] {
        if (hub)
            hub->folderSync().syncAll();
    });
    _hub._changed();
    co_return;
}

void FolderSync::syncAll() {
    if (!_controller.discovery)
        return;
    const QList<std::shared_ptr<SyncPair>> copy = pairs;
    for (const auto &pair : copy) {
        if (_controller.discovery->peerById(pair->peerId))
            spawn(syncNow(pair), QStringLiteral("Folder sync"));
    }
}

QCoro::Task<std::shared_ptr<SyncPair>> FolderSync::startSync(RemoteShare share, QString path) {
    if (path.isEmpty())
        co_return std::shared_ptr<SyncPair>();
    // Two pairs over one folder would each push what the other fetched.
    const auto real = [](const QString &folder) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        return (canonical.isEmpty() ? QDir::cleanPath(folder) : canonical) + QLatin1Char('/');
    };
    const QString here = real(path);
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    for (const auto &other : std::as_const(pairs)) {
        const QString there = real(other->local);
        if (here == there) {
            if (other->peerId == share.peerId && other->shareId == share.id) {
                spawn(syncNow(other), QStringLiteral("Folder sync"));
                co_return other;
            }
            throw SyncRefused(
                QStringLiteral("%1 is already kept in sync with %2").arg(name, other->shareName));
        }
        if (here.startsWith(there) || there.startsWith(here))
            throw SyncRefused(QStringLiteral("%1 overlaps %2, which is kept in sync with %3")
                                  .arg(name, other->localName, other->shareName));
    }
    auto pair = std::make_shared<SyncPair>();
    pair->id = newId(6);
    pair->peerId = share.peerId;
    pair->shareId = share.id;
    pair->shareName = share.name;
    pair->local = path;
    pair->localName = QFileInfo(QDir::cleanPath(path)).fileName();
    pairs.append(pair);
    _saveSyncs();
    _hub._changed();
    spawn(syncNow(pair), QStringLiteral("Folder sync"));
    co_return pair;
}

QCoro::Task<> FolderSync::stopSync(std::shared_ptr<SyncPair> pair) {
    pair->stopped = true;
    const auto flying = _inFlight.find(pair.get());
    if (flying != _inFlight.end()) {
        const QList<std::weak_ptr<HttpClient>> clients = flying->second;
        for (const auto &weak : clients)
            if (const auto client = weak.lock())
                client->abort();
    }
    pairs.removeOne(pair);
    _saveSyncs();
    _hub._changed();
    co_return;
}

struct FolderSync::InFlight {
    std::shared_ptr<HttpClient> client;
    QPointer<ShareHub> alive;
    FolderSync *sync;
    const SyncPair *pair;

    InFlight(std::shared_ptr<HttpClient> c, FolderSync *s, const SyncPair *p)
        : client(std::move(c)), alive(&s->_hub), sync(s), pair(p) {
        sync->_inFlight[pair].append(client);
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    ~InFlight() {
        client->abort();
        if (!alive)
            return;
        const auto found = sync->_inFlight.find(pair);
        if (found == sync->_inFlight.end())
            return;
        found->second.removeIf([this](const std::weak_ptr<HttpClient> &weak) {
            return weak.expired() || weak.lock() == client;
        });
        if (found->second.isEmpty())
            sync->_inFlight.erase(found);
    }
};

QCoro::Task<LocalListing> FolderSync::_listLocal(QString root) {
    // Failures come back as text: an exception does not cross from the worker as itself.
    QFuture<std::pair<LocalListing, QString>> listing = QtConcurrent::run([root] {
        std::pair<LocalListing, QString> out;
        const int top =
            ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (top < 0)
            out.second = QStringLiteral("cannot read %1: %2").arg(root, systemError(errno));
        else
            walkFolder(top, root, QString(), out.first);
        return out;
    });
    std::pair<LocalListing, QString> result = co_await listing;
    if (!result.second.isEmpty())
        throw FileError(root, result.second);
    co_return std::move(result.first);
}

namespace {
// One listing of the walk, its failure kept with it: a listing asked for ahead may never be
// awaited, and must have nothing to throw then.
struct Listing {
    QJsonValue reply;
    std::exception_ptr failure;
};

QCoro::Task<Listing> listOne(ShareHub &hub, QString peerId, QString shareId, QString dirId) {
    Listing listing;
    HttpQuery query;
    query.add(QStringLiteral("share"), shareId);
    query.add(QStringLiteral("dir"), dirId);
    try {
        listing.reply = co_await hub._get(peerId, QStringLiteral("/share-list"),
                                          QStringLiteral("share-list"), query);
    } catch (...) {
        listing.failure = std::current_exception();
    }
    co_return listing;
}
} // namespace

QCoro::Task<RemoteTree> FolderSync::_walk(QString peerId, QString shareId) {
    QPointer<ShareHub> alive(&_hub);
    RemoteTree tree;
    tree.folders.insert(QString(), QString());
    QList<std::pair<QString, QString>> stack{{QString(), QString()}}; // folder id, path
    QSet<QString> seenIds{QString()};
    QSet<QString> seenFiles;
    int entries = 0;
    // The folders next in the walk are asked for a few at a time, each on a kept-alive
    // connection, so that a share of many folders costs no round trip per folder; their answers
    // are taken in the walk's own order, as if they had been asked for one after the other.
    std::map<QString, QCoro::Task<Listing>> asked; // by folder id
    const auto askAhead = [&] {
        for (qsizetype i = stack.size() - 1;
             i >= 0 && i >= stack.size() - kAtOnce && asked.size() < size_t(kAtOnce); --i) {
            const QString &dirId = stack.at(i).first;
            if (asked.find(dirId) == asked.end())
                asked.emplace(dirId, listOne(_hub, peerId, shareId, dirId));
        }
    };
    while (!stack.isEmpty() && entries < mostEntries) {
        askAhead();
        const auto [dirId, folder] = stack.takeLast();
        auto found = asked.find(dirId);
        QCoro::Task<Listing> task = std::move(found->second);
        asked.erase(found);
        const Listing listing = co_await std::move(task);
        if (!alive)
            throw HttpError("gone");
        if (listing.failure) {
            try {
                std::rethrow_exception(listing.failure);
            } catch (const HttpError &e) {
                // A folder gone since its parent was listed is passed over; the share itself
                // gone ends the sync.
                if (folder.isEmpty() || e.message() != QLatin1String("HTTP 404"))
                    throw;
            }
            continue;
        }
        const QJsonObject answer = listing.reply.toObject();
        const QJsonArray listed = answer.value(QStringLiteral("entries")).toArray();
        if (answer.value(QStringLiteral("more")) != QJsonValue(true))
            tree.whole.insert(folder);
        else
            tree.cut = std::max(tree.cut, int(listed.size()));
        for (const QJsonValue &item : listed) {
            const std::optional<ShareEntry> entry = ShareEntry::fromWire(item);
            if (!entry || !isPlainName(entry->name))
                continue;
            ++entries;
            const QString path = joined(folder, entry->name);
            if (entry->dir) {
                // A folder is walked once, however many listings lead to it.
                if (seenIds.contains(entry->id) || tree.folders.contains(path))
                    continue;
                seenIds.insert(entry->id);
                tree.folders.insert(path, entry->id);
                stack.append({entry->id, path});
            } else if (!seenFiles.contains(path)) {
                seenFiles.insert(path);
                tree.files.append({path, *entry});
            }
        }
    }
    // Listings asked for ahead and no longer wanted finish on their own.
    tree.capped = !stack.isEmpty();
    co_return tree;
}

QString FolderSync::_errorText(std::exception_ptr failure, const QString &peerId) const {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpUnreachable &) {
        return QStringLiteral("%1 is not reachable").arg(_controller.nameOf(peerId));
    } catch (const HttpError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Sync failed");
}

QCoro::Task<> FolderSync::syncNow(std::shared_ptr<SyncPair> pair) {
    if (pair->busy)
        co_return;
    QPointer<ShareHub> alive(&_hub);
    pair->busy = true;
    pair->error.reset();
    pair->runningIn = 0;
    pair->runningOut = 0;
    _hub._changed();
    int fetched = 0;
    int sent = 0;
    std::optional<QString> passedOver;
    std::exception_ptr failure;
    bool adopted = false;
    try {
        co_await _hub.refreshPeer(pair->peerId);
        if (!alive)
            co_return;
        if (pair->stopped)
            throw SyncFailure(QStringLiteral("Stopped"));
        const RemoteTree remote = co_await _walk(pair->peerId, pair->shareId);
        if (!alive)
            co_return;
        // Said on the pair's status, so that a share too big for one sync is never taken for
        // one in step: the walk's cap reached, or a folder the owner listed only in part.
        pair->partial = remote.capped ? std::optional<int>(mostEntries)
                        : remote.cut  ? std::optional<int>(remote.cut)
                                      : std::nullopt;
        if (pair->partial)
            _controller.log(
                QStringLiteral("Syncing %1 with %2 took in only part of it: it holds "
                               "more than %3 items")
                    .arg(pair->localName, pair->shareName, QString::number(*pair->partial)));
        if (pair->stopped)
            throw SyncFailure(QStringLiteral("Stopped"));
        bool writable = false;
        for (const RemoteShare &share : _hub.nearby.value(pair->peerId)) {
            if (share.id == pair->shareId && share.writable)
                writable = true;
        }
        const LocalListing local = co_await _listLocal(pair->local);
        if (!alive)
            co_return;
        adoptFetched(*pair, local);
        adopted = true;
        // Planning many thousand files takes a while: done on a worker, over copies.
        const std::map<QString, SyncedFile> synced = pair->synced;
        const QString peerName = _controller.nameOf(pair->peerId);
        forgetCopiesGone(*pair, local);
        const std::map<QString, QString> remotePaths = pair->remotePaths;
        const std::set<QString> copies = pair->conflictCopies;
        QFuture<QList<SyncAction>> planning =
            QtConcurrent::run([remote, local, synced, writable, peerName, remotePaths, copies] {
                return plan(remote, local, synced, writable, peerName, remotePaths, copies);
            });
        const QList<SyncAction> actions = co_await planning;
        if (!alive)
            co_return;
        if (pair->stopped)
            throw SyncFailure(QStringLiteral("Stopped"));
        QList<SyncAction> fetches;
        QList<SyncAction> pushes;
        bool recorded = false;
        for (const SyncAction &action : actions) {
            if (action.kind == SyncAction::Kind::record) {
                pair->synced[action.path] = action.as;
                recorded = true;
            } else if (action.kind == SyncAction::Kind::fetch) {
                fetches.append(action);
                if (!action.conflict && action.entry.mtime > 0)
                    pair->fetching[action.path] = {action.entry.size, action.entry.mtime};
            } else {
                pushes.append(action);
            }
        }
        // What is in step as it is, and the fetches about to be made, are on the disk before
        // the first file is placed.
        if (recorded || !fetches.isEmpty()) {
            co_await _saveSyncsSoon();
            if (!alive)
                co_return;
        }
        // A few at a time, started in the planned order; every one started is waited for, so
        // that a failure still counts (and records) what the others did.
        // All fetches first, then the pushes, as the plan has them: a push waits until every
        // fetch has ended, so that a fetched file is never pushed back.
        auto run = std::make_shared<Running>();
        run->fetches = fetches;
        run->pushes = pushes;
        for (const bool sending : {false, true}) {
            std::vector<QCoro::Task<>> workers;
            for (int i = 0; i < kAtOnce; ++i)
                workers.push_back(_transfers(pair, run, sending));
            for (auto &worker : workers)
                co_await std::move(worker);
            if (!alive)
                co_return;
        }
        fetched = run->fetched;
        sent = run->sent;
        std::exception_ptr broke = run->broke;
        if (broke)
            std::rethrow_exception(broke);
        pair->lastSync = _controller.environment().nowMs();
        // The files passed over are named; the next sync tries them again.
        if (!run->passedOver.isEmpty()) {
            QString text = QStringLiteral("Could not sync ") + run->passedOver.first();
            if (run->passedOver.size() > 1)
                text += QStringLiteral(" and %1 more").arg(run->passedOver.size() - 1);
            passedOver = text;
        }
        if (fetched + sent > 0)
            _controller.log(QStringLiteral("Synced %1 with %2: %3 in, %4 out")
                                .arg(pair->localName, pair->shareName)
                                .arg(fetched)
                                .arg(sent));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure)
        pair->error = _errorText(failure, pair->peerId);
    else
        pair->error = passedOver;
    pair->lastIn = fetched;
    pair->lastOut = sent;
    // Every fetch of this run has ended, placed and recorded or not. A run that ended before it
    // read the folder keeps the fetches of the one before for the next.
    if (adopted)
        pair->fetching.clear();
    co_await _saveSyncsSoon();
    if (!alive)
        co_return;
    pair->busy = false;
    _hub._changed();
}

QCoro::Task<> FolderSync::_transfers(std::shared_ptr<SyncPair> pair, std::shared_ptr<Running> run,
                                     bool sending) {
    QPointer<ShareHub> alive(&_hub);
    while (!sending && !run->broke && !pair->stopped && run->nextFetch < run->fetches.size()) {
        const SyncAction action = run->fetches.at(run->nextFetch++);
        try {
            const bool placed = co_await _fetchInto(pair, action);
            if (!alive)
                co_return;
            if (placed) {
                pair->runningIn = ++run->fetched;
                _progressed(*run);
                _hub._changed();
            }
        } catch (...) {
            // The hub gone (the app closing) takes the sync with it: nothing of it is left to
            // tell.
            if (alive)
                _failed(*pair, *run, action.path, std::current_exception());
        }
        if (!alive)
            co_return;
    }
    while (sending && !run->broke && !pair->stopped && run->nextPush < run->pushes.size()) {
        const SyncAction action = run->pushes.at(run->nextPush++);
        try {
            const std::optional<QString> saved = co_await _sendFrom(pair, action);
            if (!alive)
                co_return;
            if (saved) {
                // Kept with the path the other device gave it, so that the next sync pairs the
                // two instead of fetching it back as a new file or sending it again.
                pair->synced[action.path] =
                    SyncedFile{action.file.size, action.file.size, action.file.mtime, std::nullopt};
                if (*saved != action.path)
                    pair->remotePaths[action.path] = *saved;
                else
                    pair->remotePaths.erase(action.path);
                pair->runningOut = ++run->sent;
                _progressed(*run);
                _hub._changed();
            }
        } catch (...) {
            // The hub gone (the app closing) takes the sync with it: nothing of it is left to
            // tell.
            if (alive)
                _failed(*pair, *run, action.path, std::current_exception());
        }
        if (!alive)
            co_return;
    }
}

void FolderSync::_progressed(Running &run) {
    // Each save writes the whole list and flushes it to the disk, so saves come further apart
    // as the run goes on: a run of many thousand files no longer spends its time writing the
    // list again and again, and one cut short still has two thirds of its work saved (what it
    // fetched after that is adopted by the next run).
    if (++run.sinceSave < std::max(kSaveEvery, (run.fetched + run.sent) / 3))
        return;
    run.sinceSave = 0;
    spawn(_saveSyncsSoon(), QStringLiteral("Saving synced folders"));
}

void FolderSync::_failed(const SyncPair &pair, Running &run, const QString &path,
                         std::exception_ptr failure) {
    const std::optional<QString> why = ownFailure(failure);
    if (!why) {
        if (!run.broke)
            run.broke = failure;
        return;
    }
    _controller.log(QStringLiteral("Could not sync %1 of %2 with %3: %4")
                        .arg(path, pair.localName, pair.shareName, *why));
    run.passedOver.append(QStringLiteral("%1 (%2)").arg(path, *why));
}

QCoro::Task<bool> FolderSync::_fetchInto(std::shared_ptr<SyncPair> pair, SyncAction action) {
    QPointer<ShareHub> alive(&_hub);
    if (!_controller.store)
        throw SyncFailure(QStringLiteral("no store"));
    const QString incoming = _controller.store->filesDir() + QStringLiteral("/incoming");
    const QString temp = incoming + QLatin1Char('/') + newId() + QStringLiteral(".sync");
    struct Removing {
        QString path;
        ~Removing() { QFile::remove(path); }
    } removing{temp};

    const std::optional<PeerAddress> address = _controller._addressOf(pair->peerId);
    if (!address)
        throw HttpUnreachable(QStringLiteral("no address"));
    const PeerAddress where = *address;
    auto client = std::make_shared<HttpClient>();
    client->setPool(_hub.peerConnections);
    client->setConnectTimeout(kTransferConnect);
    client->setResponseTimeout(kFileResponse);
    client->setIdleTimeout(kStall);
    const InFlight flying(client, this, pair.get());
    const QByteArray key = co_await _controller._keyOf(pair->peerId, where);
    if (!alive)
        throw HttpError("gone");
    HttpQuery query = _controller._fromParams();
    query.add(QStringLiteral("share"), pair->shareId);
    query.add(QStringLiteral("id"), action.entry.id);
    query.add(QStringLiteral("offset"), QStringLiteral("0"));
    const QUrl url =
        AppController::_uri(where.host, where.port, QStringLiteral("/share-file"), query);
    std::unique_ptr<HttpClientResponse> response = co_await client->get(url);
    if (!alive)
        throw HttpError("gone");
    if (response->status() != 200) {
        std::unique_ptr<ByteSource> rest = response->body();
        co_await peerkit::discardBody(std::move(rest));
        throw FileFailure(QStringLiteral("HTTP %1").arg(response->status()));
    }
    std::optional<qint64> announced;
    if (response->headers().contains("x-corvane-size"))
        announced = plainInteger(QString::fromLatin1(response->headers().value("x-corvane-size")));
    QFile file(temp);
    // The folder is made only when the file cannot be made without it, rather than looked for
    // before each of many thousand files.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (!QDir().mkpath(incoming))
            throw FileError(incoming, QStringLiteral("cannot make the folder %1").arg(incoming));
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw FileError(temp,
                            QStringLiteral("cannot open %1: %2").arg(temp, file.errorString()));
    }
    const QString label = QStringLiteral("share-file:%1:%2").arg(pair->shareId, action.entry.id);
    const qint64 expected = announced.value_or(action.entry.size);
    if (expected <= kSmallFile) {
        // A small file is opened on the loop, a few microseconds a chunk: handing it to a
        // worker and back would cost more than the work.
        std::unique_ptr<ByteSource> plain =
            _controller.keys()->openStream(pair->peerId, key, label, response->body(), 0);
        qint64 total = 0;
        while (std::optional<QByteArray> piece = co_await plain->next()) {
            if (!alive)
                throw HttpError("gone");
            total += piece->size();
            // Never more than was announced, whatever the other device sends.
            if (total > expected) {
                plain->cancel();
                throw FileFailure(QStringLiteral("Got more than %1 bytes").arg(expected));
            }
            if (file.write(*piece) != piece->size())
                throw FileError(
                    temp, QStringLiteral("cannot write %1: %2").arg(temp, file.errorString()));
        }
        file.close();
    } else {
        auto stream = std::make_unique<OpenedStreamSource>(
            _controller.keys()->streamOpener(pair->peerId, key, label, 0), response->body());
        const bool whole = co_await stream->writeTo(file);
        stream.reset();
        file.close();
        if (!alive)
            throw HttpError("gone");
        if (!whole)
            throw HttpConnectionLost(QStringLiteral("the download was called off"));
    }
    if (!alive)
        throw HttpError("gone");
    const qint64 length = QFileInfo(temp).size();
    // A file cut short on the way is never taken for the whole one.
    if (announced && *announced != length)
        throw FileFailure(QStringLiteral("Got %1 of %2 bytes").arg(length).arg(*announced));

    // A pair stopped meanwhile takes nothing more into its folder.
    if (pair->stopped)
        throw SyncFailure(QStringLiteral("Stopped"));
    // The copy carries the other side's time: a run cut short before it recorded the file
    // knows the copy by it.
    const std::optional<qint64> stamp =
        action.entry.mtime > 0 ? std::optional<qint64>(action.entry.mtime) : std::nullopt;
    // A new small file is placed at once: a few calls on folders just used, with nothing to
    // flush, cost less than the hop to a worker and back. A replaced file is flushed first, and
    // a large one may have to be copied to another file system: those go to a worker.
    const std::optional<qint64> placed =
        !action.replacing && length <= kSmallFile
            ? placeNow(pair->local, action.target.split(QLatin1Char('/')), temp, std::nullopt,
                       stamp)
            : co_await _place(pair->local, action.target, temp, action.replacing, stamp);
    if (!alive)
        throw HttpError("gone");
    if (placed && !action.conflict) {
        pair->synced[action.path] =
            SyncedFile{length, action.entry.size, *placed, action.entry.mtime};
        pair->fetching.erase(action.path);
    }
    if (placed && action.conflict)
        pair->conflictCopies.insert(action.target);
    co_return placed.has_value();
}

QCoro::Task<std::optional<qint64>> FolderSync::_place(QString root, QString target, QString temp,
                                                      std::optional<LocalFile> replacing,
                                                      std::optional<qint64> stamp) {
    const QStringList parts = target.split(QLatin1Char('/'));
    QFuture<std::pair<Placed, QString>> placing =
        QtConcurrent::run([root, parts, temp, replacing, stamp] {
            std::pair<Placed, QString> out;
            try {
                out.first = place(root, parts, temp, replacing, stamp);
            } catch (const FileError &e) {
                out.second = QString::fromUtf8(e.what());
            }
            return out;
        });
    const auto [placed, error] = co_await placing;
    if (!error.isEmpty())
        throw FileError(root, error);
    co_return placed.placed ? std::optional<qint64>(placed.mtime) : std::nullopt;
}

std::unique_ptr<ByteSource> FolderSync::_steady(std::unique_ptr<ByteSource> inner, LocalFile file) {
    return std::make_unique<SteadySource>(std::move(inner), std::move(file));
}

QCoro::Task<std::optional<QString>> FolderSync::_sendFrom(std::shared_ptr<SyncPair> pair,
                                                          SyncAction action) {
    QPointer<ShareHub> alive(&_hub);
    // A file still being written (a video being copied in) is left for a later sync: it goes
    // out only as it was listed, and only if it is still so once read to its end.
    const auto stillBeingWritten = [&] {
        _controller.log(QStringLiteral("%1 of %2 is still being written; a later sync sends it")
                            .arg(action.path, pair->localName));
        return std::optional<QString>();
    };
    if (!asListed(action.file))
        co_return stillBeingWritten();
    const std::optional<PeerAddress> address = _controller._addressOf(pair->peerId);
    if (!address)
        throw HttpUnreachable(QStringLiteral("no address"));
    const PeerAddress where = *address;
    auto client = std::make_shared<HttpClient>();
    client->setPool(_hub.peerConnections);
    client->setConnectTimeout(kTransferConnect);
    client->setIdleTimeout(kStall);
    const InFlight flying(client, this, pair.get());
    const QByteArray key = co_await _controller._keyOf(pair->peerId, where);
    if (!alive)
        throw HttpError("gone");
    auto source = std::make_unique<SealedFileSource>(
        _controller.keys()->streamSealer(
            pair->peerId, key, QStringLiteral("share-upload:%1:%2").arg(pair->shareId, action.name),
            0),
        action.file.full, 0);
    const qint64 size = source->length();
    if (size != action.file.size || !asListed(action.file))
        co_return stillBeingWritten();
    HttpQuery query = _controller._fromParams();
    query.add(QStringLiteral("share"), pair->shareId);
    query.add(QStringLiteral("dir"), action.dirId);
    query.add(QStringLiteral("path"), action.subPath);
    query.add(QStringLiteral("name"), action.name);
    query.add(QStringLiteral("size"), QString::number(size));
    const QUrl url =
        AppController::_uri(where.host, where.port, QStringLiteral("/share-upload"), query);
    client->setResponseTimeout(kUploadResponse);
    std::unique_ptr<ByteSource> body = _steady(std::move(source), action.file);
    std::unique_ptr<HttpClientResponse> response;
    bool changed = false;
    try {
        response = co_await client->post(url, std::move(body), sealedStreamSize(size),
                                         AppController::_binaryHeaders());
    } catch (const StillChanging &) {
        // The connection is dropped before the last piece: the other side keeps nothing.
        changed = true;
    }
    if (!alive)
        throw HttpError("gone");
    if (changed)
        co_return stillBeingWritten();
    std::unique_ptr<ByteSource> answer = response->body();
    const QByteArray text = co_await AppController::_readBody(std::move(answer));
    if (response->status() != 200)
        throw FileFailure(QStringLiteral("HTTP %1").arg(response->status()));
    co_return savedPath(action.path, text);
}
