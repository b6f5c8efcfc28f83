// The copy of a picked file into the attachment folder before its upload starts: 1 GiB with the
// standard library's copy against the copy the app uses (a clone, else a copy in the kernel),
// each the median of 3 in one run. Both copy in the same folder, so both see the same file
// system.

#include "bench_quick.h"
#include "file_copy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
const qint64 kBytes = benchSize(qint64(1) << 30, qint64(4) << 20);

template <typename Copy> double medianSeconds(Copy copy) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (!copy())
            return -1;
        runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/copy-XXXXXX"));
    const QString source = dir.filePath("picked.bin");
    {
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 + 7);
        for (qint64 written = 0; written < kBytes; written += block.size())
            file.write(block);
    }
    const QString target = dir.filePath("attachment.bin");
    const double standard = medianSeconds([&] {
        std::error_code error;
        std::filesystem::copy_file(source.toStdString(), target.toStdString(),
                                   std::filesystem::copy_options::overwrite_existing, error);
        return !error;
    });
    const double fast = medianSeconds([&] { return copyFileFast(source, target); });
    if (standard < 0 || fast < 0) {
        std::fprintf(stderr, "a copy failed\n");
        return 1;
    }
    std::printf("attachment copy of %lld MiB: %.3f s (std::filesystem::copy_file %.3f s, %.2fx "
                "faster)\n",
                static_cast<long long>(kBytes >> 20), fast, standard, standard / fast);
    return 0;
}
