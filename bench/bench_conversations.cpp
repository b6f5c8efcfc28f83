// The chats list and a search over 100,000 stored messages, as the screens ask for them.
#include "app_controller.h"
#include "test_env.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

namespace {
struct Loaded {
    TestDevice device;
    std::unique_ptr<AppController> controller;
    Loaded() {
        Environment env = device.env();
        auto store = await(Store::openAt(env.supportDir));
        const qint64 base = 1'800'000'000'000;
        // 200 contacts and 20 groups, 100,000 messages among them.
        QList<QString> conversations;
        for (int i = 0; i < 200; ++i) {
            Contact contact;
            contact.id = newId(16);
            contact.name = QStringLiteral("Person %1").arg(i);
            await(store->saveContact(contact));
            conversations.append(contact.id);
        }
        for (int i = 0; i < 20; ++i) {
            Group group;
            group.id = QStringLiteral("g_") + newId();
            group.name = QStringLiteral("Group %1").arg(i);
            group.members.insert(conversations[i], QStringLiteral("Person %1").arg(i));
            await(store->saveGroup(group));
            conversations.append(group.id);
        }
        for (int i = 0; i < 100000; ++i) {
            const QString conv = conversations[i % conversations.size()];
            Message m(newId(), conv, i % 2 == 0, QStringLiteral("text"), base + i,
                      MessageStatus::delivered, conv,
                      QStringLiteral("message number %1 about the weather and lunch").arg(i));
            await(store->insertMessage(m));
        }
        store.reset();
        controller = std::make_unique<AppController>(env);
        await(controller->start());
    }
};

Loaded &loaded() {
    static Loaded instance;
    return instance;
}

void BM_ChatsList(benchmark::State &state) {
    AppController &c = *loaded().controller;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.conversations());
}
BENCHMARK(BM_ChatsList)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State &state) {
    AppController &c = *loaded().controller;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.search(QStringLiteral("  Number 4242 ")));
    state.counters["hits"] = double(c.search(QStringLiteral("number 4242")).size());
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
