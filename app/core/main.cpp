#include "main.h"

#include "background.h"

#include "app_controller.h"
#include "async.h"
#include "errors.h"

#include "setup/app_lock.h"
#include "setup/backup.h"
#include "sharing/share.h"

#include "engine_view.h"

#include <QDebug>
#include <QFile>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

AppRoot::AppRoot(const QUrl &url, EngineView *view)
    : _engine(new QQmlEngine(this)), _component(nullptr), _url(url), _view(view) {
    // The app's QML modules live in its resources under their URIs (qrc:/Tolvia/...); the path
    // has to be known before the root is compiled.
    _engine->addImportPath(QStringLiteral("qrc:/"));
}

AppRoot::~AppRoot() = default;

QQmlComponent *AppRoot::_compiled() {
    if (!_component)
        _component = new QQmlComponent(_engine, _url, this);
    return _component;
}

bool AppRoot::ready() {
    return _compiled()->isReady();
}

QString AppRoot::errorString() {
    return _compiled()->errorString().trimmed();
}

QObject *AppRoot::show(AppController *controller) {
    if (!ready())
        return nullptr;
    // The root view goes with the controller it shows.
    setParent(controller);
    const QVariantMap properties{{QStringLiteral("controller"), QVariant::fromValue(controller)}};
    if (!_view) {
        _root = _component->createWithInitialProperties(properties);
        if (_root && !_root->parent())
            _root->setParent(this);
        return _root;
    }
    // Into the view before the root completes: a window that shows itself on completion must
    // not appear on its own first.
    QObject *object = _component->beginCreate(_engine->rootContext());
    if (!object)
        return nullptr;
    QQuickWindow *window = qobject_cast<QQuickWindow *>(object);
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!window)
        window = new QQuickWindow;
    _view->setContent(window);
    _component->setInitialProperties(object, properties);
    _component->completeCreate();
    if (item) {
        item->setParentItem(window->contentItem());
        item->setParent(window);
        const auto fill = [window, item] { item->setSize(window->contentItem()->size()); };
        fill();
        connect(window->contentItem(), &QQuickItem::widthChanged, item, fill);
        connect(window->contentItem(), &QQuickItem::heightChanged, item, fill);
    }
    window->setVisible(true);
    _root = object;
    return _root;
}

QCoro::Task<RunningApp> appMain(QStringList arguments, Environment env, AppRoot *root) {
    // 1-2. The toolkit is up (the caller made the application object); the licences of what the
    // app is built with are one list of their own (licences.cpp), known from the first look.
    licenses();

    // 3. A restore staged before the last exit.
    try {
        auto applying = Backup::applyPendingRestore(env.supportDir, env.settings);
        co_await applying;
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

    // 8. The root view, in the one locale the app's texts are written for.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QObject *shown = root->show(controller);
    co_return RunningApp{controller, root->engine(), shown};
}
