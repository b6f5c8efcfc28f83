#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

// The app side of the host's background channel. The host channels come with the desktop host
// program; until a host is attached these calls reach nobody, so no notifications are shown.
// Background::start and stopping the service make no channel call in any case.
class Background {
public:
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
