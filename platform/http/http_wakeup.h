#pragma once

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <utility>
#include <vector>

// Lets coroutines sleep until something happens to the object that owns the wake-up: bytes to
// read, written bytes, a closed socket, a timer. wake() resumes them from the event loop, never
// from inside the call that woke them, so a resumed coroutine cannot pull an object away from
// under code that is still running (abort() emits disconnected() before it returns).
//
// The owner must outlive its sleepers: every coroutine that sleeps here holds a reference to it.
class HttpWakeup {
public:
    explicit HttpWakeup(QObject *context) : _context(context) {}
    HttpWakeup(const HttpWakeup &) = delete;
    HttpWakeup &operator=(const HttpWakeup &) = delete;

    struct Awaiter {
        HttpWakeup *wakeup;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { wakeup->_sleepers.push_back(handle); }
        void await_resume() const noexcept {}
    };

    // Sleeps until the next wake(); callers check their condition again after each wake-up.
    Awaiter wait() { return Awaiter{this}; }

    struct PassAwaiter {
        HttpWakeup *wakeup;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            wakeup->_sleepers.push_back(handle);
            wakeup->wake();
        }
        void await_resume() const noexcept {}
    };

    // Lets the event loop run once and goes on: for a coroutine that could otherwise keep the
    // loop to itself for as long as bytes keep coming. Other sleepers are woken with it.
    PassAwaiter pass() { return PassAwaiter{this}; }

    void wake() {
        if (_sleepers.empty())
            return;
        QMetaObject::invokeMethod(
            _context,
            [sleepers = std::exchange(_sleepers, {})] {
                for (const std::coroutine_handle<> handle : sleepers)
                    handle.resume();
            },
            Qt::QueuedConnection);
    }

    // Resumes the sleepers at once. Only for signals that Qt emits from the event loop itself
    // (readyRead, bytesWritten from the socket notifiers), never synchronously from a call of
    // ours; it saves a trip through the event queue for every piece of a stream.
    void wakeNow() {
        const std::vector<std::coroutine_handle<>> sleepers = std::exchange(_sleepers, {});
        for (const std::coroutine_handle<> handle : sleepers)
            handle.resume();
    }

    bool hasSleepers() const { return !_sleepers.empty(); }

private:
    QObject *_context;
    std::vector<std::coroutine_handle<>> _sleepers;
};
