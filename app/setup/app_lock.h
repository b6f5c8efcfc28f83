#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SettingsStore;
class UserAuthenticator;

// The app lock, one per process: a PIN of 4 to 8 digits, kept only as a salted PBKDF2 hash,
// optionally opened by the desktop's fingerprint reader, and a time away after which the app
// locks again. `load` runs before the controller starts, so that the first frame already covers
// the app when a PIN is set.
//
// Guessing is slowed down: after 10 wrong entries in a row each further wrong one doubles a wait
// (30 s up to 15 min) during which no PIN is checked and nothing counts. An entry is one try,
// however many of its first digits the lock screen tried on the way. A right PIN or a
// fingerprint ends the count. The count and the wait are stored, so that a restart does not
// reset them, and so is an entry whose tries on the way were wrong until it ends: a restart
// before then counts it as one wrong try.
class AppLock : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
public:
    static constexpr int kIterations = 120000;
    static constexpr qint64 kExpectMs = 10 * 60 * 1000;
    static constexpr int kFreeTries = 10;
    static constexpr qint64 kFirstWaitMs = 30 * 1000;
    static constexpr qint64 kLongestWaitMs = 15 * 60 * 1000;

    static AppLock &instance();

    // The clock (milliseconds since the epoch) and the fingerprint service; the product's are the
    // system clock and fprintd on the system bus. Tests set their own before `load`.
    void setClock(std::function<qint64()> now);
    void setAuthenticator(std::shared_ptr<UserAuthenticator> authenticator);

    // Reads the stored settings, asks whether fingerprints can be used, and locks when a PIN is
    // set. Safe to call again with another store (tests do).
    QCoro::Task<> load(std::shared_ptr<SettingsStore> settings);

    bool enabled() const { return _enabled; }
    bool locked() const { return _locked; }
    bool useBiometrics() const { return _useBiometrics; }
    bool biometricsAvailable() const { return _biometricsAvailable; }
    // A fingerprint is being asked for now.
    bool biometricsRunning() const { return _biometricsRunning; }
    qint64 lockAfterMs() const { return _lockAfterMs; }
    int revision() const { return _revision; }
    // How long no PIN is checked any more after too many wrong ones; 0 when none is waited for.
    qint64 waitLeftMs() const;
    int failures() const { return _failures; }

    // Sets a new PIN with a new salt; salt and hash are stored in one write.
    QCoro::Task<> setPin(QString pin);
    // Whether the PIN is right (true when none is set): a finished entry. During a wait it is
    // false without a check; a wrong one counts towards the wait.
    QCoro::Task<bool> checkPin(QString pin);
    // A right PIN opens the lock; a wrong one counts, as with `checkPin`.
    QCoro::Task<bool> unlockWithPin(QString pin);
    // The first digits of an entry that is still being typed: a right PIN opens the lock, a
    // wrong one does not count (the entry counts once, when it ends). During a wait it is false
    // without a check.
    QCoro::Task<bool> tryPin(QString pin);
    // An entry whose tries all were wrong was given up (cleared, or digits that were tried
    // taken back): one wrong try. Nothing counts during a wait.
    void wrongEntry();
    // Asks for a fingerprint; a match opens the lock. False at once unless a PIN is set and
    // fingerprints are allowed and available.
    QCoro::Task<bool> unlockWithBiometrics();
    // Ends a running fingerprint request (the PIN opened the lock, the user went away).
    void cancelBiometrics();
    QCoro::Task<> disable();
    QCoro::Task<> setUseBiometrics(bool on);
    QCoro::Task<> setLockAfter(qint64 ms);

    // The life-cycle hooks: the app went out of sight (minimised, hidden, the session locked)
    // and came back.
    void wentAway();
    void cameBack();
    // Another window is about to take the foreground (a picker, the default application): an
    // absence that begins in the next 10 minutes starts counting only when those minutes are
    // over.
    void expectAway();
    bool awayExpected() const;
    // The app's window is active again, or the other window never came (the app showed its own
    // chooser): the grace of `expectAway` ends, and the next absence counts as any other.
    void endExpectAway();

    // The PIN hash as base64 text, computed on a worker thread.
    static QCoro::Task<QString> _hashOf(QString pin, QByteArray salt);

signals:
    void changed();

private:
    AppLock();
    void _notify();
    qint64 _nowMs() const { return _now(); }
    QCoro::Task<bool> _matches(QString pin);
    void _failed();
    void _resetFailures();
    void _unlock();
    void _saveBackoff();
    void _markEntryOpen();
    void _endEntry();

    std::shared_ptr<SettingsStore> _settings;
    std::shared_ptr<UserAuthenticator> _auth;
    std::function<qint64()> _now;

    bool _enabled = false;
    bool _useBiometrics = false;
    qint64 _lockAfterMs = 0;
    bool _locked = false;
    bool _biometricsAvailable = false;
    bool _biometricsRunning = false;
    std::optional<QString> _pinHash;
    std::optional<QString> _pinSalt;
    std::optional<qint64> _awaySince;
    std::optional<qint64> _expectUntil;
    int _failures = 0;
    qint64 _waitUntil = 0;
    // Which entry is being typed (each end starts another), and whether the settings hold it
    // open.
    quint64 _entry = 0;
    bool _entryOpen = false;
    int _revision = 0;
};
