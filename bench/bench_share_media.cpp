// Media of a share from a device in another process, as the player and the browse screen get it:
// the first byte of a range at a random offset of a large file through the loopback proxy
// against the same range from nginx (a private configuration on loopback that lives only while
// the benchmark runs); the proxy's whole-file rate against a plain GET "/share-file" opened the
// same way; and previews of 12-megapixel JPEGs made by the owner and fetched three at a time,
// against ImageMagick's `convert -thumbnail` of the same files one after the other.

#include "bench_devices.h"
#include "bench_quick.h"
#include "share_owner.h"

#include "async.h"
#include "http.h"
#include "opened_stream_source.h"
#include "secure.h"
#include "sharing/share_media.h"
#include "sharing/shares.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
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
// A whole number of the 4 MiB blocks that run() writes, so the file gets exactly this size and the
// whole-file check can compare against it.
const qint64 kSize = benchSize(1024 * kMiB, 32 * kMiB);
const int kSeeks = benchSize(50, 5);
const int kPictures = benchSize(50, 3);
const int kRepetitions = benchSize(3, 1);
constexpr int kTimeoutMs = 600000;

// Takes the nearest rank with no interpolation. With 50 values, p = 0.95 gives 0.95 * 49 + 0.5 =
// 47.05, so index 47, and p = 0.5 gives index 25. The values come by copy because they are sorted
// here; an empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[i];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// Milliseconds from the request to the first body byte of the range; none when it failed.
QCoro::Task<std::optional<double>> firstByte(QUrl url, qint64 offset) {
    // A new client for each range, so no connection is carried over from an earlier one and
    // setting it up is part of the time.
    HttpClient client;
    QElapsedTimer timer;
    timer.start();
    std::optional<double> ms;
    try {
        // The range is open-ended, such as "bytes=100-", as when playback goes on from a seek.
        HttpHeaders headers{{"range", "bytes=" + QByteArray::number(offset) + "-"}};
        std::unique_ptr<HttpClientResponse> response =
            co_await client.send("GET", url, headers, nullptr, 0);
        std::unique_ptr<ByteSource> body = response->body();
        // Only 206 counts: a 200 would mean the range was ignored and the first byte came from the
        // start of the file.
        if (response->status() == 206) {
            std::optional<QByteArray> piece = co_await body->next();
            if (piece && !piece->isEmpty())
                ms = double(timer.nsecsElapsed()) / 1e6;
        }
        // The rest of the range may be close to the whole file, so the transfer is cut off instead
        // of being read to its end.
        response->abort();
    } catch (const std::exception &) {
    }
    client.abort();
    co_return ms;
}

// Bytes of the whole body, read and dropped; `opener` opens a sealed body on workers.
QCoro::Task<qint64> drain(QUrl url, std::shared_ptr<DeviceKeys> keys, QString peer, QByteArray key,
                          QString label) {
    HttpClient client;
    client.setResponseTimeout(std::chrono::milliseconds(kTimeoutMs));
    std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
    // No body has this length, so the caller's comparison with kSize reports the failure.
    if (response->status() != 200)
        co_return -1;
    std::unique_ptr<ByteSource> body = response->body();
    // Without keys the body is taken as it comes, which suits the proxy. With keys it is wrapped,
    // and the loop below counts opened bytes, so both ways must arrive at the same total.
    if (keys)
        body = std::make_unique<OpenedStreamSource>(keys->streamOpener(peer, key, label, 0),
                                                    std::move(body));
    qint64 n = 0;
    while (std::optional<QByteArray> piece = co_await body->next())
        n += piece->size();
    co_return n;
}

// Paints a gradient with 400 ellipses and encodes it once. The fixed seed gives the same picture
// in every run, so preview times can be compared between runs.
QByteArray twelveMegapixels() {
    QImage picture(4000, 3000, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient sky(0, 0, 0, 3000);
    sky.setColorAt(0, QColor("#7fb2e5"));
    sky.setColorAt(1, QColor("#f5d28a"));
    painter.fillRect(picture.rect(), sky);
    QRandomGenerator random(7);
    for (int i = 0; i < 400; ++i) {
        painter.setBrush(QColor::fromHsv(int(random.bounded(360)), 120, 200));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(int(random.bounded(4000)), int(random.bounded(3000))),
                            int(random.bounded(40, 300)), int(random.bounded(40, 300)));
    }
    // The painter has to let go of the image before it is saved.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPG", 90);
    return bytes;
}

int run() {
    const QStorageInfo disk(QDir::tempPath());
    // Room for twice the big file: 2 GiB in the full run, 64 MiB in the quick one. Too little
    // space is a skip, not a failure, hence the exit code 0.
    if (disk.bytesAvailable() < 2 * kSize) {
        std::printf("share media skipped: %lld MiB free, %lld MiB needed\n",
                    disk.bytesAvailable() / kMiB, 2 * kSize / kMiB);
        return 0;
    }
    // Declared before the owner and nginx, so it is destroyed after them and the folder stays in
    // place while they serve it.
    QTemporaryDir work;
    const QString served = work.filePath(QStringLiteral("served"));
    QDir().mkpath(served + QStringLiteral("/pictures"));
    {
        // The inner scope closes the file, and so flushes it, before anyone serves it.
        QFile out(served + QStringLiteral("/big.mkv"));
        out.open(QIODevice::WriteOnly);
        // Random content, so that no compression along the way can flatter a result.
        QByteArray block(4 * kMiB, Qt::Uninitialized);
        for (qint64 written = 0; written < kSize; written += block.size()) {
            RAND_bytes(reinterpret_cast<unsigned char *>(block.data()), int(block.size()));
            out.write(block);
        }
    }
    const QByteArray jpeg = twelveMegapixels();
    for (int i = 0; i < kPictures; ++i) {
        // The number is padded to four digits, so 7 gives IMG_0007.jpg; the convert loop further
        // down builds the same names. All the files hold the same picture.
        QFile out(served + QStringLiteral("/pictures/IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
        out.open(QIODevice::WriteOnly);
        out.write(jpeg);
    }
    // A temporary directory is open to its owner alone. Others need read and search rights here
    // because nginx started as root serves from a worker of another user.
    QFile::setPermissions(work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);

    Owner owner(served);
    Device bob(QStringLiteral("Bob"));
    const auto met = meetOwner(bob, owner, "share media");
    if (!met)
        return 1;
    const Contact alice = met->first;
    const QList<RemoteShare> offered = met->second;
    ShareHub &hub = bob->shares();
    const RemoteShare share = offered.first();
    // The top folder also holds "pictures", so the file is looked up by name and not taken as the
    // first entry.
    ShareEntry big;
    for (const ShareEntry &e : await(hub.browse(alice.id, share.id, QString())))
        if (e.name == QLatin1String("big.mkv"))
            big = e;
    const QList<ShareEntry> pictures =
        await(hub.browse(alice.id, share.id, QStringLiteral("pictures")));
    ShareMedia &media = hub.media();
    const QUrl stream = await(media.streamUrl(share, big));

    // nginx serving the same folder.
    Server nginx;
    // The port is 0 when nginx could not be started; its measurements are then left out and the
    // rest goes on.
    const int nginxPort = startNginx(nginx, work.filePath(QStringLiteral("nginx")), served);

    // The same random offsets for both, taken in turns.
    QRandomGenerator random(42);
    // Alternating between the two lets a change in the machine's load fall on both. The fixed seed
    // repeats the offsets from run to run.
    std::vector<double> ours, theirs;
    const QUrl direct(QStringLiteral("http://127.0.0.1:%1/big.mkv").arg(nginxPort));
    for (int i = 0; i < kSeeks; ++i) {
        // The upper bound is exclusive, so the offset is at most kSize - 2 and there is always a
        // byte to wait for.
        const qint64 offset = qint64(random.bounded(quint64(kSize - 1)));
        if (const auto ms = await(firstByte(stream, offset)))
            ours.push_back(*ms);
        if (nginxPort)
            if (const auto ms = await(firstByte(direct, offset)))
                theirs.push_back(*ms);
    }
    // A failed range through the proxy ends the benchmark, because percentiles over the rest would
    // hide it. Failed nginx ranges only leave fewer samples.
    if (int(ours.size()) != kSeeks) {
        std::printf("share media: %d of %d ranges failed\n", kSeeks - int(ours.size()), kSeeks);
        return 1;
    }
    // The text made by qPrintable lives until the end of the full expression, so it has to be
    // built inside the call.
    std::printf("first byte at a random offset of a %lld MiB remote file (%d ranges): proxy "
                "p50 %.2f ms, p95 %.2f ms; nginx %s\n",
                static_cast<long long>(kSize / kMiB), kSeeks, percentile(ours, 0.5),
                percentile(ours, 0.95),
                nginxPort ? qPrintable(QStringLiteral("p50 %1 ms, p95 %2 ms")
                                           .arg(percentile(theirs, 0.5), 0, 'f', 2)
                                           .arg(percentile(theirs, 0.95), 0, 'f', 2))
                          : "not run (nginx missing or failed)");

    // Whole file: through the proxy, and straight from the owner's route, both opened on workers.
    const auto where = bob->_addressOf(alice.id);
    // Asking the owner directly takes what the proxy otherwise handles: the address, the key for
    // this contact and the query that names the sender and the file.
    const QByteArray key = await(bob->_keyOf(alice.id, *where));
    HttpQuery query = bob->_fromParams();
    query.add(QStringLiteral("share"), share.id);
    query.add(QStringLiteral("id"), big.id);
    query.add(QStringLiteral("offset"), QStringLiteral("0"));
    const QUrl route =
        AppController::_uri(where->host, where->port, QStringLiteral("/share-file"), query);
    // Names the share and the entry. It must be the label the owner seals this body with, or the
    // body does not open.
    const QString label = QStringLiteral("share-file:%1:%2").arg(share.id, big.id);
    std::vector<double> proxyRates, routeRates;
    for (int r = 0; r < kRepetitions; ++r) {
        QElapsedTimer timer;
        timer.start();
        // Null keys: this body is already plain.
        const qint64 a = await(drain(stream, nullptr, QString(), QByteArray(), QString()));
        const double ta = double(timer.nsecsElapsed()) / 1e9;
        timer.restart();
        const qint64 b = await(drain(route, bob->keys(), alice.id, key, label));
        const double tb = double(timer.nsecsElapsed()) / 1e9;
        // The sizes are checked before any rate is kept, so a short or refused body, which might
        // look fast, never enters the medians.
        if (a != kSize || b != kSize) {
            std::printf("share media: whole file read %lld and %lld of %lld bytes\n",
                        static_cast<long long>(a), static_cast<long long>(b),
                        static_cast<long long>(kSize));
            return 1;
        }
        // Decimal megabytes: 1024 MiB is about 1074 MB, so 2 seconds give about 537 MB/s.
        proxyRates.push_back(double(kSize) / 1e6 / ta);
        routeRates.push_back(double(kSize) / 1e6 / tb);
    }
    const double proxyRate = median(proxyRates);
    const double routeRate = median(routeRates);
    std::printf("whole %lld MiB file: proxy %.0f MB/s, GET /share-file %.0f MB/s, ratio %.2f "
                "(medians of %d runs)\n",
                static_cast<long long>(kSize / kMiB), proxyRate, routeRate, proxyRate / routeRate,
                kRepetitions);

    // Previews: asked all at once, three fetched at a time, each made by the owner.
    QElapsedTimer timer;
    // Started before the first request, so the time covers the queueing as well as the making and
    // fetching.
    timer.start();
    // All previews are requested before the first is awaited; awaiting inside the first loop would
    // fetch them one by one.
    std::vector<std::shared_ptr<PendingThumb>> pending;
    for (const ShareEntry &e : pictures)
        pending.push_back(media.thumbnail(share, e));
    int made = 0;
    // The order of waiting does not matter, since the clock is read only after the last one.
    for (const auto &p : pending)
        if (await(p->result()))
            ++made;
    const double oursMs = double(timer.nsecsElapsed()) / 1e6;
    // A missing preview would shorten the time, so the comparison is dropped.
    if (made != kPictures) {
        std::printf("share media: %d of %d previews made\n", made, kPictures);
        return 1;
    }
    // Only this path is tried; an ImageMagick installed elsewhere counts as missing.
    const QString convert = QFile::exists(QStringLiteral("/usr/bin/convert"))
                                ? QStringLiteral("/usr/bin/convert")
                                : QString();
    double convertMs = 0;
    if (!convert.isEmpty()) {
        timer.restart();
        bool all = true;
        for (int i = 0; i < kPictures; ++i) {
            QProcess p;
            // The size is a box that the picture must fit, so 4000x3000 becomes 320x240. Every run
            // overwrites the same output file.
            p.start(
                convert,
                {served + QStringLiteral("/pictures/IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')),
                 QStringLiteral("-thumbnail"), QStringLiteral("320x320"),
                 work.filePath(QStringLiteral("t.png"))});
            // One failure or a run over 60 seconds sets the total to 0, which is printed as not
            // run. The right side is evaluated even after a failure, so each process is still
            // waited for.
            all &= p.waitForFinished(60000) && p.exitCode() == 0;
        }
        convertMs = all ? double(timer.nsecsElapsed()) / 1e6 : 0;
    }
    // This ratio is of times, so below 1 means the previews beat convert, while in the whole-file
    // line a higher ratio is better for the proxy.
    std::printf("%d previews of 12-megapixel JPEGs from another device: Tolvia %.0f ms; convert "
                "-thumbnail one after the other %s\n",
                kPictures, oursMs,
                convertMs > 0 ? qPrintable(QStringLiteral("%1 ms, ratio %2")
                                               .arg(convertMs, 0, 'f', 0)
                                               .arg(oursMs / convertMs, 0, 'f', 2))
                              : "not run (ImageMagick missing or failed)");
    return 0;
}

} // namespace

// The program plays both parts: with "--owner" and a folder it serves that folder as the other
// device, otherwise it measures.
int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc > 2 && QByteArray(argv[1]) == "--owner")
        return serveShare(QString::fromLocal8Bit(argv[2]));
    return run();
}
