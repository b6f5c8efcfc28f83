#pragma once

#include "user_authenticator.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <optional>

// Fingerprints through fprintd (net.reactivated.Fprint on the system bus): the default device
// with enrolled fingers means available; a request claims the device, verifies any enrolled
// finger and releases it again, so that other programs (the screen locker, sudo) can use it.
// fprintd shows nothing itself; the reason is for the caller's own screen.
class FprintAuthenticator : public QObject, public UserAuthenticator {
    Q_OBJECT
public:
    // The system bus in the product; tests pass a private bus with a fake fprintd on it.
    explicit FprintAuthenticator(QDBusConnection bus = QDBusConnection::systemBus(),
                                 QObject *parent = nullptr);

    QCoro::Task<bool> available() override;
    QCoro::Task<bool> authenticate(QString reason) override;
    void cancel() override;

signals:
    // One verify ended: "verify-match", "verify-no-match", …, or "cancelled".
    void _finished(const QString &result);

private slots:
    void _onVerifyStatus(const QString &result, bool done);

private:
    QCoro::Task<std::optional<QString>> _defaultDevice();
    QCoro::Task<bool> _call(QString path, QString method, QVariantList arguments);

    QDBusConnection _bus;
    bool _running = false;
    // How the running verify ended, once it has.
    std::optional<QString> _result;
};
