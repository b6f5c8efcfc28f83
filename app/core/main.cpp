#include "main.h"

#include "background.h"

#include "app_controller.h"
#include "async.h"
#include "errors.h"

#include "setup/app_lock.h"
#include "setup/backup.h"
#include "sharing/share.h"

#include <QDebug>
#include <QFile>
#include <QQmlApplicationEngine>

namespace {
QString readAsset(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}
} // namespace

QList<LicenseEntry> &licenses() {
    static QList<LicenseEntry> entries;
    return entries;
}

QCoro::Task<RunningApp> appMain(QStringList arguments, Environment env) {
    // 1-2. The toolkit is up (the caller made the application object); register the font licences.
    licenses().append({QStringLiteral("Inter"),
                       [] { return readAsset(QStringLiteral(":/assets/fonts/Inter-OFL.txt")); }});
    licenses().append(
        {QStringLiteral("Space Grotesk"),
         [] { return readAsset(QStringLiteral(":/assets/fonts/SpaceGrotesk-OFL.txt")); }});

    // 3. A restore staged before the last exit.
    try {
        co_await Backup::applyPendingRestore(env.supportDir);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("[corvane] Restore failed: ") +
                                  describeCurrentException();
    }

    // 4. The lock state must be known before the first screen. A settings file that cannot be
    // read fails here first; start-up then meets the same failure and shows it, so the app
    // still opens its window instead of vanishing.
    try {
        co_await AppLock::instance().load(env.settings);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("[corvane] Could not load the app lock: ") +
                                  describeCurrentException();
    }

    // 5. Files handed over at launch.
    ShareInbox::launchedWith(arguments);

    // 6-7. The controller starts alongside the first frames.
    auto *controller = new AppController(std::move(env));
    spawn(controller->start());
    _keepErrors(controller);

    // The app's life-cycle state decides whether incoming messages count as seen.
    Background::trackLifecycle();

    // 8. The root view.
    auto *engine = new QQmlApplicationEngine(controller);
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(controller)}});
    engine->load(QUrl(kRootView));
    co_return RunningApp{controller, engine};
}
