// A file of random bytes sent from one device to another over loopback with sendFile, against a
// raw TCP copy of the same file in the same run (read from the file, written to a socket, the
// receiver writing to a file). The transfer is timed from sendFile to the receiver's finished
// file, so it holds the copy into the sender's files folder, sealing, HTTP and opening; the
// ratio of the two rates is what the app costs on top of TCP. A third run breaks a transfer off
// half way (the sender pauses it) and resumes it: the second attempt should send only what the
// receiver was missing, from its last whole 64 KiB chunk.

#include "bench_devices.h"
#include "bench_quick.h"

#include "async.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QSocketNotifier>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kMiB = 1024 * 1024;
// In the quick mode the file is large enough still for the resumed run to break off half way
// before the transfer is done.
const qint64 kFullSize = benchSize(1024 * kMiB, 64 * kMiB);
const qint64 kHalfSize = kFullSize / 2;
// The source, the sender's copy of it, the receiver's file and the raw copy's target, with room
// to spare; the half size is taken when only that much is free.
const qint64 kFullNeeds = 5 * kFullSize;
const qint64 kHalfNeeds = kFullNeeds / 2 + kFullSize / 4;
constexpr qsizetype kPiece = 64 * 1024;
constexpr qint64 kHighWater = 256 * 1024;
constexpr int kTransferTimeoutMs = 600000;
constexpr int kRepetitions = 5;

// The figures of every repetition of a benchmark; the medians are printed.
struct Samples {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double last() const { return values.empty() ? 0 : values.back(); }
    double median() const {
        if (values.empty())
            return 0;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

struct Figures {
    qint64 size = 0;
    Samples rawRate;
    Samples appRate;
    Samples appTransferRate; // from sendFile done (queued) to the finished file
    Samples rawApartRate;    // the same, with the receiver in a process of its own
    Samples appApartRate;
    Samples appApartTransferRate;
    Samples copySeconds; // sendFile itself: what it does before the message is queued
    bool resumed = false;
    qint64 partBytes = 0;   // what the receiver held when the first attempt broke off
    qint64 resumedAt = 0;   // where the second attempt started
    qint64 secondBytes = 0; // what the second attempt sent
    QString resumeLog;
} figures;

// The file every run sends, made once; none when the disk has too little room.
struct Source {
    std::unique_ptr<QTemporaryDir> dir;
    QString path;
    qint64 size = 0;
    QString skipReason;
};

Source &source() {
    static Source made = [] {
        Source s;
        const QStorageInfo disk(QDir::tempPath());
        const qint64 free = disk.bytesAvailable();
        if (free >= kFullNeeds) {
            s.size = kFullSize;
        } else if (free >= kHalfNeeds) {
            s.size = kHalfSize;
            std::printf("only %lld MiB free in %s: sending %lld MiB instead of %lld MiB\n",
                        free / kMiB, qPrintable(QDir::tempPath()),
                        static_cast<long long>(kHalfSize / kMiB),
                        static_cast<long long>(kFullSize / kMiB));
        } else {
            s.skipReason = QStringLiteral("%1 MiB free in %2, %3 MiB needed")
                               .arg(free / kMiB)
                               .arg(QDir::tempPath())
                               .arg(kHalfNeeds / kMiB);
            return s;
        }
        s.dir = std::make_unique<QTemporaryDir>();
        s.path = s.dir->filePath(QStringLiteral("random.bin"));
        QFile file(s.path);
        if (!file.open(QIODevice::WriteOnly)) {
            s.skipReason = QStringLiteral("cannot write ") + s.path;
            s.size = 0;
            return s;
        }
        QByteArray block(4 * kMiB, Qt::Uninitialized);
        for (qint64 written = 0; written < s.size; written += block.size()) {
            RAND_bytes(reinterpret_cast<unsigned char *>(block.data()), int(block.size()));
            if (file.write(block) != block.size()) {
                s.skipReason = QStringLiteral("cannot write ") + s.path;
                s.size = 0;
                return s;
            }
        }
        file.close();
        figures.size = s.size;
        return s;
    }();
    return made;
}

bool sameBytes(const QString &a, const QString &b) {
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) ||
        first.size() != second.size())
        return false;
    // Two buffers read into again and again: fresh large buffers would each be mapped anew and
    // fault in page by page, which costs more than the comparison.
    static std::vector<char> x(4 * kMiB);
    static std::vector<char> y(4 * kMiB);
    while (true) {
        const qint64 n = first.read(x.data(), qint64(x.size()));
        const qint64 m = second.read(y.data(), qint64(y.size()));
        if (n != m || n < 0)
            return false;
        if (n == 0)
            return true;
        if (std::memcmp(x.data(), y.data(), size_t(n)) != 0)
            return false;
    }
}

// Writes every dirty page out before a measured run, so that the kernel's writeback of the run
// before does not take its time.
void settleDisk() {
    ::sync();
}

// Reads the file in the pieces the app reads and writes them to a socket with the same
// back-pressure as its HTTP client; the receiver writes what arrives to a file.
qint64 rawCopy(const QString &from, const QString &to) {
    QFile input(from);
    QFile output(to);
    if (!input.open(QIODevice::ReadOnly) ||
        !output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    const qint64 total = input.size();
    QTcpServer server;
    server.setProxy(QNetworkProxy::NoProxy);
    server.listen(QHostAddress::LocalHost, 0);
    qint64 received = 0;
    bool failed = false;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        peer->setReadBufferSize(256 * 1024);
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&, peer] {
            while (peer->bytesAvailable() > 0) {
                const QByteArray piece = peer->read(peer->bytesAvailable());
                if (output.write(piece) != piece.size())
                    failed = true;
                received += piece.size();
            }
            if (received >= total)
                output.close();
        });
    });
    QTcpSocket client;
    client.setProxy(QNetworkProxy::NoProxy);
    qint64 sent = 0;
    const auto feed = [&] {
        while (sent < total && client.bytesToWrite() <= kHighWater) {
            const QByteArray piece = input.read(kPiece);
            if (piece.isEmpty()) {
                failed = true;
                return;
            }
            client.write(piece);
            sent += piece.size();
        }
    };
    QObject::connect(&client, &QTcpSocket::connected, &client, [&] {
        client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        feed();
    });
    QObject::connect(&client, &QTcpSocket::bytesWritten, &client, feed);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    waitUntil([&] { return failed || (received >= total && !output.isOpen()); },
              kTransferTimeoutMs);
    return failed ? -1 : received;
}

// The pair with its file item on either side.
struct FilePair : Pair {
    // The newest file item of the conversation with `peer` on `device`.
    static std::shared_ptr<Message> fileItem(const Device &device, const Device &peer) {
        const auto found = std::as_const(device->threads).constFind(peer->selfId());
        if (found == device->threads.constEnd())
            return nullptr;
        for (auto it = found->crbegin(); it != found->crend(); ++it) {
            if ((*it)->isFile())
                return *it;
        }
        return nullptr;
    }
    std::shared_ptr<Message> sent() const { return fileItem(a, b); }
    std::shared_ptr<Message> received() const { return fileItem(b, a); }
};

// CPU time of the calling thread, which runs both devices.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QCoro::Task<> sendNoting(AppController *from, QString to, QString path, Clock::time_point *done,
                         double *doneCpu) {
    co_await from->sendFile(to, path);
    *done = Clock::now();
    *doneCpu = threadSeconds();
}

double rate(qint64 bytes, Clock::duration took) {
    return double(bytes) / std::chrono::duration<double>(took).count() / 1e6;
}

void BM_RawTcpFileCopy(benchmark::State &state) {
    Source &s = source();
    for (auto _ : state) {
        if (s.size == 0) {
            state.SkipWithError(qPrintable(s.skipReason));
            break;
        }
        const QString target = s.dir->filePath(QStringLiteral("raw-copy.bin"));
        settleDisk();
        const auto start = Clock::now();
        const qint64 n = rawCopy(s.path, target);
        const auto took = Clock::now() - start;
        const bool same = n == s.size && sameBytes(s.path, target);
        QFile::remove(target);
        if (!same) {
            state.SkipWithError("the raw copy differs from the source");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        figures.rawRate.add(rate(n, took));
        state.counters["MB/s"] = figures.rawRate.last();
    }
    state.SetBytesProcessed(state.iterations() * s.size);
}

void BM_SendFile(benchmark::State &state) {
    Source &s = source();
    for (auto _ : state) {
        if (s.size == 0) {
            state.SkipWithError(qPrintable(s.skipReason));
            break;
        }
        FilePair pair;
        Clock::time_point queued{};
        double queuedCpu = 0;
        settleDisk();
        const double startCpu = threadSeconds();
        const auto start = Clock::now();
        spawn(sendNoting(pair.a.controller.get(), pair.b->selfId(), s.path, &queued, &queuedCpu));
        const bool whole = waitUntil(
            [&] {
                const auto item = pair.received();
                return item && item->filePath().has_value();
            },
            kTransferTimeoutMs);
        const auto end = Clock::now();
        const double endCpu = threadSeconds();
        const auto took = end - start;
        if (!whole) {
            state.SkipWithError("the file did not arrive");
            break;
        }
        if (!sameBytes(s.path, *pair.received()->filePath())) {
            state.SkipWithError("the received file differs from the source");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        figures.appRate.add(rate(s.size, took));
        figures.appTransferRate.add(rate(s.size, end - queued));
        figures.copySeconds.add(std::chrono::duration<double>(queued - start).count());
        state.counters["MB/s"] = figures.appRate.last();
        state.counters["transfer_MB/s"] = figures.appTransferRate.last();
        state.counters["copy_s"] = figures.copySeconds.last();
        // How much of each phase the one thread that runs both devices was busy: near 1, the
        // phase is bound by its own work; well below, it waited (for the disk, for instance).
        state.counters["copy_busy"] = (queuedCpu - startCpu) / figures.copySeconds.last();
        state.counters["transfer_busy"] =
            (endCpu - queuedCpu) / std::chrono::duration<double>(end - queued).count();
    }
    state.SetBytesProcessed(state.iterations() * s.size);
}

int resumeLines(const AppController &controller) {
    int n = 0;
    for (const QString &line : controller.logLines) {
        if (line.contains(QLatin1String("Resuming ")))
            ++n;
    }
    return n;
}

void BM_ResumedSendFile(benchmark::State &state) {
    Source &s = source();
    for (auto _ : state) {
        if (s.size == 0) {
            state.SkipWithError(qPrintable(s.skipReason));
            break;
        }
        FilePair pair;
        settleDisk();
        spawn(pair.a->sendFile(pair.b->selfId(), s.path));
        const bool half = waitUntil(
            [&] {
                const auto item = pair.received();
                return item && item->extras().progress && *item->extras().progress >= s.size / 2;
            },
            kTransferTimeoutMs);
        if (!half) {
            state.SkipWithError("the transfer did not get half way");
            break;
        }
        const std::shared_ptr<Message> out = pair.sent();
        const std::shared_ptr<Message> in = pair.received();
        spawn(pair.a->pauseTransfer(out));
        // Broken off on both sides: the sender's lane has stopped and the receiver has let go.
        const bool stopped = waitUntil(
            [&] { return out->paused && pair.a->runningLanes.isEmpty() && !in->receiving; }, 30000);
        if (!stopped) {
            state.SkipWithError("the paused transfer did not stop");
            break;
        }
        const QString part =
            pair.b->store->attachmentPath(in->id, in->fileName().value_or(QString())) + ".part";
        figures.partBytes = QFileInfo(part).size();
        const int linesBefore = resumeLines(*pair.a.controller);
        const auto start = Clock::now();
        spawn(pair.a->retry(out));
        const bool whole =
            waitUntil([&] { return in->filePath().has_value(); }, kTransferTimeoutMs);
        const auto took = Clock::now() - start;
        if (!whole) {
            state.SkipWithError("the resumed transfer did not finish");
            break;
        }
        if (!sameBytes(s.path, *in->filePath())) {
            state.SkipWithError("the resumed file differs from the source");
            break;
        }
        // Where each side started the second attempt (kept after the transfer ends).
        figures.resumed = true;
        figures.resumedAt = out->extras().transferStart;
        figures.secondBytes = s.size - out->extras().transferStart;
        if (in->extras().transferStart != out->extras().transferStart)
            std::printf("sender resumed at %lld, receiver at %lld\n",
                        static_cast<long long>(out->extras().transferStart),
                        static_cast<long long>(in->extras().transferStart));
        if (resumeLines(*pair.a.controller) > linesBefore) {
            for (const QString &line : pair.a->logLines) {
                if (line.contains(QLatin1String("Resuming ")))
                    figures.resumeLog = line.mid(line.indexOf(QLatin1String("Resuming ")));
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        state.counters["part_MiB"] = double(figures.partBytes) / double(kMiB);
        state.counters["second_MiB"] = double(figures.secondBytes) / double(kMiB);
        state.counters["missing_MiB"] = double(s.size - figures.partBytes) / double(kMiB);
        state.counters["MB/s"] = rate(figures.secondBytes, took);
    }
}

// --- The receiver in a process of its own ---
// In one process one thread runs both devices, so the sender's sealing and the receiver's
// opening take turns on one core, where two devices would each use their own. The same bench
// program, started with a receiver option, is the other device (or the raw copy's receiver);
// it speaks to the benchmark over its standard output in lines: "PORT <port>" once it listens
// (and, for the app, knows the sender), "FINISHED <path> <start of the last attempt>" when the
// file is whole, then it runs on until its standard input closes.

void say(const QByteArray &line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Waits for the end of standard input while the loop runs on, so that the device goes on
// answering until the benchmark is done with it.
void runUntilStdinCloses() {
    QEventLoop loop;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        char buffer[256];
        if (::read(0, buffer, sizeof buffer) <= 0)
            loop.quit();
    });
    loop.exec();
}

int receiveWithApp(int senderPort) {
    Device b(QStringLiteral("Bob"));
    await(b->addByAddress(QStringLiteral("127.0.0.1"), senderPort));
    say("PORT " + QByteArray::number(b->port()));
    std::shared_ptr<Message> item;
    const bool whole = waitUntil(
        [&] {
            for (const auto &thread : std::as_const(b->threads)) {
                for (const auto &message : thread) {
                    if (message->isFile() && message->filePath())
                        item = message;
                }
            }
            return item != nullptr;
        },
        kTransferTimeoutMs);
    if (!whole)
        return 1;
    say("FINISHED " + item->filePath()->toUtf8() + " " +
        QByteArray::number(item->extras().transferStart));
    runUntilStdinCloses();
    return 0;
}

int receiveRaw(const QString &target, qint64 total) {
    QFile output(target);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QTcpServer server;
    server.setProxy(QNetworkProxy::NoProxy);
    server.listen(QHostAddress::LocalHost, 0);
    qint64 received = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        peer->setReadBufferSize(256 * 1024);
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&, peer] {
            while (peer->bytesAvailable() > 0) {
                const QByteArray piece = peer->read(peer->bytesAvailable());
                output.write(piece);
                received += piece.size();
            }
            if (received >= total && output.isOpen()) {
                output.close();
                say("FINISHED " + target.toUtf8() + " 0");
            }
        });
    });
    say("PORT " + QByteArray::number(server.serverPort()));
    runUntilStdinCloses();
    return 0;
}

// The other process, seen from the benchmark.
class Receiver {
public:
    explicit Receiver(const QStringList &arguments) {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QCoreApplication::applicationFilePath(), arguments);
    }
    ~Receiver() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(30000))
            _process.kill();
    }
    // The next line it writes, without its keyword; none when it ended or took too long.
    std::optional<QByteArray> line(const QByteArray &keyword, int timeoutMs = kTransferTimeoutMs) {
        if (!waitUntil(
                [&] { return _process.canReadLine() || _process.state() == QProcess::NotRunning; },
                timeoutMs) ||
            !_process.canReadLine())
            return std::nullopt;
        const QByteArray text = _process.readLine().trimmed();
        if (!text.startsWith(keyword + " "))
            return std::nullopt;
        return text.mid(keyword.size() + 1);
    }

private:
    QProcess _process;
};

void BM_RawTcpFileCopyToOtherProcess(benchmark::State &state) {
    Source &s = source();
    for (auto _ : state) {
        if (s.size == 0) {
            state.SkipWithError(qPrintable(s.skipReason));
            break;
        }
        const QString target = s.dir->filePath(QStringLiteral("raw-copy.bin"));
        Receiver receiver({QStringLiteral("--receive-raw"), target, QString::number(s.size)});
        const auto port = receiver.line("PORT", 30000);
        if (!port) {
            state.SkipWithError("the receiving process did not start");
            break;
        }
        QFile input(s.path);
        input.open(QIODevice::ReadOnly);
        QTcpSocket client;
        client.setProxy(QNetworkProxy::NoProxy);
        qint64 sent = 0;
        const auto feed = [&] {
            while (sent < s.size && client.bytesToWrite() <= kHighWater) {
                const QByteArray piece = input.read(kPiece);
                if (piece.isEmpty())
                    return;
                client.write(piece);
                sent += piece.size();
            }
        };
        QObject::connect(&client, &QTcpSocket::connected, &client, [&] {
            client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            feed();
        });
        QObject::connect(&client, &QTcpSocket::bytesWritten, &client, feed);
        settleDisk();
        const auto start = Clock::now();
        client.connectToHost(QHostAddress::LocalHost, quint16(port->toInt()));
        const auto finished = receiver.line("FINISHED");
        const auto took = Clock::now() - start;
        const bool same = finished && sameBytes(s.path, target);
        QFile::remove(target);
        if (!same) {
            state.SkipWithError("the raw copy to the other process differs from the source");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        figures.rawApartRate.add(rate(s.size, took));
        state.counters["MB/s"] = figures.rawApartRate.last();
    }
    state.SetBytesProcessed(state.iterations() * s.size);
}

void BM_SendFileToOtherProcess(benchmark::State &state) {
    Source &s = source();
    for (auto _ : state) {
        if (s.size == 0) {
            state.SkipWithError(qPrintable(s.skipReason));
            break;
        }
        Device a(QStringLiteral("Alice"));
        Receiver receiver({QStringLiteral("--receive-app"), QString::number(a->port())});
        const auto port = receiver.line("PORT", 30000);
        if (!port) {
            state.SkipWithError("the receiving process did not start");
            break;
        }
        const Contact bob = await(a->addByAddress(QStringLiteral("127.0.0.1"), port->toInt()));
        Clock::time_point queued{};
        double queuedCpu = 0;
        settleDisk();
        const auto start = Clock::now();
        spawn(sendNoting(a.controller.get(), bob.id, s.path, &queued, &queuedCpu));
        const auto finished = receiver.line("FINISHED");
        const auto end = Clock::now();
        if (!finished) {
            state.SkipWithError("the file did not arrive in the other process");
            break;
        }
        // The sender goes once its delivery is done (the receiver's answer has come).
        waitUntil([&] { return idle(*a.controller); }, 30000);
        const QString path = QString::fromUtf8(finished->left(finished->lastIndexOf(' ')));
        if (!sameBytes(s.path, path)) {
            state.SkipWithError("the file in the other process differs from the source");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        figures.appApartRate.add(rate(s.size, end - start));
        figures.appApartTransferRate.add(rate(s.size, end - queued));
        state.counters["MB/s"] = figures.appApartRate.last();
        state.counters["transfer_MB/s"] = figures.appApartTransferRate.last();
    }
    state.SetBytesProcessed(state.iterations() * s.size);
}

BENCHMARK(BM_RawTcpFileCopy)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Apply(onceWhenQuick)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_SendFile)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Apply(onceWhenQuick)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_ResumedSendFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RawTcpFileCopyToOtherProcess)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Apply(onceWhenQuick)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_SendFileToOtherProcess)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Apply(onceWhenQuick)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--receive-app"))
        return receiveWithApp(arguments[2].toInt());
    if (arguments.size() == 4 && arguments[1] == QLatin1String("--receive-raw"))
        return receiveRaw(arguments[2], arguments[3].toLongLong());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Source &s = source();
    if (s.size == 0)
        std::printf("file transfer skipped: %s\n", qPrintable(s.skipReason));
    if (figures.rawRate.median() > 0 && figures.appRate.median() > 0) {
        std::printf("%lld MiB file: raw TCP copy %.0f MB/s, sendFile %.0f MB/s, ratio %.2f "
                    "(medians of the runs); counted from sendFile's return (%.2f s) %.0f MB/s, "
                    "ratio %.2f\n",
                    static_cast<long long>(s.size / kMiB), figures.rawRate.median(),
                    figures.appRate.median(), figures.appRate.median() / figures.rawRate.median(),
                    figures.copySeconds.median(), figures.appTransferRate.median(),
                    figures.appTransferRate.median() / figures.rawRate.median());
    }
    if (figures.rawApartRate.median() > 0 && figures.appApartRate.median() > 0) {
        std::printf("receiver in a process of its own: raw TCP copy %.0f MB/s, sendFile %.0f MB/s, "
                    "ratio %.2f (medians of the runs); counted from sendFile's return %.0f MB/s, "
                    "ratio %.2f\n",
                    figures.rawApartRate.median(), figures.appApartRate.median(),
                    figures.appApartRate.median() / figures.rawApartRate.median(),
                    figures.appApartTransferRate.median(),
                    figures.appApartTransferRate.median() / figures.rawApartRate.median());
    }
    if (figures.resumed) {
        const qint64 missing = s.size - figures.partBytes;
        std::printf(
            "resumed transfer: the receiver held %.1f MiB, %.1f MiB were missing; the "
            "second attempt started at %.1f MiB and sent %.1f MiB (%.3f of what was "
            "missing); log: %s\n",
            double(figures.partBytes) / double(kMiB), double(missing) / double(kMiB),
            double(figures.resumedAt) / double(kMiB), double(figures.secondBytes) / double(kMiB),
            missing > 0 ? double(figures.secondBytes) / double(missing) : 0.0,
            figures.resumeLog.isEmpty() ? "no \"Resuming\" line" : qPrintable(figures.resumeLog));
    }
    source().dir.reset();
    return 0;
}
