#include "app_lock.h"

#include "settings.h"

#include <QDateTime>

AppLock &AppLock::instance() {
    static AppLock lock;
    return lock;
}

QCoro::Task<> AppLock::load(std::shared_ptr<SettingsStore> settings) {
    _enabled = settings->contains(QStringLiteral("lock_hash")) &&
               settings->contains(QStringLiteral("lock_salt"));
    // Without the unlock screen a locked state could never be left, so the app stays open.
    _locked = false;
    emit changed();
    co_return;
}

void AppLock::expectAway() {
    _awayUntil = QDateTime::currentMSecsSinceEpoch() + 10 * 60 * 1000;
}

bool AppLock::awayExpected() const {
    return QDateTime::currentMSecsSinceEpoch() < _awayUntil;
}
