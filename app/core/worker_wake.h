#pragma once

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <memory>
#include <utility>

// A coroutine on the loop that waits for a worker thread of a file stream. `Pipe` is the state
// the two share; its `waiting` handle is only touched on the loop's thread.

// Resumes the waiting reader on the thread of `wake`; dropped when `wake` or the pipe is gone.
template <typename Pipe> void wakeReader(QObject *wake, const std::weak_ptr<Pipe> &pipe) {
    QMetaObject::invokeMethod(
        wake,
        [pipe] {
            if (const auto p = pipe.lock()) {
                if (const auto reader = std::exchange(p->waiting, {}))
                    reader.resume();
            }
        },
        Qt::QueuedConnection);
}

template <typename Pipe> void wakeReader(QObject *wake, const std::shared_ptr<Pipe> &pipe) {
    wakeReader(wake, std::weak_ptr<Pipe>(pipe));
}

// Suspends the reader until the worker wakes it. A reader whose coroutine is destroyed while it
// waits takes its handle back, so that no wake-up resumes a frame that is gone.
template <typename Pipe> struct WaitForWorker {
    std::shared_ptr<Pipe> pipe;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> reader) { pipe->waiting = reader; }
    void await_resume() noexcept {}
    ~WaitForWorker() { pipe->waiting = {}; }
};
