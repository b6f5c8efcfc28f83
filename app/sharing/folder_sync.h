#pragma once

// Two-way folder sync: a local folder kept in step with a folder share of a nearby device. Files
// new or changed there are fetched, files new here are added there when that device lets this
// one add files, and when both sides changed a file the other side's version is saved beside the
// local one. Nothing is ever deleted on either side.
#include "share_model.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>

class AppController;
class ByteSource;
class HttpClient;
class QTimer;
class SettingsStore;
class ShareHub;

// A file as it was when last brought into step: its size here and there, and the modification
// times (ms since the epoch) seen then. Pairs stored before the times were kept have none; they
// are filled in at the next sync that finds the file unchanged.
struct SyncedFile {
    qint64 local = 0;
    qint64 remote = 0;
    std::optional<qint64> localMtime;
    std::optional<qint64> remoteMtime;
    bool operator==(const SyncedFile &) const = default;
};

// One local folder kept in sync with one remote folder share.
struct SyncPair {
    QString id; // 12 lowercase hex characters
    QString peerId;
    QString shareId;
    QString shareName;
    QString local;     // full path of the local folder
    QString localName; // as shown
    std::optional<QString> bookmark;
    std::map<QString, SyncedFile> synced; // relative path -> as last in step
    // The fetches a sync has under way: relative path -> the other device's file (size and
    // time) being brought in, which the local copy carries as its time once placed. Saved
    // before the first file is placed, so that a run cut short before it could record a file
    // still knows the copy there for the one it fetched.
    std::map<QString, std::pair<qint64, qint64>> fetching;
    // Where the other device holds a file of `synced` that it saved under another name (a
    // file sent there takes a free name, cleaned and short enough for its file system):
    // relative path here -> relative path there.
    std::map<QString, QString> remotePaths;
    // The conflict copies this device made here (relative paths): the other side's versions,
    // which are never sent back, whatever the other device was called.
    std::set<QString> conflictCopies;

    // In memory only.
    bool busy = false;
    std::optional<QString> error;
    std::optional<qint64> lastSync; // end of the last successful sync, ms since the epoch
    int lastIn = 0;
    int lastOut = 0;
    // The cap at which the last sync stopped walking the other device's share: it holds more
    // than a sync takes in, and only the part walked was brought into step.
    std::optional<int> partial;
    // The counts of the sync under way, for a screen to show its progress.
    int runningIn = 0;
    int runningOut = 0;
    // Set when the pair is given up: its sync under way stops and takes nothing more.
    bool stopped = false;

    // The stored form. "synced" holds [remote size, local size] as older readers expect;
    // the times go under "syncedTimes" ([local mtime, remote mtime]), the fetches under way
    // under "fetching" ([remote size, remote mtime]), the other device's paths that differ under
    // "syncedPaths" and the conflict copies under "conflictCopies", which older readers skip.
    QJsonObject toJson() const;
    // Throws ShareFormatError for a value of the wrong type.
    static SyncPair fromJson(const QJsonValue &value);
};

// The stored list ("folder_syncs"); reading stops at the first pair that cannot be read.
QByteArray encodeSyncList(const QList<std::shared_ptr<SyncPair>> &pairs);
struct SyncListReading {
    QList<SyncPair> pairs;
    std::optional<QString> error;
};
SyncListReading decodeSyncList(const QByteArray &text);

// What a sync saw of the other device's share.
struct RemoteTree {
    QList<std::pair<QString, ShareEntry>> files; // relative path -> entry, in the order found
    QHash<QString, QString> folders;             // relative path -> folder id; "" is the top
    // Folders whose listing was whole: a listing cut at its cap, a folder that could not be
    // listed and one left unlisted when the walk reached its cap may hold files not seen.
    QSet<QString> whole;
    // The walk stopped at its cap with folders left unlisted: only part of the share was seen.
    bool capped = false;
    // The most entries a listing that the owner cut held: that folder was only partly seen.
    int cut = 0;
};

// A plain file of the local folder.
struct LocalFile {
    QString full;
    qint64 size = 0;
    qint64 mtime = 0; // ms since the epoch
};
using LocalListing = QList<std::pair<QString, LocalFile>>; // relative path -> file, walk order

// One step of a sync, as planned from the two listings and what was in step.
struct SyncAction {
    enum class Kind {
        fetch,  // fetch entry into target (the path itself, or its conflict name)
        record, // the file is in step as it is: record `as` for path
        push,   // send the local file into remote folder dirId, below it subPath, as name
    };
    Kind kind = Kind::fetch;
    QString path;
    // fetch
    ShareEntry entry;
    QString target;
    bool conflict = false;
    // Where the other device holds the file, when not at path (a file sent from path that it
    // saved under another name).
    std::optional<QString> remotePath;
    // A replaced local file must still be as listed when it is replaced; none: the target
    // must not exist.
    std::optional<LocalFile> replacing;
    // record
    SyncedFile as;
    // push
    QString dirId;
    QString subPath;
    QString name;
    LocalFile file;
};

// The sync pairs and their syncing, a group of the hub's operations. The list lives with the
// hub, of which a process has one; devices of a test in one process each keep their own.
class FolderSync {
public:
    FolderSync(ShareHub &hub, AppController &controller);
    ~FolderSync();

    // Every pair, in the order they were made; the hub's changed() tells of every change.
    QList<std::shared_ptr<SyncPair>> pairs;

    // Reads the stored pairs and starts the timers.
    static QCoro::Task<> loadSyncs(ShareHub &shares, AppController &controller);
    QCoro::Task<> loadSyncs();
    // Starts a sync of every pair whose device is discovered now.
    void syncAll();
    // Makes a pair of a remote share and the folder the picker gave (empty: cancelled, null).
    // A folder is kept in step with one share only: the same folder and share again is the
    // pair there is, synced again; a folder that is, holds or lies inside another pair's
    // throws SyncRefused with words for the user.
    QCoro::Task<std::shared_ptr<SyncPair>> startSync(RemoteShare share, QString path);
    // One sync of one pair; never fails: a failure ends in the pair's error.
    QCoro::Task<> syncNow(std::shared_ptr<SyncPair> pair);
    // Forgets a pair and stops its sync under way: transfers in flight are broken off, and
    // nothing more is fetched, placed or sent. No file is touched.
    QCoro::Task<> stopSync(std::shared_ptr<SyncPair> pair);

    // The fetches of a run that ended before it could record them: a local file that is just
    // as fetched (the other side's size and the time it was given) is recorded in step with the
    // version fetched. The list of fetches under way is emptied.
    static void adoptFetched(SyncPair &pair, const LocalListing &local);
    // The steps of one sync, decided from what both sides hold; `peerName` is the other
    // device's name as conflict copies carry it; `remotePaths` and `copies` are the pair's.
    static QList<SyncAction> plan(const RemoteTree &remote, const LocalListing &local,
                                  const std::map<QString, SyncedFile> &synced, bool writable,
                                  const QString &peerName,
                                  const std::map<QString, QString> &remotePaths = {},
                                  const std::set<QString> &copies = {});
    // "<stem> (from <peer name>)<extension>" of a relative path.
    static QString conflictName(const QString &path, const QString &peerName);
    // The peer's name as it goes into a file name.
    static QString safeName(const QString &name);
    // Whether a name from the other device can be one component of a local path: not empty,
    // no "/" or NUL, none a share hides (which also rules out "." and ".."), and short enough
    // for the file system.
    static bool isPlainName(const QString &name);
    // Whether a local path ends with a conflict mark of a name without ")".
    static bool isConflictCopy(const QString &path);
    // Whether a local path is a conflict copy's name for a device of that name, whatever the
    // name holds.
    static bool isConflictCopyOf(const QString &path, const QString &peerName);
    // Where the other device says it saved a file sent from `path`: the "path" of its answer,
    // or, from a device that answers with the "name" alone, that name in the folder of path;
    // path itself when the answer says neither.
    static QString savedPath(const QString &path, const QByteArray &answer);
    // The local folder's plain files (links and hidden components left out), read on a
    // worker thread. Fails for a folder that is not there.
    static QCoro::Task<LocalListing> _listLocal(QString root);
    // Puts a fetched temporary file at the relative path target below root, on a worker: each
    // folder level is opened without following links (and made when missing); with
    // `replacing`, the file there must still be a plain file of that size and time and is
    // replaced atomically by the flushed new one; without, nothing that is there is replaced.
    // With `stamp`, the placed file carries that modification time (ms since the epoch).
    // The placed file's modification time, or none when it was not placed.
    static QCoro::Task<std::optional<qint64>> _place(QString root, QString target, QString temp,
                                                     std::optional<LocalFile> replacing,
                                                     std::optional<qint64> stamp = std::nullopt);

    // `inner`, the sealed stream of a local file, with its last piece held back until the file
    // is seen still as it was listed; otherwise it fails, so the other side never gets all of
    // a file that changed while it was read.
    static std::unique_ptr<ByteSource> _steady(std::unique_ptr<ByteSource> inner, LocalFile file);

    // The walk's cap: entries (files and folders) seen before no further folder is listed.
    static constexpr int kMostEntries = 20000;
    int mostEntries = kMostEntries; // a test's own, smaller cap
    // A run saves what it brought into step after this many files, and then whenever it has
    // brought in half as many again as it had at its last save, so that one cut short keeps
    // most of its work.
    static constexpr int kSaveEvery = 200;

private:
    // The transfers of one sync, shared by the few that work through them at once.
    struct Running {
        QList<SyncAction> fetches;
        QList<SyncAction> pushes;
        qsizetype nextFetch = 0;
        qsizetype nextPush = 0;
        int fetched = 0;
        int sent = 0;
        int sinceSave = 0; // files brought into step since the last save
        std::exception_ptr broke;
        QStringList passedOver; // "path (why)" of each file that failed alone
    };
    // One of the few that work through the fetches, or (`sending`) the pushes.
    QCoro::Task<> _transfers(std::shared_ptr<SyncPair> pair, std::shared_ptr<Running> run,
                             bool sending);
    // A file's transfer failed: a failure of that file alone passes it over, anything else
    // ends the sync.
    void _failed(const SyncPair &pair, Running &run, const QString &path,
                 std::exception_ptr failure);
    void _saveSyncs();
    // Saves the pairs, encoded on a worker; done once what it was asked for, or something
    // newer, is written.
    QCoro::Task<> _saveSyncsSoon();
    // A file was brought into step: every few hundred, the pairs are saved.
    void _progressed(Running &run);
    // When the app closes while a sync runs, what it did so far is written at once.
    void _saveUnderWay();
    QCoro::Task<RemoteTree> _walk(QString peerId, QString shareId);
    QCoro::Task<bool> _fetchInto(std::shared_ptr<SyncPair> pair, SyncAction action);
    // Sends a local file; where the other device saved it, relative to its share, or none when
    // the file did not go out whole as it was listed (one still being written).
    QCoro::Task<std::optional<QString>> _sendFrom(std::shared_ptr<SyncPair> pair,
                                                  SyncAction action);
    QString _errorText(std::exception_ptr failure, const QString &peerId) const;
    // The connection of one transfer in flight: broken off when its pair stops, and however
    // the transfer ends.
    struct InFlight;

    ShareHub &_hub;
    AppController &_controller;
    QTimer *_periodic = nullptr;
    quint64 _saving = 0;  // the newest save asked for
    quint64 _written = 0; // the newest save written
    // Kept for the last save: the controller's environment goes before the hub does.
    std::shared_ptr<SettingsStore> _settings;
    std::map<const SyncPair *, QList<std::weak_ptr<HttpClient>>> _inFlight;
};

// A pair that cannot be made, in words for the user.
class SyncRefused : public std::runtime_error {
public:
    explicit SyncRefused(const QString &text) : std::runtime_error(text.toStdString()) {}
};
