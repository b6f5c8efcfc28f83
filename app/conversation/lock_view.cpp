/*
 * Passes calls from QML to the single AppLock and reports its state back. The getters read AppLock
 * directly; _bump() runs on its changed signal, and each second while a wait is left, to make
 * bindings read again. PIN steps return tasks that give false on an exception, while biometrics
 * and the other settings are spawned.
 */
#include "lock_view.h"

#include "async.h"
#include "errors.h"
#include "setup/app_lock.h"

namespace {
// The task's exception surfaces at the co_await, which is why that stands inside the try. Callers
// cannot tell such a failure from a wrong PIN.
QCoro::Task<bool> guarded(QCoro::Task<bool> check) {
    try {
        co_return co_await check;
    } catch (...) {
        // A stored salt that is not base64, a settings file that cannot be written: the
        // screen says the PIN did not open the lock, and the error goes to the log.
        keep(QStringLiteral("App lock"), describeCurrentException(), QString());
        co_return false;
    }
}

QCoro::Task<> askFingerprint() {
    co_await AppLock::instance().unlockWithBiometrics();
}

// Gives a change without a result the value true, so that guarded() can answer false if it throws.
QCoro::Task<bool> saved(QCoro::Task<> change) {
    co_await change;
    co_return true;
}
} // namespace

LockView::LockView(QObject *parent) : QObject(parent) {
    _countdown.setInterval(1000);
    connect(&_countdown, &QTimer::timeout, this, &LockView::_bump);
    connect(&AppLock::instance(), &AppLock::changed, this, &LockView::_bump);
    // Starts the countdown if a wait is already running when the view is made.
    _bump();
}

void LockView::_bump() {
    if (AppLock::instance().waitLeftMs() > 0) {
        // Starting an active timer would restart its second, so frequent changes could hold back
        // the tick.
        if (!_countdown.isActive())
            _countdown.start();
    } else {
        // The tick that finds the wait over stops the timer, yet still notifies below, so the
        // screen sees the zero.
        _countdown.stop();
    }
    ++_revision;
    emit changed();
}

bool LockView::enabled() const {
    return AppLock::instance().enabled();
}

bool LockView::locked() const {
    return AppLock::instance().locked();
}

bool LockView::useBiometrics() const {
    return AppLock::instance().useBiometrics();
}

bool LockView::biometricsAvailable() const {
    return AppLock::instance().biometricsAvailable();
}

bool LockView::biometricsRunning() const {
    return AppLock::instance().biometricsRunning();
}

int LockView::lockAfter() const {
    return int(AppLock::instance().lockAfterMs() / 1000);
}

int LockView::waitSeconds() const {
    // Rounds up, so 0 appears only once the wait is over: 1 ms gives 1, 1001 ms gives 2.
    return int((AppLock::instance().waitLeftMs() + 999) / 1000);
}

QCoro::QmlTask LockView::unlockWithPin(const QString &pin) {
    return guarded(AppLock::instance().unlockWithPin(pin));
}

QCoro::QmlTask LockView::tryPin(const QString &pin) {
    return guarded(AppLock::instance().tryPin(pin));
}

void LockView::wrongEntry() {
    try {
        AppLock::instance().wrongEntry();
    } catch (...) {
        keep(QStringLiteral("App lock"), describeCurrentException(), QString());
    }
}

QCoro::QmlTask LockView::checkPin(const QString &pin) {
    return guarded(AppLock::instance().checkPin(pin));
}

QCoro::QmlTask LockView::setPin(const QString &pin) {
    return guarded(saved(AppLock::instance().setPin(pin)));
}

QCoro::QmlTask LockView::disable() {
    return guarded(saved(AppLock::instance().disable()));
}

void LockView::unlockWithBiometrics() {
    spawn(askFingerprint(), QStringLiteral("Fingerprint unlock"));
}

void LockView::cancelBiometrics() {
    AppLock::instance().cancelBiometrics();
}

void LockView::setUseBiometrics(bool on) {
    spawn(AppLock::instance().setUseBiometrics(on), QStringLiteral("App lock"));
}

void LockView::setLockAfter(int seconds) {
    // Widened before multiplying, as a large number of seconds would overflow int in milliseconds.
    spawn(AppLock::instance().setLockAfter(qint64(seconds) * 1000), QStringLiteral("App lock"));
}
