#pragma once

// What the fuzz targets of the app logic share: a reader of the fuzzer's bytes and running a
// coroutine to its end, besides the invariant check and the replay program of fuzz_replay.h.
//
// A target is a libFuzzer target when built with clang; built with CORVANE_FUZZ_REPLAY it is a
// plain program that runs every file of the directories (or files) it is given, for the
// regression corpus.

#include "fuzz_replay.h"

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
