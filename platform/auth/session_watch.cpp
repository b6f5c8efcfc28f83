/*
 * Folds three D-Bus signals into two flags, and locked() is true while either flag is set. The
 * constructor connects the screen saver signals at once, but the logind ones need the object path
 * of this process's session, so a coroutine asks for it first and connects when the reply is in.
 * The handlers change their flag through _set, which decides whether lockedChanged goes out.
 */
#include "session_watch.h"

#include <QCoreApplication>
#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QPointer>

namespace {
const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kActiveChanged = QStringLiteral("ActiveChanged");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kBySession = QStringLiteral("GetSessionByPID");
const QString kLock = QStringLiteral("Lock");
const QString kUnlock = QStringLiteral("Unlock");
} // namespace

SessionWatch::SessionWatch(QDBusConnection system, QDBusConnection session, QObject *parent)
    : QObject(parent), _system(std::move(system)), _session(std::move(session)) {
    if (_session.isConnected()) {
        // From whichever screen saver the desktop runs, on the object it is known by.
        _session.connect(QString(), QString(), QStringLiteral("org.freedesktop.ScreenSaver"),
                         kActiveChanged, this, SLOT(_onScreenSaver(bool)));
        _session.connect(QString(), QString(), QStringLiteral("org.gnome.ScreenSaver"),
                         kActiveChanged, this, SLOT(_onScreenSaver(bool)));
    }
    if (_system.isConnected())
        // Runs on by itself; it only connects two signals once logind answers.
        _watchSession();
}

QCoro::Task<> SessionWatch::_watchSession() {
    // The object may be deleted while the reply is awaited, so this guard lives in the coroutine
    // and is checked before any member is touched.
    QPointer<SessionWatch> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kManager, kBySession);
    call.setArguments(QVariantList{quint32(QCoreApplication::applicationPid())});
    const QDBusMessage reply = co_await _system.asyncCall(call, 5000);
    // Not in a logind session (a service, a container): only the screen saver tells.
    if (!self || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return;
    const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
    if (path.isEmpty())
        co_return;
    _system.connect(kLogin, path, kSession, kLock, this, SLOT(_onLock()));
    _system.connect(kLogin, path, kSession, kUnlock, this, SLOT(_onUnlock()));
}

// `flag` must refer to one of the two members behind locked(), which is compared before and after
// the write. With the screen saver already active, a Lock followed by an Unlock leaves locked()
// true throughout, so nothing is emitted.
void SessionWatch::_set(bool &flag, bool value) {
    const bool was = locked();
    flag = value;
    if (locked() != was)
        emit lockedChanged();
}

void SessionWatch::_onLock() {
    _set(_sessionLocked, true);
}

void SessionWatch::_onUnlock() {
    _set(_sessionLocked, false);
}

void SessionWatch::_onScreenSaver(bool active) {
    _set(_screenSaverActive, active);
}
