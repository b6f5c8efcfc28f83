#pragma once

// Devices for benchmarks with two of them in one process, each with a folder of its own, knowing
// each other by address over loopback.
#include "app_controller.h"
#include "test_env.h"

#include <QEventLoop>
#include <QTimer>

#include <stdexcept>

// Runs the loop until done() holds, looking every millisecond and whenever `watched` reports a
// change. False when the time-out passed first.
template <typename Done>
bool waitUntil(Done done, int timeoutMs, AppController *watched = nullptr) {
    if (done())
        return true;
    QEventLoop loop;
    const auto check = [&] {
        if (done())
            loop.quit();
    };
    if (watched)
        QObject::connect(watched, &AppController::changed, &loop, check);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    poll.start(1);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(timeoutMs);
    while (!done() && limit.isActive())
        loop.exec();
    return done();
}

// Nothing under way to send: no lane running and no delivery pending.
inline bool idle(const AppController &device) {
    return device.runningLanes.isEmpty() && device._pendingRecipients().isEmpty();
}

// One device: a temporary folder of its own and a started controller.
struct Device {
    TestDevice folder;
    std::unique_ptr<AppController> controller;

    explicit Device(const QString &name) {
        controller = std::make_unique<AppController>(folder.env());
        await(controller->start());
        if (!controller->ready)
            throw std::runtime_error("start failed: " + controller->startErrorText().toStdString());
        await(controller->completeOnboarding(false, name, false));
    }
    AppController *operator->() const { return controller.get(); }
};

// Two devices that know each other by address, both ways.
struct Pair {
    Device a{QStringLiteral("Alice")};
    Device b{QStringLiteral("Bob")};

    Pair() {
        await(a->addByAddress(QStringLiteral("127.0.0.1"), b->port()));
        await(b->addByAddress(QStringLiteral("127.0.0.1"), a->port()));
    }
    // A controller must not go while its own tasks still wait (a store write, a reply): they
    // would resume on a destroyed controller. So the pair goes once neither side has anything
    // under way, and the loop has run a little longer for the last replies and writes.
    ~Pair() {
        waitUntil([&] { return idle(*a.controller) && idle(*b.controller); }, 30000);
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
};
