// "Download everything here" on a folder of a thousand small files of a device in another
// process, with the browse screen's model, the transfer list and the Files tab's counts following
// the queue as they do on screen: the time until all are queued and the longest the loop was kept
// from turning meanwhile (a frame waits at least that long), each against the same for a folder of
// ten files in the same run; then the time until all have arrived, against folder sync of the
// same share. A 4 ms tick on the loop measures the stalls. Last, a listing of a folder of
// 100,000 files between two devices of this process: its time, and the longest the loop (both
// devices') stalled meanwhile.

#include "bench_devices.h"
#include "bench_quick.h"
#include "share_owner.h"

#include "sharing/shares.h"
#include "sharing/shares_view.h"
#include "sharing/transfers_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

const int kMany = benchSize(1000, 60);
const int kListed = benchSize(100000, 3000);
constexpr int kFew = 10;
constexpr int kFileSize = 4096;
constexpr int kTimeoutMs = 1200000;

// How late a 4 ms tick comes while it runs: the longest stretch the loop did not turn.
struct StallMeter {
    qint64 worstMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    StallMeter() {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(4);
        QObject::connect(&ticker, &QTimer::timeout, &ticker,
                         [this] { worstMs = std::max(worstMs, sinceTick.restart() - 4); });
        sinceTick.start();
        ticker.start();
    }
};

int countFiles(const QString &root) {
    int n = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

struct Figures {
    qint64 queueMs = 0;
    qint64 queueStallMs = 0;
    qint64 allMs = 0;
    qint64 allStallMs = 0;
};

// Everything in one folder of the share, as the browse screen's button does it, with the
// screen's models attached.
std::optional<Figures> downloadAll(AppController &bob, const RemoteShare &share,
                                   const QString &folder, int files) {
    ShareHub &hub = bob.shares();
    BrowseModel browse;
    browse.setController(&bob);
    browse.setShare(remoteShareMap(share));
    browse.setFolderId(folder);
    browse.load();
    TransfersModel transfers;
    transfers.setController(&bob);
    SharesView view;
    view.setController(&bob);
    if (!waitUntil([&] { return browse.loaded(); }, kTimeoutMs) || browse.count() != files)
        return std::nullopt;
    const qsizetype before = hub.transfers.size();
    Figures f;
    StallMeter stalls;
    QElapsedTimer timer;
    timer.start();
    const int queued = await(hub.downloadFolder(share, folder, folder));
    f.queueMs = timer.elapsed();
    f.queueStallMs = stalls.worstMs;
    if (queued != files)
        return std::nullopt;
    const auto settled = [&] {
        for (qsizetype i = before; i < hub.transfers.size(); ++i) {
            const DownloadState state = hub.transfers.at(i)->state;
            if (state != DownloadState::done && state != DownloadState::failed)
                return false;
        }
        return true;
    };
    if (!waitUntil(settled, kTimeoutMs))
        return std::nullopt;
    f.allMs = timer.elapsed();
    f.allStallMs = stalls.worstMs;
    for (qsizetype i = before; i < hub.transfers.size(); ++i) {
        if (hub.transfers.at(i)->state != DownloadState::done)
            return std::nullopt;
    }
    return f;
}

double ratio(qint64 a, qint64 b) {
    return double(a) / double(std::max<qint64>(1, b));
}

// The owner lists its folder on a worker: the loop that serves every other request goes on.
bool listingFigures() {
    QTemporaryDir work;
    const QString folder = work.filePath(QStringLiteral("big"));
    QDir().mkpath(folder);
    for (int i = 0; i < kListed; ++i) {
        QFile out(QStringLiteral("%1/n%2.txt").arg(folder).arg(i, 6, 10, QLatin1Char('0')));
        out.open(QIODevice::WriteOnly);
    }
    Pair devices;
    const auto share = await(devices.a->shares().shareFolder(folder));
    await(devices.a->shares().setAccess(share, ShareLevel::view, {}));
    QElapsedTimer timer;
    StallMeter stalls;
    timer.start();
    const QList<ShareEntry> entries =
        await(devices.b->shares().browse(devices.a->selfId(), share->id, QString()));
    const qint64 took = timer.elapsed();
    if (entries.size() != std::min(kListed, 5000)) {
        std::printf("listing a large folder failed: %lld entries\n", qint64(entries.size()));
        return false;
    }
    std::printf("listing a folder of %d files: %lld ms, worst loop stall meanwhile %lld ms, "
                "%.2f of the listing\n",
                kListed, took, stalls.worstMs, ratio(stalls.worstMs, took));
    return true;
}

int run() {
    QTemporaryDir work;
    const QString served = work.filePath(QStringLiteral("served"));
    const QByteArray block(kFileSize, 'b');
    for (const auto &[folder, n] :
         {std::pair{QStringLiteral("many"), kMany}, std::pair{QStringLiteral("few"), kFew}}) {
        QDir().mkpath(served + QLatin1Char('/') + folder);
        for (int i = 0; i < n; ++i) {
            QFile out(QStringLiteral("%1/%2/f%3.bin")
                          .arg(served, folder)
                          .arg(i, 5, 10, QLatin1Char('0')));
            out.open(QIODevice::WriteOnly);
            out.write(block);
        }
    }

    Owner owner(served);
    Device bob(QStringLiteral("Bob"));
    const auto met = meetOwner(bob, owner, "download everything");
    if (!met)
        return 1;
    const RemoteShare share = met->second.first();

    const auto few = downloadAll(*bob.controller, share, QStringLiteral("few"), kFew);
    const auto many = downloadAll(*bob.controller, share, QStringLiteral("many"), kMany);
    if (!few || !many) {
        std::printf("download everything failed\n");
        return 1;
    }
    if (countFiles(bob->environment().downloadsDir) != kFew + kMany) {
        std::printf("download everything failed: files missing\n");
        return 1;
    }

    // The same share by folder sync, into an empty folder.
    const QString target = work.filePath(QStringLiteral("synced"));
    QDir().mkpath(target);
    StallMeter syncStalls;
    QElapsedTimer timer;
    timer.start();
    const auto pair = await(bob->shares().folderSync().startSync(share, target));
    waitUntil([&] { return !pair->busy; }, kTimeoutMs);
    const qint64 synced = timer.elapsed();
    if (pair->error || countFiles(target) != kFew + kMany) {
        std::printf("download everything: the folder sync failed\n");
        return 1;
    }

    std::printf("download everything, queuing %d files: %lld ms, %d files: %lld ms, "
                "per file %.2f of the small folder's\n",
                kMany, many->queueMs, kFew, few->queueMs,
                ratio(many->queueMs * kFew, few->queueMs * kMany));
    std::printf("download everything, worst loop stall while queuing %d files: %lld ms, "
                "%d files: %lld ms, ratio %.1f\n",
                kMany, many->queueStallMs, kFew, few->queueStallMs,
                ratio(many->queueStallMs, few->queueStallMs));
    std::printf("download everything, worst loop stall until %d files arrived: %lld ms, "
                "%d files: %lld ms, ratio %.1f\n",
                kMany, many->allStallMs, kFew, few->allStallMs,
                ratio(many->allStallMs, few->allStallMs));
    std::printf("download everything, %d files of 4 KiB arrived: Tolvia %lld ms, folder sync of "
                "the share's %d files %lld ms (worst stall %lld ms), ratio %.1f\n",
                kMany, many->allMs, kMany + kFew, synced, syncStalls.worstMs,
                ratio(many->allMs, synced));
    return listingFigures() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--owner"))
        return serveShare(arguments[2]);
    return run();
}
