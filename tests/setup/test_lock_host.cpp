// The app lock in the desktop program as users run it: the real Corvane with its real app logic
// on a virtual X display (xvfb-run) under a real window manager (openbox), its window minimised
// and restored through the window manager (xdotool), its keyboard typed on through XTEST. What
// the app did is read from its log on standard error.
#include "settings.h"
#include "setup/app_lock.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <optional>

namespace {
constexpr int kTimeout = 60000;
const QString kPin = QStringLiteral("2580");

// A tool of the test's display: its standard output, trimmed; none when it failed.
std::optional<QString> run(const QString &program, const QStringList &arguments,
                           int timeoutMs = 30000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}
} // namespace

class TestLockHost : public QObject {
    Q_OBJECT

public:
    TestLockHost(QString xdotool, QString openbox)
        : _xdotool(std::move(xdotool)), _openbox(std::move(openbox)) {}

private:
    QString _xdotool;
    QString _openbox;
    QTemporaryDir _home;
    QProcess _wm;
    QProcess _program;
    QString _log;
    QString _window;

    // What the program wrote since the last look, added to what it wrote before.
    const QString &log() {
        _log += QString::fromUtf8(_program.readAll());
        return _log;
    }
    int count(const QString &line) { return int(log().count(line)); }

    // Types the PIN until the app says it opened: the first keys may come before the lock screen
    // has the keyboard. Each round starts the entry afresh (Escape), so that keys that went
    // nowhere leave nothing half typed behind.
    bool typePinUntilUnlocked() {
        const int before = count("[corvane] App unlocked");
        for (int round = 0; round < 8; ++round) {
            run(_xdotool, {"key", "--clearmodifiers", "Escape"});
            run(_xdotool, {"type", "--delay", "120", kPin});
            if (QTest::qWaitFor([&] { return count("[corvane] App unlocked") > before; }, 10000))
                return true;
        }
        return false;
    }

private slots:
    void initTestCase() {
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));

        // The window manager, on the display of xvfb-run. It is up once it tells the desktop
        // the display is on, which it announces as it takes over the display; from then on it
        // gives each new window the focus.
        _wm.setProcessChannelMode(QProcess::MergedChannels);
        _wm.start(_openbox, {"--sm-disable"});
        QVERIFY(_wm.waitForStarted());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return _wm.state() != QProcess::Running ||
                                run(_xdotool, {"get_desktop"}).has_value();
                     },
                     kTimeout) &&
                     _wm.state() == QProcess::Running,
                 qPrintable("openbox did not take over the display " +
                            qEnvironmentVariable("DISPLAY") + ": " +
                            QString::fromLocal8Bit(_wm.readAll())));

        // The program's folders, with a PIN already set and the lock "immediately".
        QVERIFY(_home.isValid());
        const QString config = _home.filePath("config");
        QVERIFY(QDir(config).mkpath("Corvane/Tolvia"));
        QVERIFY(QDir(_home.path()).mkpath("data"));
        QVERIFY(QDir(_home.path()).mkpath("runtime"));
        QFile::setPermissions(_home.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        {
            auto settings =
                std::make_shared<SettingsStore>(config + "/Corvane/Tolvia/settings.json");
            AppLock &lock = AppLock::instance();
            lock.setAuthenticator(nullptr);
            await(lock.load(settings));
            await(lock.setPin(kPin));
            await(lock.setLockAfter(0));
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", _home.path());
        environment.insert("XDG_CONFIG_HOME", config);
        environment.insert("XDG_DATA_HOME", _home.filePath("data"));
        environment.insert("XDG_RUNTIME_DIR", _home.filePath("runtime"));
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("LIBGL_ALWAYS_SOFTWARE", "1");
        environment.insert("QT_FORCE_STDERR_LOGGING", "1");
        environment.remove("WAYLAND_DISPLAY");
        _program.setProcessEnvironment(environment);
        _program.setProcessChannelMode(QProcess::MergedChannels);
        _program.start(CORVANE_PROGRAM, QStringList());
        QVERIFY(_program.waitForStarted());

        // Its window, once the window manager has given it the focus.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto active = run(_xdotool, {"getactivewindow"});
                if (!active || active->isEmpty())
                    return false;
                if (run(_xdotool, {"getwindowname", *active}) != QStringLiteral("Tolvia"))
                    return false;
                _window = *active;
                return true;
            },
            kTimeout));
        QVERIFY2(typePinUntilUnlocked(), qPrintable(log().right(3000)));
    }

    // Minimised through the window manager (as its title bar's button does), the window is away:
    // with "Lock immediately" the app locks, and the lock screen is what comes back.
    void minimisingTheWindowLocksTheApp() {
        const int locks = count("[corvane] App locked");
        QVERIFY(run(_xdotool, {"windowminimize", "--sync", _window}));
        QVERIFY2(QTest::qWaitFor([&] { return count("[corvane] App locked") > locks; }, kTimeout),
                 qPrintable(log().right(3000)));
        QVERIFY(run(_xdotool, {"windowactivate", "--sync", _window}));
        // The lock screen is up and has the keyboard: the PIN typed on it opens the app.
        QVERIFY2(typePinUntilUnlocked(), qPrintable(log().right(3000)));
    }

    void cleanupTestCase() {
        if (_program.state() != QProcess::NotRunning) {
            _program.terminate();
            if (!_program.waitForFinished(20000)) {
                _program.kill();
                _program.waitForFinished();
            }
        }
        if (_wm.state() != QProcess::NotRunning) {
            _wm.terminate();
            if (!_wm.waitForFinished(20000)) {
                _wm.kill();
                _wm.waitForFinished();
            }
        }
    }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Without the tools nothing runs, and ctest is told so (SKIP_RETURN_CODE): a skip inside the
    // test would exit 0 and read as passed.
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (xdotool.isEmpty() || openbox.isEmpty()) {
        fprintf(stderr, "SKIP: test_lock_host needs openbox and xdotool (scripts/install-deps "
                        "installs them)\n");
        return 77;
    }
    TestLockHost test(xdotool, openbox);
    return QTest::qExec(&test, argc, argv);
}

#include "test_lock_host.moc"
