/*
 * Shows one conversation as a list with its newest message in row 0. `_rows` shares the
 * controller's message objects, so `data` reads their current state, and the signal handlers need
 * only tell the views which rows and roles to read again. A new controller or conversation goes
 * through `reload`; after that, messages are inserted and removed singly. One timer, set for the
 * nearest expiry, takes out messages whose time to live has run out. Row lookups depend on `_rows`
 * staying sorted by `ts`, newest first.
 */
#include "thread_model.h"

#include "calls/voice.h"
#include "display_format.h"
#include "file_opener.h"

#include <QDateTime>
#include <QVariantMap>

#include <algorithm>

ThreadModel::ThreadModel(QObject *parent) : QAbstractListModel(parent) {
    // The timer fires once per start; `expire` sets it again through `scheduleExpiry` while
    // messages with a time to live remain.
    _expiry.setSingleShot(true);
    connect(&_expiry, &QTimer::timeout, this, &ThreadModel::expire);
    connect(&_dayTurn, &DayTurn::turned, this, &ThreadModel::onDayTurned);
}

int ThreadModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QHash<int, QByteArray> ThreadModel::roleNames() const {
    return {{IdRole, "messageId"},
            {KindRole, "kind"},
            {TextRole, "text"},
            {BodyRole, "body"},
            {OutgoingRole, "outgoing"},
            {TsRole, "ts"},
            {StatusRole, "status"},
            {SenderIdRole, "senderId"},
            {SenderNameRole, "senderName"},
            {FileNameRole, "fileName"},
            {FileSizeRole, "fileSize"},
            {FilePathRole, "filePath"},
            {MimeRole, "mime"},
            {ProgressRole, "progress"},
            {ReceivingRole, "receiving"},
            {PausedRole, "paused"},
            {ReplyToRole, "replyTo"},
            {EditedRole, "edited"},
            {DeletedRole, "deleted"},
            {ReadRole, "read"},
            {ReactionsRole, "reactions"},
            {SeenByAllRole, "seenByAll"},
            {DeliveredCountRole, "deliveredCount"},
            {RecipientCountRole, "recipientCount"},
            {RelayNameRole, "relayName"},
            {TtlRole, "ttl"},
            {ImageRole, "image"},
            {VideoRole, "video"},
            {FirstOfRunRole, "firstOfRun"},
            {SenderLabelRole, "senderLabel"},
            {QuoteRole, "quote"},
            {CallRole, "call"},
            {EventTextRole, "eventText"},
            {FileMissingRole, "fileMissing"},
            {LastProgressRole, "lastProgress"},
            {ImageSizeRole, "imageSize"},
            {TimeRole, "time"},
            {VoiceRole, "voice"}};
}

QVariant ThreadModel::data(const QModelIndex &index, int role) const {
    // Turns away indexes outside the current rows, which `_rows.at` must not be given.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Message &m = *_rows.at(index.row());
    switch (role) {
    case IdRole:
        return m.id;
    case KindRole:
        return m.kind.text();
    case TextRole:
        // An edit is kept beside the body and wins here, while `BodyRole` still gives the body
        // itself.
        return m.extras().editedText.value_or(m.body.value_or(QString()));
    case BodyRole:
        return m.body.value_or(QString());
    case OutgoingRole:
        return m.outgoing;
    case TsRole:
        return m.ts;
    case StatusRole:
        return statusName(m.status);
    case SenderIdRole:
        return m.senderId.value_or(QString());
    case SenderNameRole:
        return shownName(m.senderName);
    case FileNameRole:
        return shownName(m.fileName());
    case FileSizeRole:
        // -1 stands for an unknown size, since 0 is a possible length. The progress roles use -1
        // in the same way.
        return m.fileSize().value_or(-1);
    case FilePathRole:
        return m.filePath().value_or(QString());
    case MimeRole:
        return m.kindOfFile().value_or(QString());
    case ProgressRole:
        return m.extras().progress.value_or(-1);
    case ReceivingRole:
        return m.receiving;
    case PausedRole:
        return m.paused;
    case ReplyToRole:
        return m.replyTo().value_or(QString());
    case EditedRole:
        return m.extras().editedText.has_value();
    case DeletedRole:
        return m.deleted;
    case ReadRole:
        return m.read;
    // One entry per emoji. If this user and Ann chose the same one, it has count 2, `mine` true
    // and a `names` text such as "You, Ann". Without a controller the bare ids stand in for names.
    case ReactionsRole: {
        QVariantList out;
        const QString self = _controller ? _controller->selfId() : QString();
        for (const auto &[emoji, ids] : m.reactionGroups()) {
            QStringList names;
            for (const QString &id : ids)
                names.append(id == self ? QStringLiteral("You")
                                        : shownName(_controller ? _controller->nameOf(id) : id));
            out.append(QVariantMap{{QStringLiteral("emoji"), emoji},
                                   {QStringLiteral("count"), ids.size()},
                                   {QStringLiteral("mine"), ids.contains(self)},
                                   {QStringLiteral("names"), names.join(QStringLiteral(", "))}});
        }
        return out;
    }
    case SeenByAllRole:
        return _controller && _controller->seenByAll(m);
    case DeliveredCountRole:
        return m.deliveredCount;
    case RecipientCountRole:
        return m.recipientCount;
    case RelayNameRole:
        return shownName(m.extras().relayName);
    case TtlRole:
        return m.ttl().value_or(0);
    case ImageRole:
        return m.isImage();
    case VideoRole:
        return m.isVideo();
    case FirstOfRunRole: {
        // The older neighbour is one row further on, and the oldest row has none, so it starts a
        // run. Read from row 0, the senders Bob, Ann, Ann give true, false, true. An event, timer
        // change or call as the older neighbour also starts a new run.
        if (index.row() + 1 >= _rows.size())
            return true;
        const Message &older = *_rows.at(index.row() + 1);
        return older.senderId != m.senderId || older.isEvent() || older.isTimer() || older.isCall();
    }
    case SenderLabelRole: {
        if (!_controller)
            return shownName(m.senderName);
        const QString name = _controller->nameOf(m.senderId.value_or(QString()), m.senderName);
        // Remembers the name as the controller gave it, before `shownName`, because `onContact`
        // compares it with the controller's later answer.
        if (m.senderId)
            _names.insert(*m.senderId, name);
        return shownName(name);
    }
    case QuoteRole: {
        if (!m.replyTo())
            return {};
        const auto quoted = _controller ? _controller->messageById(*m.replyTo()) : nullptr;
        // A hidden message is treated like one that cannot be found, so a quote does not reveal
        // its text. Past this point `_controller` is set, since `quoted` came from it.
        if (!quoted || quoted->hidden)
            return QVariantMap{{QStringLiteral("present"), false},
                               {QStringLiteral("author"), QString()},
                               {QStringLiteral("snippet"),
                                QStringLiteral("Original message isn't on this device")}};
        const QString author =
            quoted->outgoing ? QStringLiteral("You")
                             : shownName(_controller->nameOf(quoted->senderId.value_or(QString()),
                                                             quoted->senderName));
        return QVariantMap{{QStringLiteral("present"), true},
                           {QStringLiteral("author"), author},
                           {QStringLiteral("snippet"), ::snippetOf(*quoted)}};
    }
    case CallRole: {
        // The record is asked for only on a call; other messages give an invalid value, which
        // tells the delegate that there is no call to draw.
        const auto record = m.isCall() ? m.call() : std::nullopt;
        if (!record)
            return {};
        const bool group = isGroupId(m.conv);
        return QVariantMap{{QStringLiteral("result"), record->result},
                           {QStringLiteral("video"), record->video},
                           {QStringLiteral("dropIn"), record->dropIn},
                           {QStringLiteral("seconds"), record->seconds},
                           {QStringLiteral("people"), record->people},
                           {QStringLiteral("label"), record->label(group, m.outgoing)},
                           {QStringLiteral("duration"), record->duration()}};
    }
    case EventTextRole: {
        // Own actions read "You", an item without a sender id gets no name, and for others the
        // controller's name is preferred to the one stored with the message. With the body "left",
        // an own event reads "You left".
        const QString who = m.outgoing    ? QStringLiteral("You")
                            : !m.senderId ? QString()
                            : _controller
                                ? shownName(_controller->nameOf(*m.senderId, m.senderName))
                                : shownName(m.senderName);
        const QString what =
            m.isTimer() ? timerSentence(m.timerSeconds()) : m.body.value_or(QString());
        return who + QLatin1Char(' ') + what;
    }
    case FileMissingRole:
        return m.fileMissing();
    case VoiceRole: {
        const auto voice = VoiceInfo::of(m);
        if (!voice)
            return {};
        return QVariantMap{{QStringLiteral("ms"), double(voice->ms)},
                           {QStringLiteral("wave"), QVariant::fromValue(voice->wave)}};
    }
    case LastProgressRole:
        return m.extras().lastProgress.value_or(-1);
    case ImageSizeRole:
        return pictureSize(m);
    case TimeRole: {
        // Uses the controller's clock, the same one that decides expiry, and the system clock only
        // when there is no controller.
        const qint64 now =
            _controller ? _controller->environment().nowMs() : QDateTime::currentMSecsSinceEpoch();
        return formatTime(m.ts, QDateTime::fromMSecsSinceEpoch(now));
    }
    default:
        return {};
    }
}

QSize ThreadModel::pictureSize(const Message &m) const {
    if (!m.isFile() || !m.filePath() || !m.isImage())
        return {};
    // Views may ask for this role often, so the size is read from the file once per path and kept
    // until `reload`. An empty size is kept as well, which is why the test is for the entry and
    // not for its value.
    const auto found = _pictureSizes.constFind(*m.filePath());
    if (found != _pictureSizes.constEnd())
        return *found;
    const QSize size = pictureSizeOf(*m.filePath());
    // A file still being written is asked again once it is complete (its path is set then).
    _pictureSizes.insert(*m.filePath(), size);
    return size;
}

// Translates a kind of change into the roles that views must read again. A role that depends on
// the changed data but is missing from its list would keep its old value on screen, so a new role
// needs a place here too.
QList<int> ThreadModel::rolesOf(AppController::MessageAspect what) {
    switch (what) {
    case AppController::StatusAspect:
        return {StatusRole, DeliveredCountRole, RecipientCountRole, RelayNameRole, SeenByAllRole};
    case AppController::ReactionsAspect:
        return {ReactionsRole};
    case AppController::EditAspect:
        return {TextRole, EditedRole};
    case AppController::DeletedAspect:
        return {DeletedRole, FilePathRole, FileMissingRole, ImageSizeRole, QuoteRole};
    case AppController::ProgressAspect:
        return {ProgressRole};
    case AppController::ReadAspect:
        return {ReadRole};
    case AppController::FileAspect:
        return {FilePathRole, ProgressRole,     ReceivingRole,   PausedRole,
                StatusRole,   LastProgressRole, FileMissingRole, ImageSizeRole};
    }
    // In `dataChanged` an empty list means that all roles may have changed, so an aspect without a
    // case refreshes the whole row.
    return {};
}

void ThreadModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    // Without this the former controller's signals would go on changing a list that now belongs to
    // another.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (controller) {
        connect(controller, &AppController::messageAdded, this, &ThreadModel::onAdded);
        connect(controller, &AppController::loaded, this, &ThreadModel::reload);
        connect(controller, &AppController::messageChanged, this, &ThreadModel::onChanged);
        connect(controller, &AppController::messageRemoved, this, &ThreadModel::onRemoved);
        connect(controller, &AppController::seenChanged, this, &ThreadModel::onSeen);
        connect(controller, &AppController::contactChanged, this, &ThreadModel::onContact);
    }
    _dayTurn.follow(controller ? controller->environment().now : std::function<qint64()>());
    // The rows are rebuilt before the signal goes out, so whoever reacts to the new controller
    // already finds its messages.
    reload();
    emit controllerChanged();
}

void ThreadModel::setConversationId(const QString &id) {
    if (id == _conversationId)
        return;
    _conversationId = id;
    reload();
    emit conversationIdChanged();
}

void ThreadModel::reload() {
    // Only a new controller or conversation lands here: a different list altogether.
    beginResetModel();
    _rows.clear();
    // The timer and `_nextExpiry` are cleared together. A time left over from the former
    // conversation would look like an earlier appointment to `scheduleExpiry`, which would then
    // not start the timer.
    _expiry.stop();
    _nextExpiry = 0;
    _pictureSizes.clear();
    if (_controller && !_conversationId.isEmpty()) {
        const qint64 now = _controller->environment().nowMs();
        const auto items = _controller->thread(_conversationId);
        _rows.reserve(items.size());
        // The thread comes oldest first; walking it backwards puts the newest in row 0.
        for (auto it = items.crbegin(); it != items.crend(); ++it) {
            if (shows(**it, now)) {
                _rows.append(*it);
                // `ts` is in milliseconds and the time to live in seconds: a message of 10000 with
                // 5 seconds expires at 15000. Zero or no value means that it does not expire.
                if ((*it)->ttl().value_or(0) > 0)
                    scheduleExpiry((*it)->ts + *(*it)->ttl() * 1000);
            }
        }
    }
    endResetModel();
    emit countChanged();
}

bool ThreadModel::shows(const Message &message, qint64 now) const {
    return !message.hidden && !message.expired(now);
}

void ThreadModel::scheduleExpiry(qint64 at) {
    // One timer serves all rows, so only an earlier time replaces the one planned; 0 means that
    // none is planned.
    if (_nextExpiry != 0 && _nextExpiry <= at)
        return;
    _nextExpiry = at;
    // A time already past gives a delay of 0, so the timer fires on the next turn of the event
    // loop. The upper bound also keeps the delay within an int: 30 days are 2592000000 ms, more
    // than the 2147483647 it can hold.
    const qint64 now = _controller ? _controller->environment().nowMs() : at;
    // At most a day ahead: a timer of weeks is set again when this one fires.
    _expiry.start(int(std::clamp<qint64>(at - now, 0, 24 * 3600 * 1000)));
}

void ThreadModel::expire() {
    if (!_controller)
        return;
    const qint64 now = _controller->environment().nowMs();
    // Cleared before the walk, so that the remaining messages can plan anew; after the loop it
    // holds the earliest of their times. When the timer fired at the one-day bound, this is what
    // sets it again.
    _nextExpiry = 0;
    // From the last row up, so that a removal does not shift the rows still to be visited.
    for (int row = int(_rows.size()) - 1; row >= 0; --row) {
        const Message &m = *_rows.at(row);
        if (m.ttl().value_or(0) <= 0)
            continue;
        if (m.expired(now)) {
            beginRemoveRows({}, row, row);
            _rows.removeAt(row);
            endRemoveRows();
            // The next newer message now has another older neighbour and may have become the first
            // of its run.
            neighbourChanged(row - 1);
        } else {
            scheduleExpiry(m.ts + *m.ttl() * 1000);
        }
    }
    emit countChanged();
}

void ThreadModel::neighbourChanged(int row) {
    // Lets callers pass `row - 1` unchecked, even when the change was in row 0.
    if (row < 0 || row >= _rows.size())
        return;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, {FirstOfRunRole});
}

int ThreadModel::rowOf(const QString &messageId) const {
    // A message the controller still knows is found by its time. If it has already been dropped
    // there, the rows are searched by id, since this list may still hold it.
    if (_controller) {
        if (const auto message = _controller->messageById(messageId))
            return rowOfMessage(*message);
    }
    for (int i = 0; i < _rows.size(); ++i) {
        if (_rows.at(i)->id == messageId)
            return i;
    }
    return -1;
}

double ThreadModel::speedOf(const QString &messageId) const {
    const auto message = _controller ? _controller->messageById(messageId) : nullptr;
    if (!message)
        return -1;
    // The controller is set here, because `message` could only come from it. -1 stands for no
    // known speed.
    return message->speed(_controller->environment().nowMs()).value_or(-1.0);
}

int ThreadModel::newestUnreadRow() const {
    // Row 0 is the newest, so the first hit is the newest unread message; own messages do not
    // count.
    for (int i = 0; i < _rows.size(); ++i) {
        if (!_rows.at(i)->outgoing && !_rows.at(i)->read)
            return i;
    }
    return -1;
}

int ThreadModel::unreadBelow(int row) const {
    int n = 0;
    // Smaller row numbers are newer messages, so this counts the unread ones newer than `row`. The
    // bound allows a row past the end, and a row of 0 or less gives 0.
    for (int i = 0; i < std::min<qsizetype>(row, _rows.size()); ++i) {
        if (!_rows.at(i)->outgoing && !_rows.at(i)->read)
            ++n;
    }
    return n;
}

int ThreadModel::rowOfMessage(const Message &message) const {
    // Rows are in time order, newest first: the search looks only among the rows of its time.
    auto it = std::lower_bound(_rows.cbegin(), _rows.cend(), message.ts,
                               [](const auto &row, qint64 ts) { return row->ts > ts; });
    // Several messages can share a time, so the object itself is compared. With times 9, 7, 7, 5 a
    // search for 7 starts at row 1 and tries rows 1 and 2 before it gives up.
    for (; it != _rows.cend() && (*it)->ts == message.ts; ++it) {
        if (it->get() == &message)
            return int(it - _rows.cbegin());
    }
    return -1;
}

void ThreadModel::onAdded(const QString &conv, const QString &id) {
    if (conv != _conversationId || !_controller)
        return;
    const auto message = _controller->messageById(id);
    // Hidden and expired messages get no row, and one that `reload` or an earlier signal has
    // already placed is not inserted twice.
    if (!message || !shows(*message, _controller->environment().nowMs()) ||
        rowOfMessage(*message) >= 0)
        return;
    // Newest first; an item with the same time as others goes above them, as the thread puts
    // it after them.
    const auto at = std::lower_bound(_rows.begin(), _rows.end(), message->ts,
                                     [](const auto &row, qint64 ts) { return row->ts > ts; });
    // The search stops at the first row that is not newer: with times 9, 7, 7, 5 another 7 goes
    // into row 1, and the order that `rowOfMessage` needs is kept.
    const int row = int(at - _rows.begin());
    // Qt requires the change to `_rows` to happen between the begin and end calls; otherwise
    // attached views lose track of their rows.
    beginInsertRows({}, row, row);
    _rows.insert(row, message);
    endInsertRows();
    // The item just newer than this one has a new older neighbour.
    neighbourChanged(row - 1);
    if (message->ttl().value_or(0) > 0)
        scheduleExpiry(message->ts + *message->ttl() * 1000);
    emit countChanged();
}

void ThreadModel::onChanged(const QString &id, AppController::MessageAspect what) {
    if (!_controller)
        return;
    const auto message = _controller->messageById(id);
    if (!message || message->conv != _conversationId)
        return;
    // A message of this conversation can lack a row, for instance when it is hidden or has
    // expired, and then there is nothing to refresh.
    const int row = rowOfMessage(*message);
    if (row < 0)
        return;
    const QModelIndex at = index(row);
    // The shared message object is read afresh by `data`, so naming the row and roles is enough.
    emit dataChanged(at, at, rolesOf(what));
}

void ThreadModel::onRemoved(const QString &conv, const QString &id) {
    if (conv != _conversationId)
        return;
    // `rowOf` is used because its search by id still works when the controller no longer has the
    // message.
    const int row = rowOf(id);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    _rows.removeAt(row);
    endRemoveRows();
    neighbourChanged(row - 1);
    emit countChanged();
}

void ThreadModel::onSeen(const QString &conv) {
    if (conv != _conversationId || _rows.isEmpty())
        return;
    // The signal names a conversation but no message, so the whole range is announced for this one
    // role.
    emit dataChanged(index(0), index(int(_rows.size()) - 1), {SeenByAllRole});
}

void ThreadModel::onContact(const QString &id) {
    const auto known = _names.constFind(id);
    // `_names` holds names handed out by `SenderLabelRole`. A contact that is not in it, or whose
    // name is still the same, causes no refresh here, which spares the views work on unrelated
    // contact changes.
    if (!_controller || known == _names.constEnd() || *known == _controller->nameOf(id, *known))
        return;
    // The old name is dropped, and `data` stores the new one when a view next asks for this
    // sender's label.
    _names.remove(id);
    // A name changed: the views refresh only the rows they hold.
    if (!_rows.isEmpty())
        emit dataChanged(index(0), index(int(_rows.size()) - 1),
                         {SenderLabelRole, QuoteRole, EventTextRole, ReactionsRole});
}

void ThreadModel::onDayTurned() {
    // Today's times become "Yesterday" and yesterday's a date; the rows stay as they are.
    if (!_rows.isEmpty())
        emit dataChanged(index(0), index(int(_rows.size()) - 1), {TimeRole});
}
