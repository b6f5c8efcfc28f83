// The in-memory view of the stored items, changes to them, and expiry.
#include "app_controller.h"

#include "async.h"
#include "calls/voice_player.h"

#include <QFile>

#include <algorithm>

// Keeps the items, the per-conversation threads and the tables for pending changes and expiry in
// step with each other. Items enter one at a time through _index or in bulk through _takeIn. Both
// pass operations and hides to _applyChange, which alters the target item in memory and emits the
// signals for views. A change whose target is not known yet waits in pendingOps until _index files
// that target. _purgeExpired later removes items whose timer has run out from the store and from
// these tables.
void AppController::_index(std::shared_ptr<Message> message, bool filedById) {
    if (!filedById)
        messages.insert(message->id, message);
    if (message->ttl().value_or(0) > 0)
        _expiring.insert(message->id, message);
    if (message->isMeta())
        return;
    if (!message->isOp() && !message->isHide()) {
        auto &thread = threads[message->conv];
        // Sorting is needed only for a late item: with 10 and 20 filed, 15 triggers it, while
        // another 20 simply stays behind the first.
        const bool outOfOrder = !thread.isEmpty() && message->ts < thread.last()->ts;
        thread.append(message);
        if (outOfOrder)
            std::stable_sort(thread.begin(), thread.end(),
                             [](const auto &a, const auto &b) { return a->ts < b->ts; });
        // take() empties the slot, so each waiting change is applied once. They are already in
        // `ops` from their own arrival and must not be appended again.
        auto waiting = pendingOps.take(message->id);
        std::stable_sort(waiting.begin(), waiting.end(),
                         [](const auto &a, const auto &b) { return a->ts < b->ts; });
        // Must come before the waiting changes, which may emit messageChanged or messageRemoved
        // for this id.
        emit messageAdded(message->conv, message->id);
        for (const auto &change : waiting)
            _applyChange(change);
        emit conversationChanged(message->conv);
        return;
    }
    ops[message->conv].append(message);
    _applyChange(message);
}

void AppController::_takeIn(StoredMessages stored) {
    if (messages.isEmpty()) {
        messages = std::move(stored.byId);
    } else {
        for (auto it = stored.byId.cbegin(); it != stored.byId.cend(); ++it)
            messages.insert(it.key(), it.value());
    }
    stored.byId = {};
    if (threads.isEmpty()) {
        threads = std::move(stored.threads);
    } else {
        // Items already in memory come first among those with equal ts, as the loaded ones are
        // appended behind them.
        for (auto it = stored.threads.begin(); it != stored.threads.end(); ++it) {
            auto &thread = threads[it.key()];
            thread.append(std::move(it.value()));
            std::stable_sort(thread.begin(), thread.end(),
                             [](const auto &a, const auto &b) { return a->ts < b->ts; });
        }
    }
    for (const auto &message : std::as_const(stored.expiring))
        _expiring.insert(message->id, message);
    // Every item is in `messages` before the first change is applied, so no change waits for
    // an item that was loaded; what the changes would tell views one by one, loaded() tells at
    // once.
    const QSignalBlocker quiet(this);
    for (const auto &change : std::as_const(stored.changes)) {
        ops[change->conv].append(change);
        _applyChange(change);
    }
}

// A hide carries the target id as its whole body, an operation inside its decoded body. Each
// branch compares with the target's current state first, so a repeated or older change does not
// undo a newer one.
void AppController::_applyChange(const std::shared_ptr<Message> &change) {
    std::optional<MessageOp> op;
    QString targetId;
    if (change->isHide()) {
        if (!change->body)
            return;
        targetId = *change->body;
    } else {
        op = MessageOp::decode(change->body);
        if (!op)
            return;
        targetId = op->target;
    }
    const auto found = messages.constFind(targetId);
    if (found == messages.constEnd()) {
        pendingOps[targetId].append(change);
        return;
    }
    Message &target = **found;
    // A change works only within its own conversation: naming the id of an item elsewhere has no
    // effect.
    if (target.conv != change->conv || target.isOp() || target.isHide())
        return;
    if (change->isHide()) {
        if (!target.hidden) {
            target.hidden = true;
            _stopVoice(target.id);
            emit messageRemoved(target.conv, target.id);
            emit conversationChanged(target.conv);
        }
        return;
    }
    if (!change->senderId)
        return;
    const QString sender = *change->senderId;
    const bool fromSelf = sender == selfId();
    const bool byAuthor = sender == target.senderId || (target.outgoing && fromSelf);
    if (op->op == QLatin1String("read")) {
        if (fromSelf)
            return;
        auto &marks = readMarks[change->conv];
        // The mark is the ts of the newest item read, not of the receipt: at 50, a receipt for an
        // item of 40 is ignored and one for 60 moves it to 60.
        if (target.ts > marks.value(sender, 0)) {
            marks.insert(sender, target.ts);
            // Read marks reach every earlier outgoing item of the conversation.
            emit seenChanged(change->conv);
        }
    } else if (op->op == QLatin1String("react")) {
        // One reaction per sender, the newest winning. A missing emoji is stored as an empty one
        // with its ts, so an older reaction arriving late cannot come back.
        if (const auto it = target.extras().reactions.find(sender);
            it != target.extras().reactions.end() && it->second.ts > change->ts)
            return;
        target.changeExtras().reactions.insert(sender,
                                               Reaction{op->emoji.value_or(QString()), change->ts});
        emit messageChanged(target.id, ReactionsAspect);
    } else if (op->op == QLatin1String("edit")) {
        if (!byAuthor || !op->text || target.kind != QLatin1String("text"))
            return;
        // After an edit at 200, one at 150 is ignored and another at 200 replaces it. The original
        // body stays untouched.
        if (change->ts >= target.extras().editedAt.value_or(0)) {
            MessageExtras &extras = target.changeExtras();
            extras.editedText = op->text;
            extras.editedAt = change->ts;
            emit messageChanged(target.id, EditAspect);
            emit conversationChanged(target.conv);
        }
    } else if (op->op == QLatin1String("delete")) {
        if (!byAuthor || target.deleted)
            return;
        target.deleted = true;
        _stopVoice(target.id);
        // Only a received file is deleted from disk. The path is copied first because clearing it
        // on the item is what gets saved.
        if (!target.outgoing && target.filePath()) {
            const QString path = *target.filePath();
            target.setFilePath(std::nullopt);
            if (store)
                spawn(store->updateMessage(target));
            QFile::remove(path);
        }
        emit messageChanged(target.id, DeletedAspect);
        emit conversationChanged(target.conv);
    }
}

void AppController::_stopVoice(const QString &messageId) {
    // Nothing plays before the player is first used.
    if (VoicePlayer *player = VoicePlayer::existing())
        spawn(player->stopIfPlaying(messageId));
}

QCoro::Task<> AppController::_purgeExpired() {
    // The loop below suspends at each store call, so a second run could otherwise start on the
    // same items. Both ways out reset the flag.
    if (purging)
        co_return;
    purging = true;
    try {
        const qint64 now = _env.nowMs();
        // Only items with a timer can expire; one that went another way is forgotten here.
        QList<std::shared_ptr<Message>> expired;
        for (auto it = _expiring.begin(); it != _expiring.end();) {
            const auto found = messages.constFind(it.key());
            if (found == messages.constEnd() || *found != it.value()) {
                it = _expiring.erase(it);
                continue;
            }
            if (it.value()->expired(now))
                expired.append(it.value());
            ++it;
        }
        // Memory is cleared only after the store has deleted the row: if that throws, the item
        // stays in _expiring and the next run picks it up again.
        for (const auto &message : expired) {
            _stopVoice(message->id);
            if (message->filePath())
                QFile::remove(*message->filePath());
            co_await store->deleteMessage(message->id);
            messages.remove(message->id);
            _expiring.remove(message->id);
            if (auto it = threads.find(message->conv); it != threads.end())
                it->removeOne(message);
            deliveries.remove(message->id);
            emit messageRemoved(message->conv, message->id);
            emit conversationChanged(message->conv);
        }
        purging = false;
        if (!expired.isEmpty())
            _notify();
    } catch (...) {
        purging = false;
        throw;
    }
}

QList<Group> AppController::_sharedGroups(const QString &peerId) const {
    QList<Group> out;
    const QString self = selfId();
    for (const auto &group : groups) {
        if (!group.left && group.members.contains(self) && group.members.contains(peerId))
            out.append(group);
    }
    return out;
}
