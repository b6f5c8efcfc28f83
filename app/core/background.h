#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>

// The app side of the host's background channel. The host channels come with the desktop host
// program; until a host is attached these calls reach nobody, so no notifications are shown.
// Background::start and stopping the service make no channel call in any case.
class Background {
public:
    // The other end of the channel "corvane/background": invokes a method with its argument and
    // gives the answer, or fails. Without a host, notices go nowhere.
    using Host = std::function<QCoro::Task<QVariant>(QString method, QVariant argument)>;
    static void setHost(Host host);

    // App life-cycle states as the host reports them: "resumed", "inactive", "hidden", "paused"
    // or "detached". A desktop app without a host counts as resumed.
    static void setLifecycle(const QString &state);
    static QString lifecycle();
    // In front and focused.
    static bool appVisible();

    // Chat notifications of a conversation; callers do not wait for them.
    static QCoro::Task<> notify(QString conversation, QString title, QString body);
    static QCoro::Task<> cancel(QString conversation);
    static QCoro::Task<> _notice(QString method, QVariant argument);

    struct Handlers {
        std::function<void()> endCall;
        std::function<void(const QString &)> open;
        std::function<void()> serviceStopped;
    };

    static void setHandlers(std::function<void()> endCall,
                            std::function<void(const QString &)> open,
                            std::function<void()> serviceStopped);
    static const Handlers &handlers();

    static QCoro::Task<> start(bool microphone);
    static void stop();
    static bool running();
};
