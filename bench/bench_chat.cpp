// Two devices in one process, each with its own folder, talking over loopback: the time from
// sendText on one to the message being in the other's `messages`, one message at a time, and the
// rate at which a burst of messages queued at once arrives. The whole path is measured: the
// sender's store writes, sealing, one HTTP exchange per message, opening and the receiver's store
// writes. Stalls of about 40 ms would be small writes held back by Nagle's algorithm waiting for a
// delayed ACK, so they are counted apart. The latency is measured with an empty history and with
// 2,000 and 20,000 earlier messages in the conversation on both devices: the cost of a message
// must not grow with the history, so the ratios to the empty one should stay near 1.

#include "bench_devices.h"
#include "bench_quick.h"

#include "async.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kLatencyMessages = benchSize(2000, 20);
const int kWarmUp = benchSize(20, 2);
const int kBurst = benchSize(1000, 20);
constexpr int kTimeoutMs = 30000;
constexpr double kStallMs = 30.0;

struct Figures {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
    double queuedP50 = 0;             // of the part until sendText is done
    double firstP50 = 0, lastP50 = 0; // of the first and the last quarter of the messages
    int stalls = 0;
};
std::map<int, Figures> figuresByHistory; // by the number of messages stored before
double burstRate = 0;

// Stored messages of the conversation with `peer`, as a long chat leaves them: every second one
// sent (and delivered), the others received and read, all older than anything sent now. They go
// through the store and into memory as start-up would have loaded them.
QCoro::Task<> giveHistory(AppController *device, QString peer, int count) {
    const qint64 now = device->environment().nowMs();
    for (int i = 0; i < count; ++i) {
        const bool outgoing = i % 2 == 0;
        auto m = std::make_shared<Message>(
            newId(), peer, outgoing, QStringLiteral("text"), now - qint64(count - i) * 1000,
            outgoing ? MessageStatus::delivered : MessageStatus::received,
            outgoing ? device->selfId() : peer, QStringLiteral("earlier message %1").arg(i));
        const Message row = *m;
        co_await device->store->insertMessage(row);
        device->_index(m);
        if (outgoing) {
            const Delivery done{m->id, peer, QStringLiteral("done"), std::nullopt};
            device->deliveries[m->id].append(done);
            co_await device->store->saveDelivery(done);
            device->_recomputeStatus(*m);
        }
    }
}

// The pair with what the chat figures watch: B's copy of A's messages and A's delivery state.
struct ChatPair : Pair {
    int arrived() const {
        const auto found = std::as_const(b->threads).constFind(a->selfId());
        return found == b->threads.constEnd() ? 0 : int(found->size());
    }

    // Every outgoing item of A delivered and no lane of A running. Items once delivered stay
    // so, so the scan goes on from the first one that was still pending.
    bool settled() {
        if (!a->runningLanes.isEmpty())
            return false;
        const auto found = std::as_const(a->threads).constFind(b->selfId());
        if (found == a->threads.constEnd())
            return true;
        const QList<std::shared_ptr<Message>> &sent = *found;
        while (_firstPending < sent.size() && sent[_firstPending]->status != MessageStatus::pending)
            ++_firstPending;
        return _firstPending == sent.size();
    }

private:
    qsizetype _firstPending = 0;
};

// Sends one text and notes when sendText is done: the item is stored and its delivery set off.
QCoro::Task<> sendNoting(AppController *from, QString to, QString text, Clock::time_point *queued) {
    co_await from->sendText(to, text);
    *queued = Clock::now();
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty())
        return 0;
    const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size())));
    return sorted[index];
}

void BM_ChatLatency(benchmark::State &state) {
    const int history = int(state.range(0));
    for (auto _ : state) {
        ChatPair pair;
        const QString to = pair.b->selfId();
        await(giveHistory(pair.a.controller.get(), to, history));
        await(giveHistory(pair.b.controller.get(), pair.a->selfId(), history));
        Figures &figures = figuresByHistory[history];
        std::vector<double> samples; // sendText called -> the item is in B's messages
        std::vector<double> queued;  // sendText called -> sendText done (stored, delivery set off)
        samples.reserve(kLatencyMessages);
        queued.reserve(kLatencyMessages);
        bool failed = false;
        for (int i = 0; i < kWarmUp + kLatencyMessages && !failed; ++i) {
            const int expected = pair.arrived() + 1;
            const QString text = QStringLiteral("message %1").arg(i);
            Clock::time_point done{};
            const auto start = Clock::now();
            spawn(sendNoting(pair.a.controller.get(), to, text, &done));
            if (!waitUntil([&] { return pair.arrived() >= expected; }, kTimeoutMs,
                           pair.b.controller.get())) {
                state.SkipWithError("a message did not arrive within 30 s");
                failed = true;
                break;
            }
            const std::chrono::duration<double, std::milli> took = Clock::now() - start;
            // The next message goes once the sender is done with this one, as a person typing
            // would see it; this wait is not measured.
            if (!waitUntil([&] { return pair.settled(); }, kTimeoutMs, pair.a.controller.get())) {
                state.SkipWithError("the sender did not settle within 30 s");
                failed = true;
            }
            if (i >= kWarmUp) {
                samples.push_back(took.count());
                queued.push_back(std::chrono::duration<double, std::milli>(done - start).count());
            }
        }
        if (failed)
            break;
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        figures.p50 = percentile(sorted, 0.50);
        figures.p90 = percentile(sorted, 0.90);
        figures.p99 = percentile(sorted, 0.99);
        figures.max = sorted.back();
        figures.stalls = int(
            std::count_if(sorted.begin(), sorted.end(), [](double ms) { return ms >= kStallMs; }));
        std::vector<double> sortedQueued = queued;
        std::sort(sortedQueued.begin(), sortedQueued.end());
        figures.queuedP50 = percentile(sortedQueued, 0.50);
        // The cost of a send may grow with the number of items sent before it.
        const size_t quarter = samples.size() / 4;
        std::vector<double> first(samples.begin(), samples.begin() + qsizetype(quarter));
        std::vector<double> last(samples.end() - qsizetype(quarter), samples.end());
        std::sort(first.begin(), first.end());
        std::sort(last.begin(), last.end());
        figures.firstP50 = percentile(first, 0.50);
        figures.lastP50 = percentile(last, 0.50);
        double total = 0;
        for (double ms : samples)
            total += ms;
        state.SetIterationTime(total / 1000.0);
        state.counters["p50_ms"] = figures.p50;
        state.counters["p90_ms"] = figures.p90;
        state.counters["p99_ms"] = figures.p99;
        state.counters["max_ms"] = figures.max;
        state.counters["stalls"] = figures.stalls;
        state.counters["queued_p50_ms"] = figures.queuedP50;
    }
}

void BM_ChatThroughput(benchmark::State &state) {
    const int burst = int(state.range(0));
    for (auto _ : state) {
        ChatPair pair;
        const QString to = pair.b->selfId();
        // One message first, so that the burst does not pay for the first connection's set-up.
        spawn(pair.a->sendText(to, QStringLiteral("hello")));
        waitUntil([&] { return pair.arrived() >= 1 && pair.settled(); }, kTimeoutMs,
                  pair.a.controller.get());
        const int expected = pair.arrived() + burst;
        QStringList texts;
        for (int i = 0; i < burst; ++i)
            texts.append(QStringLiteral("burst message %1").arg(i));
        const auto start = Clock::now();
        for (const QString &text : texts)
            spawn(pair.a->sendText(to, text));
        const bool all =
            waitUntil([&] { return pair.arrived() >= expected; }, 120000, pair.b.controller.get());
        const std::chrono::duration<double> took = Clock::now() - start;
        if (!all) {
            state.SkipWithError("not every message arrived within 120 s");
            break;
        }
        waitUntil([&] { return pair.settled(); }, kTimeoutMs, pair.a.controller.get());
        state.SetIterationTime(took.count());
        burstRate = double(burst) / took.count();
        state.counters["msg/s"] = burstRate;
    }
}

BENCHMARK(BM_ChatLatency)
    ->Arg(0)
    ->Arg(benchSize(2000, 20))
    ->Arg(benchSize(20000, 200))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_ChatThroughput)
    ->Arg(kBurst)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double empty = figuresByHistory[0].p50;
    for (const auto &[history, figures] : figuresByHistory) {
        if (figures.p50 <= 0)
            continue;
        std::printf("chat latency over %d messages after %d stored: p50 %.2f ms, p90 %.2f ms, "
                    "p99 %.2f ms, max %.2f ms, %d at or over %.0f ms (aim: p50 under 2 ms, p99 "
                    "under 10 ms, "
                    "no stalls)\n",
                    kLatencyMessages, history, figures.p50, figures.p90, figures.p99, figures.max,
                    figures.stalls, kStallMs);
        std::printf("  of which until sendText is done (stored and queued): p50 %.2f ms; "
                    "p50 of the first quarter %.2f ms, of the last quarter %.2f ms\n",
                    figures.queuedP50, figures.firstP50, figures.lastP50);
        if (history > 0 && empty > 0)
            std::printf("  p50 against an empty history: %.2fx (aim: at most 1.2x)\n",
                        figures.p50 / empty);
    }
    if (burstRate > 0)
        std::printf("chat throughput: %d messages queued at once arrive at %.0f messages/s\n",
                    kBurst, burstRate);
    return 0;
}
