#include "app_controller.h"
#include "main.h"
#include "test_env.h"

#include <QCoro/QCoroTask>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

namespace {
AppRoot *statusRoot() {
    return new AppRoot(QUrl(QStringLiteral("qrc:/Tolvia/Core/StatusWindow.qml")), nullptr);
}
} // namespace

// The app's entry and its window, as `make run` starts them.
class TestMain : public QObject {
    Q_OBJECT

private slots:
    void windowShowsTheStateOfStartUp() {
        TestDevice device;
        const RunningApp app = QCoro::waitFor(appMain({}, device.env(), statusRoot()));
        QVERIFY(app.controller);
        auto *window = qobject_cast<QQuickWindow *>(app.root);
        QVERIFY(window);
        QCOMPARE(window->title(), "Tolvia");
        auto *state = window->findChild<QObject *>("stateText");
        QVERIFY(state);
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->ready, 10000);
        QTRY_VERIFY(state->property("text").toString().contains(
            QStringLiteral("listening on port %1").arg(app.controller->port())));
        auto *logView = window->findChild<QObject *>("logView");
        QVERIFY(logView);
        QTRY_VERIFY(logView->property("count").toInt() >= 1);

        QCOMPARE(licenses().size(), 2);
        QCOMPARE(licenses().at(0).package, "Inter");
        QVERIFY(licenses().at(0).text().contains("SIL OPEN FONT LICENSE"));
        QCOMPARE(licenses().at(1).package, "Space Grotesk");
        QVERIFY(licenses().at(1).text().contains("Space Grotesk"));
        delete app.controller;
    }

    void windowShowsAStartError() {
        TestDevice device;
        auto env = device.env();
        QFile blocker(env.supportDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const RunningApp app = QCoro::waitFor(appMain({}, env, statusRoot()));
        auto *window = app.root;
        auto *state = window->findChild<QObject *>("stateText");
        QTRY_VERIFY_WITH_TIMEOUT(app.controller->startError.has_value(), 10000);
        QTRY_VERIFY(state->property("text").toString().startsWith("Tolvia could not start:\n"));
        delete app.controller;
    }

    void stagedRestoreIsKeptAndStartContinues() {
        TestDevice device;
        auto env = device.env();
        QVERIFY(QDir().mkpath(env.supportDir + "/restore_pending"));
        QTest::ignoreMessage(QtDebugMsg,
                             "[corvane] Restore failed: restoring a backup is not supported by "
                             "this version");
        const RunningApp app = QCoro::waitFor(appMain({}, env, statusRoot()));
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
