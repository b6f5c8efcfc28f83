#include "transfers_model.h"

#include "async.h"

#include <QDateTime>

TransfersModel::TransfersModel(QObject *parent) : QAbstractListModel(parent) {}

void TransfersModel::setHub(ShareHub *hub) {
    if (hub == _hub)
        return;
    if (_hub)
        disconnect(_hub, nullptr, this, nullptr);
    beginResetModel();
    _hub = hub;
    _rows = hub ? hub->transfers : QList<std::shared_ptr<Download>>();
    endResetModel();
    if (hub) {
        connect(hub, &ShareHub::transferInserted, this, &TransfersModel::_inserted);
        connect(hub, &ShareHub::transferRemoved, this, &TransfersModel::_removed);
        connect(hub, &ShareHub::transferUpdated, this, &TransfersModel::_updated);
    }
    emit hubChanged();
}

void TransfersModel::_inserted(int row) {
    if (!_hub || row < 0 || row >= _hub->transfers.size() || row > _rows.size())
        return;
    beginInsertRows(QModelIndex(), row, row);
    _rows.insert(row, _hub->transfers.at(row));
    endInsertRows();
}

void TransfersModel::_removed(int row) {
    if (row < 0 || row >= _rows.size())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    _rows.removeAt(row);
    endRemoveRows();
}

void TransfersModel::_updated(const Download *transfer) {
    for (qsizetype row = 0; row < _rows.size(); ++row) {
        if (_rows.at(row).get() == transfer) {
            const QModelIndex at = index(int(row));
            emit dataChanged(at, at);
            return;
        }
    }
}

int TransfersModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

std::shared_ptr<Download> TransfersModel::transferAt(int row) const {
    return row >= 0 && row < _rows.size() ? _rows.at(row) : nullptr;
}

QVariant TransfersModel::data(const QModelIndex &index, int role) const {
    const std::shared_ptr<Download> t = transferAt(index.row());
    if (!t || index.parent().isValid() || index.column() != 0)
        return {};
    switch (role) {
    case KeyRole:
        return t->key();
    case Qt::DisplayRole:
    case NameRole:
        return t->name;
    case FolderRole:
        return t->folder;
    case StateRole:
        return downloadStateName(t->state);
    case UploadRole:
        return t->isUpload();
    case DoneRole:
        return double(t->done);
    case SizeRole:
        return double(t->size);
    case ProgressRole:
        return t->size > 0 ? std::min(1.0, double(t->done) / double(t->size)) : 0.0;
    case SpeedRole: {
        const qint64 now = _now ? _now() : QDateTime::currentMSecsSinceEpoch();
        const std::optional<double> speed = t->speed(now);
        return speed ? QVariant(*speed) : QVariant();
    }
    case ErrorRole:
        return t->error ? QVariant(*t->error) : QVariant();
    case ResultRole:
        return t->result ? QVariant(*t->result) : QVariant();
    default:
        return {};
    }
}

QHash<int, QByteArray> TransfersModel::roleNames() const {
    return {{KeyRole, "key"},     {NameRole, "name"},         {FolderRole, "folder"},
            {StateRole, "state"}, {UploadRole, "upload"},     {DoneRole, "done"},
            {SizeRole, "size"},   {ProgressRole, "progress"}, {SpeedRole, "speed"},
            {ErrorRole, "error"}, {ResultRole, "result"}};
}

void TransfersModel::pause(int row) {
    if (const auto t = transferAt(row); t && _hub)
        _hub->pause(t);
}

void TransfersModel::resume(int row) {
    if (const auto t = transferAt(row); t && _hub)
        _hub->resume(t);
}

void TransfersModel::cancel(int row) {
    if (const auto t = transferAt(row); t && _hub)
        spawn(_hub->cancel(t));
}
