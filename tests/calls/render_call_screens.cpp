// Renders every state of the call screen and the walkie-talkie screen and bar over the app, in
// both themes and in a small window, into PNG files for review. `make screens` runs it beside
// the other screens, under xvfb-run with Mesa's GL. The calls are real, on the recording peer
// connections of fake_rtc.h, with scripted peers (call_rig.h) and painted camera pictures; each
// is laid into the device's controller as its current call for the picture. The people are those
// of screen_people.h, with the ids the other renderers give them.
#include "call_rig.h"
#include "screen_people.h"
#include "screen_shots.h"
#include "test_devices.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickStyle>
#include <QQuickWindow>

#include <functional>

using namespace testing_devices;
namespace people = screen_people;

namespace {
bool save(QQuickWindow *window, const QString &path) {
    const bool ok = screen_shots::atRest(window).save(path);
    qInfo().noquote() << (ok ? "wrote" : "could not write") << path;
    return ok;
}

void run(QQuickWindow *window, const QString &script) {
    QQmlExpression expression(qmlContext(window), window, script);
    expression.evaluate();
    if (expression.hasError())
        qWarning().noquote() << expression.error().toString();
}

const QStringList kOne{people::bo};
const QStringList kThree{people::bo, people::cy, people::dee};

// One state to picture: builds the call on the rig; `minimised` shows a walkie-talkie as the bar.
struct Scene {
    QString name;
    std::function<void(call_rig::Rig &)> build;
    bool minimised = false;
};
} // namespace

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screens");
    QDir().mkpath(out);

    FakeDnsSdNetwork network;
    Node a(network, "a", people::ada, nullptr, people::as(people::ada));
    QStringList ids;
    for (const QString &name : kThree)
        ids.append(people::idOf(name));

    const QList<Scene> scenes{
        {"call-incoming-voice", [](call_rig::Rig &r) { r.ring(false, kOne); }},
        {"call-incoming-video",
         [](call_rig::Rig &r) {
             r.ring(true, kOne);
             r.showPictures(true);
         }},
        {"call-incoming-group-video",
         [](call_rig::Rig &r) {
             r.ring(true, kThree, 1);
             r.showPictures(true);
         }},
        {"call-dialing", [](call_rig::Rig &r) { r.dial(false, kOne); }},
        {"call-dialing-video",
         [](call_rig::Rig &r) {
             r.dial(true, kOne);
             r.showPictures(true);
         }},
        {"call-connected-video",
         [](call_rig::Rig &r) {
             r.dial(true, kOne);
             r.connectAll(true);
             r.call->connectedAt = QDateTime::currentMSecsSinceEpoch() - 257'000;
             r.showPictures(true);
         }},
        {"call-connected-voice-muted",
         [](call_rig::Rig &r) {
             r.dial(false, kOne);
             r.connectAll(false);
             r.call->connectedAt = QDateTime::currentMSecsSinceEpoch() - 3'725'000;
             r.call->toggleMic();
         }},
        {"call-group-four-video",
         [](call_rig::Rig &r) {
             r.dial(true, kThree);
             r.connectAll(true);
             r.call->connectedAt = QDateTime::currentMSecsSinceEpoch() - 95'000;
             r.state(2, false, false);
             r.state(1, true, false);
             r.showPictures(true);
         }},
        {"call-group-four-voice",
         [](call_rig::Rig &r) {
             r.dial(false, kThree);
             r.answer(0, false);
             r.answer(2, false);
             r.waitConnected(2);
             r.call->connectedAt = QDateTime::currentMSecsSinceEpoch() - 42'000;
             r.state(2, false, false);
         }},
        {"call-ended",
         [](call_rig::Rig &r) {
             r.dial(true, kOne);
             r.connectAll(true);
             r.call->hangUp();
         }},
        {"call-ended-busy",
         [](call_rig::Rig &r) {
             r.dial(false, kOne);
             r.peers[0]->send({{"type", "busy"}});
             (void)QTest::qWaitFor([&] { return r.call->ended(); }, call_rig::kWait);
         }},
        {"call-camera-notice",
         [](call_rig::Rig &r) {
             r.platform->cameraError = QStringLiteral("NotAllowedError");
             r.dial(true, kOne);
             r.connectAll(true);
             r.call->connectedAt = QDateTime::currentMSecsSinceEpoch() - 12'000;
             r.showPictures(true);
         }},
        {"walkie-screen-talking",
         [](call_rig::Rig &r) {
             r.dial(false, kThree, false, true);
             r.connectAll(false);
             r.state(1, false, true);
         }},
        {"walkie-screen-own",
         [](call_rig::Rig &r) {
             r.dial(false, kOne, false, true);
             r.connectAll(false);
             await(r.call->_setTalking(true));
         }},
        {"walkie-screen-connecting", [](call_rig::Rig &r) { r.dial(false, kThree, false, true); }},
        {"walkie-screen-listening-only",
         [](call_rig::Rig &r) {
             r.platform->micError = QStringLiteral("NotAllowedError");
             r.dial(false, kThree, false, true);
             r.connectAll(false);
             // The microphone is asked for at the first press; that is when it turns out missing.
             await(r.call->_setTalking(true));
         }},
        {"walkie-bar",
         [](call_rig::Rig &r) {
             r.dial(false, kThree, false, true);
             r.connectAll(false);
             r.state(0, false, true);
         },
         true},
        {"walkie-bar-idle",
         [](call_rig::Rig &r) {
             r.dial(false, kOne, false, true);
             r.connectAll(false);
         },
         true},
    };

    QQmlApplicationEngine engine;
    engine.addImportPath("qrc:/");
    engine.setInitialProperties({{"controller", QVariant::fromValue(a.c.get())}});
    engine.load(QUrl(QStringLiteral("qrc:/Tolvia/Conversation/CorvaneApp.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
    window->setProperty("_splashElapsed", true);

    for (const QString theme : {"dark", "light"}) {
        a->setThemeName(theme);
        for (const QSize size : {QSize(1100, 760), QSize(400, 640)}) {
            window->resize(size);
            const QString suffix = QStringLiteral("-%1%2").arg(
                theme, size.width() < 500 ? QStringLiteral("-small") : QString());
            for (const Scene &scene : scenes) {
                call_rig::Rig rig;
                rig.ids = ids;
                rig.myId = a.id();
                rig.groupId = people::groupIdOf(QStringLiteral("Lunch crew"));
                scene.build(rig);
                run(window, QStringLiteral("app._minimisedWalkie = \"%1\"")
                                .arg(scene.minimised ? rig.call->callId : QString()));
                a->call = rig.call.get();
                a->_notify();
                // The call layer is built between frames and shows once all of it is there.
                QObject *layer = window->property("callLayerPopup").value<QObject *>();
                (void)QTest::qWaitFor([layer] { return layer->property("visible").toBool(); },
                                      call_rig::kWait);
                if (rig.frames.isActive()) {
                    // The cameras stand still for the picture once the tiles show them, so that
                    // the screen comes to rest.
                    (void)QTest::qWaitFor(
                        [&] {
                            for (size_t i = 0; i < rig.peers.size(); ++i) {
                                PeerLink *link = rig.linkOf(int(i));
                                if (link && link->hasVideo && !link->renderer.videoSink())
                                    return false;
                            }
                            return !rig.call->hasLocalVideo ||
                                   rig.call->localRenderer.videoSink() != nullptr;
                        },
                        5000);
                    rig.paint();
                    rig.showPictures(false);
                }
                save(window, out + QStringLiteral("/%1%2.png").arg(scene.name, suffix));
                a->call = nullptr;
                a->_notify();
                QTest::qWait(50);
            }
        }
    }
    return 0;
}
