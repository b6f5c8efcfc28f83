#pragma once

#include "method_channel.h"

#include <QEvent>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class DesktopFeatures;
class QWindow;

// Posted to the main window when notification clicks wait in the queue.
inline constexpr QEvent::Type kActivationsEvent = QEvent::Type(QEvent::User + 0x51);

// What a click on a notification, on any thread, shares with the UI thread: the queue of
// activation arguments and the window to wake.
struct NotifierState {
    QMutex mutex;
    QWindow *window = nullptr;
    QStringList queue;

    void Enqueue(const QString &argument);
};

// The host side of "corvane/background": shows and removes notifications through the desktop,
// keeps the conversation that a click asked to open, and tells the app logic of clicks. Lives on
// the UI thread; clicks may arrive on any thread through Activate.
class Notifier {
public:
    static const QString kChannel; // "corvane/background"

    Notifier(BinaryMessenger *messenger, QWindow *window, DesktopFeatures &desktop);
    ~Notifier();

    // A click: "open:" and a conversation id, "call", or "endCall". Callable on any thread; it
    // reaches the Notifier of the running window, and nothing when there is none.
    static void Activate(const QString &argument);

    // Runs on the UI thread for kActivationsEvent: brings the window forward for each click,
    // and tells the app to open the conversation or to end the call.
    void DrainActivations();

    QCoro::Task<QVariant> HandleMethodCall(QString method, QVariant argument);

private:
    std::shared_ptr<NotifierState> _state;
    MethodChannel _channel;
    DesktopFeatures &_desktop;
    std::optional<QString> _launchConversation;
};
