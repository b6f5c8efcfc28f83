#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class SettingsStore;
class Store;

// The passphrase does not open the backup: its check value does not match the header's.
class WrongPassphrase : public std::runtime_error {
public:
    WrongPassphrase();
};

// A backup file that is not one ("Not a Tolvia backup") or that was changed, cut short or made
// up ("The backup is damaged").
class BackupFormatError : public std::runtime_error {
public:
    explicit BackupFormatError(const QString &message);
};

// The encrypted backup of this device: one file with its settings (the identity among them), a
// copy of its database and the files it keeps, sealed in 1 MiB chunks under a key derived from
// a passphrase. A restore is unpacked and checked into "restore_pending" first; the next start
// moves it into place before anything opens the settings or the database.
//
// Key derivation, sealing and opening, and every read and write of the backup's bytes run on
// worker threads, in a pipeline (read, seal, write; read, open, unpack) with a few chunks in
// flight between the stages; the caller's loop only starts the work and receives progress.
class Backup {
public:
    using Progress = std::function<void(double)>;

    static constexpr char kMagic[] = "CORVANE-BACKUP-1\n";
    // The label the passphrase check is made over, and the one that starts each chunk's
    // associated data. Fixed for every backup, so that writers and readers agree.
    static constexpr char kCheckLabel[] = "corvane-backup-check";
    static constexpr char kChunkLabel[] = "corvane-bkchunk";
    static constexpr qint64 kChunk = 1048576;
    static constexpr qint64 kTag = 16;
    static constexpr int kRounds = 210000;
    static constexpr qint64 kMaxRounds = 10000000;
    static constexpr qint64 kMaxHeader = 65536;
    static constexpr qint64 kMaxName = 4096;

    // Writes a complete backup to `outputFile`, by way of a hidden partial file beside it that
    // is renamed only once it is whole and on disk. Progress gets fractions from 0 to 1.
    static QCoro::Task<> create(QString deviceId, bool includeFiles, QString deviceName,
                                QString outputFile, QString passphrase, Progress progress,
                                std::shared_ptr<Store> store,
                                std::shared_ptr<SettingsStore> settings);

    // The header of the backup with "_offset" (where its body begins) added.
    static QCoro::Task<QJsonObject> peek(QString file);

    // Checks the passphrase, then opens and unpacks the backup into the staging folder of
    // `supportDir` and marks it ready. A wrong passphrase changes nothing on disk.
    static QCoro::Task<> stageRestore(QString file, QString passphrase, Progress progress,
                                      QString supportDir);

    // Whether a complete restore waits in `supportDir`; nothing may open the database first.
    static bool restorePending(const QString &supportDir);

    // Moves a ready staged restore into place and answers true; false when none is ready.
    // Each step is noted in the staging folder as it completes, so that a start after an
    // interrupted one goes on from there. Until the restored database has opened in its place
    // the device's own data is only moved aside: a failure puts it all back, gives the staged
    // restore up (so that another can be staged) and is thrown with a message that says so.
    // First of all it removes what an earlier run left behind of a backup being made or of a
    // staging folder without its mark.
    static QCoro::Task<bool> applyPendingRestore(QString supportDir,
                                                 std::shared_ptr<SettingsStore> settings);

    // What the last applyPendingRestore failed with, given out once and then forgotten: the
    // start that applies a restore has no screen yet, so the backup screen shows it the next
    // time it opens. Empty when the last apply did not fail.
    static QString takeApplyFailure();

    // Total bytes of every file below the store's files folder.
    static QCoro::Task<qint64> filesSize(std::shared_ptr<Store> store);

    // Called on the thread doing the work at fixed points: with the name of each apply step
    // once its work is done ("<step>") and once it is noted ("<step>:noted"), after each file
    // moved by an apply or its undo ("moved:<file name>"), and at the steps of an undo ("undo",
    // "undone", "discarded"); while a backup is made, once the files are listed ("listed"),
    // when a file's length has been taken ("measured:<entry name>") and once the file is
    // written, before it is read back ("written"). Empty in the product; tests end the process,
    // change files or throw there, to show what each of those moments leads to.
    static std::function<void(const QString &)> &stepHook();

    static QCoro::Task<bool> _applyPendingRestore(QString supportDir,
                                                  std::shared_ptr<SettingsStore> settings);
    static QByteArray _key(const QByteArray &passphrase, const QByteArray &salt, int rounds);
    static QString _check(const QByteArray &key);
    static QByteArray _aad(bool last);
    static QByteArray _entryHeader(const QByteArray &name, quint64 size);
    static QByteArray _u32(quint32 value);
    static bool _deviceOnly(const QString &key);
    static QString _staging(const QString &supportDir);
    // Where a backup being made keeps its copy of the database; owner-only.
    static QString _workFolder(const QString &supportDir);
};
