// A file of a folder share downloaded from a device in another process through the transfer
// queue, against the same file served over loopback in the same run by nginx (sendfile, a
// private configuration that lives only while the benchmark runs) and by python3's http.server,
// both fetched by curl. The ratios are what the app's sealed, resumable download costs against a
// plain web server. A second figure is the round trip of a text (sendText until the other device
// answered) while such a download runs, against the same round trip with nothing else under way.

#include "bench_devices.h"
#include "bench_quick.h"
#include "share_owner.h"

#include "async.h"
#include "sharing/shares.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
const qint64 kSize = benchSize(1024 * kMiB, 32 * kMiB);
const int kRepetitions = benchSize(3, 1);
const int kTexts = benchSize(30, 3);
constexpr int kTimeoutMs = 600000;

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double rate(qint64 bytes, qint64 ms) {
    return ms > 0 ? double(bytes) / 1e6 / (double(ms) / 1000.0) : 0;
}

QByteArray sha256(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// curl's time to fetch the URL into a file, in ms; none when it failed or the bytes differ.
std::optional<qint64> fetch(const QString &url, const QString &target, const QByteArray &hash) {
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-o"), target, url});
    if (!curl.waitForFinished(kTimeoutMs) || curl.exitCode() != 0)
        return std::nullopt;
    const qint64 took = timer.elapsed();
    const bool same = sha256(target) == hash;
    QFile::remove(target);
    if (!same)
        return std::nullopt;
    return took;
}

// Bob's round trip of one text to the owner: from sendText until its delivery is done, in ms.
std::optional<double> roundTrip(AppController &bob, const QString &to, int n) {
    QElapsedTimer timer;
    timer.start();
    const QSet<QString> before(bob.messages.keyBegin(), bob.messages.keyEnd());
    await(bob.sendText(to, QStringLiteral("ping %1").arg(n)));
    QString id;
    for (const auto &m : bob.messages)
        if (!before.contains(m->id))
            id = m->id;
    const bool delivered = waitUntil(
        [&] {
            const auto list = bob.deliveries.value(id);
            return !list.isEmpty() && list.first().state == QLatin1String("done");
        },
        60000);
    if (!delivered)
        return std::nullopt;
    return double(timer.nsecsElapsed()) / 1e6;
}

int run() {
    const QStorageInfo disk(QDir::tempPath());
    if (disk.bytesAvailable() < 4 * kSize) {
        std::printf("share download skipped: %lld MiB free in %s, %lld MiB needed\n",
                    disk.bytesAvailable() / kMiB, qPrintable(QDir::tempPath()), 4 * kSize / kMiB);
        return 0;
    }
    QTemporaryDir work;
    const QString served = work.filePath(QStringLiteral("served"));
    QDir().mkpath(served);
    const QString file = served + QStringLiteral("/big.bin");
    {
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        QByteArray block(4 * kMiB, Qt::Uninitialized);
        for (qint64 written = 0; written < kSize; written += block.size()) {
            RAND_bytes(reinterpret_cast<unsigned char *>(block.data()), int(block.size()));
            out.write(block);
        }
    }
    const QByteArray hash = sha256(file);
    // Servers run as root hand the file to a worker of another user, which must get to it.
    QFile::setPermissions(work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);

    Owner owner(served);
    Device bob(QStringLiteral("Bob"));
    const auto met = meetOwner(bob, owner, "share download");
    if (!met)
        return 1;
    const Contact alice = met->first;
    const QList<RemoteShare> offered = met->second;
    ShareHub &hub = bob->shares();
    const RemoteShare share = offered.first();
    const ShareEntry entry = await(hub.browse(alice.id, share.id, QString())).first();

    // The idle round trip first, then downloads (the later ones with texts under way).
    std::vector<double> idle;
    for (int i = 0; i < kTexts; ++i)
        if (const auto ms = roundTrip(*bob.controller, alice.id, i))
            idle.push_back(*ms);

    // One download of the file, timed from the queueing to the finished file; with texts, a
    // text goes back and forth while the middle of the file is under way.
    std::vector<double> busy;
    const auto downloadOnce = [&](bool texts) -> std::optional<qint64> {
        ::sync();
        QElapsedTimer timer;
        timer.start();
        hub.download(share, entry, QString());
        const auto transfer = hub.transfers.last();
        const auto over = [&] {
            return transfer->state != DownloadState::running &&
                   transfer->state != DownloadState::queued;
        };
        if (texts) {
            waitUntil([&] { return over() || transfer->done >= kSize / 10; }, kTimeoutMs);
            for (int n = 0; n < kTexts && !over() && transfer->done < kSize * 9 / 10; ++n) {
                if (const auto ms = roundTrip(*bob.controller, alice.id, 1000 + n))
                    busy.push_back(*ms);
            }
        }
        waitUntil(over, kTimeoutMs);
        const qint64 took = timer.elapsed();
        const bool whole =
            transfer->state == DownloadState::done && sha256(*transfer->result) == hash;
        if (!whole)
            std::printf("share download failed: %s\n",
                        qPrintable(transfer->error.value_or(QStringLiteral("other bytes"))));
        if (transfer->result)
            QFile::remove(*transfer->result);
        hub.clearFinished();
        return whole ? std::optional<qint64>(took) : std::nullopt;
    };
    std::vector<double> app;
    for (int r = 0; r < kRepetitions; ++r) {
        const auto ms = downloadOnce(false);
        if (!ms)
            return 1;
        app.push_back(rate(kSize, *ms));
    }
    if (!downloadOnce(true))
        return 1;

    const QString target = work.filePath(QStringLiteral("fetched.bin"));
    std::vector<double> nginx, python;
    {
        Server server;
        if (const int port = startNginx(server, work.filePath(QStringLiteral("nginx")), served)) {
            for (int r = 0; r < kRepetitions; ++r) {
                ::sync();
                if (const auto ms = fetch(QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port),
                                          target, hash))
                    nginx.push_back(rate(kSize, *ms));
            }
        }
    }
    {
        const int port = freePort();
        Server server;
        if (server.start(QStringLiteral("python3"),
                         {QStringLiteral("-m"), QStringLiteral("http.server"),
                          QString::number(port), QStringLiteral("--bind"),
                          QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), served},
                         port)) {
            for (int r = 0; r < kRepetitions; ++r) {
                ::sync();
                if (const auto ms = fetch(QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port),
                                          target, hash))
                    python.push_back(rate(kSize, *ms));
            }
        }
    }

    const double ours = median(app);
    const double web = median(nginx);
    const double py = median(python);
    std::printf(
        "share download of %lld MiB between two processes: Tolvia %.0f MB/s; "
        "nginx (sendfile) with curl %s; python3 http.server with curl %s "
        "(medians of %d runs)\n",
        static_cast<long long>(kSize / kMiB), ours,
        web > 0 ? qPrintable(QStringLiteral("%1 MB/s, ratio %2")
                                 .arg(web, 0, 'f', 0)
                                 .arg(ours / web, 0, 'f', 2))
                : "not run (nginx missing or failed)",
        py > 0
            ? qPrintable(
                  QStringLiteral("%1 MB/s, ratio %2").arg(py, 0, 'f', 0).arg(ours / py, 0, 'f', 2))
            : "not run (python3 failed)",
        kRepetitions);
    const double quiet = median(idle);
    const double loaded = median(busy);
    std::printf("text round trip during a share download: p50 %.2f ms over %zu texts, idle %.2f ms "
                "over %zu texts, ratio %.2f\n",
                loaded, busy.size(), quiet, idle.size(), quiet > 0 ? loaded / quiet : 0.0);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--owner"))
        return serveShare(arguments[2]);
    return run();
}
