#include "desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <cstdio>

const QString DesktopNotifications::kService = QStringLiteral("org.freedesktop.Notifications");

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kDefaultAction = QStringLiteral("default");
// A service that does not answer within this time has not shown the notification.
constexpr int kCallTimeoutMs = 10000;
// How long the first notifications wait for the service's capabilities.
constexpr int kCapabilitiesTimeoutMs = 2000;
// Closing on the way out, the one time this waits.
constexpr int kCloseTimeoutMs = 2000;

void CouldNotShow() {
    std::fputs("Tolvia: could not show a notification\n", stderr);
    std::fflush(stderr);
}
} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QString appName,
                                           QString desktopEntry, QString appIcon,
                                           std::function<void(const QString &)> activated)
    : _bus(std::move(bus)), _appName(std::move(appName)), _desktopEntry(std::move(desktopEntry)),
      _appIcon(std::move(appIcon)), _activated(std::move(activated)) {
    if (!_bus.isConnected())
        return;
    // Naming the service here makes the bus deliver only its own signals. Each signal is also
    // checked against the connection that showed the notification it names, for one that
    // arrives while the service changes hands; asking the bus who owns the name would wait.
    _bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                 SLOT(_actionInvoked(QDBusMessage)));
    _bus.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
                 SLOT(_closed(QDBusMessage)));
}

DesktopNotifications::~DesktopNotifications() {
    for (Slot &slot : _slots)
        delete slot.inFlight;
    delete _asking;
}

void DesktopNotifications::_askCapabilities() {
    if (_asking)
        return;
    _asking = new QDBusPendingCallWatcher(
        _bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kService,
                                                      QStringLiteral("GetCapabilities")),
                       kCapabilitiesTimeoutMs),
        this);
    connect(_asking, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *watcher) {
                _asking = nullptr;
                watcher->deleteLater();
                _capabilitiesAnswered(*watcher);
            });
}

void DesktopNotifications::_capabilitiesAnswered(const QDBusPendingCall &call) {
    const QDBusPendingReply<QStringList> reply(call);
    if (reply.isError())
        _unanswered = true;
    else
        _markup = reply.value().contains(QStringLiteral("body-markup"));
    // What waited for the answer goes now, in the order it came.
    _sendingWaiting = true;
    for (const QString &tag : std::exchange(_waiting, {})) {
        auto it = _slots.find(tag);
        if (it == _slots.end() || it->inFlight || !it->next)
            continue; // removed meanwhile
        const Content content = *std::exchange(it->next, std::nullopt);
        _send(tag, content);
    }
    _sendingWaiting = false;
}

void DesktopNotifications::Show(const QString &tag, const Content &content) {
    Slot &slot = _slots[tag];
    if (slot.inFlight) {
        // The service has not told us the id of the one to replace yet: the newest content
        // waits for it, and a removal asked for meanwhile no longer holds.
        slot.next = content;
        slot.removeWhenKnown = false;
        return;
    }
    _send(tag, content);
}

void DesktopNotifications::_send(const QString &tag, const Content &content) {
    Slot &slot = _slots[tag];
    if (!_bus.isConnected()) {
        CouldNotShow();
        if (!slot.id)
            _slots.remove(tag);
        return;
    }
    if (!_markup) {
        // Asked again for the notifications after this one; not while those that waited for
        // the question that failed go out.
        if (!_sendingWaiting)
            _askCapabilities();
        if (!_unanswered) {
            // The newest content of the tag waits for the answer.
            slot.next = content;
            slot.removeWhenKnown = false;
            if (!_waiting.contains(tag))
                _waiting.append(tag);
            return;
        }
    }
    QStringList actions{kDefaultAction, QStringLiteral("Open")};
    for (const auto &[key, label] : content.buttons)
        actions << key << label;
    QVariantMap hints{{QStringLiteral("desktop-entry"), _desktopEntry}};
    if (content.call) {
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
        hints.insert(QStringLiteral("resident"), true);
    }
    if (!content.category.isEmpty())
        hints.insert(QStringLiteral("category"), content.category);
    if (content.silent)
        hints.insert(QStringLiteral("suppress-sound"), true);
    // The summary is always plain text; the body is markup where the service says so, and what
    // the app sends must then be shown as it stands.
    const QString body = _markup.value_or(true) ? content.body.toHtmlEscaped() : content.body;

    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    message << _appName << slot.id << _appIcon << content.summary << body << actions << hints
            << (content.call ? 0 : -1);
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message, kCallTimeoutMs), this);
    slot.inFlight = watcher;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, tag, content, watcher] {
        watcher->deleteLater();
        _answered(tag, content, *watcher);
    });
}

void DesktopNotifications::_answered(const QString &tag, const Content &content,
                                     const QDBusPendingCall &call) {
    auto it = _slots.find(tag);
    if (it == _slots.end())
        return;
    it->inFlight = nullptr;
    const QDBusPendingReply<uint> reply(call);
    if (reply.isError() || reply.value() == 0) {
        CouldNotShow();
    } else {
        const uint id = reply.value();
        if (it->id && it->id != id)
            _shown.remove(it->id);
        it->id = id;
        QStringList keys;
        for (const auto &button : content.buttons)
            keys.append(button.first);
        _shown.insert(id, Shown{tag, content.launch, keys, reply.reply().service()});
    }
    if (it->removeWhenKnown) {
        if (it->id) {
            _close(it->id);
            _shown.remove(it->id);
        }
        _slots.erase(it);
        return;
    }
    if (it->next) {
        const Content next = *std::exchange(it->next, std::nullopt);
        _send(tag, next);
        return;
    }
    if (!it->id)
        _slots.erase(it);
}

void DesktopNotifications::Remove(const QString &tag) {
    auto it = _slots.find(tag);
    if (it == _slots.end())
        return;
    if (it->inFlight) {
        it->next.reset();
        it->removeWhenKnown = true;
        return;
    }
    if (it->id) {
        _close(it->id);
        _shown.remove(it->id);
    }
    _slots.erase(it);
}

void DesktopNotifications::Clear() {
    // What still waits for the capabilities was never shown.
    delete std::exchange(_asking, nullptr);
    _waiting.clear();
    for (Slot &slot : _slots) {
        if (!slot.inFlight)
            continue;
        // Its answer is taken here, not by the watcher's signal.
        QDBusPendingCallWatcher *watcher = std::exchange(slot.inFlight, nullptr);
        watcher->disconnect(this);
        watcher->waitForFinished();
        const QDBusPendingReply<uint> reply(*watcher);
        if (!reply.isError() && reply.value())
            _shown.insert(reply.value(), Shown{});
        delete watcher;
    }
    // All at once, so that a service that does not answer costs one time-out, not one each.
    QList<QDBusPendingCall> closing;
    if (_bus.isConnected()) {
        for (auto it = _shown.cbegin(); it != _shown.cend(); ++it)
            closing.append(_bus.asyncCall(_closeMessage(it.key()), kCloseTimeoutMs));
    }
    for (QDBusPendingCall &call : closing)
        call.waitForFinished();
    _shown.clear();
    _slots.clear();
}

QDBusMessage DesktopNotifications::_closeMessage(uint id) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kService,
                                                          QStringLiteral("CloseNotification"));
    message << id;
    return message;
}

void DesktopNotifications::_close(uint id) {
    // A notification that is gone already is no failure: the answer is not looked at.
    if (_bus.isConnected())
        _bus.send(_closeMessage(id));
}

void DesktopNotifications::_actionInvoked(const QDBusMessage &message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    const auto shown = _shown.constFind(arguments.at(0).toUInt());
    if (shown == _shown.cend() || shown->owner != message.service())
        return;
    const QString key = arguments.at(1).toString();
    QString argument;
    if (key == kDefaultAction)
        argument = shown->launch;
    else if (shown->keys.contains(key))
        argument = key;
    else
        return;
    if (_activated)
        _activated(argument);
}

void DesktopNotifications::_closed(const QDBusMessage &message) {
    const QVariantList arguments = message.arguments();
    if (arguments.isEmpty())
        return;
    const uint id = arguments.at(0).toUInt();
    const auto shown = _shown.constFind(id);
    if (shown == _shown.cend() || shown->owner != message.service())
        return;
    auto slot = _slots.find(shown->tag);
    _shown.erase(shown);
    if (slot == _slots.end() || slot->id != id)
        return;
    // Gone from the screen: a later notification under this tag is a new one.
    slot->id = 0;
    if (!slot->inFlight)
        _slots.erase(slot);
}
