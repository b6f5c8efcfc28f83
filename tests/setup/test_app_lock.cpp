// The app lock against its real settings file, a clock of the test's own, and fprintd and the
// desktop session as D-Bus services of the test's on a private bus (dbus-run-session).
#include "fake_fprintd.h"
#include "fprint_authenticator.h"
#include "session_watch.h"
#include "settings.h"
#include "setup/app_lock.h"
#include "test_env.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

namespace {
constexpr qint64 kStart = 1'765'000'000'000;

// One lock over a settings file in a folder of its own, with the clock in the test's hands.
struct Fixture {
    QTemporaryDir dir;
    qint64 now = kStart;
    std::shared_ptr<SettingsStore> settings;

    explicit Fixture(std::shared_ptr<UserAuthenticator> auth = nullptr) {
        settings = std::make_shared<SettingsStore>(path());
        AppLock::instance().setClock([this] { return now; });
        AppLock::instance().setAuthenticator(std::move(auth));
    }
    ~Fixture() {
        AppLock::instance().setClock([] { return QDateTime::currentMSecsSinceEpoch(); });
    }
    QString path() const { return dir.filePath("settings.json"); }
    AppLock &lock() { return AppLock::instance(); }
    // The process starting again on the same file.
    void restart() {
        settings = std::make_shared<SettingsStore>(path());
        await(lock().load(settings));
    }
    // A lock with `pin` set, unlocked, after `lockAfter` seconds.
    void withPin(const QString &pin, int lockAfterS = 0) {
        await(lock().load(settings));
        await(lock().setPin(pin));
        await(lock().setLockAfter(lockAfterS * 1000));
    }
};

// How many times a file in `folder` named `name` was replaced (renamed into place).
class Replacements {
public:
    Replacements(const QString &folder, QString name) : _name(std::move(name)) {
        _fd = inotify_init1(IN_NONBLOCK);
        inotify_add_watch(_fd, folder.toLocal8Bit().constData(), IN_MOVED_TO);
    }
    ~Replacements() { close(_fd); }
    int count() {
        int n = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(_fd, buffer, sizeof buffer);
            if (got <= 0)
                return n;
            for (char *p = buffer; p < buffer + got;) {
                auto *event = reinterpret_cast<inotify_event *>(p);
                if (event->len > 0 && QString::fromLocal8Bit(event->name) == _name)
                    ++n;
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    QString _name;
    int _fd = -1;
};
} // namespace

// logind's manager, as far as the session watch asks it: every process is in session "_31".
class FakeLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    bool asked = false;
public slots:
    QDBusObjectPath GetSessionByPID(uint) {
        asked = true;
        return QDBusObjectPath("/org/freedesktop/login1/session/_31");
    }
};

class TestAppLock : public QObject {
    Q_OBJECT

private slots:
    void startLocksOnlyWithHashAndSalt_data() {
        QTest::addColumn<bool>("hash");
        QTest::addColumn<bool>("salt");
        QTest::newRow("neither") << false << false;
        QTest::newRow("hash only") << true << false;
        QTest::newRow("salt only") << false << true;
        QTest::newRow("both") << true << true;
    }
    void startLocksOnlyWithHashAndSalt() {
        QFETCH(bool, hash);
        QFETCH(bool, salt);
        Fixture f;
        if (hash)
            f.settings->setString("lock_hash", "UHAyHKNNva/pslNx0cD4O8r+Bz+64fInTwCm1saOmJk=");
        if (salt)
            f.settings->setString("lock_salt", "AAECAwQFBgcICQoLDA0ODw==");
        f.restart();
        QCOMPARE(f.lock().enabled(), hash && salt);
        QCOMPARE(f.lock().locked(), hash && salt);
        if (hash && salt) {
            QVERIFY(!await(f.lock().unlockWithPin("1235")));
            QVERIFY(f.lock().locked());
            QVERIFY(await(f.lock().unlockWithPin("1234")));
            QVERIFY(!f.lock().locked());
        } else {
            // Without a PIN every entry checks as right.
            QVERIFY(await(f.lock().checkPin("0000")));
        }
    }

    // PBKDF2-HMAC-SHA256, 120000 rounds, 32 bytes, the PIN's UTF-8 bytes as password.
    void hashIsPbkdf2OfThePin() {
        QByteArray salt;
        for (int i = 0; i < 16; ++i)
            salt.append(char(i));
        QCOMPARE(await(AppLock::_hashOf("1234", salt)),
                 QString("UHAyHKNNva/pslNx0cD4O8r+Bz+64fInTwCm1saOmJk="));
    }

    void lockAfterCountsTheTimeAway_data() {
        QTest::addColumn<int>("lockAfterS");
        QTest::addColumn<int>("awayS");
        QTest::addColumn<bool>("lockedOnLeaving");
        QTest::addColumn<bool>("lockedOnReturn");
        QTest::newRow("immediately") << 0 << 0 << true << true;
        QTest::newRow("59 s of 60") << 60 << 59 << false << false;
        QTest::newRow("60 s of 60") << 60 << 60 << false << true;
        QTest::newRow("an hour of 15 min") << 900 << 3600 << false << true;
    }
    void lockAfterCountsTheTimeAway() {
        QFETCH(int, lockAfterS);
        QFETCH(int, awayS);
        QFETCH(bool, lockedOnLeaving);
        QFETCH(bool, lockedOnReturn);
        Fixture f;
        f.withPin("2468", lockAfterS);
        QVERIFY(!f.lock().locked());
        f.lock().wentAway();
        QCOMPARE(f.lock().locked(), lockedOnLeaving);
        f.now += awayS * 1000;
        f.lock().cameBack();
        QCOMPARE(f.lock().locked(), lockedOnReturn);
    }

    // A second report of going away (the window minimised, then the session locked) does not
    // restart the time away.
    void theFirstGoingAwayCounts() {
        Fixture f;
        f.withPin("2468", 60);
        f.lock().wentAway();
        f.now += 50'000;
        f.lock().wentAway();
        f.now += 10'000;
        f.lock().cameBack();
        QVERIFY(f.lock().locked());
    }

    void expectAwaySparesOnlyTheAbsenceItCovers_data() {
        QTest::addColumn<int>("lockAfterS");
        QTest::addColumn<int>("leaveAfterS"); // after expectAway
        QTest::addColumn<int>("awayS");
        QTest::addColumn<bool>("locked");
        QTest::newRow("picker, immediately") << 0 << 5 << 300 << false;
        QTest::newRow("picker, 1 min") << 60 << 5 << 540 << false;
        QTest::newRow("left 11 min later") << 0 << 660 << 1 << true;
        // Away beyond the window: the time counts from the window's end.
        QTest::newRow("past the window, short") << 60 << 60 << 540 + 59 << false;
        QTest::newRow("past the window, long enough") << 60 << 60 << 540 + 60 << true;
        QTest::newRow("a day away, immediately") << 0 << 5 << 86400 << true;
    }
    void expectAwaySparesOnlyTheAbsenceItCovers() {
        QFETCH(int, lockAfterS);
        QFETCH(int, leaveAfterS);
        QFETCH(int, awayS);
        QFETCH(bool, locked);
        Fixture f;
        f.withPin("2468", lockAfterS);
        f.lock().expectAway();
        f.now += leaveAfterS * 1000;
        f.lock().wentAway();
        f.now += awayS * 1000;
        f.lock().cameBack();
        QCOMPARE(f.lock().locked(), locked);
        if (locked)
            return;
        // The return closed the window: the next absence counts as any.
        f.lock().wentAway();
        f.now += std::max(lockAfterS, 1) * 1000;
        f.lock().cameBack();
        QVERIFY(f.lock().locked());
    }

    void twoPinsOfTheSameDigitsDiffer() {
        Fixture f;
        f.withPin("97531");
        const QString salt1 = *f.settings->string("lock_salt");
        const QString hash1 = *f.settings->string("lock_hash");
        await(f.lock().setPin("97531"));
        const QString salt2 = *f.settings->string("lock_salt");
        const QString hash2 = *f.settings->string("lock_hash");
        QVERIFY(salt1 != salt2);
        QVERIFY(hash1 != hash2);
        QCOMPARE(salt2.size(), 24);
        QCOMPARE(hash2.size(), 44);
        QVERIFY(await(f.lock().checkPin("97531")));
        QVERIFY(!await(f.lock().checkPin("97530")));
        f.restart();
        QVERIFY(await(f.lock().unlockWithPin("97531")));
    }

    // Salt and hash reach the file in one replacement: no crash can leave the new salt beside the
    // old hash, which no entry would open.
    void setPinReplacesTheSettingsOnce() {
        Fixture f;
        f.withPin("1111");
        Replacements replaced(f.dir.path(), "settings.json");
        await(f.lock().setPin("222222"));
        QCOMPARE(replaced.count(), 1);
        f.restart();
        QVERIFY(f.lock().locked());
        QVERIFY(!await(f.lock().unlockWithPin("1111")));
        QVERIFY(await(f.lock().unlockWithPin("222222")));
    }

    void disableKeepsTheChoicesForTheNextPin() {
        Fixture f;
        f.withPin("1357", 300);
        await(f.lock().setUseBiometrics(true));
        await(f.lock().disable());
        QVERIFY(!f.lock().enabled());
        QVERIFY(!f.settings->contains("lock_hash"));
        QVERIFY(!f.settings->contains("lock_salt"));
        await(f.lock().setPin("8642"));
        QVERIFY(f.lock().useBiometrics());
        QCOMPARE(f.lock().lockAfterMs(), qint64(300'000));
        f.restart();
        QVERIFY(f.lock().useBiometrics());
        QCOMPARE(f.lock().lockAfterMs(), qint64(300'000));
    }

    void lockAfterStoresWholeSeconds() {
        Fixture f;
        f.withPin("1357");
        await(f.lock().setLockAfter(90'500));
        QCOMPARE(*f.settings->integer("lock_after"), qint64(90));
    }

    void aSaltThatIsNotBase64FailsTheCheck() {
        Fixture f;
        f.settings->setString("lock_hash", "UHAyHKNNva/pslNx0cD4O8r+Bz+64fInTwCm1saOmJk=");
        f.settings->setString("lock_salt", "not base64 at all!");
        f.restart();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, await(f.lock().checkPin("1234")));
    }

    // After 10 wrong PINs each further one doubles a wait, from 30 s to at most 15 min, during
    // which not even the right PIN is checked.
    void wrongPinsBackOff() {
        Fixture f;
        f.withPin("4321");
        f.restart();
        for (int i = 0; i < 10; ++i)
            QVERIFY(!await(f.lock().unlockWithPin("0000")));
        QCOMPARE(f.lock().waitLeftMs(), qint64(0));
        const qint64 expected[] = {30, 60, 120, 240, 480, 900, 900};
        for (const qint64 wait : expected) {
            QVERIFY(!await(f.lock().unlockWithPin("0000")));
            QCOMPARE(f.lock().waitLeftMs(), wait * 1000);
            QVERIFY(!await(f.lock().unlockWithPin("4321")));
            QVERIFY(f.lock().locked());
            f.now += wait * 1000 - 1;
            QVERIFY(!await(f.lock().unlockWithPin("4321")));
            f.now += 1;
        }
        QVERIFY(await(f.lock().unlockWithPin("4321")));
        QCOMPARE(f.lock().failures(), 0);
        QVERIFY(!f.settings->contains("lock_backoff"));
    }

    // The lock screen tries the first digits of an entry on the way: those tries count nothing,
    // the entry counts once when it ends, and during a wait nothing counts at all.
    void anEntryIsOneTry() {
        Fixture f;
        f.withPin("135790");
        f.restart();
        for (int i = 0; i < 10; ++i) {
            for (const QString pin : {"9999", "99999", "999999", "9999999"})
                QVERIFY(!await(f.lock().tryPin(pin)));
            QVERIFY(!await(f.lock().unlockWithPin("99999999")));
        }
        QCOMPARE(f.lock().failures(), 10);
        QCOMPARE(f.lock().waitLeftMs(), qint64(0));
        // The right PIN's own first digits start no wait.
        QVERIFY(!await(f.lock().tryPin("1357")));
        QVERIFY(!await(f.lock().tryPin("13579")));
        QCOMPARE(f.lock().failures(), 10);
        QVERIFY(await(f.lock().tryPin("135790")));
        QVERIFY(!f.lock().locked());
        QCOMPARE(f.lock().failures(), 0);
        QVERIFY(!f.settings->contains("lock_backoff"));
    }

    // A process that ends while an entry's tries on the way were wrong does not take the entry
    // with it: typing the first digits and starting again, over and over, reaches the wait.
    void anEntryCutOffByARestartCounts() {
        Fixture f;
        f.withPin("135790");
        f.restart();
        for (int i = 0; i < 11; ++i) {
            for (const QString pin : {"9999", "99999", "999999", "9999999"})
                QVERIFY(!await(f.lock().tryPin(pin)));
            f.restart();
            QCOMPARE(f.lock().failures(), i + 1);
        }
        QCOMPARE(f.lock().waitLeftMs(), qint64(30'000));
        QVERIFY(!await(f.lock().tryPin("135790")));
    }

    // However an entry ends, it counts once, and a restart after it counts nothing more.
    void anEndedEntryCountsOnceAcrossRestarts_data() {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("failures");
        QTest::newRow("cut off") << "restart" << 1;
        QTest::newRow("given up") << "give up" << 1;
        QTest::newRow("entered wrong") << "enter" << 1;
        QTest::newRow("typed on to the right PIN") << "right" << 0;
        // The entry ends while one of its tries is still being checked.
        QTest::newRow("given up during a try") << "give up during a try" << 1;
    }
    void anEndedEntryCountsOnceAcrossRestarts() {
        QFETCH(QString, ending);
        QFETCH(int, failures);
        Fixture f;
        f.withPin("246800");
        f.restart();
        QVERIFY(!await(f.lock().tryPin("2468")));
        QVERIFY(!await(f.lock().tryPin("24680")));
        if (ending == "give up") {
            f.lock().wrongEntry();
        } else if (ending == "enter") {
            QVERIFY(!await(f.lock().unlockWithPin("246801")));
        } else if (ending == "right") {
            QVERIFY(await(f.lock().tryPin("246800")));
        } else if (ending == "give up during a try") {
            std::optional<bool> answer;
            std::exception_ptr error;
            auto trying = testing_detail::capture(f.lock().tryPin("246801"), &answer, &error);
            f.lock().wrongEntry();
            QTRY_VERIFY(answer.has_value());
            QVERIFY(!*answer);
        }
        f.restart();
        QCOMPARE(f.lock().failures(), failures);
        f.restart();
        QCOMPARE(f.lock().failures(), failures);
        QVERIFY(!f.settings->contains("lock_entry_open"));
    }

    void nothingCountsDuringAWait() {
        Fixture f;
        f.withPin("2468");
        f.restart();
        for (int i = 0; i < 11; ++i)
            f.lock().wrongEntry();
        QCOMPARE(f.lock().failures(), 11);
        QCOMPARE(f.lock().waitLeftMs(), qint64(30'000));
        f.lock().wrongEntry();
        QVERIFY(!await(f.lock().unlockWithPin("0000")));
        QVERIFY(!await(f.lock().tryPin("2468")));
        QVERIFY(!await(f.lock().unlockWithPin("2468")));
        QCOMPARE(f.lock().failures(), 11);
        f.now += 10'000;
        QCOMPARE(f.lock().waitLeftMs(), qint64(20'000));
        QVERIFY(f.lock().locked());
        f.now += 20'000;
        QVERIFY(await(f.lock().tryPin("2468")));
        QCOMPARE(f.lock().failures(), 0);
    }

    // A file opened elsewhere spares only the absence that begins while it is in front: once the
    // window is active again, the grace is over.
    void theGraceEndsWhenTheWindowIsActiveAgain() {
        Fixture f;
        f.withPin("2468");
        f.lock().expectAway();
        f.now += 5'000;
        f.lock().endExpectAway();
        QVERIFY(!f.lock().awayExpected());
        f.lock().wentAway();
        QVERIFY(f.lock().locked());
    }

    void theBackOffSurvivesARestart() {
        Fixture f;
        f.withPin("4321");
        f.restart();
        for (int i = 0; i < 11; ++i)
            await(f.lock().unlockWithPin("9999"));
        f.now += 30'000;
        await(f.lock().unlockWithPin("9999"));
        QCOMPARE(f.lock().waitLeftMs(), qint64(60'000));
        f.now += 20'000;
        f.restart();
        QCOMPARE(f.lock().failures(), 12);
        QCOMPARE(f.lock().waitLeftMs(), qint64(40'000));
        QVERIFY(!await(f.lock().unlockWithPin("4321")));
        // A clock put back does not lengthen the wait beyond its own length.
        f.now -= 3'600'000;
        QCOMPARE(f.lock().waitLeftMs(), qint64(60'000));
        f.now += 3'600'000 + 40'000;
        QVERIFY(await(f.lock().unlockWithPin("4321")));
    }

    void withoutAPinNothingLocksAndNoFingerIsAsked() {
        FakeFprintd fprintd;
        QVERIFY(fprintd.start());
        Fixture f(std::make_shared<FprintAuthenticator>(QDBusConnection::sessionBus()));
        await(f.lock().load(f.settings));
        await(f.lock().setUseBiometrics(true));
        QVERIFY(f.lock().biometricsAvailable());
        QVERIFY(await(f.lock().checkPin("1")));
        f.lock().wentAway();
        f.lock().cameBack();
        QVERIFY(!f.lock().locked());
        QVERIFY(!await(f.lock().unlockWithBiometrics()));
        QVERIFY(!fprintd.device.calls.contains("Claim"));
    }

    void fingerprintsAreAvailableWithEnrolledFingers_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<QStringList>("enrolled");
        QTest::addColumn<bool>("available");
        QTest::newRow("enrolled") << true << QStringList{"left-thumb"} << true;
        QTest::newRow("none enrolled") << true << QStringList{} << false;
        QTest::newRow("no fprintd") << false << QStringList{"left-thumb"} << false;
    }
    void fingerprintsAreAvailableWithEnrolledFingers() {
        QFETCH(bool, running);
        QFETCH(QStringList, enrolled);
        QFETCH(bool, available);
        FakeFprintd fprintd;
        fprintd.device.enrolled = enrolled;
        if (running)
            QVERIFY(fprintd.start());
        Fixture f(std::make_shared<FprintAuthenticator>(QDBusConnection::sessionBus()));
        f.withPin("5555");
        f.restart();
        QCOMPARE(f.lock().biometricsAvailable(), available);
        // Nothing else changes without a reader.
        QVERIFY(f.lock().locked());
        QVERIFY(await(f.lock().unlockWithPin("5555")));
    }

    void aFingerOpensTheLock_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("unlocked");
        QTest::newRow("matching") << "verify-match" << false << true;
        QTest::newRow("not matching") << "verify-no-match" << false << false;
        QTest::newRow("cancelled") << "" << true << false;
    }
    void aFingerOpensTheLock() {
        QFETCH(QString, outcome);
        QFETCH(bool, cancel);
        QFETCH(bool, unlocked);
        FakeFprintd fprintd;
        fprintd.device.outcome = outcome;
        QVERIFY(fprintd.start());
        Fixture f(std::make_shared<FprintAuthenticator>(QDBusConnection::sessionBus()));
        f.withPin("5555");
        await(f.lock().setUseBiometrics(true));
        f.restart();
        QVERIFY(f.lock().biometricsAvailable());
        QVERIFY(!await(f.lock().unlockWithPin("0000")));
        QVERIFY(!await(f.lock().unlockWithPin("1111")));
        std::optional<bool> answer;
        std::exception_ptr error;
        auto asking = testing_detail::capture(f.lock().unlockWithBiometrics(), &answer, &error);
        QTRY_VERIFY(fprintd.device.calls.contains("VerifyStart"));
        if (cancel) {
            // Nobody touches the reader: the request waits until it is ended.
            QVERIFY(f.lock().biometricsRunning());
            f.lock().cancelBiometrics();
        }
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(*answer, unlocked);
        QCOMPARE(f.lock().locked(), !unlocked);
        // The owner's finger ends the count of wrong PINs before it.
        QCOMPARE(f.lock().failures(), unlocked ? 0 : 2);
        QCOMPARE(f.settings->contains("lock_backoff"), !unlocked);
        QVERIFY(!f.lock().biometricsRunning());
        // The reader is given back every time, so that the screen locker and others can use it.
        QCOMPARE(fprintd.device.calls.mid(fprintd.device.calls.indexOf("Claim")),
                 QStringList({"Claim", "VerifyStart", "VerifyStop", "Release"}));
        QVERIFY(!fprintd.device.claimed);
        // The prompt's window does not spare the next absence.
        if (unlocked) {
            f.lock().wentAway();
            QVERIFY(f.lock().locked());
        }
    }

    // Going out of sight ends a running request.
    void goingAwayEndsTheFingerprintRequest() {
        FakeFprintd fprintd;
        fprintd.device.outcome = "";
        QVERIFY(fprintd.start());
        Fixture f(std::make_shared<FprintAuthenticator>(QDBusConnection::sessionBus()));
        f.withPin("5555");
        await(f.lock().setUseBiometrics(true));
        f.restart();
        std::optional<bool> answer;
        std::exception_ptr error;
        auto asking = testing_detail::capture(f.lock().unlockWithBiometrics(), &answer, &error);
        QTRY_VERIFY(fprintd.device.calls.contains("VerifyStart"));
        f.lock().wentAway();
        QTRY_VERIFY(answer.has_value());
        QVERIFY(!*answer);
        QTRY_VERIFY(!fprintd.device.claimed);
    }

    // The session's lock: the screen saver on the session bus, logind on the system bus (here
    // the same private bus).
    void theSessionLockIsSeen() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        // logind of the test's own, naming one session for every process.
        QDBusConnection login = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "login");
        FakeLogin manager;
        QVERIFY(login.registerObject("/org/freedesktop/login1", &manager,
                                     QDBusConnection::ExportAllSlots));
        QVERIFY(login.registerService("org.freedesktop.login1"));
        SessionWatch watch(bus, bus);
        QSignalSpy changes(&watch, &SessionWatch::lockedChanged);
        QTRY_VERIFY(manager.asked);

        // A signal is sent again until it is seen: the watch's match rules reach the bus
        // daemon a moment after it connects. Repeats change nothing once seen.
        const auto send = [](QDBusConnection &on, const QString &path, const QString &iface,
                             const QString &name, const QVariantList &args) {
            QDBusMessage signal = QDBusMessage::createSignal(path, iface, name);
            signal.setArguments(args);
            return on.send(signal);
        };
        const QString saver = "org.freedesktop.ScreenSaver", gnome = "org.gnome.ScreenSaver";
        const QString session = "org.freedesktop.login1.Session";
        const QString ours = "/org/freedesktop/login1/session/_31";
        QTRY_VERIFY((send(bus, "/org/freedesktop/ScreenSaver", saver, "ActiveChanged", {true}),
                     watch.locked()));
        QTRY_VERIFY((send(bus, "/org/freedesktop/ScreenSaver", saver, "ActiveChanged", {false}),
                     !watch.locked()));
        QTRY_VERIFY(
            (send(bus, "/org/gnome/ScreenSaver", gnome, "ActiveChanged", {true}), watch.locked()));
        QTRY_VERIFY((send(bus, "/org/gnome/ScreenSaver", gnome, "ActiveChanged", {false}),
                     !watch.locked()));
        QTRY_VERIFY((send(login, ours, session, "Lock", {}), watch.locked()));
        QTRY_VERIFY((send(login, ours, session, "Unlock", {}), !watch.locked()));
        // Another session's lock is not this one's.
        for (int i = 0; i < 5; ++i) {
            send(login, "/org/freedesktop/login1/session/_32", session, "Lock", {});
            QTest::qWait(50);
        }
        QVERIFY(!watch.locked());
        QCOMPARE(changes.count(), 6);
        login.unregisterService("org.freedesktop.login1");
        QDBusConnection::disconnectFromBus("login");
    }
};

QTEST_GUILESS_MAIN(TestAppLock)
#include "test_app_lock.moc"
