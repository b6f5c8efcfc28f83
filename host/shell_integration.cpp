#include "shell_integration.h"

#include "app_id.h"
#include "program_icon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
QString ApplicationsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
}

// A desktop entry's Exec argument: quoted, with the characters that quoting leaves special
// escaped, then written as an entry value (whose own escape is the backslash), and with "%"
// doubled so that it is no field code.
QString ExecArgument(const QString &argument) {
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    QString value;
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QLatin1String("\\\\");
        else if (c == QLatin1Char('%'))
            value += QLatin1String("%%");
        else if (c == QLatin1Char('\n'))
            value += QLatin1String("\\n");
        else if (c == QLatin1Char('\t'))
            value += QLatin1String("\\t");
        else if (c == QLatin1Char('\r'))
            value += QLatin1String("\\r");
        else
            value += c;
    }
    return QLatin1Char('"') + value + QLatin1Char('"');
}
} // namespace

bool RunsInSandbox() {
    return QFile::exists(QStringLiteral("/.flatpak-info")) ||
           qEnvironmentVariableIsSet("FLATPAK_ID") || qEnvironmentVariableIsSet("SNAP");
}

QString DesktopEntryPath() {
    const QString folder = ApplicationsFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + AppId() + ".desktop";
}

QString DesktopEntryText(const QString &program) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Version=1.5\n"
                          "Name=Tolvia\n"
                          "GenericName=Messenger\n"
                          "Comment=Chat, calls and file sharing on your network\n"
                          "Exec=%1 %F\n"
                          "Icon=%2\n"
                          "Terminal=false\n"
                          "Categories=Network;InstantMessaging;FileTransfer;\n"
                          // Any file at all: every type is a kind of one of these.
                          "MimeType=application/octet-stream;text/plain;\n"
                          "StartupNotify=true\n")
        .arg(ExecArgument(program), AppId());
}

QString IconThemeFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/icons/hicolor");
}

namespace {
// Writes a file only when it differs, so that the desktop sees no new icon at every start.
void WriteWhenChanged(const QString &path, const QByteArray &bytes) {
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() &&
        existing.readAll() == bytes)
        return;
    existing.close();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(bytes);
    file.commit();
}

void InstallIcon() {
    const QString theme = IconThemeFolder();
    if (theme.isEmpty())
        return;
    for (const QString &name : ProgramIconFiles()) {
        QFile built(kIconResourceFolder + QLatin1Char('/') + name);
        if (built.open(QIODevice::ReadOnly))
            WriteWhenChanged(theme + QLatin1Char('/') + name, built.readAll());
    }
}
} // namespace

void RegisterShellIntegration() {
    if (RunsInSandbox())
        return;
    // Windows and notifications are known under the entry's name.
    QGuiApplication::setDesktopFileName(AppId());
    // Before the entry that names it.
    InstallIcon();
    const QString program = QCoreApplication::applicationFilePath();
    const QString path = DesktopEntryPath();
    if (program.isEmpty() || path.isEmpty())
        return;
    const QString folder = ApplicationsFolder();
    QFile::remove(folder + QStringLiteral("/Corvane.desktop"));
    if (!QDir().mkpath(folder))
        return;
    QSaveFile entry(path);
    if (!entry.open(QIODevice::WriteOnly))
        return;
    entry.write(DesktopEntryText(program).toUtf8());
    entry.commit();
}
