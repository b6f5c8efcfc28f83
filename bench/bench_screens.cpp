// The screens over 100,000 stored messages in 220 conversations, in a window of the app's size
// with the app's fonts: what one incoming message costs the main thread until its frame is
// ready, with the chats list and an open chat of 10,000 messages on screen, how long that chat
// takes to open to its first frame, what a frame costs in which nothing changed, how many
// frames are drawn while nothing changes, the frames of scrolling through a chat of 20,000
// messages, and what one step of a transfer shown in that chat costs until its frame.
#include "app_controller.h"
#include "stored_history.h"
#include "test_env.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <vector>

namespace {
const int kChat = benchSize(10000, 500);
const int kLongChat = benchSize(20000, 300);

struct Loaded {
    TestDevice device;
    std::unique_ptr<AppController> controller;
    QString open; // the conversation of 10,000 messages
    QString other;
    QString longer; // the conversation of 20,000 messages
    Loaded() {
        Environment env = device.env();
        const QList<QString> conversations =
            storeHistory(env.supportDir, [](int i, const QList<QString> &ids) {
                return i < kChat ? ids[0] : i < kChat + kLongChat ? ids[1] : ids[2 + i % 218];
            });
        open = conversations[0];
        other = conversations[2];
        longer = conversations[1];
        controller = std::make_unique<AppController>(env);
        await(controller->start());
    }
};

Loaded &loaded() {
    static Loaded instance;
    return instance;
}

// The app's root draws its text in the app's fonts, which Theme registers as it does in the app;
// without them the text would fall back to whatever font the system has, the colour-emoji one
// here.
const char *kScene = R"(
import QtQuick
import QtQuick.Controls
import Tolvia.Conversation
ApplicationWindow {
    id: window
    required property AppController controller
    property string conversationId
    width: 1280; height: 720; visible: true
    font.family: Theme.bodyFamily
    HomeScreen { id: home; controller: window.controller; width: 400; height: parent.height }
    Loader {
        id: chat
        x: 400; width: 880; height: parent.height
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

// The objects the opened chat is made of, and those of its rows of messages per row: what
// opening it has to create.
struct Made {
    qsizetype screen = 0;
    double perRow = 0;
};

Made madeFor(QQuickWindow *window) {
    Made made;
    const auto *screen = window->findChild<QObject *>(QStringLiteral("chatScreen"));
    const auto *list = window->findChild<QQuickItem *>(QStringLiteral("threadList"));
    if (!screen || !list)
        return made;
    made.screen = screen->findChildren<QObject *>().size();
    qsizetype rows = 0;
    qsizetype inRows = 0;
    const QQuickItem *content =
        qobject_cast<const QQuickItem *>(list->property("contentItem").value<QQuickItem *>());
    if (content) {
        for (const QQuickItem *row : content->childItems()) {
            if (!row->isVisible() || row->property("messageId").toString().isEmpty())
                continue;
            ++rows;
            inRows += row->findChildren<QObject *>().size() + 1;
        }
    }
    made.perRow = rows > 0 ? double(inRows) / double(rows) : 0;
    return made;
}

Made openedMade;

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
        openedMade = madeFor(scene.window);
        root->setProperty("conversationId", QString());
        nextFrame(scene.window);
    }
    state.counters["objects"] = double(openedMade.screen);
    state.counters["objects_per_row"] = openedMade.perRow;
}
BENCHMARK(BM_OpenChatToFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Apply(onceWhenQuick);

double percentile(std::vector<double> sorted, double p) {
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0
                          : sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

// A frame asked for while nothing on screen changed: what the scene costs to draw again.
void BM_UnchangedFrame(benchmark::State &state) {
    Loaded &l = loaded();
    Scene scene(l.controller.get(), l.open);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        scene.window->update();
        nextFrame(scene.window);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_UnchangedFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->Apply(onceWhenQuick);

// Frames drawn in the 2 s after the chat opened while nothing on screen changes: past what
// opening itself animates, none are needed.
void BM_IdleFrames(benchmark::State &state) {
    Loaded &l = loaded();
    for (auto _ : state) {
        Scene scene(l.controller.get(), l.open);
        int frames = 0;
        auto connection =
            QObject::connect(scene.window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(connection);
        state.counters["frames"] = frames;
    }
}
BENCHMARK(BM_IdleFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// Scrolling up through the chat of 20,000 messages, 40 px a frame: each frame from the move to
// its swap; the 99th percentile is the figure.
void BM_ScrollFrame(benchmark::State &state) {
    Loaded &l = loaded();
    Scene scene(l.controller.get(), l.longer);
    auto *list = scene.window->findChild<QObject *>(QStringLiteral("threadList"));
    if (!list) {
        state.SkipWithError("no thread list");
        return;
    }
    std::vector<double> frames;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        list->setProperty("contentY", list->property("contentY").toDouble() - 40);
        nextFrame(scene.window);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        frames.push_back(ms);
        state.SetIterationTime(ms / 1e3);
    }
    state.counters["p50_ms"] = percentile(frames, 0.5);
    state.counters["p99_ms"] = percentile(frames, 0.99);
}
BENCHMARK(BM_ScrollFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500)
    ->Apply(onceWhenQuick);

void BM_TransferStepToFrame(benchmark::State &state) {
    Loaded &l = loaded();
    AppController &c = *l.controller;
    // A file on its way out, the newest item of the open chat (the stored ones lie ahead of
    // the clock), so that it is on screen.
    const qint64 newest = c.thread(l.open).last()->ts;
    auto file = std::make_shared<Message>(newId(), l.open, true, QStringLiteral("file"), newest + 1,
                                          MessageStatus::pending, c.selfId(), std::nullopt);
    file->setFileName(QStringLiteral("holiday.mp4"));
    file->setFileSize(qint64(200) << 20);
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
            (*file->extras().progress + *file->fileSize() / 100) % *file->fileSize();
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
    // Drawn offscreen by Qt Quick's software renderer unless a platform is named (`make bench`
    // runs it on a virtual X display with Mesa's GL, as the screens are drawn).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    loaded().controller.reset();
    return 0;
}
