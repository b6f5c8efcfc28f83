// The entry point that a host program calls to run the application logic.
#include "app_controller.h"
#include "async.h"
#include "main.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

// The screens' module is linked in; its types register when the root view loads.
Q_IMPORT_QML_PLUGIN(Tolvia_ConversationPlugin)

namespace {
QCoro::Task<> launch(QStringList arguments) {
    Environment env = Environment::real();
    co_await appMain(std::move(arguments), std::move(env));
}
} // namespace

extern "C" __attribute__((visibility("default"))) int corvane_run(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Corvane"));
    QGuiApplication::setApplicationName(QStringLiteral("Tolvia"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tolvia"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    // Until a host program sorts the command line, every argument goes to the app logic: options
    // and the files shared at launch alike (the share inbox keeps only existing files).
    QStringList entryArguments;
    for (int i = 1; i < argc; ++i)
        entryArguments << QString::fromLocal8Bit(argv[i]);
    spawn(launch(entryArguments), QStringLiteral("Start of the app"));
    return QGuiApplication::exec();
}
