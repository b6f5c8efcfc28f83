#pragma once

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <utility>
#include <vector>

// Lets coroutines sleep until something happens to the object that owns the wake-up: bytes to
// read, written bytes, a closed socket, a timer. Sleepers are resumed from the event loop, never
// from inside the signal that woke them, so a resumed coroutine cannot pull an object away from
// under the Qt code that is still emitting.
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

    bool hasSleepers() const { return !_sleepers.empty(); }

private:
    QObject *_context;
    std::vector<std::coroutine_handle<>> _sleepers;
};
