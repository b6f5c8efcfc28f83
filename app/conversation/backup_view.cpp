/*
 * Runs the backup screen's work as coroutines and keeps what the screen shows in a few fields
 * behind one changed() signal. The progress value doubles as the lock: from 0 up an operation runs
 * and further requests are ignored, and -1 frees the screen again. Each coroutine carries a
 * guarded pointer to the view and checks it after waiting, because the screen may be closed
 * meanwhile. A restore goes through two steps, first picking a file, whose header feeds the
 * confirmation, then staging it with the passphrase.
 */
#include "backup_view.h"

#include "async.h"
#include "display_format.h"
#include "setup/app_lock.h"
#include "setup/backup.h"
#include "store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

BackupView::BackupView(QObject *parent) : QObject(parent) {
    // A restore that failed while the last start applied it is told here, once: that start had
    // no screen to tell it on, and the device came back as it was without a word.
    const QString failure = Backup::takeApplyFailure();
    if (!failure.isEmpty())
        _status = QStringLiteral("Could not restore the backup: ") + failure;
}

void BackupView::setController(AppController *controller) {
    if (_controller == controller)
        return;
    _controller = controller;
    emit changed();
    // The measuring starts only here, with a controller whose store is already there; until it
    // ends filesSize keeps its value, -1 at first.
    if (_controller && _controller->store)
        spawn(_measure(this, _controller->store), QStringLiteral("Backup screen"));
}

void BackupView::setIncludeFiles(bool include) {
    if (_includeFiles == include)
        return;
    _includeFiles = include;
    emit changed();
}

QString BackupView::fileNameFor(double ms) {
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(qint64(ms));
    // Year first and without a colon: the names sort by time, and Windows, which forbids colons in
    // file names, accepts them.
    return QStringLiteral("Tolvia backup ") + at.toString(QStringLiteral("yyyy-MM-dd HHmm")) +
           QStringLiteral(".tolvia");
}

QString BackupView::restoreTitle() const {
    // The header comes from the picked file, so its types are checked: a name that is no string,
    // or a missing one, gives "Restore Tolvia?".
    const QVariant name = _header.value(QStringLiteral("name"));
    return QStringLiteral("Restore ") +
           (name.typeId() == QMetaType::QString ? name.toString() : QStringLiteral("Tolvia")) +
           QStringLiteral("?");
}

QString BackupView::restoreText() const {
    const QVariant created = _header.value(QStringLiteral("created"));
    // Strings and booleans also convert to double in a QVariant, so they are ruled out by type;
    // otherwise true would show as a date 1 ms after the epoch.
    const bool isTime = created.canConvert<double>() && created.typeId() != QMetaType::QString &&
                        created.typeId() != QMetaType::Bool && created.isValid();
    return QStringLiteral("From ") +
           (isTime ? formatFullTime(qint64(created.toDouble())) : QStringLiteral("a backup")) +
           (_header.value(QStringLiteral("files")).typeId() == QMetaType::Bool &&
                    _header.value(QStringLiteral("files")).toBool()
                ? QStringLiteral(", with photos and files")
                : QStringLiteral(", without photos and files")) +
           QStringLiteral(".\n\nThis device takes over that identity: its chats, contacts and "
                          "settings replace everything here. Stop using Tolvia on the old device "
                          "afterwards; one identity on two devices at once will confuse the "
                          "people you talk to.");
}

void BackupView::create(const QString &passphrase) {
    if (!_controller || busy())
        return;
    // A QCoro task runs at once up to its first wait, so progress is already 0 when this returns
    // and a second tap meets busy().
    spawn(_create(this, passphrase), QStringLiteral("Backup screen"));
}

void BackupView::pick(const QUrl &file) {
    if (busy())
        return;
    // A URL that is no local file is passed on whole, as text. Reading the header does not touch
    // progress, so the screen does not turn busy for it.
    spawn(_pick(this, file.isLocalFile() ? file.toLocalFile() : file.toString()),
          QStringLiteral("Backup screen"));
}

void BackupView::restore(const QString &passphrase) {
    // Needs a picked file but no controller, as on the first run.
    if (busy() || _file.isEmpty())
        return;
    spawn(_restore(this, passphrase), QStringLiteral("Backup screen"));
}

void BackupView::expectAway() {
    AppLock::instance().expectAway();
}

void BackupView::closeApp() {
    // Only leaves the event loop, so what follows exec() and the destructors there still run.
    QCoreApplication::exit(0);
}

QString BackupView::_supportDir() const {
    // Before there is a controller, the store's default folder takes its place.
    return _controller ? _controller->environment().supportDir : Store::baseDir();
}

void BackupView::_set(double progress, const QString &status) {
    // Both values change before the one signal, so the screen never shows a new progress beside an
    // old status.
    _progress = progress;
    _status = status;
    emit changed();
}

QCoro::Task<> BackupView::_measure(QPointer<BackupView> self, std::shared_ptr<Store> store) {
    auto measuring = Backup::filesSize(std::move(store));
    // The coroutine holds no reference to the controller here; the store was handed over as a
    // shared pointer and outlives a closed screen.
    const qint64 size = co_await measuring;
    if (!self)
        co_return;
    _filesSize = double(size);
    emit changed();
}

QCoro::Task<> BackupView::_create(QPointer<BackupView> self, QString passphrase) {
    QPointer<AppController> controller = _controller;
    // Checked before anything is set, so that leaving here does not keep the screen busy.
    if (!controller->store || !controller->identity)
        co_return;
    const QString name = fileNameFor(double(QDateTime::currentMSecsSinceEpoch()));
    _savedPath.clear();
    _set(0, QStringLiteral("Creating backup…"));
    const QString folder = controller->environment().downloadsDir;
    const QString file = folder + QLatin1Char('/') + name;
    // Failures are gathered as text and dealt with after the block, so that success and failure
    // pass the same check that the view still exists.
    QString error;
    try {
        if (!QDir().mkpath(folder))
            throw std::runtime_error(
                QStringLiteral("Could not create the folder %1").arg(folder).toStdString());
        const Backup::Progress progress = [self](double f) {
            // A report that comes after the end must not be taken: storing a value of 0 or more
            // would make the idle screen busy again for good.
            if (self && self->busy()) {
                self->_progress = f;
                emit self->changed();
            }
        };
        auto making = Backup::create(controller->identity->id(), _includeFiles,
                                     controller->identity->name, file, passphrase, progress,
                                     controller->store, controller->environment().settings);
        co_await making;
    } catch (...) {
        error = describeCurrentException();
    }
    if (!self)
        co_return;
    if (!error.isEmpty()) {
        _set(-1, QStringLiteral("Could not create the backup: ") + error);
        co_return;
    }
    // Set on success only, so a path is never shown for a backup that failed.
    _savedPath = QFileInfo(file).absoluteFilePath();
    _set(-1, QStringLiteral("Backup saved"));
}

QCoro::Task<> BackupView::_pick(QPointer<BackupView> self, QString file) {
    QJsonObject header;
    bool good = true;
    try {
        auto reading = Backup::peek(file);
        header = co_await reading;
    } catch (...) {
        good = false;
    }
    if (!self)
        co_return;
    if (!good) {
        // The snack bar tells of this attempt; the line under the cards must not go on telling
        // of an earlier one beside it, nor may a later passphrase go to the file picked before.
        _file.clear();
        _header.clear();
        _savedPath.clear();
        _status.clear();
        emit changed();
        emit notABackup();
        co_return;
    }
    // File and header change together, and changed() goes out before picked(), so a confirmation
    // opened by picked() already shows this backup's title and text.
    _file = file;
    _header = header.toVariantMap();
    emit changed();
    emit picked();
}

QCoro::Task<> BackupView::_restore(QPointer<BackupView> self, QString passphrase) {
    // The status line and what is under it speak of this restore alone: the path of a backup
    // made before has nothing to do with it.
    _savedPath.clear();
    _set(0, QStringLiteral("Unlocking the backup…"));
    QString error;
    bool wrong = false;
    try {
        // As in _create(), a late report is dropped once the operation has ended or the view is
        // gone.
        const Backup::Progress progress = [self](double f) {
            if (self && self->busy())
                self->_set(f, QStringLiteral("Restoring…"));
        };
        auto staging = Backup::stageRestore(_file, passphrase, progress, _supportDir());
        co_await staging;
    } catch (const WrongPassphrase &) {
        wrong = true;
    } catch (...) {
        error = describeCurrentException();
    }
    if (!self)
        co_return;
    if (wrong) {
        // The picked file is kept, so the user can try another passphrase without picking again.
        _set(-1, QStringLiteral("That passphrase doesn't open this backup."));
        co_return;
    }
    if (!error.isEmpty()) {
        _set(-1, QStringLiteral("Could not restore: ") + error);
        co_return;
    }
    // Nothing has been replaced yet at this point; the backup is only laid ready for the next
    // start.
    _set(-1, QStringLiteral("Ready"));
    emit staged();
}
