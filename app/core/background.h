#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class BinaryMessenger;

// The app side of the host's background channel "corvane/background": chat, call and drop-in
// notifications, the conversation a notification launched, and the host's calls back into the
// app. The host program reaches the app logic through the UI engine's messenger; until one is
// attached these calls reach nobody and complete, so no notifications are shown and the rest of
// the app works unchanged. Background::start and stopping the service make no channel call.
class Background {
public:
    static const QString kChannel; // "corvane/background"

    // The app logic's end of the engine's messenger, shared with Ringer; nullptr detaches. The
    // host-call handler, once installed, moves to the new messenger.
    static void attach(BinaryMessenger *messenger);
    static BinaryMessenger *messenger();

    // App life-cycle states: "resumed", "inactive", "hidden", "paused" or "detached". Without
    // tracking, a desktop app counts as resumed.
    static void setLifecycle(const QString &state);
    static QString lifecycle();
    // Follows the application's state from now on: active is resumed, inactive is inactive,
    // hidden is hidden, suspended is paused, and quitting is detached. Needs a QGuiApplication.
    static void trackLifecycle();
    // Told of every change of the life-cycle state.
    static int addLifecycleObserver(std::function<void(const QString &state)> observer);
    static void removeLifecycleObserver(int id);
    // In front and focused.
    static bool appVisible();

    // Notices for the host; callers do not wait for them. Each completes when the host has
    // answered and fails when it answers an error or not implemented.
    static QCoro::Task<> notify(QString conversation, QString title, QString body);
    static QCoro::Task<> cancel(QString conversation);
    static QCoro::Task<> notifyCall(QString name, bool video);
    static QCoro::Task<> notifyDropIn(QString name);
    static QCoro::Task<> notifyWalkie(QString name);
    static QCoro::Task<> cancelCall();
    static QCoro::Task<> _notice(QString method, QVariant argument = QVariant());

    // The conversation whose notification launched or activated the app, or none; the host
    // forgets it once taken.
    static QCoro::Task<std::optional<QString>> takeLaunchConversation();
    // Desktop notifications need no permission: true at once, without asking the host.
    static QCoro::Task<bool> requestNotificationPermission();

    struct Handlers {
        std::function<void()> endCall;
        std::function<void(const QString &)> open;
        std::function<void()> serviceStopped;
    };

    // Installs the app's handler of the host's calls "open" (a notification was tapped),
    // "endCall" and "serviceStopped". Every call is answered null.
    static void setHandlers(std::function<void()> endCall,
                            std::function<void(const QString &)> open,
                            std::function<void()> serviceStopped);
    static const Handlers &handlers();

    static QCoro::Task<> start(bool microphone);
    static void stop();
    static bool running();
};
