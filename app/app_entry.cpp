// The entry point that a host program calls to run the application logic.
#include "app_controller.h"
#include "async.h"
#include "main.h"

#include <QGuiApplication>
#include <QQuickStyle>

namespace {
QCoro::Task<> launch(QStringList arguments) {
    co_await appMain(std::move(arguments), Environment::real());
}
} // namespace

extern "C" __attribute__((visibility("default"))) int corvane_run(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Corvane"));
    QGuiApplication::setApplicationName(QStringLiteral("Tolvia"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tolvia"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    // Arguments that begin with "-" are for the app logic; the rest are files shared into it.
    QStringList entryArguments;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument.startsWith(QLatin1Char('-')))
            entryArguments << argument;
    }
    spawn(launch(entryArguments), QStringLiteral("Start of the app"));
    return QGuiApplication::exec();
}
