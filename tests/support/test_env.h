#pragma once

#include "environment.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

// n bytes from a generator with a fixed seed: the same bytes on every run.
inline QByteArray seededBytes(qint64 n, quint32 seed) {
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < n; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

// A device folder of its own for one test: support folder, settings file and downloads inside a
// temporary directory that goes away with the test. Its server takes any free port, so that test
// programs running side by side never reach each other's devices.
struct TestDevice {
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    QString path() const { return dir->path(); }
    Environment env() const {
        Environment env = Environment::inFolder(dir->path());
        env.serverPort = 0;
        return env;
    }
};

#include <QCoro/QCoroTask>

#include <exception>

namespace testing_detail {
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
} // namespace testing_detail

// Runs a task to its end on a nested event loop and gives its value or rethrows its failure
// (QCoro::waitFor alone never returns when the task throws).
template <typename T> T await(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    QCoro::waitFor(testing_detail::capture(std::move(task), &value, &error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void await(QCoro::Task<> task) {
    std::exception_ptr error;
    QCoro::waitFor(testing_detail::captureVoid(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}
