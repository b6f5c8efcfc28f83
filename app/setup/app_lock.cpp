#include "app_lock.h"

#include "fprint_authenticator.h"
#include "settings.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace {
const QString kHash = QStringLiteral("lock_hash");
const QString kSalt = QStringLiteral("lock_salt");
const QString kBio = QStringLiteral("lock_bio");
const QString kAfter = QStringLiteral("lock_after");
// [wrong PINs in a row, end of the wait in ms since the epoch], as decimal texts.
const QString kBackoff = QStringLiteral("lock_backoff");
// true while an entry whose tries on the way were wrong has not ended: a process that ends
// before the entry does leaves it for the next start to count.
const QString kOpenEntry = QStringLiteral("lock_entry_open");

// The wait that the `failures`-th wrong PIN in a row starts.
qint64 waitFor(int failures) {
    if (failures <= AppLock::kFreeTries)
        return 0;
    const int doublings = std::min(failures - AppLock::kFreeTries - 1, 10);
    return std::min(AppLock::kFirstWaitMs << doublings, AppLock::kLongestWaitMs);
}
} // namespace

AppLock &AppLock::instance() {
    static AppLock lock;
    return lock;
}

AppLock::AppLock()
    : _auth(std::make_shared<FprintAuthenticator>()),
      _now([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

void AppLock::setClock(std::function<qint64()> now) {
    _now = std::move(now);
}

void AppLock::setAuthenticator(std::shared_ptr<UserAuthenticator> authenticator) {
    _auth = std::move(authenticator);
}

void AppLock::_notify() {
    ++_revision;
    emit changed();
}

QCoro::Task<> AppLock::load(std::shared_ptr<SettingsStore> settings) {
    _settings = std::move(settings);
    _pinHash = _settings->string(kHash);
    _pinSalt = _settings->string(kSalt);
    _enabled = _pinHash && _pinSalt;
    _useBiometrics = _settings->boolean(kBio).value_or(false);
    _lockAfterMs = std::max<qint64>(0, _settings->integer(kAfter).value_or(0)) * 1000;
    _failures = 0;
    _waitUntil = 0;
    if (const auto backoff = _settings->stringList(kBackoff); backoff && backoff->size() == 2) {
        bool countOk = false, untilOk = false;
        const int failures = backoff->at(0).toInt(&countOk);
        const qint64 until = backoff->at(1).toLongLong(&untilOk);
        if (countOk && untilOk && failures > 0) {
            _failures = failures;
            _waitUntil = until;
        }
    }
    _awaySince.reset();
    _expectUntil.reset();
    // Every start with a PIN set begins locked; the screens know it before the probe below.
    _locked = _enabled;
    // An entry that the last process did not live to end counts as one wrong try, or a restart
    // between guesses would undo the count.
    ++_entry;
    _entryOpen = _settings->contains(kOpenEntry);
    if (_entryOpen) {
        if (_pinHash && _pinSalt)
            _failed();
        else
            _endEntry();
    }
    _notify();
    bool available = false;
    try {
        if (_auth)
            available = co_await _auth->available();
    } catch (...) {
        available = false;
    }
    _biometricsAvailable = available;
    _notify();
}

qint64 AppLock::waitLeftMs() const {
    if (_waitUntil == 0)
        return 0;
    // A clock put back does not stretch the wait beyond its own length.
    return std::clamp<qint64>(_waitUntil - _nowMs(), 0, waitFor(_failures));
}

QCoro::Task<QString> AppLock::_hashOf(QString pin, QByteArray salt) {
    const QByteArray password = pin.toUtf8();
    // 120000 rounds take a noticeable fraction of a second: never on the event loop.
    QFuture<QByteArray> hashing = QtConcurrent::run([password, salt] {
        QByteArray out(32, '\0');
        if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                              reinterpret_cast<const unsigned char *>(salt.constData()),
                              int(salt.size()), kIterations, EVP_sha256(), int(out.size()),
                              reinterpret_cast<unsigned char *>(out.data())) != 1)
            return QByteArray();
        return out;
    });
    const QByteArray hash = co_await hashing;
    if (hash.isEmpty())
        throw std::runtime_error("the PIN could not be hashed");
    co_return QString::fromLatin1(hash.toBase64());
}

QCoro::Task<> AppLock::setPin(QString pin) {
    if (!_settings)
        throw std::logic_error("the app lock is not loaded");
    QByteArray salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), int(salt.size())) != 1)
        throw std::runtime_error("the secure random source failed");
    const QString hash = co_await _hashOf(pin, salt);
    const QString saltText = QString::fromLatin1(salt.toBase64());
    // One write: a crash between a salt and a hash written apart would leave a PIN that no
    // entry opens.
    _settings->setStrings({{kSalt, saltText}, {kHash, hash}});
    _pinSalt = saltText;
    _pinHash = hash;
    _enabled = true;
    _notify();
}

void AppLock::_saveBackoff() {
    // The count and the end of the entry it counts in one write: a crash between them would
    // count the entry twice, or not at all.
    QVariantMap set;
    QStringList remove;
    if (_failures == 0)
        remove.append(kBackoff);
    else
        set.insert(kBackoff, QStringList{QString::number(_failures), QString::number(_waitUntil)});
    if (!_entryOpen)
        remove.append(kOpenEntry);
    _settings->update(set, remove);
}

void AppLock::_markEntryOpen() {
    if (_entryOpen)
        return;
    _settings->setBool(kOpenEntry, true);
    _entryOpen = true;
}

void AppLock::_endEntry() {
    // A try of the entry still being checked must not mark the next one open.
    ++_entry;
    if (!_entryOpen)
        return;
    _entryOpen = false;
    _settings->remove(kOpenEntry);
}

void AppLock::_failed() {
    // A check that began before a wait started may end during it: the wait holds it as well.
    if (waitLeftMs() > 0) {
        _endEntry();
        return;
    }
    ++_entry;
    _entryOpen = false;
    ++_failures;
    const qint64 wait = waitFor(_failures);
    _waitUntil = wait > 0 ? _nowMs() + wait : 0;
    _saveBackoff();
    _notify();
}

void AppLock::_resetFailures() {
    if (_failures == 0 && _waitUntil == 0) {
        _endEntry();
        return;
    }
    ++_entry;
    _entryOpen = false;
    _failures = 0;
    _waitUntil = 0;
    _saveBackoff();
}

QCoro::Task<bool> AppLock::_matches(QString pin) {
    const QString expected = *_pinHash;
    const QByteArray::FromBase64Result salt = QByteArray::fromBase64Encoding(
        _pinSalt->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!salt)
        throw std::runtime_error("the stored PIN salt is not base64");
    const QString hash = co_await _hashOf(pin, *salt);
    const QByteArray a = hash.toLatin1(), b = expected.toLatin1();
    co_return a.size() == b.size() &&
        CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QCoro::Task<bool> AppLock::checkPin(QString pin) {
    if (!_pinHash || !_pinSalt)
        co_return true;
    if (waitLeftMs() > 0)
        co_return false;
    const bool right = co_await _matches(std::move(pin));
    if (right)
        _resetFailures();
    else
        _failed();
    co_return right;
}

void AppLock::_unlock() {
    _locked = false;
    cancelBiometrics();
    _notify();
}

QCoro::Task<bool> AppLock::unlockWithPin(QString pin) {
    const bool right = co_await checkPin(std::move(pin));
    if (!right)
        co_return false;
    _unlock();
    co_return true;
}

QCoro::Task<bool> AppLock::tryPin(QString pin) {
    bool right = true;
    if (_pinHash && _pinSalt) {
        if (waitLeftMs() > 0)
            co_return false;
        const quint64 entry = _entry;
        right = co_await _matches(std::move(pin));
        // Marked before the answer is given: the screen counts nothing until the entry ends,
        // and the process may not live that long. An entry that ended during the check was
        // counted already.
        if (!right && entry == _entry)
            _markEntryOpen();
    }
    if (!right)
        co_return false;
    _resetFailures();
    _unlock();
    co_return true;
}

void AppLock::wrongEntry() {
    if (_pinHash && _pinSalt)
        _failed();
}

QCoro::Task<bool> AppLock::unlockWithBiometrics() {
    if (!_enabled || !_useBiometrics || !_biometricsAvailable || _biometricsRunning || !_auth)
        co_return false;
    expectAway();
    _biometricsRunning = true;
    _notify();
    bool matched = false;
    try {
        matched = co_await _auth->authenticate(QStringLiteral("Unlock Tolvia"));
    } catch (...) {
        matched = false;
    }
    _biometricsRunning = false;
    // The window was for the prompt; fprintd's takes no window of its own, and an open window
    // would spare the next real absence.
    _expectUntil.reset();
    if (matched) {
        // The owner is back: the wrong entries before were theirs.
        _resetFailures();
        _locked = false;
    }
    _notify();
    co_return matched;
}

void AppLock::cancelBiometrics() {
    if (_biometricsRunning && _auth)
        _auth->cancel();
}

QCoro::Task<> AppLock::disable() {
    if (!_settings)
        throw std::logic_error("the app lock is not loaded");
    // The choices of fingerprint and time stay, for a later PIN.
    _settings->removeAll({kHash, kSalt, kBackoff, kOpenEntry});
    _pinSalt.reset();
    _pinHash.reset();
    _enabled = false;
    _locked = false;
    ++_entry;
    _entryOpen = false;
    _failures = 0;
    _waitUntil = 0;
    cancelBiometrics();
    _notify();
    co_return;
}

QCoro::Task<> AppLock::setUseBiometrics(bool on) {
    if (!_settings)
        throw std::logic_error("the app lock is not loaded");
    _useBiometrics = on;
    _settings->setBool(kBio, on);
    _notify();
    co_return;
}

QCoro::Task<> AppLock::setLockAfter(qint64 ms) {
    if (!_settings)
        throw std::logic_error("the app lock is not loaded");
    _lockAfterMs = std::max<qint64>(0, ms);
    _settings->setInt(kAfter, _lockAfterMs / 1000);
    _notify();
    co_return;
}

void AppLock::expectAway() {
    _expectUntil = _nowMs() + kExpectMs;
}

bool AppLock::awayExpected() const {
    return _expectUntil && _nowMs() < *_expectUntil;
}

void AppLock::endExpectAway() {
    _expectUntil.reset();
}

void AppLock::wentAway() {
    // A fingerprint request does not outlast the app's going out of sight.
    cancelBiometrics();
    if (!_enabled || _locked || _awaySince)
        return;
    if (awayExpected()) {
        // Expected (a picker, the default application): the time away counts from the end of
        // the window, so that a short visit never locks and a long absence still does.
        _awaySince = *_expectUntil;
        return;
    }
    _awaySince = _nowMs();
    if (_lockAfterMs == 0) {
        _locked = true;
        _notify();
    }
}

void AppLock::cameBack() {
    _expectUntil.reset();
    const std::optional<qint64> since = _awaySince;
    _awaySince.reset();
    if (!_enabled || _locked || !since)
        return;
    if (_nowMs() - *since >= _lockAfterMs) {
        _locked = true;
        _notify();
    }
}
