#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

class SettingsStore;

// The app lock, one per process. It knows whether a PIN is set; the lock and unlock screens come
// later, so this build never covers the app.
class AppLock : public QObject {
    Q_OBJECT
public:
    static AppLock &instance();

    QCoro::Task<> load(std::shared_ptr<SettingsStore> settings);
    bool enabled() const { return _enabled; }
    bool locked() const { return _locked; }
    // Another application or a picker is about to take the foreground: for the next 10
    // minutes leaving the app is expected and does not lock it.
    void expectAway();
    bool awayExpected() const;

signals:
    void changed();

private:
    bool _enabled = false;
    bool _locked = false;
    qint64 _awayUntil = 0; // ms since the epoch
};
