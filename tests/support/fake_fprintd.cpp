/*
 * Plays the fingerprint service over D-Bus: the manager hands out the path of a single device,
 * whose slots record each call and answer from fields that the test sets. A client asks for the
 * device, claims it, starts a verify and then gets the result through signals. start() must
 * succeed before any of this is reachable, and stop() takes it all down again.
 */
#include "fake_fprintd.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QTimer>

namespace {
const QString kDevicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");
}

QStringList FakeFprintDevice::ListEnrolledFingers(const QString &) {
    calls << QStringLiteral("ListEnrolledFingers");
    if (enrolled.isEmpty())
        sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoEnrolledPrints"),
                       QStringLiteral("No fingerprints enrolled"));
    // After an error reply Qt D-Bus ignores the return value, so the empty list is not sent as a
    // second answer.
    return enrolled;
}

void FakeFprintDevice::Claim(const QString &) {
    calls << QStringLiteral("Claim");
    if (claimed) {
        sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.AlreadyInUse"),
                       QStringLiteral("Device was already claimed"));
        return;
    }
    claimed = true;
}

void FakeFprintDevice::Release() {
    calls << QStringLiteral("Release");
    claimed = false;
}

void FakeFprintDevice::VerifyStart(const QString &) {
    calls << QStringLiteral("VerifyStart");
    if (outcome.isEmpty())
        return;
    // As the reader does: a scan to repeat first, then the answer, after the reply.
    const QString result = outcome;
    // The zero timer lets the method reply go out before the signals. The result is copied
    // beforehand, so changing the outcome now affects only the next verify.
    QTimer::singleShot(0, this, [this, result] {
        emit VerifyStatus(QStringLiteral("verify-retry-scan"), false);
        emit VerifyStatus(result, true);
    });
}

void FakeFprintDevice::VerifyStop() {
    calls << QStringLiteral("VerifyStop");
}

QDBusObjectPath FakeFprintManager::GetDefaultDevice() {
    return QDBusObjectPath(kDevicePath);
}

bool FakeFprintd::start() {
    // Set before connecting, so that stop() also cleans up after a start that failed half-way.
    _connection = QStringLiteral("fake-fprintd");
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, _connection);
    if (!bus.isConnected())
        return false;
    const auto options = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
    // The name is registered last: a client that sees the service finds both objects in place.
    return bus.registerObject(QStringLiteral("/net/reactivated/Fprint/Manager"), &_manager,
                              options) &&
           bus.registerObject(kDevicePath, &device, options) &&
           bus.registerService(QStringLiteral("net.reactivated.Fprint"));
}

void FakeFprintd::stop() {
    if (_connection.isEmpty())
        return;
    {
        // This handle must go out of scope before the disconnect below, since a connection stays
        // open while a handle to it exists.
        QDBusConnection bus(_connection);
        bus.unregisterService(QStringLiteral("net.reactivated.Fprint"));
        bus.unregisterObject(QStringLiteral("/net/reactivated/Fprint/Manager"));
        bus.unregisterObject(kDevicePath);
    }
    QDBusConnection::disconnectFromBus(_connection);
    // Makes a second stop() do nothing, as when the destructor follows an explicit one.
    _connection.clear();
}
