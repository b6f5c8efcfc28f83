// The entry point the engine calls to run the application logic in the host's window. The host
// owns the application object, the window and the event loop; the app logic draws its root into
// the engine's view and talks to the host only over the messenger it is given.
#include "app_entry.h"

#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "engine_entry.h"
#include "main.h"
#include "setup/backup.h"
#include "store.h"

#include <QDebug>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

// The screens' modules are linked in; their types register when the root view loads.
Q_IMPORT_QML_PLUGIN(Tolvia_ConversationPlugin)
Q_IMPORT_QML_PLUGIN(Tolvia_FontsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvia_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Tolvia_CallsPlugin)
Q_IMPORT_QML_PLUGIN(Tolvia_SharingPlugin)

namespace {

// The root the app draws into the host's window.
const QUrl kRoot(QString::fromLatin1(kRootView));

QCoro::Task<> launch(QStringList arguments, Environment environment, AppRoot *root) {
    // The root listens for files shared into the running app as soon as it is made.
    co_await appMain(std::move(arguments), std::move(environment), root);
}

} // namespace

bool startApp(const EngineEntry &entry, const QUrl &root,
              std::function<Environment()> environment) {
    QGuiApplication::setOrganizationName(QStringLiteral("Corvane"));
    QGuiApplication::setApplicationName(QStringLiteral("Tolvia"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tolvia"));
    // Once per process: the style cannot change after the first controls were loaded.
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));

    Environment env = environment();
    // The database is opened and its tables read on the store's worker while the root compiles,
    // which keeps this thread busy for a good part of the start. A staged restore must replace
    // the database first, so with one the controller asks for the tables itself. A folder that
    // cannot be made is left to the controller's start, which reports it.
    if (!Backup::restorePending(env.supportDir)) {
        try {
            env.storedLoad = Store::beginLoadAt(env.supportDir);
        } catch (...) {
        }
    }
    // The app's start runs up to its first wait at once, here: by then the controller listens,
    // and the root is compiled and shown after it. Nothing it sends to the host is delivered
    // before the loop runs, when the host has made its channels.
    auto *view = new AppRoot(root, entry.view);
    Background::attach(entry.messenger);
    spawn(launch(entry.arguments, std::move(env), view), QStringLiteral("Start of the app"));
    if (!view->ready()) {
        // The engine reports the failed start; this says why. Nothing of the entry is kept: the
        // root and its view go, and the controller, already started, talks to no host. The
        // host does not run its loop after a failed start.
        qWarning().noquote() << "The app's root did not load:" << view->errorString();
        Background::attach(nullptr);
        delete view;
        return false;
    }
    return true;
}

extern "C" __attribute__((visibility("default"))) bool
corvane_engine_entry(const EngineEntry *entry) {
    return entry && startApp(*entry, kRoot, &Environment::real);
}
