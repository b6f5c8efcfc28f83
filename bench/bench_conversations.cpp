// The chats list and a search over 100,000 stored messages, as the screens ask for them.
#include "app_controller.h"
#include "stored_history.h"
#include "test_env.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {
// Members are destroyed in reverse order, so the controller goes while its device still exists.
struct Loaded {
    TestDevice device;
    std::unique_ptr<AppController> controller;
    Loaded() {
        Environment env = device.env();
        // Written before the controller is made, so that start() finds the history in the folder.
        // Messages go to the conversations in turn: with 10 of them, message 23 lands in the one
        // at index 3.
        storeHistory(env.supportDir, [](int i, const QList<QString> &conversations) {
            return conversations[i % conversations.size()];
        });
        controller = std::make_unique<AppController>(env);
        await(controller->start());
    }
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timed loops,
// so loading is not measured.
Loaded &loaded() {
    static Loaded instance;
    return instance;
}

void BM_ChatsList(benchmark::State &state) {
    AppController &c = *loaded().controller;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.conversations());
}
BENCHMARK(BM_ChatsList)->Unit(benchmark::kMillisecond)->Apply(onceWhenQuick);

void BM_Search(benchmark::State &state) {
    AppController &c = *loaded().controller;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.search(QStringLiteral("  Number 4242 ")));
    // Runs after the timed loop, so this extra search does not count.
    state.counters["hits"] = double(c.search(QStringLiteral("number 4242")).size());
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Apply(onceWhenQuick);
} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
