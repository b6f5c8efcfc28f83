/*
 * Carries notification clicks to the app logic and the app logic's notification requests to the
 * desktop. A click enters through Activate, is queued in a state object shared between threads,
 * and wakes the window with an event; the window then has DrainActivations work through the queue
 * on the UI thread. Requests come the other way, through the channel handler into
 * HandleMethodCall. The shared state can briefly outlive its Notifier, which is why the window
 * pointer in it is cleared under the lock.
 */
#include "notifier.h"

#include "channel_arguments.h"
#include "desktop.h"

#include <QCoreApplication>
#include <QWindow>

const QString Notifier::kChannel = QStringLiteral("corvane/background");

namespace {
// Guards only the pointer below; the queue and the window have the mutex inside the state.
// Activate lets go of this one before it takes the other, so the two are not held together.
QMutex currentMutex;
std::weak_ptr<NotifierState> current;

void BringForward(QWindow *window) {
    if (!window)
        return;
    if (window->windowStates() & Qt::WindowMinimized)
        window->showNormal();
    window->raise();
    window->requestActivate();
}
} // namespace

void NotifierState::Enqueue(const QString &argument) {
    QMutexLocker lock(&mutex);
    queue.append(argument);
    // Posted under the lock: the window is forgotten under it before it goes away.
    if (window)
        QCoreApplication::postEvent(window, new QEvent(kActivationsEvent));
}

Notifier::Notifier(BinaryMessenger *messenger, QWindow *window, DesktopFeatures &desktop)
    : _state(std::make_shared<NotifierState>()), _channel(kChannel, messenger), _desktop(desktop) {
    // Set before the state is published below, so a click that finds the state also finds its
    // window.
    _state->window = window;
    {
        QMutexLocker lock(&currentMutex);
        current = _state;
    }
    _channel.setMethodCallHandler([this](QString method, QVariant argument) {
        return HandleMethodCall(std::move(method), std::move(argument));
    });
}

Notifier::~Notifier() {
    _channel.setMethodCallHandler({});
    {
        // A click on another thread may still hold the state here. Once the window is null, its
        // argument is queued but no event is posted to a window that is going away.
        QMutexLocker lock(&_state->mutex);
        _state->window = nullptr;
    }
    _desktop.ClearNotifications();
}

void Notifier::Activate(const QString &argument) {
    std::shared_ptr<NotifierState> state;
    {
        QMutexLocker lock(&currentMutex);
        // The weak pointer yields nothing once the Notifier and its state are gone, so the
        // destructor need not reset it. While the lock succeeds, the local copy keeps the state
        // alive through Enqueue.
        state = current.lock();
    }
    if (state)
        state->Enqueue(argument);
}

void Notifier::DrainActivations() {
    QStringList arguments;
    QWindow *window = nullptr;
    {
        QMutexLocker lock(&_state->mutex);
        // Takes the whole queue at once: after two quick clicks the first event handles both, and
        // the second finds an empty list and does nothing. The lock is released before the channel
        // is used, so new clicks can be queued meanwhile.
        arguments.swap(_state->queue);
        window = _state->window;
    }
    static const QString open = QStringLiteral("open:");
    // For "open:42" the conversation is "42", while "call" matches neither branch and only brings
    // the window forward.
    for (const QString &argument : arguments) {
        BringForward(window);
        if (argument.startsWith(open)) {
            // A click that names no conversation has nothing to open.
            const QString conversation = argument.mid(open.size());
            if (conversation.isEmpty())
                continue;
            // Kept besides being sent, so that the app logic can also ask for it with
            // takeLaunchConversation. A later click overwrites it.
            _launchConversation = conversation;
            _channel.invokeMethodWithoutReply(QStringLiteral("open"), conversation);
        } else if (argument == QLatin1String("endCall")) {
            _channel.invokeMethodWithoutReply(QStringLiteral("endCall"));
        }
    }
}

QCoro::Task<QVariant> Notifier::HandleMethodCall(QString method, QVariant argument) {
    if (method == QLatin1String("notify")) {
        _desktop.ShowChatNotification(StringArgument(argument, QStringLiteral("conversation")),
                                      StringArgument(argument, QStringLiteral("title")),
                                      StringArgument(argument, QStringLiteral("body")));
    } else if (method == QLatin1String("cancel")) {
        _desktop.RemoveChatNotification(StringArgument(argument, QStringLiteral("conversation")));
    } else if (method == QLatin1String("notifyCall")) {
        _desktop.ShowCallNotification(StringArgument(argument, QStringLiteral("name")),
                                      BoolArgument(argument, QStringLiteral("video")));
    } else if (method == QLatin1String("notifyDropIn")) {
        _desktop.ShowDropInNotification(StringArgument(argument, QStringLiteral("title")),
                                        StringArgument(argument, QStringLiteral("text")));
    } else if (method == QLatin1String("cancelCall")) {
        _desktop.RemoveCallNotification();
    } else if (method == QLatin1String("takeLaunchConversation")) {
        // The exchange empties the field, so a conversation is handed out once and the next
        // request gets a null value.
        const std::optional<QString> taken = std::exchange(_launchConversation, std::nullopt);
        co_return taken ? QVariant(*taken) : QVariant();
    } else if (method == QLatin1String("requestNotificationPermission")) {
        co_return true;
    } else if (method != QLatin1String("start") && method != QLatin1String("stop")) {
        // "start" and "stop" are accepted without doing anything; any other unknown name ends
        // here.
        throw MethodNotImplemented(kChannel, method);
    }
    co_return QVariant();
}
