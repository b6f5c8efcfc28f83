#include "thread_model.h"

#include <QVariantMap>

#include <algorithm>

ThreadModel::ThreadModel(QObject *parent) : QAbstractListModel(parent) {}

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
            {VideoRole, "video"}};
}

QVariant ThreadModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Message &m = *_rows.at(index.row());
    switch (role) {
    case IdRole:
        return m.id;
    case KindRole:
        return m.kind;
    case TextRole:
        return m.editedText.value_or(m.body.value_or(QString()));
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
        return m.senderName.value_or(QString());
    case FileNameRole:
        return m.fileName.value_or(QString());
    case FileSizeRole:
        return m.fileSize.value_or(-1);
    case FilePathRole:
        return m.filePath.value_or(QString());
    case MimeRole:
        return m.kindOfFile().value_or(QString());
    case ProgressRole:
        return m.progress.value_or(-1);
    case ReceivingRole:
        return m.receiving;
    case PausedRole:
        return m.paused;
    case ReplyToRole:
        return m.replyTo.value_or(QString());
    case EditedRole:
        return m.editedText.has_value();
    case DeletedRole:
        return m.deleted;
    case ReadRole:
        return m.read;
    case ReactionsRole: {
        QVariantList out;
        const QString self = _controller ? _controller->selfId() : QString();
        for (const auto &[emoji, ids] : m.reactionGroups())
            out.append(QVariantMap{{QStringLiteral("emoji"), emoji},
                                   {QStringLiteral("count"), ids.size()},
                                   {QStringLiteral("mine"), ids.contains(self)}});
        return out;
    }
    case SeenByAllRole:
        return _controller && _controller->seenByAll(m);
    case DeliveredCountRole:
        return m.deliveredCount;
    case RecipientCountRole:
        return m.recipientCount;
    case RelayNameRole:
        return m.relayName.value_or(QString());
    case TtlRole:
        return m.ttl.value_or(0);
    case ImageRole:
        return m.isImage();
    case VideoRole:
        return m.isVideo();
    default:
        return {};
    }
}

QList<int> ThreadModel::rolesOf(AppController::MessageAspect what) {
    switch (what) {
    case AppController::StatusAspect:
        return {StatusRole, DeliveredCountRole, RecipientCountRole, RelayNameRole, SeenByAllRole};
    case AppController::ReactionsAspect:
        return {ReactionsRole};
    case AppController::EditAspect:
        return {TextRole, EditedRole};
    case AppController::DeletedAspect:
        return {DeletedRole, FilePathRole};
    case AppController::ProgressAspect:
        return {ProgressRole};
    case AppController::ReadAspect:
        return {ReadRole};
    case AppController::FileAspect:
        return {FilePathRole, ProgressRole, ReceivingRole, PausedRole, StatusRole};
    }
    return {};
}

void ThreadModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (controller) {
        connect(controller, &AppController::messageAdded, this, &ThreadModel::onAdded);
        connect(controller, &AppController::messageChanged, this, &ThreadModel::onChanged);
        connect(controller, &AppController::messageRemoved, this, &ThreadModel::onRemoved);
        connect(controller, &AppController::seenChanged, this, &ThreadModel::onSeen);
    }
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
    if (_controller && !_conversationId.isEmpty()) {
        const auto items = _controller->thread(_conversationId);
        _rows.reserve(items.size());
        for (auto it = items.crbegin(); it != items.crend(); ++it) {
            if (!(*it)->hidden)
                _rows.append(*it);
        }
    }
    endResetModel();
    emit countChanged();
}

int ThreadModel::rowOf(const QString &messageId) const {
    for (int i = 0; i < _rows.size(); ++i) {
        if (_rows.at(i)->id == messageId)
            return i;
    }
    return -1;
}

void ThreadModel::onAdded(const QString &conv, const QString &id) {
    if (conv != _conversationId || !_controller)
        return;
    const auto message = _controller->messageById(id);
    if (!message || message->hidden || rowOf(id) >= 0)
        return;
    // Newest first; an item with the same time as others goes above them, as the thread puts
    // it after them.
    const auto at = std::lower_bound(_rows.begin(), _rows.end(), message->ts,
                                     [](const auto &row, qint64 ts) { return row->ts > ts; });
    const int row = int(at - _rows.begin());
    beginInsertRows({}, row, row);
    _rows.insert(row, message);
    endInsertRows();
    emit countChanged();
}

void ThreadModel::onChanged(const QString &id, AppController::MessageAspect what) {
    if (!_controller)
        return;
    const auto message = _controller->messageById(id);
    if (!message || message->conv != _conversationId)
        return;
    const int row = rowOf(id);
    if (row < 0)
        return;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, rolesOf(what));
}

void ThreadModel::onRemoved(const QString &conv, const QString &id) {
    if (conv != _conversationId)
        return;
    const int row = rowOf(id);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    _rows.removeAt(row);
    endRemoveRows();
    emit countChanged();
}

void ThreadModel::onSeen(const QString &conv) {
    if (conv != _conversationId || _rows.isEmpty())
        return;
    emit dataChanged(index(0), index(int(_rows.size()) - 1), {SeenByAllRole});
}
