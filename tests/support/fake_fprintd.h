#pragma once

// A fprintd of the tests' own: the manager and one device of net.reactivated.Fprint, served on
// a connection of its own to the session bus (each test program runs on a private one, from
// dbus-run-session), so that the app's client talks to it through the bus daemon as it would to
// the real service on the system bus.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>

class FakeFprintDevice : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")
public:
    // How a verify ends: "verify-match", "verify-no-match", or empty for never (the user does
    // not touch the reader; only VerifyStop ends it).
    QString outcome = QStringLiteral("verify-match");
    QStringList enrolled{QStringLiteral("right-index-finger")};
    // Every method called, in order.
    QStringList calls;
    bool claimed = false;

public slots:
    QStringList ListEnrolledFingers(const QString &user);
    void Claim(const QString &user);
    void Release();
    void VerifyStart(const QString &finger);
    void VerifyStop();

signals:
    void VerifyStatus(const QString &result, bool done);
    void VerifyFingerSelected(const QString &finger);
};

class FakeFprintManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")
public slots:
    QDBusObjectPath GetDefaultDevice();
};

class FakeFprintd {
public:
    // Registers the service on a new connection to the session bus; false when there is none.
    bool start();
    void stop();
    ~FakeFprintd() { stop(); }

    FakeFprintDevice device;

private:
    FakeFprintManager _manager;
    QString _connection;
};
