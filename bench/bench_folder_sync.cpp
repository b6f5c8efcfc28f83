// Folder sync of many small files from a device in another process, against `rsync -a` of the
// same folder from an rsync daemon over loopback in the same run: the first sync into an empty
// folder, and a sync again with nothing changed. While the first sync runs, a 4 ms tick on the
// syncing device's loop shows the longest the loop was kept from turning.

#include "bench_devices.h"
#include "bench_quick.h"
#include "share_owner.h"

#include "async.h"
#include "sharing/shares.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

const int kFiles = benchSize(10000, 200);
const int kFolders = benchSize(200, 10);
constexpr int kFileSize = 4096;
constexpr int kTimeoutMs = 1200000;

// An rsync daemon serving `folder` as module "m" on a loopback port, while the object lives.
struct RsyncDaemon {
    Server server;
    int port = 0;
    bool start(const QString &work, const QString &folder) {
        port = freePort();
        const QString config = work + QStringLiteral("/rsyncd.conf");
        QFile conf(config);
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write(
            QStringLiteral("use chroot = no\nnumeric ids = yes\npid file = %1/rsyncd.pid\n"
                           "%2[m]\n  path = %3\n  read only = yes\n")
                .arg(work,
                     ::geteuid() == 0 ? QStringLiteral("uid = root\ngid = root\n") : QString(),
                     folder)
                .toUtf8());
        conf.close();
        return server.start(QStringLiteral("rsync"),
                            {QStringLiteral("--daemon"), QStringLiteral("--no-detach"),
                             QStringLiteral("--address=127.0.0.1"),
                             QStringLiteral("--port=%1").arg(port),
                             QStringLiteral("--config=%1").arg(config)},
                            port);
    }
    // One `rsync -a` of the module into target, in ms; none when it failed.
    std::optional<qint64> copyInto(const QString &target) {
        QProcess rsync;
        rsync.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        rsync.start(QStringLiteral("rsync"),
                    {QStringLiteral("-a"), QStringLiteral("rsync://127.0.0.1:%1/m/").arg(port),
                     target + "/"});
        if (!rsync.waitForFinished(kTimeoutMs) || rsync.exitCode() != 0)
            return std::nullopt;
        return timer.elapsed();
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

int run() {
    if (QStandardPaths::findExecutable(QStringLiteral("rsync")).isEmpty()) {
        std::printf("folder sync skipped: rsync is missing\n");
        return 1;
    }
    QTemporaryDir work;
    const QString served = work.filePath(QStringLiteral("served"));
    QByteArray block(kFileSize, Qt::Uninitialized);
    for (int i = 0; i < kFiles; ++i) {
        const QString folder =
            served + QStringLiteral("/d%1").arg(i % kFolders, 3, 10, QLatin1Char('0'));
        if (i < kFolders)
            QDir().mkpath(folder);
        RAND_bytes(reinterpret_cast<unsigned char *>(block.data()), int(block.size()));
        QFile out(folder + QStringLiteral("/f%1.bin").arg(i, 5, 10, QLatin1Char('0')));
        out.open(QIODevice::WriteOnly);
        out.write(block);
    }
    ::sync();

    // rsync first, so that both read the served files from the page cache alike.
    RsyncDaemon daemon;
    if (!daemon.start(work.path(), served)) {
        std::printf("folder sync skipped: the rsync daemon did not start\n");
        return 1;
    }
    const QString copied = work.filePath(QStringLiteral("rsynced"));
    QDir().mkpath(copied);
    const auto rsyncFirst = daemon.copyInto(copied);
    const auto rsyncAgain = daemon.copyInto(copied);
    if (!rsyncFirst || !rsyncAgain || countFiles(copied) != kFiles) {
        std::printf("folder sync skipped: rsync failed\n");
        return 1;
    }

    Owner owner(served);
    Device bob(QStringLiteral("Bob"));
    const auto met = meetOwner(bob, owner, "folder sync");
    if (!met)
        return 1;
    const Contact alice = met->first;
    const QList<RemoteShare> offered = met->second;
    ShareHub &hub = bob->shares();
    const QString target = work.filePath(QStringLiteral("synced"));
    QDir().mkpath(target);

    // How late a 4 ms tick comes: the longest stretch the loop did not turn.
    qint64 worstStallMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(4);
    QObject::connect(&ticker, &QTimer::timeout, &ticker,
                     [&] { worstStallMs = std::max(worstStallMs, sinceTick.restart() - 4); });

    FolderSync &sync = hub.folderSync();
    QElapsedTimer timer;
    timer.start();
    sinceTick.start();
    ticker.start();
    const auto pair = await(sync.startSync(offered.first(), target));
    waitUntil([&] { return !pair->busy; }, kTimeoutMs);
    const qint64 first = timer.elapsed();
    ticker.stop();
    if (pair->error || pair->lastIn != kFiles || countFiles(target) != kFiles) {
        std::printf("folder sync failed: %s, %d fetched\n",
                    qPrintable(pair->error.value_or(QStringLiteral("files missing"))),
                    pair->lastIn);
        return 1;
    }
    timer.restart();
    await(sync.syncNow(pair));
    const qint64 again = timer.elapsed();
    if (pair->error || pair->lastIn != 0) {
        std::printf("folder sync failed again: %s\n", qPrintable(pair->error.value_or("")));
        return 1;
    }

    std::printf("folder sync, first sync of %d files of 4 KiB in %d folders: Tolvia %lld ms, "
                "rsync -a %lld ms, ratio %.1f\n",
                kFiles, kFolders, first, *rsyncFirst,
                double(first) / double(std::max<qint64>(1, *rsyncFirst)));
    std::printf("folder sync, worst loop stall during the first sync: %lld ms\n", worstStallMs);
    std::printf("folder sync, again with nothing changed: Tolvia %lld ms, rsync -a %lld ms, "
                "ratio %.1f\n",
                again, *rsyncAgain, double(again) / double(std::max<qint64>(1, *rsyncAgain)));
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
