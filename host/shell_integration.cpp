#include "shell_integration.h"

#include "app_id.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
                          "Terminal=false\n"
                          "Categories=Network;InstantMessaging;FileTransfer;\n"
                          // Any file at all: every type is a kind of one of these.
                          "MimeType=application/octet-stream;text/plain;\n"
                          "StartupNotify=true\n")
        .arg(ExecArgument(program));
}

void RegisterShellIntegration() {
    if (RunsInSandbox())
        return;
    // Windows and notifications are known under the entry's name.
    QGuiApplication::setDesktopFileName(AppId());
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
