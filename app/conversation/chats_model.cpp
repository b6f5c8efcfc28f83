#include "chats_model.h"

#include "app_controller.h"

#include <QTimer>

#include <utility>

ChatsModel::ChatsModel(QObject *parent) : KeyedListModel(parent) {}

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
            {HasLastRole, "hasLast"}};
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
        // The list is read once start-up has loaded it.
        connect(controller, &AppController::changed, this, [this] {
            if (_controller->ready && !_ready)
                refreshAllSoon();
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
    refresh();
    emit controllerChanged();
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
    const QSet<QString> dirty = std::exchange(_dirty, {});
    QStringList keys;
    QHash<QString, Values> rows;
    _ready = _controller && _controller->ready;
    if (_ready) {
        AppController &c = *_controller;
        for (const Conversation &conversation : c.conversations()) {
            // A row nothing was said about keeps its values; it may still move.
            if (!all && !dirty.contains(conversation.id)) {
                if (const Values *kept = valuesOf(conversation.id)) {
                    keys.append(conversation.id);
                    rows.insert(conversation.id, *kept);
                    continue;
                }
            }
            Values v;
            v.insert(IdRole, conversation.id);
            v.insert(TitleRole, conversation.title);
            v.insert(GroupRole, conversation.group);
            v.insert(PinnedRole, c.pinned.contains(conversation.id));
            v.insert(MutedRole, c.muted.contains(conversation.id));
            v.insert(UnreadRole, c.unread(conversation.id));
            v.insert(TypingRole, c.typingIn(conversation.id));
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
                v.insert(LastKindRole, last->kind);
                v.insert(LastTextRole, last->editedText.value_or(last->body.value_or(QString())));
                v.insert(LastFileNameRole, last->fileName.value_or(QString()));
                v.insert(LastMimeRole, last->mime.value_or(QString()));
                v.insert(LastOutgoingRole, last->outgoing);
                v.insert(LastStatusRole, statusName(last->status));
                v.insert(LastTsRole, last->ts);
                v.insert(LastSenderIdRole, last->senderId.value_or(QString()));
                v.insert(LastSenderNameRole, last->senderName.value_or(QString()));
                v.insert(LastDeletedRole, last->deleted);
            }
            keys.append(conversation.id);
            rows.insert(conversation.id, v);
        }
    }
    apply(keys, rows);
}
