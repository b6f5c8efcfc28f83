#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>

// Whether the desktop session is locked: logind's Lock and Unlock signals for this process's
// session on the system bus, and the screen saver's ActiveChanged (freedesktop's and GNOME's) on
// the session bus. Either says locked; a bus that is not there says nothing.
class SessionWatch : public QObject {
    Q_OBJECT
public:
    // The product watches the real buses; tests pass private ones.
    explicit SessionWatch(QDBusConnection system = QDBusConnection::systemBus(),
                          QDBusConnection session = QDBusConnection::sessionBus(),
                          QObject *parent = nullptr);

    bool locked() const { return _sessionLocked || _screenSaverActive; }

signals:
    void lockedChanged();

private slots:
    void _onLock();
    void _onUnlock();
    void _onScreenSaver(bool active);

private:
    QCoro::Task<> _watchSession();
    void _set(bool &flag, bool value);

    QDBusConnection _system;
    QDBusConnection _session;
    bool _sessionLocked = false;
    bool _screenSaverActive = false;
};
