// How the pictures of the screens are taken (screen_shots.h), on a real window under a virtual X
// display: the lock screen with the pointer resting on its keypad, as the display's pointer starts
// in its middle, is taken without a key lit by the pointer; a window in a transition is taken
// once the transition has ended. A group of the pictures has the same id, and with it the same
// colour, in every run.
#include "app_controller.h"
#include "screen_people.h"
#include "screen_shots.h"
#include "settings.h"
#include "setup/app_lock.h"
#include "test_devices.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace testing_devices;

class TestScreenShots : public QObject {
    Q_OBJECT

private slots:
    void lockScreenWithoutHover() {
        TestDevice lockDir;
        auto settings = std::make_shared<SettingsStore>(lockDir.path() + "/lock.json");
        AppLock &lock = AppLock::instance();
        lock.setAuthenticator(nullptr);
        await(lock.load(settings));
        await(lock.setPin("2580"));
        await(lock.load(settings));
        QVERIFY(lock.locked());

        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada Lovelace");
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        engine.setInitialProperties({{"controller", QVariant::fromValue(a.c.get())}});
        engine.load(QUrl(QStringLiteral("qrc:/Tolvia/Conversation/CorvaneApp.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
        window->resize(1100, 760);
        window->setProperty("_splashElapsed", true);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *keypad = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (keypad = window->findChild<QQuickItem *>(QStringLiteral("lockKeypad"))) != nullptr,
            kWait);

        // The pointer over the middle of the keypad lights a key.
        const QPointF middle =
            keypad->mapToGlobal(QPointF(keypad->width() / 2, keypad->height() / 2));
        QCursor::setPos(window->screen(), middle.toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(screen_shots::anyHovered(keypad), kWait);

        const QImage still = screen_shots::atRest(window);
        QVERIFY(!screen_shots::anyHovered(window->contentItem()));
        QVERIFY(!window->geometry().contains(QCursor::pos(window->screen())));
        // At rest: the picture is what the window goes on showing.
        QCOMPARE(still, window->grabWindow());

        await(lock.load(std::make_shared<SettingsStore>(lockDir.path() + "/none.json")));
    }

    void groupsOfThePicturesKeepTheirIds() {
        namespace people = screen_people;
        QStringList made;
        for (int run = 0; run < 2; ++run) {
            FakeDnsSdNetwork network;
            Node a(network, "a", people::ada, nullptr, people::as(people::ada)),
                b(network, "b", people::bo, nullptr, people::as(people::bo));
            meet({&a, &b});
            const Group group =
                await(people::makeGroup(*a.c, "Lunch crew", {{b.id(), people::bo}}));
            QVERIFY(isGroupId(group.id));
            QCOMPARE(a->groups.value(group.id).members.size(), 2);
            // Bo learns of it as of any new group, by the event that says it was made.
            QVERIFY(eventually([&] { return b->groups.contains(group.id); }));
            QCOMPARE(b->groups.value(group.id).name, QStringLiteral("Lunch crew"));
            QVERIFY(eventually([&] {
                const auto thread = b->thread(group.id);
                return !thread.isEmpty() &&
                       thread.back()->body == QStringLiteral("created the group");
            }));
            made.append(group.id);
        }
        QCOMPARE(made[0], made[1]);
        QCOMPARE(made[0], people::groupIdOf("Lunch crew"));
        QVERIFY(people::groupIdOf("Climbing crew") != made[0]);
    }

    void transitionEnded() {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            Window {
                width: 400; height: 300; visible: true; color: "black"
                property alias box: box
                Rectangle {
                    id: box
                    width: 40; height: 40; color: "white"
                    NumberAnimation on x { from: 0; to: 300; duration: 1200; running: true }
                }
            })",
                          QUrl());
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *box = object->property("box").value<QQuickItem *>();
        QVERIFY(box->x() < 300);

        screen_shots::atRest(window);
        QCOMPARE(box->x(), 300.0);
    }
};

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    TestScreenShots test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_screen_shots.moc"
