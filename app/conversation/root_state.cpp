#include "root_state.h"

#include "app_controller.h"
#include "async.h"
#include "background.h"

#include "engine_view.h"
#include "session_watch.h"
#include "setup/app_lock.h"
#include "sharing/share.h"

#include <QWindow>

namespace {
// One watch of the desktop session for the process, made with the first root.
SessionWatch &sessionWatch() {
    static SessionWatch *watch = new SessionWatch(
        QDBusConnection::systemBus(), QDBusConnection::sessionBus(), QCoreApplication::instance());
    return *watch;
}
} // namespace

RootState::RootState(QObject *parent) : QObject(parent) {
    connect(&AppLock::instance(), &AppLock::changed, this, &RootState::lockChanged);
    // The app's log says when the lock closes and opens: where the app locked when it should
    // not have, or did not when it should, is otherwise hard to tell afterwards.
    _loggedLocked = locked();
    connect(&AppLock::instance(), &AppLock::changed, this, [this] {
        if (locked() == _loggedLocked)
            return;
        _loggedLocked = locked();
        if (_controller)
            _controller->log(_loggedLocked ? QStringLiteral("App locked")
                                           : QStringLiteral("App unlocked"));
    });
    SessionWatch &session = sessionWatch();
    _sessionAway = session.locked();
    connect(&session, &SessionWatch::lockedChanged, this,
            [this, &session] { _setAway(_sessionAway, session.locked()); });
    _observer =
        Background::addLifecycleObserver([this](const QString &state) { _onLifecycle(state); });
    // The root that starts last is the one shown: what is shared into the app goes to it.
    listenForShares();
}

RootState::~RootState() {
    Background::removeLifecycleObserver(_observer);
    if (_controller)
        _controller->openConversation = nullptr;
}

void RootState::setController(AppController *controller) {
    if (controller == _controller)
        return;
    if (_controller)
        _controller->openConversation = nullptr;
    _controller = controller;
    if (controller) {
        QPointer<RootState> self(this);
        controller->openConversation = [self](const QString &id) {
            if (self)
                emit self->openRequested(id);
        };
    }
    emit controllerChanged();
}

bool RootState::locked() const {
    return AppLock::instance().locked();
}

QString RootState::lifecycle() const {
    return Background::lifecycle();
}

void RootState::_onLifecycle(const QString &state) {
    emit lifecycleChanged();
    // Inactive (another window has the focus) is neither away nor back.
    if (state == QLatin1String("hidden") || state == QLatin1String("paused"))
        _setAway(_lifecycleAway, true);
    else if (state == QLatin1String("resumed"))
        _setAway(_lifecycleAway, false);
    if (state == QLatin1String("resumed")) {
        // The window is active again: whatever other window took the front is done with.
        AppLock::instance().endExpectAway();
        onVisible();
    }
}

void RootState::_setAway(bool &flag, bool value) {
    const bool was = _windowAway || _sessionAway || _lifecycleAway;
    flag = value;
    const bool away = _windowAway || _sessionAway || _lifecycleAway;
    if (away && !was)
        AppLock::instance().wentAway();
    else if (!away && was)
        AppLock::instance().cameBack();
}

void RootState::watchWindow(QObject *object) {
    auto *window = qobject_cast<QWindow *>(object);
    if (!window)
        return;
    // Inside the host the root is a child window of the engine's view, which is a child of the
    // host's window: only that one is ever minimised or hidden, and the host tells the view.
    for (QWindow *parent = window->parent(); parent; parent = parent->parent()) {
        if (auto *view = qobject_cast<EngineView *>(parent)) {
            connect(view, &EngineView::hostAwayChanged, this,
                    [this](bool away) { _setAway(_windowAway, away); });
            _setAway(_windowAway, view->hostAway());
            return;
        }
    }
    const auto follow = [this](QWindow::Visibility visibility) {
        _setAway(_windowAway, visibility == QWindow::Minimized || visibility == QWindow::Hidden);
    };
    connect(window, &QWindow::visibilityChanged, this, follow);
    // A window that was shown before the watch began is not away.
    if (window->isVisible())
        follow(window->visibility());
}

void RootState::onVisible() {
    spawn(_onVisible(), QStringLiteral("Return to the app"));
}

QCoro::Task<> RootState::_onVisible() {
    QPointer<RootState> self(this);
    if (Background::lifecycle() != QLatin1String("resumed") || !_controller)
        co_return;
    // What the open chat shows is read by the chat itself once its rows are in view again: the
    // return alone reads nothing, as the chat may be scrolled up with new items below.
    QPointer<AppController> controller = _controller;
    if (!_notificationsAsked && controller->onboarded) {
        _notificationsAsked = true;
        co_await Background::requestNotificationPermission();
        if (!self)
            co_return;
    }
    const std::optional<QString> launched = co_await Background::takeLaunchConversation();
    if (!self)
        co_return;
    if (launched)
        emit openRequested(*launched);
    const std::shared_ptr<SharedPayload> shared = co_await ShareInbox::take();
    if (!self || !shared)
        co_return;
    _openShare(shared);
}

void RootState::listenForShares() {
    QPointer<RootState> self(this);
    ShareInbox::listen([self](std::shared_ptr<SharedPayload> payload) {
        if (self)
            self->_openShare(std::move(payload));
    });
}

void RootState::_openShare(std::shared_ptr<SharedPayload> payload) {
    if (!payload)
        return;
    emit shareRequested(
        QVariant::fromValue(std::shared_ptr<const SharedPayload>(std::move(payload))));
}

QVariant RootState::payloadFrom(const QVariantMap &value) const {
    try {
        if (std::optional<SharedPayload> payload = SharedPayload::fromMap(value))
            return QVariant::fromValue(std::make_shared<const SharedPayload>(std::move(*payload)));
    } catch (const SharedFormatError &) {
    }
    return QVariant();
}

void RootState::closePopups(QObject *root) {
    if (!root)
        return;
    // Popups belong to the page or item that declared them, wherever they are drawn.
    const QList<QObject *> all = root->findChildren<QObject *>();
    for (QObject *object : all) {
        if (!object->inherits("QQuickPopup"))
            continue;
        // A popup still running its opening transition is visible but not yet opened; it is
        // closed as well.
        if (object->property("persistent").toBool() || !object->property("visible").toBool())
            continue;
        QMetaObject::invokeMethod(object, "close");
    }
}
