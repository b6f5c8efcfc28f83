// A relay device holding items for a recipient that is away and handing them over when it comes
// back: 1,000 held texts, and one held file of 1 GiB, each against the origin delivering the same
// items straight to the same recipient in the same run. The recipient is a bare device server
// that opens what it gets (the relay's envelope and the origin's sealed payload, or the origin's
// sealed stream into a file), so both sides pay the same at its end; what the relay adds is
// reading its held files, one more envelope per item and its index writes. Storing the items
// with the relay is not timed; the hand-off is timed from the moment the recipient is known
// until the last item is in and the relay holds nothing. A third run times single stores into a
// relay that holds 2,000, 10,000 and 20,000 items against single stores into an empty one: what a
// store costs must not grow with what is held.

#include "bench_devices.h"
#include "bench_quick.h"

#include "async.h"
#include "relay/relay.h"
#include "secure.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kTexts = benchSize(1000, 10);
const std::vector<int> kHeldBefore =
    benchSize(std::vector<int>{2000, 10000, 20000}, std::vector<int>{20, 100, 200});
constexpr int kStores = 15;
constexpr qint64 kMiB = 1024 * 1024;
const qint64 kFullFile = benchSize(1024 * kMiB, 4 * kMiB);
const qint64 kSmallFile = benchSize(256 * kMiB, 4 * kMiB);
// The source, the relay's held copy and the recipient's file, with room to spare.
constexpr qint64 kNeedsPerByte = 3;
constexpr qint64 kSpare = 512 * kMiB;
constexpr int kTimeoutMs = 600000;

// The texts' figures of every repetition; the medians are printed.
std::vector<double> directTexts, handedTexts; // texts per second

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    qint64 fileSize = 0;
    double directFile = 0, handedFile = 0; // MiB per second
    struct Store {
        int held = 0;
        double empty = 0, full = 0; // ms, medians
    };
    std::vector<Store> stores;
    QString skip;
} figures;

QCoro::Task<> drain(std::unique_ptr<ByteSource> source, QFile *into) {
    while (true) {
        const std::optional<QByteArray> piece = co_await source->next();
        if (!piece)
            break;
        if (into)
            into->write(*piece);
    }
}

// The recipient: opens every message and stream it is given, under the origin's identity.
struct Recipient {
    std::shared_ptr<DeviceKeys> keys = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    HttpServer server;
    QTemporaryDir dir;
    int messages = 0;
    int files = 0;

    Recipient() {
        server.setHandler([this](std::shared_ptr<HttpRequest> r) { return serve(r); });
        server.listen(QHostAddress::LocalHost, 0);
    }
    QString id() const { return keys->id(); }
    int port() const { return server.serverPort(); }

    QCoro::Task<> serve(std::shared_ptr<HttpRequest> request) {
        const QString fromId = request->query().value("fromId").value_or(QString());
        const QByteArray fromKey =
            keyForId(fromId, request->query().value("fromKey").value_or(QString()))
                .value_or(QByteArray());
        const QString path = request->path();
        QString originId = fromId;
        QByteArray originKey = fromKey;
        if (path == "/message" || path == "/relayed") {
            std::unique_ptr<ByteSource> source = request->body();
            const QByteArray body = co_await readAll(std::move(source));
            QByteArray sealed = body;
            if (path == "/relayed") {
                const QJsonObject envelope =
                    keys->openJson(fromId, fromKey, "relayed", body).toObject();
                const QJsonObject from = envelope["from"].toObject();
                originId = from["id"].toString();
                originKey = *decodeKey(from["key"].toString());
                sealed = *decodeBase64Text(envelope["blob"].toString());
            }
            keys->open(originId, originKey, "message", sealed);
            ++messages;
        } else {
            QByteArray meta = *decodeBase64Text(request->headers().value("x-corvane-meta"));
            if (path == "/relayed-file") {
                const QJsonObject envelope =
                    keys->openJson(fromId, fromKey, "relayed-file", meta).toObject();
                const QJsonObject from = envelope["from"].toObject();
                originId = from["id"].toString();
                originKey = *decodeKey(from["key"].toString());
                meta = *decodeBase64Text(envelope["meta"].toString());
            }
            const QString id = keys->openJson(originId, originKey, "file-meta", meta)
                                   .toObject()["msg"]
                                   .toObject()["id"]
                                   .toString();
            QFile file(dir.filePath(id));
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            std::unique_ptr<ByteSource> opened =
                keys->openStream(originId, originKey, "file:" + id, request->body());
            co_await drain(std::move(opened), &file);
            file.close();
            QFile::remove(file.fileName());
            ++files;
        }
        const QJsonObject answer;
        co_await peerkit::reply(request, 200, answer);
    }
};

// The device the items come from, speaking to the relay and the recipient by hand.
struct Origin {
    std::shared_ptr<DeviceKeys> keys = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    HttpQuery query() const {
        HttpQuery q;
        q.add("fromId", keys->id());
        q.add("fromName", "Olga");
        q.add("fromPort", "9");
        q.add("fromKey", keys->encodedPublicKey());
        return q;
    }
    static int post(const QUrl &url, std::unique_ptr<ByteSource> body, qint64 length,
                    HttpHeaders headers = {}) {
        HttpClient client;
        client.setConnectTimeout(std::chrono::seconds(5));
        client.setResponseTimeout(std::chrono::seconds(60));
        headers.set("Content-Type", "application/octet-stream");
        auto response = await(client.send("POST", url, headers, std::move(body), length));
        await(readAll(response->body()));
        client.close();
        return response->status();
    }
    static int post(const QUrl &url, const QByteArray &body, HttpHeaders headers = {}) {
        return post(url, std::make_unique<BytesSource>(body), body.size(), std::move(headers));
    }
    QByteArray message(const Recipient &to, int i) const {
        return keys->sealJson(to.id(), to.keys->publicKey(), "message",
                              {{"msg", QJsonObject{{"id", QString("m%1").arg(i)},
                                                   {"kind", "text"},
                                                   {"text", QString("held message %1").arg(i)}}}});
    }
    QString fileMeta(const Recipient &to, const QString &id, qint64 size) const {
        return encodeSealedText(keys->sealJson(
            to.id(), to.keys->publicKey(), "file-meta",
            {{"msg", QJsonObject{{"id", id}, {"fileName", "big.bin"}, {"fileSize", size}}}}));
    }
    std::unique_ptr<ByteSource> fileStream(const Recipient &to, const QString &id,
                                           const QString &path) const {
        return keys->sealStream(to.id(), to.keys->publicKey(), "file:" + id,
                                std::make_unique<FileSource>(path, 0));
    }
};

std::unique_ptr<Device> relayDevice() {
    auto relay = std::make_unique<Device>(QStringLiteral("Rhea"));
    await((*relay)->relays().save(
        {.mode = RelayMode::everyone, .capMb = 4096, .maxFileMb = 1024, .sharePercent = 100}));
    return relay;
}

// The recipient comes back: the relay learns where it is and is told it was seen.
double handOff(Device &relay, Recipient &to, const std::function<bool()> &arrived) {
    const auto start = Clock::now();
    await(relay->_upsertContact(to.id(), QStringLiteral("Rita"), QStringLiteral("127.0.0.1"),
                                to.port(), to.keys->publicKey()));
    spawn(relay->relays().deliverTo(to.id()));
    // Done once the run has also written down what it handed over.
    if (!waitUntil(
            [&] {
                return arrived() && relay->relays().heldCount() == 0 &&
                       !relay->relays().isDelivering(to.id());
            },
            kTimeoutMs))
        return 0;
    const std::chrono::duration<double> took = Clock::now() - start;
    return took.count();
}

void BM_RelayTexts(benchmark::State &state) {
    for (auto _ : state) {
        const auto relay = relayDevice();
        Origin origin;
        Recipient direct;
        Recipient away;

        auto start = Clock::now();
        for (int i = 0; i < kTexts; ++i) {
            const QUrl url =
                AppController::_uri("127.0.0.1", direct.port(), "/message", origin.query());
            Origin::post(url, origin.message(direct, i));
        }
        const std::chrono::duration<double> directTook = Clock::now() - start;

        const QUrl store =
            AppController::_uri("127.0.0.1", (*relay)->port(), "/relay-store", origin.query());
        for (int i = 0; i < kTexts; ++i) {
            const QJsonObject map{{"to", away.id()},
                                  {"id", QString("m%1").arg(i)},
                                  {"blob", encodeSealedText(origin.message(away, i))}};
            Origin::post(store,
                         origin.keys->sealJson((*relay)->selfId(), (*relay)->keys()->publicKey(),
                                               "relay-store", map));
        }
        if ((*relay)->relays().heldCount() != kTexts) {
            state.SkipWithError("the relay did not take every text");
            break;
        }
        const double handed = handOff(*relay, away, [&] { return away.messages == kTexts; });
        if (handed <= 0 || direct.messages != kTexts) {
            state.SkipWithError("not every text arrived");
            break;
        }
        state.SetIterationTime(handed);
        directTexts.push_back(kTexts / directTook.count());
        handedTexts.push_back(kTexts / handed);
        state.counters["direct_msg/s"] = directTexts.back();
        state.counters["handed_msg/s"] = handedTexts.back();
    }
}

void BM_RelayFile(benchmark::State &state) {
    for (auto _ : state) {
        QTemporaryDir sourceDir;
        const qint64 free = QStorageInfo(QDir::tempPath()).bytesAvailable();
        const qint64 size = free >= kNeedsPerByte * kFullFile + kSpare ? kFullFile : kSmallFile;
        if (free < kNeedsPerByte * size + kSpare) {
            figures.skip = QStringLiteral("too little free disk space for the file run");
            state.SkipWithError(qPrintable(figures.skip));
            break;
        }
        const QString path = sourceDir.filePath("big.bin");
        {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            QByteArray piece(int(kMiB), Qt::Uninitialized);
            for (qint64 i = 0; i < size / kMiB; ++i) {
                for (int j = 0; j < piece.size(); j += 4096)
                    piece[j] = char(i + j);
                file.write(piece);
            }
        }
        const qint64 sealedSize = sealedStreamSize(size);
        const auto relay = relayDevice();
        Origin origin;
        Recipient direct;
        Recipient away;

        HttpHeaders header;
        header.set("x-corvane-meta", origin.fileMeta(direct, "f1", size).toLatin1());
        auto start = Clock::now();
        HttpQuery query = origin.query();
        query.add("offset", "0");
        Origin::post(AppController::_uri("127.0.0.1", direct.port(), "/file", query),
                     origin.fileStream(direct, "f1", path), sealedSize, header);
        const std::chrono::duration<double> directTook = Clock::now() - start;

        const QJsonObject envelope{{"to", away.id()},
                                   {"id", "f1"},
                                   {"size", sealedSize},
                                   {"type", "file"},
                                   {"meta", origin.fileMeta(away, "f1", size)}};
        HttpHeaders relayHeader;
        relayHeader.set("x-corvane-meta",
                        encodeSealedText(origin.keys->sealJson((*relay)->selfId(),
                                                               (*relay)->keys()->publicKey(),
                                                               "relay-file", envelope))
                            .toLatin1());
        const int stored = Origin::post(
            AppController::_uri("127.0.0.1", (*relay)->port(), "/relay-file", origin.query()),
            origin.fileStream(away, "f1", path), sealedSize, relayHeader);
        if (stored != 200 || direct.files != 1) {
            state.SkipWithError("the relay did not take the file");
            break;
        }
        const double handed = handOff(*relay, away, [&] { return away.files == 1; });
        if (handed <= 0) {
            state.SkipWithError("the held file did not arrive");
            break;
        }
        state.SetIterationTime(handed);
        figures.fileSize = size;
        figures.directFile = double(size) / kMiB / directTook.count();
        figures.handedFile = double(size) / kMiB / handed;
        state.counters["direct_MiB/s"] = figures.directFile;
        state.counters["handed_MiB/s"] = figures.handedFile;
    }
}

// One store, as an origin leaves it, from the request to the answer.
double timedStore(Device &relay, const Origin &origin, const QString &to, const QString &id) {
    const QUrl url =
        AppController::_uri("127.0.0.1", relay->port(), "/relay-store", origin.query());
    // The relay never opens what it holds: bytes of a text's size stand in for the sealed text.
    const QByteArray blob(120, 'x');
    const QJsonObject map{{"to", to}, {"id", id}, {"blob", encodeSealedText(blob)}};
    const QByteArray body =
        origin.keys->sealJson(relay->selfId(), relay->keys()->publicKey(), "relay-store", map);
    const auto start = Clock::now();
    const int status = Origin::post(url, body);
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    return status == 200 ? took.count() : -1;
}

// The medians of kStores stores into each relay, after one into each that is not timed (the
// origin becomes a contact). The stores take turns, so that whatever else the machine does
// (a store waits for the disk) weighs on both alike.
std::pair<double, double> medianStores(Device &a, Device &b, const Origin &origin,
                                       const QString &to) {
    if (timedStore(a, origin, to, "w") < 0 || timedStore(b, origin, to, "w") < 0)
        return {-1, -1};
    std::vector<double> tookA, tookB;
    for (int i = 0; i < kStores; ++i) {
        const QString id = QString::number(i);
        const bool aFirst = i % 2 == 0;
        const double first = timedStore(aFirst ? a : b, origin, to, id);
        const double second = timedStore(aFirst ? b : a, origin, to, id);
        if (first < 0 || second < 0)
            return {-1, -1};
        tookA.push_back(aFirst ? first : second);
        tookB.push_back(aFirst ? second : first);
    }
    return {median(tookA), median(tookB)};
}

// Items of other origins, written as a relay writes them, then read by a restart: storing them
// through the route would take long for what it shows.
void fillHeld(Device &relay, const QString &to, int count) {
    const QString dir = relay->relays().dir();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QJsonArray held;
    std::vector<std::shared_ptr<DeviceKeys>> senders;
    // Each origin may leave 2,000 at most.
    for (int i = 0; i < (count + 499) / 500; ++i)
        senders.push_back(DeviceKeys::fromSeed(DeviceKeys::newSeed()));
    const QByteArray blob(120, 'x');
    for (int i = 0; i < count; ++i) {
        const DeviceKeys &from = *senders[size_t(i / 500)];
        const QString id = QString("h%1").arg(i);
        const QString path = relay->relays()._pathFor(RelayHub::_key(from.id(), to, id));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(blob);
        held.append(QJsonObject{{"id", id},
                                {"from", from.id()},
                                {"fromName", "Oscar"},
                                {"fromKey", from.encodedPublicKey()},
                                {"to", to},
                                {"kind", "message"},
                                {"size", blob.size()},
                                {"at", now},
                                {"path", QFileInfo(path).fileName()},
                                {"meta", QJsonValue()}});
    }
    QFile index(QDir(dir).filePath("index.json"));
    index.open(QIODevice::WriteOnly | QIODevice::Truncate);
    index.write(QJsonDocument(QJsonObject{{"held", held}, {"delivered", QJsonObject()}})
                    .toJson(QJsonDocument::Compact));
    index.close();
    // Held for a while: on disk, so that the stores timed next do not pay for writing these back.
    ::sync();
    relay.controller.reset();
    relay.controller = std::make_unique<AppController>(relay.folder.env());
    await(relay.controller->start());
}

void BM_RelayStore(benchmark::State &state) {
    for (auto _ : state) {
        double took = 0;
        for (const int count : kHeldBefore) {
            // Relays of their own for each count, so that one's stores do not linger in the next.
            const auto emptyRelay = relayDevice();
            const auto fullRelay = relayDevice();
            Origin origin;
            const QString to = Recipient().id();
            // Both timed as relays that have just started, so that they differ only in what
            // they hold.
            fillHeld(*emptyRelay, to, 0);
            fillHeld(*fullRelay, to, count);
            if ((*fullRelay)->relays().heldCount() < count) {
                state.SkipWithError("the relay did not take back what it held");
                return;
            }
            const auto [empty, held] = medianStores(*emptyRelay, *fullRelay, origin, to);
            if (empty <= 0 || held <= 0) {
                state.SkipWithError("the relay did not take a store");
                return;
            }
            took += held;
            figures.stores.push_back({count, empty, held});
            state.counters[QString("empty_ms_%1").arg(count).toStdString()] = empty;
            state.counters[QString("held_ms_%1").arg(count).toStdString()] = held;
        }
        state.SetIterationTime(took / 1000);
    }
}

BENCHMARK(BM_RelayTexts)
    ->Iterations(1)
    ->Repetitions(5)
    ->Apply(onceWhenQuick)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_RelayFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RelayStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!handedTexts.empty())
        std::printf("relay texts: %d held texts handed over at %.0f messages/s; delivered "
                    "directly at %.0f messages/s (%.0f%% of direct; medians of %d runs)\n",
                    kTexts, median(handedTexts), median(directTexts),
                    100.0 * median(handedTexts) / median(directTexts), int(handedTexts.size()));
    if (figures.handedFile > 0)
        std::printf("relay file: a held file of %lld MiB handed over at %.0f MiB/s; delivered "
                    "directly at %.0f MiB/s (%.0f%% of direct)\n",
                    static_cast<long long>(figures.fileSize / kMiB), figures.handedFile,
                    figures.directFile, 100.0 * figures.handedFile / figures.directFile);
    else if (!figures.skip.isEmpty())
        std::printf("relay file: skipped, %s\n", qPrintable(figures.skip));
    for (const Figures::Store &store : figures.stores)
        std::printf("relay store: with %d items held %.1f ms, into an empty relay %.1f ms "
                    "(%.2fx; medians of %d)\n",
                    store.held, store.full, store.empty, store.full / store.empty, kStores);
    return 0;
}
