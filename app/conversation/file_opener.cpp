#include "file_opener.h"

#include "setup/app_lock.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QImageIOHandler>
#include <QImageReader>
#include <QMimeDatabase>
#include <QUrl>

namespace {
// The types whose opening runs what is inside; their descendants (scripts of every language
// derive from application/x-executable) count too.
const char *const kRunning[] = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-desktop",
    "application/x-ms-dos-executable",
    "application/vnd.microsoft.portable-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-java-archive",
    "application/x-php",
    "text/vbscript",
    "text/x-ms-regedit",
};

// Names that Windows runs, which the shared MIME database does not know.
struct WindowsKind {
    const char *suffix;
    const char *kind;
};
const WindowsKind kWindows[] = {
    {"bat", "Windows batch file"},
    {"cmd", "Windows command script"},
    {"com", "DOS program"},
    {"scr", "Windows screen saver program"},
    {"ps1", "PowerShell script"},
    {"psm1", "PowerShell script"},
    {"vbe", "VBScript program"},
    {"wsf", "Windows script"},
    {"wsh", "Windows script settings"},
    {"hta", "HTML application"},
    {"lnk", "Windows shortcut"},
    {"pif", "DOS program shortcut"},
    {"cpl", "Control Panel item"},
    {"msc", "management console file"},
    {"url", "Internet shortcut"},
    {"appref-ms", "application reference"},
    {"command", "macOS shell script"},
};

QString runningKind(const QMimeType &type) {
    if (!type.isValid())
        return {};
    for (const char *name : kRunning) {
        if (type.inherits(QString::fromLatin1(name))) {
            const QString comment = type.comment();
            return comment.isEmpty() ? QStringLiteral("program") : comment;
        }
    }
    return {};
}
} // namespace

QString codeKindOf(const QString &path) {
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    for (const auto &entry : kWindows) {
        if (suffix == QLatin1String(entry.suffix))
            return QString::fromLatin1(entry.kind);
    }
    static const QMimeDatabase db;
    // By the name, and by what the bytes are: a program stays one under any name.
    QString kind = runningKind(db.mimeTypeForFile(info, QMimeDatabase::MatchExtension));
    if (kind.isEmpty() && info.isFile())
        kind = runningKind(db.mimeTypeForFile(info, QMimeDatabase::MatchContent));
    if (kind.isEmpty() && info.isFile() && info.isExecutable())
        kind = QStringLiteral("program");
    return kind;
}

QSize pictureSizeOf(const QString &path) {
    if (path.isEmpty())
        return {};
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return {};
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        size.transpose();
    return size;
}

FileOpener::FileOpener(QObject *parent) : QObject(parent) {}

bool FileOpener::open(const QString &path) const {
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return false;
    // The other application takes the front: the app lock is not to count that as leaving.
    AppLock::instance().expectAway();
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
