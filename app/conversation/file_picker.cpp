/*
 * Keeps the folder that file dialogs start in and passes questions to the desktop's chooser. A
 * question takes its start folder from the settings, goes out through one portal object, and comes
 * back as one of three signals; a choice also updates the stored folder. The URL helpers turn
 * paths into folder addresses and back for a dialog that walks the folders itself. Without a
 * controller or a settings store, the home folder stands in and nothing is kept.
 */
#include "file_picker.h"

#include "file_portal.h"
#include "setup/app_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

FilePicker::FilePicker(QObject *parent) : QObject(parent) {}

FilePicker::~FilePicker() = default;

void FilePicker::setController(AppController *controller) {
    if (controller == _controller)
        return;
    _controller = controller;
    emit controllerChanged();
}

QUrl FilePicker::startFolder() const {
    if (_controller && _controller->environment().settings) {
        try {
            const std::optional<QString> kept =
                _controller->environment().settings->string(QString::fromLatin1(kFolderKey));
            // The folder may have been deleted or unmounted since it was stored, so it is checked
            // at each use.
            if (kept && QFileInfo(*kept).isDir())
                return QUrl::fromLocalFile(*kept);
        } catch (const SettingsError &) {
            // An unreadable store is the start-up's to report; the home folder does here.
        }
    }
    return QUrl::fromLocalFile(QDir::homePath());
}

void FilePicker::remember(const QUrl &folder) {
    if (!_controller || !_controller->environment().settings || !folder.isLocalFile())
        return;
    const QString path = QDir::cleanPath(folder.toLocalFile());
    if (!QFileInfo(path).isDir())
        return;
    try {
        _controller->environment().settings->setString(QString::fromLatin1(kFolderKey), path);
    } catch (const SettingsError &) {
        // Only a convenience is lost: the next dialog starts in the home folder.
    }
}

QUrl FilePicker::folderOf(const QUrl &file) const {
    return QUrl::fromLocalFile(QFileInfo(file.toLocalFile()).absolutePath());
}

QUrl FilePicker::parentOf(const QUrl &folder) const {
    QDir dir(folder.toLocalFile());
    dir.cdUp();
    return QUrl::fromLocalFile(dir.absolutePath());
}

QUrl FilePicker::folderAt(const QString &path) const {
    QString local = path.trimmed();
    // A leading tilde is replaced by the home folder, so "~/Music" becomes the home path followed
    // by "/Music". A path that is still relative after this is refused below.
    if (local.startsWith(QLatin1Char('~')))
        local = QDir::homePath() + local.mid(1);
    const QFileInfo info(local);
    if (local.isEmpty() || !info.isAbsolute() || !info.isDir())
        return {};
    return QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath()));
}

void FilePicker::openingOwnDialog() {
    AppLock::instance().endExpectAway();
}

void FilePicker::ask(QQuickItem *from, const QString &title, bool multiple,
                     const QStringList &nameFilters, bool folders) {
    FilePortal::Question question;
    // Named on X11, where the chooser then stays above the app's window; elsewhere the portal
    // places it by itself.
    if (from && from->window() && QGuiApplication::platformName() == QLatin1String("xcb"))
        question.parentWindow =
            QStringLiteral("x11:%1").arg(quintptr(from->window()->winId()), 0, 16);
    question.title = title;
    question.multiple = multiple;
    question.directory = folders;
    question.nameFilters = nameFilters;
    question.folder = startFolder().toLocalFile();
    // The session bus is reached only once files are asked for.
    if (!_portal) {
        // Made once and owned by this object. The connections belong in this block too: made at
        // each ask, they would deliver one answer several times.
        _portal = new FilePortal(QDBusConnection::sessionBus(), this);
        connect(_portal, &FilePortal::chosen, this, [this](const QList<QUrl> &files) {
            // Stored before the signal goes out, so a handler that calls startFolder already gets
            // the new folder. first() needs a list with at least one entry.
            remember(folderOf(files.first()));
            emit chosen(files);
        });
        connect(_portal, &FilePortal::cancelled, this, &FilePicker::cancelled);
        connect(_portal, &FilePortal::unavailable, this, &FilePicker::unavailable);
    }
    _portal->ask(question);
}
