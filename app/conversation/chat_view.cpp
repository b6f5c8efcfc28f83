#include "chat_view.h"

#include "async.h"
#include "background.h"
#include "counted.h"
#include "display_format.h"

#include <QCoreApplication>
#include <QFont>
#include <QHash>

namespace {
// Emoji in messages, names and reactions draw from the colour emoji font: the text fonts have
// none, and the system's own fallback would take a monochrome font that has a few.
void useColourEmoji() {
    for (const char *family : {"Inter", "Space Grotesk"})
        QFont::insertSubstitution(QString::fromLatin1(family), QStringLiteral("Noto Color Emoji"));
}
Q_COREAPP_STARTUP_FUNCTION(useColourEmoji)

// The chat screen that set each controller's open conversation. Two screens of one conversation
// can be alive at once (a new one opens while the old one slides away); only the one that set it
// may clear it.
QHash<const AppController *, QPointer<ChatView>> &owners() {
    static QHash<const AppController *, QPointer<ChatView>> map;
    return map;
}
} // namespace

ChatView::ChatView(QObject *parent) : QObject(parent) {
    connect(&_lapse, &PresenceLapse::lapsed, this, &ChatView::_refresh);
    _observer =
        Background::addLifecycleObserver([this](const QString &) { emit appInFrontChanged(); });
}

ChatView::~ChatView() {
    Background::removeLifecycleObserver(_observer);
    leave();
    setTyping(false);
}

void ChatView::setController(AppController *controller) {
    if (controller == _controller)
        return;
    if (_controller) {
        leave();
        disconnect(_controller, nullptr, this, nullptr);
    }
    _controller = controller;
    if (controller) {
        connect(controller, &AppController::changed, this, &ChatView::_refresh);
        const auto stale = [this](const QString &conv) {
            if (conv == _id)
                _unreadStale = true;
        };
        connect(controller, &AppController::messageAdded, this, stale);
        connect(controller, &AppController::messageRemoved, this, stale);
        connect(controller, &AppController::conversationChanged, this, stale);
        connect(controller, &AppController::loaded, this, [this] { _unreadStale = true; });
        connect(controller, &AppController::typingChanged, this, [this](const QString &conv) {
            if (conv == _id)
                _refresh();
        });
        connect(controller, &AppController::messageChanged, this,
                [this](const QString &, AppController::MessageAspect what) {
                    if (what == AppController::ReadAspect)
                        _unreadStale = true;
                });
    }
    _unreadStale = true;
    _refresh();
    emit controllerChanged();
}

void ChatView::setConversationId(const QString &id) {
    if (id == _id)
        return;
    leave();
    _id = id;
    _unreadStale = true;
    _refresh();
    emit conversationIdChanged();
}

bool ChatView::appInFront() const {
    return Background::appVisible();
}

ChatView::State ChatView::_read() {
    State s;
    if (!_controller || _id.isEmpty())
        return s;
    AppController &c = *_controller;
    s.selfId = c.selfId();
    s.title = shownName(c.titleOf(_id));
    s.group = isGroupId(_id);
    s.legacy = c.isLegacyChat(_id);
    const auto group = c.groups.constFind(_id);
    const bool groupHere = group != c.groups.constEnd() && !group->left;
    s.canSend = s.group ? groupHere : !s.legacy;
    if (s.group) {
        int here = 0;
        if (group != c.groups.constEnd()) {
            for (const auto &[member, name] : group->members) {
                if (member != s.selfId && c.isOnline(member))
                    ++here;
            }
        }
        s.present = groupHere && here > 0;
        if (group == c.groups.constEnd()) {
            s.statusLine.clear();
        } else if (group->left) {
            s.statusLine = QStringLiteral("You left this group");
        } else {
            const qsizetype n = group->members.size();
            s.statusLine =
                QStringLiteral("%1 of %2 here · %3")
                    .arg(here)
                    .arg(std::max<qsizetype>(0, n - 1))
                    .arg(counted(n, QStringLiteral("member"), QStringLiteral("members")));
        }
    } else if (s.legacy) {
        s.present = false;
        s.statusLine = QStringLiteral("From before encryption");
    } else {
        s.present = c.isOnline(_id);
        s.statusLine =
            s.present ? QStringLiteral("Here now") : QStringLiteral("Away · messages wait");
    }
    s.typing = ::typingLabel(c.typingIn(_id), s.group).value_or(QString());
    s.timer = c.disappearing.value(_id, 0);
    s.pinned = c.pinned.contains(_id);
    s.muted = c.muted.contains(_id);
    if (!s.group) {
        const auto contact = c.contacts.constFind(_id);
        s.dropIn = contact != c.contacts.constEnd() && contact->canDropIn;
    }
    s.unread = _unreadStale ? c.unread(_id) : _state.unread;
    _unreadStale = false;
    return s;
}

void ChatView::_refresh() {
    if (_controller)
        _lapse.watch(*_controller);
    else
        _lapse.follow({});
    const State next = _read();
    if (next == _state)
        return;
    _state = next;
    emit changed();
}

void ChatView::enter() {
    if (!_controller || _id.isEmpty())
        return;
    owners().insert(_controller, this);
    // Set quietly: which chat is open changes no view.
    _controller->activeConversation = _id;
}

void ChatView::leave() {
    if (!_controller)
        return;
    const auto owner = owners().constFind(_controller.data());
    if (owner == owners().constEnd() || owner->data() != this)
        return;
    owners().remove(_controller.data());
    if (_controller->activeConversation == _id)
        _controller->activeConversation.reset();
}

void ChatView::markRead() {
    if (_controller && !_id.isEmpty())
        spawn(_controller->markRead(_id), QStringLiteral("Mark read"));
}

void ChatView::sendText(const QString &text, const QString &replyTo) {
    if (!_controller || _id.isEmpty() || !_state.canSend)
        return;
    spawn(
        _controller->sendText(_id, text, replyTo.isEmpty() ? std::nullopt : std::optional(replyTo)),
        QStringLiteral("Send a message"));
}

void ChatView::setTyping(bool typing) {
    if (_controller && !_id.isEmpty() && !_state.legacy)
        _controller->setTyping(_id, typing);
}

void ChatView::retry(const QString &messageId) {
    if (!_controller)
        return;
    if (auto message = _controller->messageById(messageId))
        spawn(_controller->retry(std::move(message)), QStringLiteral("Retry"));
}

void ChatView::pause(const QString &messageId) {
    if (!_controller)
        return;
    if (auto message = _controller->messageById(messageId))
        spawn(_controller->pauseTransfer(std::move(message)), QStringLiteral("Pause a transfer"));
}

void ChatView::react(const QString &messageId, const QString &emoji) {
    if (!_controller || !_state.canSend)
        return;
    auto message = _controller->messageById(messageId);
    if (message && !message->deleted)
        spawn(_controller->react(std::move(message), emoji), QStringLiteral("React"));
}

QString ChatView::find(const QString &messageId) const {
    if (!_controller)
        return QStringLiteral("missing");
    const auto message = _controller->messageById(messageId);
    if (!message || message->hidden || message->conv != _id || message->isOp() ||
        message->isHide() || message->isMeta())
        return QStringLiteral("missing");
    if (message->expired(_controller->environment().nowMs()))
        return QStringLiteral("expired");
    return QStringLiteral("shown");
}
