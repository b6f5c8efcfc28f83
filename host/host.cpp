#include "host.h"

#include "command_line.h"
#include "host_window.h"
#include "share_receiver.h"
#include "shell_integration.h"
#include "single_instance.h"

#include <QGuiApplication>
#include <QScreen>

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
    // Centred on the free area of the screen it opens on, and no larger than that area: a fixed
    // place would open it partly off a small screen.
    const QSize wanted(1280, 720);
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect frame =
        screen ? PlaceOnScreen(screen->availableGeometry(), wanted) : QRect(QPoint(0, 0), wanted);
    if (!window.Create(QStringLiteral("Tolvia"), frame.topLeft(), frame.size()))
        return 1;
    window.SetQuitOnClose(true);
    // The window decides when the program ends, not the last window that happens to close.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::exec();
    return 0;
}
