// Pictures of devices: the own one, other devices' fetched when they announce a new version, and
// GET "/avatar".
#include "app_controller.h"

#include "async.h"
#include "secure.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QSaveFile>

namespace {
constexpr qint64 kMaxPicture = 1048576;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// The fetch uses this twice, as the limit for the response and for an idle connection.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

// Ends a fetch however it ends, so that the next announcement can start another.
struct FetchMark {
    QSet<QString> &fetches;
    QString id;
    ~FetchMark() { fetches.remove(id); }
};
} // namespace

QString AppController::_avatarDir() const {
    return store->filesDir() + QStringLiteral("/avatars");
}

// The name of a picture's content: the first 16 hex digits of its SHA-256, so the same bytes give
// the same version on any device. The receiver recomputes it in _fetchAvatar to check what it got.
QString AppController::_versionOf(const QByteArray &bytes) {
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

// Rebuilds the index of pictures from file names alone, without opening the files. It must split
// names the way _saveAvatar builds them.
void AppController::_loadAvatars(const QString &filesDir) {
    const QDir dir(filesDir + QStringLiteral("/avatars"));
    if (!dir.exists())
        return;
    const auto files = dir.entryInfoList(QDir::Files, QDir::Name);
    for (const auto &file : files) {
        const QString name = file.fileName();
        if (!name.endsWith(QLatin1String(".png")))
            continue;
        // The last underscore is the separator, since a version is hex and holds none, while an id
        // may. For example "a_b_0123.png" gives id "a_b" and version "0123". A name with no
        // underscore, or with nothing before it, is skipped.
        const auto underscore = name.lastIndexOf(QLatin1Char('_'));
        if (underscore <= 0)
            continue;
        _avatarImages->set(name.left(underscore), file.absoluteFilePath(),
                           name.mid(underscore + 1).chopped(4));
    }
}

QCoro::Task<> AppController::setAvatar(QByteArray bytes) {
    // Peers fetch a picture only up to kMaxPicture and show it only when it decodes: anything
    // else would be announced and then never seen, so it is refused here.
    if (bytes.size() > kMaxPicture)
        throw std::runtime_error("the picture is larger than 1 MiB");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    if (bytes.isEmpty() || !QImageReader(&buffer).canRead())
        throw std::runtime_error("not a picture");
    const QString version = _versionOf(bytes);
    const QString self = selfId();
    // The file is stored before the new version is announced, so a peer that asks at once already
    // gets the new picture.
    co_await _saveAvatar(self, bytes, version);
    if (discovery)
        co_await discovery->setAvatar(version);
    log(QStringLiteral("Profile picture updated"));
    _notify();
}

QCoro::Task<> AppController::removeAvatar() {
    const QString self = selfId();
    co_await _deleteAvatar(self);
    if (discovery) {
        const QString none;
        co_await discovery->setAvatar(none);
    }
    _notify();
}

// Stores the new file before dropping the old ones, so a failed write throws with the previous
// picture still on disk and in the index.
QCoro::Task<QString> AppController::_saveAvatar(QString id, QByteArray bytes, QString version) {
    const QString folder = _avatarDir();
    if (!QDir().mkpath(folder))
        throw FileError(folder, QStringLiteral("cannot make %1").arg(folder));
    // Ids come from other devices; only plain ones name files.
    if (id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')) || id.startsWith('.') ||
        version.contains(QLatin1Char('/')))
        throw FileError(id, QStringLiteral("not a device id: %1").arg(id));
    const QString path =
        folder + QLatin1Char('/') + id + QLatin1Char('_') + version + QStringLiteral(".png");
    // QSaveFile writes to a temporary file and renames it on commit, so a half-written picture
    // does not appear under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw FileError(path, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    // Saving the same picture again gives the same path; passing it as the one to keep stops the
    // cleanup from deleting what was just written.
    co_await _deleteAvatar(id, path);
    _avatarImages->set(id, path, version);
    co_return path;
}

// Deletes the stored files of an id except the one to keep. Without one, the id leaves the index
// too; with one, the caller updates the index itself.
QCoro::Task<> AppController::_deleteAvatar(QString id, std::optional<QString> keep) {
    const QDir dir(_avatarDir());
    if (dir.exists()) {
        const QString prefix = id + QLatin1Char('_');
        for (const auto &file : dir.entryInfoList(QDir::Files)) {
            // An empty optional is unequal to any path, so without a file to keep every file with
            // the prefix goes.
            if (file.fileName().startsWith(prefix) && file.absoluteFilePath() != keep)
                QFile::remove(file.absoluteFilePath());
        }
    }
    if (!keep)
        _avatarImages->remove(id);
    co_return;
}

void AppController::_noteAvatar(const QString &id, const std::optional<QString> &version) {
    // No version means that nothing was said about a picture, so the stored one stays. An empty
    // version, handled below, means that the picture was removed.
    if (!version || !identity || id == selfId() || *version == _avatarImages->versionOf(id))
        return;
    if (version->isEmpty()) {
        spawn(_deleteAvatar(id));
        return;
    }
    // One fetch per device at a time. A newer version announced meanwhile is not queued; it is
    // picked up when it is announced again after this fetch ends.
    if (avatarFetches.contains(id))
        return;
    avatarFetches.insert(id);
    spawn(_fetchAvatar(id, *version));
}

QCoro::Task<> AppController::_fetchAvatar(QString id, QString version) {
    // Made before the first exit, so that the return for a missing address also clears the id that
    // _noteAvatar inserted.
    const FetchMark mark{avatarFetches, id};
    const auto address = _addressOf(id);
    if (!address)
        co_return;
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kAnswerTimeout);
    client.setIdleTimeout(kAnswerTimeout);
    try {
        const PeerAddress where = *address;
        const QByteArray key = co_await _keyOf(id, where);
        const QUrl url = _uri(where.host, where.port, QStringLiteral("/avatar"), _fromParams());
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        std::unique_ptr<ByteSource> stream = response->body();
        const QByteArray body = co_await _readBody(std::move(stream));
        if (response->status() == 200) {
            // The label "avatar" must match the one _serveAvatar seals with.
            const QByteArray picture = keys()->open(id, key, QStringLiteral("avatar"), body);
            // The hash ties the bytes to the announced version: if the other device changed its
            // picture in between, the answer no longer matches and is dropped without a log line.
            if (picture.size() <= kMaxPicture && _versionOf(picture) == version)
                co_await _saveAvatar(id, picture, version);
        }
    } catch (...) {
        log(QStringLiteral("Could not fetch the picture of %1: %2")
                .arg(nameOf(id), describeCurrentException()));
    }
    client.abort();
}

QCoro::Task<> AppController::_serveAvatar(std::shared_ptr<HttpRequest> request, Sender sender) {
    const QString file = _avatarImages->fileOf(selfId());
    // While this device is not visible, only contacts get the picture. Others get the same 404 as
    // when there is no picture.
    if (file.isEmpty() || (!visible && !contacts.contains(sender.id))) {
        const QJsonObject answer = errorBody(QStringLiteral("none"));
        co_await _reply(request, 404, answer);
        co_return;
    }
    QFile picture(file);
    if (!picture.open(QIODevice::ReadOnly))
        throw FileError(file, QStringLiteral("cannot read %1").arg(file));
    const QByteArray sealed =
        keys()->seal(sender.id, sender.key, QStringLiteral("avatar"), picture.readAll());
    co_await _replyBytes(request, sealed);
}

QCoro::QmlTask AppController::changeAvatar(const QByteArray &png) {
    return _tryAvatar(png);
}

QCoro::QmlTask AppController::clearAvatar() {
    return _tryAvatar(std::nullopt);
}

// Turns the outcome into text for QML: an empty string for success, otherwise the description of
// the exception. No bytes means removal.
QCoro::Task<QString> AppController::_tryAvatar(std::optional<QByteArray> png) {
    try {
        if (png)
            co_await setAvatar(*png);
        else
            co_await removeAvatar();
    } catch (...) {
        const QString error = describeCurrentException();
        co_return error;
    }
    co_return QString();
}
