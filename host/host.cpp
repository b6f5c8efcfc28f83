#include "host.h"

#include "command_line.h"
#include "host_window.h"
#include "share_receiver.h"
#include "shell_integration.h"
#include "single_instance.h"

#include <QGuiApplication>

int RunHost(const QStringList &arguments, const QString &dataFolder, DesktopFeatures &desktop) {
    const SplitArguments split = SplitCommandLine(arguments);
    switch (ForwardToRunningInstance(split.paths)) {
    case StartRole::HandedOver:
        return 0;
    case StartRole::Refused:
        return 1;
    case StartRole::Running:
        break;
    }
    PendingSharedPaths().append(split.paths);
    RegisterShellIntegration();

    const EngineProject project{dataFolder + QStringLiteral("/app.so"), split.entryArguments};
    HostWindow window(project, desktop);
    if (!window.Create(QStringLiteral("Tolvia"), QPoint(10, 10), QSize(1280, 720)))
        return 1;
    window.SetQuitOnClose(true);
    // The window decides when the program ends, not the last window that happens to close.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::exec();
    return 0;
}
