#pragma once

// What the lock screen and the lock settings show of the process's app lock, and the changes
// they make. Every property reads the lock afresh; `changed` fires whenever it notifies and,
// while a wait after wrong PINs runs, once a second, so that the count-down moves.

#include <QCoro/QCoroQmlTask>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class LockView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    Q_PROPERTY(bool useBiometrics READ useBiometrics NOTIFY changed)
    Q_PROPERTY(bool biometricsAvailable READ biometricsAvailable NOTIFY changed)
    Q_PROPERTY(bool biometricsRunning READ biometricsRunning NOTIFY changed)
    // Seconds away before the app locks.
    Q_PROPERTY(int lockAfter READ lockAfter NOTIFY changed)
    // Whole seconds (rounded up) until PINs are checked again; 0 when there is no wait.
    Q_PROPERTY(int waitSeconds READ waitSeconds NOTIFY changed)

public:
    explicit LockView(QObject *parent = nullptr);

    int revision() const { return _revision; }
    bool enabled() const;
    bool locked() const;
    bool useBiometrics() const;
    bool biometricsAvailable() const;
    bool biometricsRunning() const;
    int lockAfter() const;
    int waitSeconds() const;

    // Each gives true when the PIN was right (or, for setPin and disable, when it was saved);
    // a failure of the settings file counts as false.
    Q_INVOKABLE QCoro::QmlTask unlockWithPin(const QString &pin);
    Q_INVOKABLE QCoro::QmlTask checkPin(const QString &pin);
    // The first digits of an entry still being typed: opens the lock when right, and a wrong
    // one does not count.
    Q_INVOKABLE QCoro::QmlTask tryPin(const QString &pin);
    // An entry that was tried on the way and given up counts as one wrong PIN.
    Q_INVOKABLE void wrongEntry();
    Q_INVOKABLE QCoro::QmlTask setPin(const QString &pin);
    Q_INVOKABLE QCoro::QmlTask disable();
    Q_INVOKABLE void unlockWithBiometrics();
    Q_INVOKABLE void cancelBiometrics();
    Q_INVOKABLE void setUseBiometrics(bool on);
    Q_INVOKABLE void setLockAfter(int seconds);

signals:
    void changed();

private:
    void _bump();

    QTimer _countdown;
    int _revision = 0;
};
