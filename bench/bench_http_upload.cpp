// A streamed upload of 1 GiB through our HTTP server and client over loopback, against a raw TCP
// copy of the same bytes between a QTcpSocket pair in the same process and thread. Both read
// and write with the same back-pressure; the ratio is what the HTTP layer costs on top of TCP.

#include "bench_quick.h"
#include "http.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

// Both sizes are whole multiples of kPiece (4,096 pieces, or 16 in the quick mode). rawCopy()
// sends nothing but whole blocks, so any other total would overshoot and fail the exact check in
// measure().
const qint64 kTotal = benchSize<qint64>(qint64(1) << 30, qint64(4) << 20);
constexpr qsizetype kPiece = 256 * 1024;
// A feed tops up while at most this much is queued, so up to 512 KiB can wait in the client socket
// after a write.
constexpr qint64 kHighWater = 256 * 1024;

// In units of 10^6 bytes per second, set by measure() and read by main() once the benchmarks are
// through; 0 means that the benchmark did not run.
double rawRate = 0;
double httpRate = 0;

// The bytes to send: one fixed block, handed out again and again (shared, not copied).
const QByteArray &block() {
    // Filled once, on the first call. 131 is odd, so the pattern repeats every 256 bytes: 7, 138,
    // 13 and so on.
    static const QByteArray bytes = [] {
        QByteArray b(kPiece, Qt::Uninitialized);
        for (qsizetype i = 0; i < b.size(); ++i)
            b[i] = char(i * 131 + 7);
        return b;
    }();
    return bytes;
}

class BlockSource : public ByteSource {
public:
    explicit BlockSource(qint64 total) : _left(total) {}
    // Hands out whole blocks and then a shorter tail: a total of 300,000 would give 262,144 bytes,
    // then 37,856, then nullopt as the end.
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_left <= 0)
            co_return std::nullopt;
        QByteArray piece = _left >= block().size() ? block() : block().left(qsizetype(_left));
        _left -= piece.size();
        co_return piece;
    }

private:
    qint64 _left;
};

// Runs the loop until done() holds.
template <typename Done> void spin(Done done) {
    // Both ends of a copy live in this thread, so they move only while this loop turns. The
    // condition is polled every 1 ms, which can add about that much to a measured time.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    if (!done())
        loop.exec();
}

qint64 rawCopy() {
    QTcpServer server;
    server.setProxy(QNetworkProxy::NoProxy);
    server.listen(QHostAddress::LocalHost, 0);
    qint64 received = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // With a bounded buffer Qt stops reading the socket when it is full, and TCP flow control
        // then holds the sender back.
        peer->setReadBufferSize(256 * 1024);
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, &received] {
            while (peer->bytesAvailable() > 0)
                received += peer->read(peer->bytesAvailable()).size();
        });
    });
    QTcpSocket client;
    client.setProxy(QNetworkProxy::NoProxy);
    qint64 sent = 0;
    // Started by connected and carried on by each bytesWritten; `sent` keeps the count between the
    // calls.
    const auto feed = [&] {
        while (sent < kTotal && client.bytesToWrite() <= kHighWater) {
            client.write(block());
            sent += block().size();
        }
    };
    QObject::connect(&client, &QTcpSocket::connected, &client, [&] {
        client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        feed();
    });
    QObject::connect(&client, &QTcpSocket::bytesWritten, &client, feed);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    spin([&] { return received >= kTotal; });
    return received;
}

// Answers only after the body has ended, so the number sent back is what the server really
// received.
QCoro::Task<> countBody(std::shared_ptr<HttpRequest> request) {
    std::unique_ptr<ByteSource> body = request->body();
    qint64 n = 0;
    while (std::optional<QByteArray> piece = co_await body->next())
        n += piece->size();
    const QByteArray answer = QByteArray::number(n);
    co_await request->response().end(answer);
}

// `received` and `done` must outlive the coroutine. `done` is set after a caught exception too, so
// that the waiting loop ends; `received` then keeps its 0 and measure() reports the error.
QCoro::Task<> upload(QUrl url, qint64 *received, bool *done) {
    HttpClient client;
    client.setResponseTimeout(std::chrono::seconds(60));
    try {
        std::unique_ptr<ByteSource> body = std::make_unique<BlockSource>(kTotal);
        const HttpHeaders headers{{"Content-Type", "application/octet-stream"}};
        std::unique_ptr<HttpClientResponse> response =
            co_await client.post(url, std::move(body), kTotal, headers);
        std::unique_ptr<ByteSource> answer = response->body();
        const QByteArray text = co_await readAll(std::move(answer));
        *received = text.toLongLong();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
    }
    *done = true;
}

qint64 httpUpload() {
    HttpServer server;
    server.setHandler(countBody);
    server.listen(QHostAddress::LocalHost, 0);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/upload").arg(server.serverPort()));
    qint64 received = 0;
    bool done = false;
    // The task starts running at the call and goes on after its handle is dropped; spin() keeps
    // the two locals alive until it is done.
    upload(url, &received, &done);
    spin([&] { return done; });
    return received;
}

// The time covers all of copy(), including setting up the server and connecting. For example, 2^30
// bytes in 0.5 s give about 2,147 MB/s.
void measure(benchmark::State &state, qint64 (*copy)(), double *rate) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const qint64 n = copy();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (n != kTotal)
            state.SkipWithError("not every byte arrived");
        *rate = double(n) / took.count() / 1e6;
        state.counters["MB/s"] = *rate;
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_RawTcpCopy(benchmark::State &state) {
    measure(state, rawCopy, &rawRate);
}
void BM_HttpStreamedUpload(benchmark::State &state) {
    measure(state, httpUpload, &httpRate);
}

BENCHMARK(BM_RawTcpCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpStreamedUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Sockets, timers and event loops need the application object, so it comes before any
    // benchmark runs.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter can leave one rate at 0, and then there is no ratio to print. Rates of
    // 2,000 raw and 1,700 over HTTP would print 0.85.
    if (rawRate > 0 && httpRate > 0) {
        std::printf("raw TCP copy: %.0f MB/s, HTTP streamed upload: %.0f MB/s, ratio %.2f "
                    "(aim: at least 0.80)\n",
                    rawRate, httpRate, httpRate / rawRate);
    }
    return 0;
}
