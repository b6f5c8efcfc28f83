// A backup of 1 GiB of files against a plain copy of the same files into one file, and its
// restore (opened and unpacked into the staging folder) against the same plain copy, each the
// median of 3 in one run; and the process's peak memory throughout. All of it in one folder, so
// that every step sees the same file system.

#include "bench_quick.h"
#include "identity.h"
#include "settings.h"
#include "setup/backup.h"
#include "store.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
const qint64 kFiles = benchSize(64, 4);
const qint64 kFileBytes = benchSize(qint64(16) << 20, qint64(1) << 20);

// `before` runs untimed ahead of each run.
template <typename Run> double medianSeconds(Run run, const std::function<void()> &before = {}) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        if (before)
            before();
        const auto start = Clock::now();
        if (!run())
            return -1;
        runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

// Reads every file and writes it into one file, flushed to disk at the end, as the backup does.
bool plainCopy(const QStringList &files, const QString &target) {
    const int out = ::open(QFile::encodeName(target).constData(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    std::vector<char> buffer(1 << 20);
    bool good = true;
    for (const QString &file : files) {
        const int in = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return false;
        ssize_t got;
        while ((got = ::read(in, buffer.data(), buffer.size())) > 0)
            good &= ::write(out, buffer.data(), size_t(got)) == got;
        ::close(in);
    }
    good &= ::fsync(out) == 0;
    ::close(out);
    return good;
}

long peakMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
    }
    return -1;
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/backup-XXXXXX"));
    const Environment source = Environment::inFolder(dir.filePath("source"));
    const auto identity = await(Identity::load(source.settings));
    const auto store = await(Store::openAt(source.supportDir));
    QStringList files;
    for (qint64 i = 0; i < kFiles; ++i) {
        const QString path = store->filesDir() + QStringLiteral("/file-%1.bin").arg(i);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(seededBytes(kFileBytes, quint32(i)));
        files << path;
    }
    const QString copy = dir.filePath("copy.bin");
    const QString backup = dir.filePath("b.tolvia");
    const QString pass = QStringLiteral("a passphrase for the bench");

    const double copied = medianSeconds([&] { return plainCopy(files, copy); });
    QFile::remove(copy);
    const double made = medianSeconds([&] {
        await(Backup::create(identity->id(), true, identity->name, backup, pass, {}, store,
                             source.settings));
        return true;
    });
    const QString target = dir.filePath("target");
    const double restored = medianSeconds(
        [&] {
            await(Backup::stageRestore(backup, pass, {}, target));
            return true;
        },
        [&] { QDir(target).removeRecursively(); });
    if (copied < 0 || made < 0 || restored < 0) {
        std::fprintf(stderr, "a step failed\n");
        return 1;
    }
    const double mib = double(kFiles * kFileBytes) / double(1 << 20);
    std::printf("backup of %.0f MiB of files: plain copy %.2f s, backup %.2f s (%.2f of the copy's "
                "speed), restore %.2f s (%.2f of the copy's speed)\n",
                mib, copied, made, copied / made, restored, copied / restored);
    std::printf("peak memory: %ld MiB\n", peakMiB());
    return 0;
}
