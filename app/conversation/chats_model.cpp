#include "chats_model.h"

#include "app_controller.h"
#include "display_format.h"

#include <QDateTime>
#include <QTimer>

#include <utility>

ChatsModel::ChatsModel(QObject *parent) : KeyedListModel(parent) {
    connect(&_dayTurn, &DayTurn::turned, this, [this] { refreshSoon(QString()); });
    connect(&_lapse, &PresenceLapse::lapsed, this, &ChatsModel::presenceSoon);
}

QHash<int, QByteArray> ChatsModel::roleNames() const {
    return {{IdRole, "conversationId"},
            {TitleRole, "title"},
            {GroupRole, "group"},
            {PinnedRole, "pinned"},
            {MutedRole, "muted"},
            {UnreadRole, "unread"},
            {TypingRole, "typing"},
            {TimerRole, "timerSeconds"},
            {LastIdRole, "lastId"},
            {LastKindRole, "lastKind"},
            {LastTextRole, "lastText"},
            {LastFileNameRole, "lastFileName"},
            {LastMimeRole, "lastMime"},
            {LastOutgoingRole, "lastOutgoing"},
            {LastStatusRole, "lastStatus"},
            {LastTsRole, "lastTs"},
            {LastSenderIdRole, "lastSenderId"},
            {LastSenderNameRole, "lastSenderName"},
            {LastDeletedRole, "lastDeleted"},
            {HasLastRole, "hasLast"},
            {PreviewRole, "preview"},
            {TypingLineRole, "typingLine"},
            {OnlineRole, "online"},
            {PresentRole, "present"},
            {OthersRole, "others"},
            {LineRole, "line"},
            {LastTimeRole, "lastTime"}};
}

void ChatsModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (controller) {
        // Every notice that can change a row or the order; many in one event make one pass.
        const auto soon = [this](const QString &conv) { refreshSoon(conv); };
        connect(controller, &AppController::messageAdded, this, soon);
        connect(controller, &AppController::messageRemoved, this, soon);
        connect(controller, &AppController::conversationChanged, this, soon);
        connect(controller, &AppController::contactChanged, this, soon);
        connect(controller, &AppController::typingChanged, this, soon);
        // The list is read once start-up has loaded it; every notice may also mean that someone
        // came or went (the tick ages who was seen last).
        connect(controller, &AppController::changed, this, [this] {
            follow();
            if (_controller->ready && !_ready)
                refreshAllSoon();
            else
                presenceSoon();
        });
        connect(controller, &AppController::messageChanged, this,
                [this](const QString &id, AppController::MessageAspect what) {
                    if (what == AppController::ProgressAspect ||
                        what == AppController::ReactionsAspect)
                        return;
                    if (const auto message = _controller->messageById(id))
                        refreshSoon(message->conv);
                });
    }
    _dayTurn.follow(controller ? controller->environment().now : std::function<qint64()>());
    follow();
    refresh();
    emit controllerChanged();
}

void ChatsModel::follow() {
    LanDiscovery *discovery = _controller ? _controller->discovery : nullptr;
    if (discovery == _discovery)
        return;
    if (_discovery)
        disconnect(_discovery, nullptr, this, nullptr);
    _discovery = discovery;
    if (discovery)
        connect(discovery, &LanDiscovery::changed, this, &ChatsModel::presenceSoon);
}

void ChatsModel::presenceSoon() {
    _presence = true;
    refreshSoon(QString());
}

void ChatsModel::readPresence(const Conversation &conversation, Values &v) {
    AppController &c = *_controller;
    int present = 0;
    int others = 0;
    bool shown = false;
    if (conversation.group) {
        if (const auto g = c.groups.constFind(conversation.id); g != c.groups.constEnd()) {
            const QString self = c.selfId();
            for (const auto &[member, name] : g->members) {
                if (member != self && c.isOnline(member))
                    ++present;
            }
            others = int(g->members.size()) - 1;
            shown = !g->left;
        }
    }
    v.insert(PresentRole, present);
    v.insert(OthersRole, others);
    v.insert(OnlineRole, conversation.group ? present >= 1 : c.isOnline(conversation.id));
    const QString typing = v.value(TypingLineRole).toString();
    QString line;
    if (!typing.isEmpty())
        line = typing;
    else if (!v.value(HasLastRole).toBool())
        line = QStringLiteral("No messages yet");
    else
        line = v.value(PreviewRole).toString();
    if (shown && typing.isEmpty())
        line = QStringLiteral("%1 of %2 here · ").arg(present).arg(others) + line;
    v.insert(LineRole, line);
}

void ChatsModel::readTime(Values &v, const QDateTime &now) {
    v.insert(LastTimeRole, v.value(HasLastRole).toBool()
                               ? formatTime(v.value(LastTsRole).toLongLong(), now)
                               : QString());
}

void ChatsModel::refreshAllSoon() {
    _all = true;
    refreshSoon(QString());
}

void ChatsModel::refreshSoon(const QString &conversationId) {
    _dirty.insert(conversationId);
    if (_pending)
        return;
    _pending = true;
    QTimer::singleShot(0, this, [this] {
        if (_pending)
            update();
    });
}

void ChatsModel::refresh() {
    _all = true;
    _dirty.clear();
    update();
}

void ChatsModel::update() {
    _pending = false;
    const bool all = std::exchange(_all, false);
    const bool presence = std::exchange(_presence, false);
    const QSet<QString> dirty = std::exchange(_dirty, {});
    QStringList keys;
    QHash<QString, Values> rows;
    _ready = _controller && _controller->ready;
    if (_ready) {
        AppController &c = *_controller;
        _lapse.watch(c);
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(c.environment().nowMs());
        for (const Conversation &conversation : c.conversations()) {
            // A row nothing was said about keeps its values; it may still move.
            if (!all && !dirty.contains(conversation.id)) {
                if (const Values *kept = valuesOf(conversation.id)) {
                    keys.append(conversation.id);
                    Values v = *kept;
                    if (presence)
                        readPresence(conversation, v);
                    readTime(v, now);
                    rows.insert(conversation.id, v);
                    continue;
                }
            }
            Values v;
            v.insert(IdRole, conversation.id);
            v.insert(TitleRole, shownName(conversation.title));
            v.insert(GroupRole, conversation.group);
            v.insert(PinnedRole, c.pinned.contains(conversation.id));
            v.insert(MutedRole, c.muted.contains(conversation.id));
            v.insert(UnreadRole, c.unread(conversation.id));
            const QStringList typing = c.typingIn(conversation.id);
            v.insert(TypingRole, typing);
            v.insert(TypingLineRole, typingLabel(typing, conversation.group).value_or(QString()));
            v.insert(TimerRole, c.disappearing.value(conversation.id, 0));
            v.insert(HasLastRole, conversation.last.has_value());
            for (int role : {LastIdRole, LastKindRole, LastTextRole, LastFileNameRole, LastMimeRole,
                             LastStatusRole, LastSenderIdRole, LastSenderNameRole})
                v.insert(role, QString());
            v.insert(LastOutgoingRole, false);
            v.insert(LastTsRole, qint64(0));
            v.insert(LastDeletedRole, false);
            if (const auto &last = conversation.last) {
                v.insert(LastIdRole, last->id);
                v.insert(LastKindRole, last->kind.text());
                v.insert(LastTextRole,
                         last->extras().editedText.value_or(last->body.value_or(QString())));
                v.insert(LastFileNameRole, shownName(last->fileName()));
                v.insert(LastMimeRole, last->mime().value_or(QString()));
                v.insert(LastOutgoingRole, last->outgoing);
                v.insert(LastStatusRole, statusName(last->status));
                v.insert(LastTsRole, last->ts);
                v.insert(LastSenderIdRole, last->senderId.value_or(QString()));
                v.insert(LastSenderNameRole, shownName(last->senderName));
                v.insert(LastDeletedRole, last->deleted);
            }
            v.insert(PreviewRole, conversation.last
                                      ? previewOf(c, *conversation.last, conversation.group)
                                      : QString());
            readPresence(conversation, v);
            readTime(v, now);
            keys.append(conversation.id);
            rows.insert(conversation.id, v);
        }
    }
    apply(keys, rows);
    int unreadChats = 0;
    for (const Values &v : std::as_const(rows))
        unreadChats += v.value(UnreadRole).toInt() >= 1 ? 1 : 0;
    if (unreadChats != _unreadChats) {
        _unreadChats = unreadChats;
        emit unreadChatsChanged();
    }
}
