// Preloaded (LD_PRELOAD) into the desktop program by bench_desktop_call.py: how long its event
// loop is kept from turning, without any change to the program. A tick every 4 ms on the main
// thread; each one late by more than a frame (16 ms) is written to standard error as
// "loop stall <ms> ms at <ms since the epoch>". With CORVANE_STALL_TRACE=<ms>, a watchdog thread
// also has the main thread write its stack ("stall-trace", one frame a line) once a tick is that
// late, for addr2line or gdb to read.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

std::atomic<qint64> lastTick{0};
pthread_t loopThread;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

void writeStack(int) {
    void *frames[64];
    const int n = ::backtrace(frames, 64);
    static const char head[] = "stall-trace\n";
    [[maybe_unused]] const auto written = ::write(2, head, sizeof head - 1);
    ::backtrace_symbols_fd(frames, n, 2);
}

void startTracing(int thresholdMs) {
    loopThread = ::pthread_self();
    void *warm[4];
    ::backtrace(warm, 4); // loads the unwinder now, not inside the handler
    struct sigaction action {};
    action.sa_handler = writeStack;
    ::sigaction(SIGUSR2, &action, nullptr);
    std::thread([thresholdMs] {
        qint64 sampled = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const qint64 last = lastTick.load();
            if (nowMs() - last > thresholdMs && sampled != last) {
                sampled = last;
                ::pthread_kill(loopThread, SIGUSR2);
            }
        }
    }).detach();
}

void startWatch() {
    auto *ticker = new QTimer(QCoreApplication::instance());
    ticker->setTimerType(Qt::PreciseTimer);
    ticker->setInterval(4);
    auto *since = new QElapsedTimer;
    since->start();
    QObject::connect(ticker, &QTimer::timeout, [since] {
        const qint64 late = since->restart() - 4;
        if (late > 16)
            std::fprintf(stderr, "loop stall %lld ms at %lld\n", static_cast<long long>(late),
                         static_cast<long long>(nowMs()));
        lastTick.store(nowMs());
    });
    lastTick.store(nowMs());
    ticker->start();
    if (const int threshold = qEnvironmentVariableIntValue("CORVANE_STALL_TRACE"); threshold > 0)
        startTracing(threshold);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startWatch)
