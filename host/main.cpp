// Corvane: the desktop program that users start. It owns the application object, the window
// and the event loop, and runs the app logic from the "data" folder next to it.
#include "command_line.h"
#include "host.h"
#include "linux_desktop.h"

#include <QGuiApplication>

int main(int argc, char **argv) {
    // Read before Qt sees the command line, and keep every argument away from Qt: each one
    // belongs to the app logic or is a file to share.
    const QStringList arguments = GetCommandLineArguments(argc, argv);
    int qtArgc = 1;
    char *qtArgv[] = {argv[0], nullptr};
    QGuiApplication application(qtArgc, qtArgv);

    const QString data = QCoreApplication::applicationDirPath() + QStringLiteral("/data");
    LinuxDesktop desktop(data + QStringLiteral("/sounds"));
    return RunHost(arguments, data, desktop);
}
