// What start-up costs in the store: every message, then every delivery, read into objects.
// Figures: time per 10,000 rows (messages and deliveries each count as rows of their own
// table, so the per-10k figure is per 10,000 messages with one delivery each), the peak
// resident memory of the process, and per iteration the CPU time of the whole process (the
// loading runs on the store's worker thread, which Google Benchmark's CPU column leaves out)
// and the page faults taken. On a busy or virtual machine the CPU time and the faults vary far
// less than the wall time, and fresh pages are much of what loading costs.

#include "bench_quick.h"
#include "models.h"
#include "store.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

QTemporaryDir *scratch = nullptr;

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

void execOrDie(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
}

// A database of `count` messages as a device gathers them: most are texts, some files with
// their names and sizes, a few replies and disappearing items, each with one delivery.
// Written in one transaction with a separate connection, since only loading is measured.
QString folderWith(int count) {
    static std::map<int, QString> made;
    if (auto it = made.find(count); it != made.end())
        return it->second;
    const QString folder = scratch->path() + QStringLiteral("/n%1").arg(count);
    QCoro::waitFor(Store::openAt(folder)).reset(); // the schema

    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(folder + "/corvane.db").constData(), &db);
    execOrDie(db, "BEGIN");
    sqlite3_stmt *message = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages(id, peer_id, outgoing, kind, ts, status, sender_id, "
                       "sender_name, body, file_name, file_path, file_size, mime, read, "
                       "reply_to, ttl) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                       "?12, ?13, ?14, ?15, ?16)",
                       -1, &message, nullptr);
    sqlite3_stmt *delivery = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO deliveries VALUES(?1, ?2, ?3)", -1, &delivery, nullptr);
    for (int i = 0; i < count; ++i) {
        const QByteArray id = newId().toLatin1();
        const QByteArray peer = QByteArray::number(i % 40).rightJustified(32, 'a');
        const bool outgoing = i % 2 == 0;
        const bool file = i % 10 == 0;
        const QByteArray body = "A message of ordinary length, number " + QByteArray::number(i);
        sqlite3_bind_text(message, 1, id.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 2, peer.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(message, 3, outgoing);
        sqlite3_bind_text(message, 4, file ? "file" : "text", -1, SQLITE_STATIC);
        sqlite3_bind_int64(message, 5, 1'700'000'000'000LL + (i * 7919LL) % (count * 1000LL));
        sqlite3_bind_text(message, 6, outgoing ? "delivered" : "received", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 7, outgoing ? "me" : peer.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 8, outgoing ? "Me" : "Someone", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 9, body.constData(), -1, SQLITE_TRANSIENT);
        if (file) {
            sqlite3_bind_text(message, 10, "holiday.jpg", -1, SQLITE_STATIC);
            sqlite3_bind_text(message, 11, "/home/user/.local/share/files/x_holiday.jpg", -1,
                              SQLITE_STATIC);
            sqlite3_bind_int64(message, 12, 2'400'000);
            sqlite3_bind_text(message, 13, "image/jpeg", -1, SQLITE_STATIC);
        }
        sqlite3_bind_int(message, 14, 1);
        if (i % 17 == 0)
            sqlite3_bind_text(message, 15, id.constData(), -1, SQLITE_TRANSIENT);
        if (i % 23 == 0)
            sqlite3_bind_int(message, 16, 86400);
        sqlite3_step(message);
        sqlite3_reset(message);
        sqlite3_clear_bindings(message);

        sqlite3_bind_text(delivery, 1, id.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(delivery, 2, peer.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(delivery, 3, outgoing ? "done" : "relayed:bbbb", -1, SQLITE_STATIC);
        sqlite3_step(delivery);
        sqlite3_reset(delivery);
    }
    sqlite3_finalize(message);
    sqlite3_finalize(delivery);
    execOrDie(db, "COMMIT");
    sqlite3_close(db);
    made[count] = folder;
    return folder;
}

// CPU time of every thread of the process, and the page faults it has taken.
struct Usage {
    double cpuMs = 0;
    double faults = 0;

    static Usage now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
        return {ms(usage.ru_utime) + ms(usage.ru_stime),
                double(usage.ru_minflt) + double(usage.ru_majflt)};
    }
};

void setCounters(benchmark::State &state, int rows, const Usage &before) {
    const Usage after = Usage::now();
    state.counters["cpu_ms"] =
        benchmark::Counter(after.cpuMs - before.cpuMs, benchmark::Counter::kAvgIterations);
    state.counters["faults"] =
        benchmark::Counter(after.faults - before.faults, benchmark::Counter::kAvgIterations);

    // Inverted rate: seconds per unit, here one unit = 10,000 rows of each table.
    state.counters["per_10k_rows"] =
        benchmark::Counter(double(rows) / 10'000.0 * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

// Start-up: messages() then deliveries() on an open store.
void BM_LoadAtStart(benchmark::State &state) {
    const int rows = int(state.range(0));
    auto store = QCoro::waitFor(Store::openAt(folderWith(rows)));
    const Usage before = Usage::now();
    for (auto _ : state) {
        QList<Message> messages = QCoro::waitFor(store->messages());
        QList<Delivery> deliveries = QCoro::waitFor(store->deliveries());
        if (messages.size() != rows || deliveries.size() != rows)
            state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(messages);
        benchmark::DoNotOptimize(deliveries);
    }
    setCounters(state, rows, before);
}
BENCHMARK(BM_LoadAtStart)
    ->Arg(benchSize(10'000, 100))
    ->Arg(benchSize(100'000, 1'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(onceWhenQuick);

// The two halves apart, to see which one dominates.
void BM_Messages(benchmark::State &state) {
    const int rows = int(state.range(0));
    auto store = QCoro::waitFor(Store::openAt(folderWith(rows)));
    const Usage before = Usage::now();
    for (auto _ : state) {
        QList<Message> messages = QCoro::waitFor(store->messages());
        benchmark::DoNotOptimize(messages);
    }
    setCounters(state, rows, before);
}
BENCHMARK(BM_Messages)
    ->Arg(benchSize(100'000, 1'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(onceWhenQuick);

void BM_Deliveries(benchmark::State &state) {
    const int rows = int(state.range(0));
    auto store = QCoro::waitFor(Store::openAt(folderWith(rows)));
    const Usage before = Usage::now();
    for (auto _ : state) {
        QList<Delivery> deliveries = QCoro::waitFor(store->deliveries());
        benchmark::DoNotOptimize(deliveries);
    }
    setCounters(state, rows, before);
}
BENCHMARK(BM_Deliveries)
    ->Arg(benchSize(100'000, 1'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(onceWhenQuick);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    Store::initFactory();
    QTemporaryDir dir;
    scratch = &dir;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
