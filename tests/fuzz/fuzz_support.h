#pragma once

// What the fuzz targets of the app logic share: the invariant check, a reader of the fuzzer's
// bytes, running a coroutine to its end, and the replay program.
//
// A target is a libFuzzer target when built with clang; built with CORVANE_FUZZ_REPLAY it is a
// plain program that runs every file of the directories (or files) it is given, for the
// regression corpus.

#include <QByteArray>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace fuzz {

inline void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Takes numbers and pieces off the front of the input; past its end everything reads as zero
// or empty, so that every input means something.
class Input {
public:
    Input(const uint8_t *data, size_t size)
        : _bytes(reinterpret_cast<const char *>(data), qsizetype(size)) {}
    explicit Input(QByteArray bytes) : _bytes(std::move(bytes)) {}

    uint8_t byte() { return _at < _bytes.size() ? uint8_t(_bytes[_at++]) : 0; }
    uint32_t number(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | byte();
        return value;
    }
    bool flag() { return byte() & 1; }
    // A piece whose length is given by the next byte.
    QByteArray shortPiece() { return take(byte()); }
    QByteArray take(qsizetype n) {
        const QByteArray out = _bytes.mid(_at, n);
        _at += out.size();
        return out;
    }
    QByteArray rest() { return take(_bytes.size()); }
    bool atEnd() const { return _at >= _bytes.size(); }

private:
    QByteArray _bytes;
    qsizetype _at = 0;
};

// The one application object the targets need for event loops and timers.
inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

namespace detail {
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> *value, std::exception_ptr *error) {
    try {
        *value = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
}
inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr *error) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
}
} // namespace detail

// Runs the task to its end on a nested event loop; its value, or its failure in `error`.
template <typename T> std::optional<T> run(QCoro::Task<T> task, std::exception_ptr &error) {
    std::optional<T> value;
    error = nullptr;
    QCoro::waitFor(detail::capture(std::move(task), &value, &error));
    return value;
}
inline void run(QCoro::Task<> task, std::exception_ptr &error) {
    error = nullptr;
    QCoro::waitFor(detail::captureVoid(std::move(task), &error));
}

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#ifdef CORVANE_FUZZ_REPLAY

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

int main(int argc, char **argv) {
    fuzz::ensureApplication();
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const QFileInfo info(QString::fromLocal8Bit(argv[i]));
        QStringList paths;
        if (info.isDir()) {
            const QDir dir(info.filePath());
            for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
                paths.append(dir.filePath(name));
        } else {
            paths.append(info.filePath());
        }
        for (const QString &path : paths) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
                return 1;
            }
            const QByteArray bytes = file.readAll();
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                   size_t(bytes.size()));
            ++files;
        }
    }
    std::printf("%d inputs replayed\n", files);
    return files > 0 ? 0 : 1;
}

#endif
