#include "app_controller.h"
#include "identity.h"
#include "main.h"
#include "setup/app_lock.h"
#include "setup/backup.h"
#include "store.h"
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

        // The licences of the fonts the app ships are known, with their texts.
        QHash<QString, QString> texts;
        for (const auto &entry : licenses())
            texts.insert(entry.package, entry.text());
        QVERIFY(texts.value("Inter").contains("SIL OPEN FONT LICENSE"));
        QVERIFY(texts.value("Space Grotesk").contains("Space Grotesk"));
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

    // A restore that cannot be applied is reported and given up, so that it cannot take the
    // device over at some later start; the start goes on with what is there.
    void stagedRestoreThatFailsIsGivenUpAndStartContinues() {
        TestDevice device;
        auto env = device.env();
        const QString staging = env.supportDir + "/restore_pending";
        QVERIFY(QDir().mkpath(staging + "/data"));
        QFile ready(staging + "/ready");
        QVERIFY(ready.open(QIODevice::WriteOnly));
        ready.write("1");
        ready.close();
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression("^\\[corvane\\] Restore failed: Could not read "
                                                ".*header.json.*as it was before"));
        const RunningApp app = QCoro::waitFor(appMain({}, env, rootView()));
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->ready, 10000);
        QVERIFY(!QFileInfo::exists(staging));
        delete app.controller;
    }

    // A staged restore is in place before the controller starts: the device starts as the one
    // that made the backup, on the home screen.
    void stagedRestoreIsAppliedFirst() {
        TestDevice source, target;
        QString sourceId;
        const QString file = source.path() + "/b.tolvia";
        {
            auto env = source.env();
            const auto identity = await(Identity::load(env.settings));
            sourceId = identity->id();
            const auto store = await(Store::openAt(env.supportDir));
            await(Backup::create(sourceId, true, identity->name, file, "passphrase", {}, store,
                                 env.settings));
        }
        auto env = target.env();
        await(Backup::stageRestore(file, "passphrase", {}, env.supportDir));
        const RunningApp app = QCoro::waitFor(appMain({}, env, rootView()));
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->ready, 10000);
        QCOMPARE(app.controller->selfId(), sourceId);
        QTRY_COMPARE(app.root->property("firstScreen").toString(), "home");
        QVERIFY(!QFileInfo::exists(env.supportDir + "/restore_pending"));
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
