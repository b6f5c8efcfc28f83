#include "app_controller.h"
#include "main.h"
#include "setup/app_lock.h"
#include "test_env.h"

#include <QCoro/QCoroTask>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

namespace {
AppRoot *rootView() {
    return new AppRoot(QUrl(QString::fromLatin1(kRootView)), nullptr);
}
} // namespace

// The app's entry and its window, as `make run` starts them.
class TestMain : public QObject {
    Q_OBJECT

private slots:
    void windowShowsTheRootThroughStartUp() {
        TestDevice device;
        const RunningApp app = QCoro::waitFor(appMain({}, device.env(), rootView()));
        QVERIFY(app.controller);
        auto *window = qobject_cast<QQuickWindow *>(app.root);
        QVERIFY(window);
        QCOMPARE(window->title(), "Tolvia");
        QCOMPARE(QLocale().name(), "en_US");
        QCOMPARE(window->property("firstScreen").toString(), "splash");
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->ready, 10000);
        // A new device goes on to set itself up, starting with the tour.
        QTRY_COMPARE(window->property("firstScreen").toString(), "onboarding");
        QTRY_VERIFY(window->findChild<QObject *>("tour"));

        QCOMPARE(licenses().size(), 2);
        QCOMPARE(licenses().at(0).package, "Inter");
        QVERIFY(licenses().at(0).text().contains("SIL OPEN FONT LICENSE"));
        QCOMPARE(licenses().at(1).package, "Space Grotesk");
        QVERIFY(licenses().at(1).text().contains("Space Grotesk"));
        delete app.controller;
    }

    // A PIN stored from before: the root comes up locked, before start-up has finished.
    void aStartWithAPinIsLockedFromTheFirstFrame() {
        TestDevice device;
        auto env = device.env();
        // The PIN 1234 under the salt 0, 1, ..., 15.
        env.settings->setString("lock_salt", "AAECAwQFBgcICQoLDA0ODw==");
        env.settings->setString("lock_hash", "UHAyHKNNva/pslNx0cD4O8r+Bz+64fInTwCm1saOmJk=");
        const RunningApp app = QCoro::waitFor(appMain({}, env, rootView()));
        QVERIFY(AppLock::instance().locked());
        QObject *layer = app.root->findChild<QObject *>("lockLayer");
        QVERIFY(layer && layer->property("visible").toBool());
        QVERIFY(app.root->findChild<QObject *>("lockScreen"));
        QVERIFY(QCoro::waitFor(AppLock::instance().unlockWithPin("1234")));
        QTRY_VERIFY(!layer->property("visible").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->ready, 10000);
        delete app.controller;
    }

    void windowShowsAStartError() {
        TestDevice device;
        auto env = device.env();
        QFile blocker(env.supportDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const RunningApp app = QCoro::waitFor(appMain({}, env, rootView()));
        auto *window = app.root;
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->startError.has_value(), 10000);
        QCOMPARE(window->property("firstScreen").toString(), "home");
        QObject *error = nullptr;
        QTRY_VERIFY((error = window->findChild<QObject *>("startErrorText")));
        QCOMPARE(error->property("text").toString(), app.controller->startErrorText());
        QVERIFY(window->findChild<QObject *>("startError")->property("visible").toBool());
        delete app.controller;
    }

    void stagedRestoreIsKeptAndStartContinues() {
        TestDevice device;
        auto env = device.env();
        QVERIFY(QDir().mkpath(env.supportDir + "/restore_pending"));
        QTest::ignoreMessage(QtDebugMsg,
                             "[corvane] Restore failed: restoring a backup is not supported by "
                             "this version");
        const RunningApp app = QCoro::waitFor(appMain({}, env, rootView()));
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->ready, 10000);
        QVERIFY(QDir(env.supportDir + "/restore_pending").exists());
        delete app.controller;
    }
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    TestMain test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_main.moc"
