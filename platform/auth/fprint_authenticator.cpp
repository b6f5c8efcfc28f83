#include "fprint_authenticator.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroSignal>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>

namespace {
const QString kService = QStringLiteral("net.reactivated.Fprint");
const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kManager = QStringLiteral("net.reactivated.Fprint.Manager");
const QString kDevice = QStringLiteral("net.reactivated.Fprint.Device");
// fprintd is started on demand by the bus; its first answer can take a moment, but an absent
// or hung service must not hold up the lock.
constexpr int kCallMs = 5000;
const QString kCancelled = QStringLiteral("cancelled");
const QString kList = QStringLiteral("ListEnrolledFingers");
const QString kGetDefault = QStringLiteral("GetDefaultDevice");
const QString kMatch = QStringLiteral("verify-match");
const QString kClaim = QStringLiteral("Claim");
const QString kRelease = QStringLiteral("Release");
const QString kVerifyStart = QStringLiteral("VerifyStart");
const QString kVerifyStop = QStringLiteral("VerifyStop");
const QString kVerifyStatus = QStringLiteral("VerifyStatus");
const QString kAnyFinger = QStringLiteral("any");
} // namespace

FprintAuthenticator::FprintAuthenticator(QDBusConnection bus, QObject *parent)
    : QObject(parent), _bus(std::move(bus)) {}

QCoro::Task<std::optional<QString>> FprintAuthenticator::_defaultDevice() {
    if (!_bus.isConnected())
        co_return std::nullopt;
    const QDBusMessage reply = co_await _bus.asyncCall(
        QDBusMessage::createMethodCall(kService, kManagerPath, kManager, kGetDefault), kCallMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return std::nullopt;
    const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

QCoro::Task<bool> FprintAuthenticator::_call(QString path, QString method, QVariantList arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kDevice, method);
    call.setArguments(arguments);
    const QDBusMessage reply = co_await _bus.asyncCall(call, kCallMs);
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<bool> FprintAuthenticator::available() {
    const std::optional<QString> device = co_await _defaultDevice();
    if (!device)
        co_return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, *device, kDevice, kList);
    // The empty user name is the user who asks.
    call.setArguments(QVariantList{QString()});
    const QDBusMessage reply = co_await _bus.asyncCall(call, kCallMs);
    // A user without prints gets the error NoEnrolledPrints rather than an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return false;
    co_return !reply.arguments().first().toStringList().isEmpty();
}

QCoro::Task<bool> FprintAuthenticator::authenticate(QString reason) {
    Q_UNUSED(reason);
    if (_running)
        co_return false;
    _running = true;
    _result.reset();
    const std::optional<QString> device = co_await _defaultDevice();
    if (!device || _result) {
        _running = false;
        co_return false;
    }
    const QString path = *device;
    const QVariantList forTheUser{QString()};
    const bool claimed = co_await _call(path, kClaim, forTheUser);
    if (!claimed) {
        _running = false;
        co_return false;
    }
    bool verifying = false;
    if (!_result) {
        _bus.connect(kService, path, kDevice, kVerifyStatus, this,
                     SLOT(_onVerifyStatus(QString, bool)));
        const QVariantList anyFinger{kAnyFinger};
        verifying = co_await _call(path, kVerifyStart, anyFinger);
        // The answer may have come with the reply; else it is awaited here.
        if (verifying && !_result)
            co_await qCoro(this, &FprintAuthenticator::_finished);
        _bus.disconnect(kService, path, kDevice, kVerifyStatus, this,
                        SLOT(_onVerifyStatus(QString, bool)));
    }
    // The device stays claimed until released, which would keep the screen locker and others
    // from it.
    const QVariantList none;
    if (verifying)
        co_await _call(path, kVerifyStop, none);
    co_await _call(path, kRelease, none);
    const bool matched = _result == kMatch;
    _running = false;
    co_return matched;
}

void FprintAuthenticator::cancel() {
    if (!_running || _result)
        return;
    _result = kCancelled;
    emit _finished(kCancelled);
}

void FprintAuthenticator::_onVerifyStatus(const QString &result, bool done) {
    // Not done: a scan to repeat (too short, off centre); the verify goes on.
    if (!done || !_running || _result)
        return;
    _result = result;
    emit _finished(result);
}
