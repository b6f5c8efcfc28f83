// The screens over 100,000 stored messages in 220 conversations: what one incoming message costs
// the main thread until its frame is ready, with the chats list and an open chat of 10,000
// messages on screen, how long that chat takes to open to its first frame, and what one step of
// a transfer shown in that chat costs until its frame.
#include "app_controller.h"
#include "stored_history.h"
#include "test_env.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

namespace {
const int kChat = benchSize(10000, 500);

struct Loaded {
    TestDevice device;
    std::unique_ptr<AppController> controller;
    QString open; // the conversation of 10,000 messages
    QString other;
    Loaded() {
        Environment env = device.env();
        const QList<QString> conversations =
            storeHistory(env.supportDir, [](int i, const QList<QString> &ids) {
                return i < kChat ? ids[0] : ids[1 + i % 219];
            });
        open = conversations[0];
        other = conversations[1];
        controller = std::make_unique<AppController>(env);
        await(controller->start());
    }
};

Loaded &loaded() {
    static Loaded instance;
    return instance;
}

const char *kScene = R"(
import QtQuick
import Tolvia.Conversation
Window {
    id: window
    required property AppController controller
    property string conversationId
    width: 1100; height: 760; visible: true
    HomeScreen { id: home; controller: window.controller; width: 400; height: parent.height }
    Loader {
        id: chat
        x: 400; width: 700; height: parent.height
        active: window.conversationId.length > 0
        sourceComponent: ChatScreen { controller: window.controller; conversationId: window.conversationId }
    }
})";

// Waits for the next frame of the window, or at most 5 s.
void nextFrame(QQuickWindow *window) {
    QEventLoop loop;
    QObject::connect(window, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    window->requestUpdate();
    loop.exec();
}

struct Scene {
    QQmlEngine engine;
    QQuickWindow *window = nullptr;
    Scene(AppController *controller, const QString &conversation) {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(kScene, QUrl(QStringLiteral("qrc:/bench/Scene.qml")));
        QObject *root = component.createWithInitialProperties(
            {{QStringLiteral("controller"), QVariant::fromValue(controller)},
             {QStringLiteral("conversationId"), conversation}});
        if (!root)
            qFatal("%s", qPrintable(component.errorString()));
        window = qobject_cast<QQuickWindow *>(root);
        nextFrame(window);
        nextFrame(window);
    }
    ~Scene() { delete window; }
};

void BM_IncomingMessageToFrame(benchmark::State &state) {
    Loaded &l = loaded();
    AppController &c = *l.controller;
    Scene scene(&c, l.open);
    for (auto _ : state) {
        auto message = std::make_shared<Message>(newId(), l.open, false, QStringLiteral("text"),
                                                 c._nextTs(), MessageStatus::received, l.open,
                                                 QStringLiteral("a new message"));
        message->read = false;
        QElapsedTimer timer;
        timer.start();
        // What arriving does in memory once the item is stored: filed, then listeners told.
        c._index(message);
        c._notify();
        nextFrame(scene.window);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_IncomingMessageToFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Apply(onceWhenQuick);

void BM_OpenChatToFirstFrame(benchmark::State &state) {
    Loaded &l = loaded();
    AppController &c = *l.controller;
    Scene scene(&c, QString());
    QObject *root = scene.window;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        root->setProperty("conversationId", l.open);
        nextFrame(scene.window);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        root->setProperty("conversationId", QString());
        nextFrame(scene.window);
    }
}
BENCHMARK(BM_OpenChatToFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Apply(onceWhenQuick);

void BM_TransferStepToFrame(benchmark::State &state) {
    Loaded &l = loaded();
    AppController &c = *l.controller;
    // A file on its way out, the newest item of the open chat (the stored ones lie ahead of
    // the clock), so that it is on screen.
    const qint64 newest = c.thread(l.open).last()->ts;
    auto file = std::make_shared<Message>(newId(), l.open, true, QStringLiteral("file"), newest + 1,
                                          MessageStatus::pending, c.selfId(), std::nullopt);
    file->fileName = QStringLiteral("holiday.mp4");
    file->fileSize = qint64(200) << 20;
    file->changeExtras().progress = 0;
    file->startTransfer(0, c.environment().nowMs());
    c._index(file);
    c._notify();
    Scene scene(&c, l.open);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // What the coalesced repaint of a running transfer does: one row's progress, then
        // listeners told. Each step moves the bar by a percent, so that every step is drawn.
        *file->changeExtras().progress =
            (*file->extras().progress + *file->fileSize / 100) % *file->fileSize;
        emit c.messageChanged(file->id, AppController::ProgressAspect);
        c._notify();
        nextFrame(scene.window);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    file->endTransfer();
}
BENCHMARK(BM_TransferStepToFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Apply(onceWhenQuick);
} // namespace

Q_IMPORT_QML_PLUGIN(Tolvia_ConversationPlugin)

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    loaded().controller.reset();
    return 0;
}
