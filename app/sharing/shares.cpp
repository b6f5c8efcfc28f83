// The share hub: own shares, their access and their stored list.
#include "shares.h"

#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "counted.h"
#include "http.h"
#include "share_media.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

namespace {
const QString kFolderShares = QStringLiteral("folder_shares");

} // namespace

QString downloadStateName(DownloadState state) {
    switch (state) {
    case DownloadState::queued:
        return QStringLiteral("queued");
    case DownloadState::running:
        return QStringLiteral("running");
    case DownloadState::paused:
        return QStringLiteral("paused");
    case DownloadState::failed:
        return QStringLiteral("failed");
    case DownloadState::done:
        break;
    }
    return QStringLiteral("done");
}

// Counts up before returning, so the first id is 1 and 0 stays free to mean no transfer;
// SharesView::_transfer turns away ids below 1. The counter is a plain static, so transfers must
// be created on one thread for their ids to stay distinct.
quint64 nextTransferId() {
    static quint64 last = 0;
    return ++last;
}

QString Download::key() const {
    const QString slash = QStringLiteral("/");
    // The "up:" mark keeps an upload apart from a download with the same ids. A download of e in
    // share s of peer p has the key "p/s/e"; sending /tmp/a.txt to the top folder gives
    // "up:p/s///tmp/a.txt", where the empty entryId still leaves its slash.
    if (localPath)
        return QStringLiteral("up:") +
               QStringList{peerId, shareId, entryId, *localPath}.join(slash);
    return QStringList{peerId, shareId, entryId}.join(slash);
}

std::optional<double> Download::speed(qint64 nowMs) const {
    if (state != DownloadState::running || !startedAt)
        return std::nullopt;
    const qint64 t = nowMs - *startedAt;
    // So short a run would give a wild figure. The test also keeps zero and negative times, as
    // after a clock set back, out of the division.
    if (t <= 699)
        return std::nullopt;
    // Bytes that were there when the attempt began do not count: going from 1,000,000 to 3,000,000
    // bytes in 4,000 ms gives 500,000 a second.
    return double(done - startBytes) * 1000.0 / double(t);
}

ShareHub::ShareHub(AppController &controller)
    : QObject(&controller), peerConnections(std::make_shared<HttpConnectionPool>()),
      _controller(controller), _media(new ShareMedia(controller, this)) {}

ShareMedia &ShareHub::media() {
    return *_media;
}

ShareHub::~ShareHub() {
    // Attempts still under way hold their clients; dropping them ends the attempts, which find
    // the hub gone and stop.
    for (const auto &transfer : std::as_const(transfers)) {
        if (transfer->client)
            transfer->client->abort();
    }
}

void ShareHub::_notify() {
    // The number goes up before the signal, so a slot that reads revision() sees the new value.
    ++_revision;
    emit changed();
}

void ShareHub::_changed() {
    _notify();
}

void ShareHub::_save() {
    _controller.environment().settings->setString(kFolderShares,
                                                  QString::fromUtf8(encodeShareList(mine)));
}

// Appends to mine without clearing it, so it has to run once, on an empty list. A reading can
// carry both shares and an error: the shares it gives are kept and the error goes to the log.
QCoro::Task<> ShareHub::load() {
    const std::optional<QString> text = _controller.environment().settings->string(kFolderShares);
    if (text) {
        const ShareListReading reading = decodeShareList(text->toUtf8());
        for (const FolderShare &share : reading.shares)
            mine.append(std::make_shared<FolderShare>(share));
        if (reading.error)
            _controller.log(
                QStringLiteral("Could not read shared folders: %1").arg(*reading.error));
        for (const auto &share : std::as_const(mine)) {
            // Worked out from the disk at start: a folder moved or deleted since then marks its
            // share as missing, but the share stays in the list.
            if (share->isFolder())
                share->missing = !share->source || !QFileInfo(*share->source).isDir();
        }
    }
    // The leftovers are cleared on every start: a device that never shared a folder still
    // stages files for the share-target screen and for browser uploads.
    QTimer::singleShot(0, this,
                       [this] { spawn(_cleanUp(), QStringLiteral("Clearing leftovers")); });
    _notify();
    co_return;
}

QCoro::Task<> ShareHub::_cleanUp() {
    if (!_controller.store)
        co_return;
    // 86,400,000 ms is 24 hours; anything modified within that time stays.
    const QDateTime cutOff = QDateTime::currentDateTime().addMSecs(-86400000);
    for (const QString &name : {QStringLiteral("shared"), QStringLiteral("incoming")}) {
        const QDir folder(_controller.store->filesDir() + QLatin1Char('/') + name);
        if (!folder.exists())
            continue;
        // Hidden and system entries have to be asked for, or dot files would pile up unseen.
        const QFileInfoList entries = folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                           QDir::Hidden | QDir::System);
        for (const QFileInfo &entry : entries) {
            if (entry.lastModified() >= cutOff)
                continue;
            // A link to a folder is deleted as a link. Going through it would empty the folder it
            // points to, which may lie anywhere.
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }
}

void ShareHub::_add(const std::shared_ptr<FolderShare> &share) {
    mine.append(share);
    _save();
    _controller.log(QStringLiteral("Sharing %1").arg(share->name));
    _notify();
}

QCoro::Task<std::shared_ptr<FolderShare>> ShareHub::shareFolder(QString path) {
    if (path.isEmpty())
        co_return std::shared_ptr<FolderShare>();
    auto share = std::make_shared<FolderShare>();
    share->id = newId(6);
    share->kind = QStringLiteral("folder");
    // cleanPath drops a trailing slash, which would leave fileName() empty: "/home/me/Photos/"
    // becomes "Photos". The root "/" has no last part and is called "Folder".
    const QString last = QFileInfo(QDir::cleanPath(path)).fileName();
    share->name = last.isEmpty() ? QStringLiteral("Folder") : last;
    share->created = _controller.environment().nowMs();
    share->source = path;
    _add(share);
    co_return share;
}

QCoro::Task<std::shared_ptr<FolderShare>> ShareHub::shareFiles(QList<ChosenFile> chosen) {
    QList<SharedFileRef> files;
    for (const ChosenFile &file : chosen) {
        if (file.path.isEmpty())
            continue;
        const QFileInfo info(file.path);
        // Size and time are those of the moment of sharing. Items without a local path were
        // skipped above; if no file is left, the caller gets null and nothing is stored.
        files.append(SharedFileRef{file.name, file.path, info.size(),
                                   info.lastModified().toMSecsSinceEpoch(), std::nullopt});
    }
    if (files.isEmpty())
        co_return std::shared_ptr<FolderShare>();
    auto share = std::make_shared<FolderShare>();
    share->id = newId(6);
    share->kind = QStringLiteral("files");
    share->name =
        files.size() == 1 ? files.first().name : QStringLiteral("%1 files").arg(files.size());
    share->created = _controller.environment().nowMs();
    share->files = files;
    _add(share);
    co_return share;
}

QCoro::Task<> ShareHub::rename(std::shared_ptr<FolderShare> share, QString name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        co_return;
    share->name = trimmed;
    _save();
    _notify();
}

QCoro::Task<> ShareHub::setAccess(std::shared_ptr<FolderShare> share, ShareLevel everyone,
                                  SharePeople people) {
    // Taken before the change, so that the newly chosen can be told from those who were chosen
    // already.
    const QStringList before = share->chosen();
    share->everyone = everyone;
    SharePeople kept;
    QSet<QString> seen;
    for (const auto &[id, level] : people) {
        // A level of none is dropped and the first mention of an id wins: a view, b add, b view, c
        // none is kept as a view, b add.
        if (level == ShareLevel::none || seen.contains(id))
            continue;
        seen.insert(id);
        kept.append({id, level});
    }
    share->people = kept;
    _save();
    // A share stopped meanwhile is in no list any more: nobody new gets to hear of it.
    if (mine.contains(share)) {
        for (const QString &id : share->chosen()) {
            // Someone chosen before gets no notice, not even when the level changes, and neither
            // does an id that is not a contact.
            if (before.contains(id) || !_controller.contacts.contains(id))
                continue;
            auto notice = std::make_shared<Message>(newId(), id, true, QStringLiteral("meta"),
                                                    _controller.environment().nowMs(),
                                                    MessageStatus::pending, _controller.selfId(),
                                                    QStringLiteral("share:") + share->name);
            notice->senderName = _controller.selfName();
            notice->read = true;
            spawn(_controller._queue(notice, QStringList{id}));
        }
    }
    _controller.log(
        QStringLiteral("Sharing %1: everyone %2, %3 chosen")
            .arg(share->name, shareLevelName(everyone),
                 counted(kept.size(), QStringLiteral("person"), QStringLiteral("people"))));
    _notify();
    co_return;
}

QCoro::Task<> ShareHub::stopSharing(std::shared_ptr<FolderShare> share) {
    if (!mine.removeOne(share))
        co_return;
    _save();
    _controller.log(QStringLiteral("Stopped sharing %1").arg(share->name));
    _notify();
}

QCoro::Task<bool> ShareHub::canAcceptFiles(std::shared_ptr<FolderShare> share) {
    if (!share->isFolder() || share->missing || !share->source)
        co_return false;
    const QString probe = *share->source + QStringLiteral("/.corvane-probe-") + newId(4);
    QFile file(probe);
    // A real write is tried. NewOnly makes open() fail when the name exists, so no file is
    // overwritten, and the answer is yes only if the probe could be deleted again too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        co_return false;
    file.close();
    co_return file.remove();
}

void ShareHub::_onSharedWithMe(const QString &peerId, const QString &shareName) {
    const QString name = _controller.nameOf(peerId);
    _controller.log(QStringLiteral("%1 shared \"%2\" with you").arg(name, shareName));
    // An older notice of the same share goes first, so a repeat replaces it and moves to the end
    // of the list instead of standing there twice.
    dismissNotices(peerId, shareName);
    notices.append({++_lastNotice, peerId, shareName, _controller.environment().nowMs()});
    while (notices.size() > kMostNotices)
        notices.removeFirst();
    if (!_controller.muted.contains(peerId)) {
        const QString body =
            QStringLiteral("📁 Shared \"%1\" with you. Open Shared files to see it.").arg(shareName);
        spawn(Background::notify(peerId, name, body));
    }
    spawn(refreshPeer(peerId));
    _notify();
}

void ShareHub::dismissNotice(quint64 id) {
    const auto gone = notices.removeIf([id](const SharedNotice &n) { return n.id == id; });
    if (gone > 0)
        _notify();
}

void ShareHub::dismissNotices(const QString &peerId, const QString &shareName) {
    const auto gone = notices.removeIf(
        [&](const SharedNotice &n) { return n.peerId == peerId && n.shareName == shareName; });
    if (gone > 0)
        _notify();
}
