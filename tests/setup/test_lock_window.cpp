// The app lock on a real window under a virtual X display: minimising or hiding the root's
// window and coming back after the lock time shows the lock screen; a shorter absence does not.
#include "app_controller.h"
#include "async.h"
#include "settings.h"
#include "setup/app_lock.h"
#include "test_env.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

// Runs the app's QML root against a clock the test moves by hand, so a minute away costs no
// waiting. The first slot puts a PIN and a 60-second limit into the AppLock singleton, starts a
// controller, loads the root and unlocks it. Each data row then takes the same window away,
// advances the clock and brings it back. Rows share the window, the lock and the clock, so each
// must end unlocked for the next.
class TestLockWindow : public QObject {
    Q_OBJECT

    TestDevice _device;
    AppController *_controller = nullptr;
    QQmlApplicationEngine *_engine = nullptr;
    QQuickWindow *_window = nullptr;
    std::shared_ptr<SettingsStore> _settings;
    // Milliseconds since the epoch; the lock reads it through the lambda given to setClock, so
    // time stands still between explicit additions.
    qint64 _now = 1'765'000'000'000;

    // Needs a visible layer and an existing screen object, so a visible but empty layer does not
    // count as locked.
    bool lockShown() const {
        QObject *layer = _window->findChild<QObject *>(QStringLiteral("lockLayer"));
        QObject *screen = _window->findChild<QObject *>(QStringLiteral("lockScreen"));
        return layer && layer->property("visible").toBool() && screen;
    }

private slots:
    void initTestCase() {
        _settings = std::make_shared<SettingsStore>(_device.path() + "/lock.json");
        AppLock &lock = AppLock::instance();
        lock.setClock([this] { return _now; });
        lock.setAuthenticator(nullptr);
        await(lock.load(_settings));
        await(lock.setPin("2580"));
        await(lock.setLockAfter(60'000));
        // Loads again now that the store holds a PIN, as a fresh start would; the check below
        // expects a closed lock.
        await(lock.load(_settings));
        QVERIFY(lock.locked());

        _controller = new AppController(_device.env(), this);
        spawn(_controller->start());
        QTRY_VERIFY_WITH_TIMEOUT(_controller->ready, 20000);
        await(_controller->completeOnboarding(false, "Wren", false));
        _engine = new QQmlApplicationEngine(this);
        // The app's modules live in the resources by their URIs, as the app's own root loads them.
        _engine->addImportPath(QStringLiteral("qrc:/"));
        _engine->setInitialProperties({{"controller", QVariant::fromValue(_controller)}});
        _engine->load(QUrl("qrc:/Tolvia/Conversation/CorvaneApp.qml"));
        QVERIFY(!_engine->rootObjects().isEmpty());
        _window = qobject_cast<QQuickWindow *>(_engine->rootObjects().first());
        QVERIFY(_window);
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        // Locked from the start.
        QTRY_VERIFY(lockShown());
        QVERIFY(await(lock.unlockWithPin("2580")));
        QTRY_VERIFY(!lockShown());
    }

    void comingBackAfterTheLockTimeShowsTheLock_data() {
        QTest::addColumn<bool>("minimise");
        QTest::addColumn<int>("awayS");
        QTest::addColumn<bool>("locked");
        // With the 60,000 ms limit, 59 s adds 59,000 and stays open, while 61 s adds 61,000 and
        // locks.
        QTest::newRow("minimised 59 s") << true << 59 << false;
        QTest::newRow("minimised 61 s") << true << 61 << true;
        QTest::newRow("hidden 61 s") << false << 61 << true;
    }
    void comingBackAfterTheLockTimeShowsTheLock() {
        QFETCH(bool, minimise);
        QFETCH(int, awayS);
        QFETCH(bool, locked);
        if (minimise) {
            _window->showMinimized();
            QTRY_COMPARE(_window->visibility(), QWindow::Minimized);
        } else {
            _window->hide();
            QTRY_COMPARE(_window->visibility(), QWindow::Hidden);
        }
        // Still open while away: the time has not passed.
        QVERIFY(!AppLock::instance().locked());
        // Moved only after the window has reported itself away, so the whole jump falls within the
        // absence.
        _now += qint64(awayS) * 1000;
        _window->showNormal();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        QTRY_COMPARE(_window->visibility(), QWindow::Windowed);
        if (locked) {
            QTRY_VERIFY(lockShown());
            // Opens the lock again, as the next row starts by expecting it open.
            QVERIFY(await(AppLock::instance().unlockWithPin("2580")));
        }
        QTRY_VERIFY(!lockShown());
    }

    void cleanupTestCase() {
        // Goes before the controller its root was given, which lives until the test object is
        // destroyed.
        delete _engine;
        _engine = nullptr;
        // The singleton outlives this object, and the earlier clock captured this.
        AppLock::instance().setClock([] { return QDateTime::currentMSecsSinceEpoch(); });
    }
};

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    // Qt Quick Controls takes its style before the first QML using it loads.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    TestLockWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_lock_window.moc"
