/*
 * Mirrors the hub's transfer queue in reverse, with a status line cached beside each row. Setting
 * a controller fills both lists and connects to its hub; from then on a signal for an insertion, a
 * removal or an update touches a single row. The two lists share their indexes, so a row added to
 * or taken from one must be added to or taken from the other within the same begin/end pair.
 */
#include "transfers_model.h"

#include "app_controller.h"
#include "shown_name.h"

#include <algorithm>

TransfersModel::TransfersModel(QObject *parent) : QAbstractListModel(parent) {}

ShareHub *TransfersModel::_hub() const {
    return _controller ? &_controller->shares() : nullptr;
}

qint64 TransfersModel::_now() const {
    return _controller ? _controller->environment().nowMs() : 0;
}

void TransfersModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    // Without this, signals of the former queue would go on moving rows that now belong to another
    // one.
    if (_controller) {
        disconnect(_controller, nullptr, this, nullptr);
        disconnect(&_controller->shares(), nullptr, this, nullptr);
    }
    // Another device's queue altogether: the one reset, when the source itself changes.
    beginResetModel();
    _controller = controller;
    _rows.clear();
    _status.clear();
    if (ShareHub *hub = _hub()) {
        // Walked backwards: a queue of A, B, C becomes the rows C, B, A.
        for (auto it = hub->transfers.crbegin(); it != hub->transfers.crend(); ++it) {
            _rows.append(*it);
            _status.append(transferStatus(*_controller, **it, true, _now()));
        }
        connect(hub, &ShareHub::transferInserted, this, &TransfersModel::_inserted);
        connect(hub, &ShareHub::transferRemoved, this, &TransfersModel::_removed);
        connect(hub, &ShareHub::transferUpdated, this, &TransfersModel::_updated);
        connect(_controller, &AppController::changed, this, &TransfersModel::_renamed);
    }
    endResetModel();
    // Told only after the reset has ended, so that listeners read the new rows and their count.
    emit controllerChanged();
    emit countChanged();
}

void TransfersModel::_inserted(int hubRow) {
    ShareHub *hub = _hub();
    // The row is reckoned from the old row count, which holds only while the hub is exactly one
    // transfer ahead.
    if (!hub || hubRow < 0 || hubRow >= hub->transfers.size() ||
        hub->transfers.size() != _rows.size() + 1)
        return;
    // Row r of the queue is row (n - 1 - r) of the list, n counting the new one.
    const int row = int(_rows.size()) - hubRow;
    // With three rows, a transfer appended at hubRow 3 lands in row 0, the top; one at hubRow 0
    // would land in row 3.
    const std::shared_ptr<Download> transfer = hub->transfers.at(hubRow);
    beginInsertRows(QModelIndex(), row, row);
    _rows.insert(row, transfer);
    _status.insert(row, transferStatus(*_controller, *transfer, true, _now()));
    endInsertRows();
    emit countChanged();
}

void TransfersModel::_removed(int hubRow) {
    // The queue has let go of it already: its place is reckoned from the size it had.
    const int row = int(_rows.size()) - 1 - hubRow;
    // With three rows, hubRow 0, the oldest, is row 2; a place outside the list is ignored.
    if (hubRow < 0 || row < 0 || row >= _rows.size())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    _rows.removeAt(row);
    _status.removeAt(row);
    endRemoveRows();
    emit countChanged();
}

void TransfersModel::_updated(const Download *transfer) {
    // Those that change most, the running ones, are the oldest: searched from the end.
    for (qsizetype row = _rows.size() - 1; row >= 0; --row) {
        if (_rows.at(row).get() == transfer) {
            // Refreshed before the signal, because data() answers StatusRole from this cache. No
            // roles are named, so views read progress and state again too.
            _status[row] = transferStatus(*_controller, *transfer, true, _now());
            const QModelIndex at = index(int(row));
            emit dataChanged(at, at);
            return;
        }
    }
}

void TransfersModel::_renamed() {
    const qint64 now = _now();
    for (qsizetype row = 0; row < _rows.size(); ++row) {
        QString status = transferStatus(*_controller, *_rows.at(row), true, now);
        // Rows that read the same stay silent, which spares their delegates an update.
        if (status == _status.at(row))
            continue;
        _status[row] = std::move(status);
        const QModelIndex at = index(int(row));
        emit dataChanged(at, at, {StatusRole});
    }
}

int TransfersModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

std::shared_ptr<Download> TransfersModel::transferAt(int row) const {
    return row >= 0 && row < _rows.size() ? _rows.at(row) : nullptr;
}

QVariant TransfersModel::data(const QModelIndex &index, int role) const {
    // Also guards the unchecked lookup in _status below.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const std::shared_ptr<Download> t = transferAt(index.row());
    if (!t || !_controller)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return shownName(t->name);
    case StatusRole:
        return _status.at(index.row());
    case SpeedRole: {
        // Worked out at each request, unlike the status line; no speed gives an invalid QVariant,
        // undefined in QML.
        const std::optional<double> speed = t->speed(_now());
        return speed ? QVariant(*speed) : QVariant();
    }
    case ErrorRole:
        return t->error ? QVariant(*t->error) : QVariant();
    default:
        break;
    }
    return transferValue(*_controller, *t, role, true, _now());
}

QHash<int, QByteArray> TransfersModel::roleNames() const {
    QHash<int, QByteArray> names;
    addTransferRoles(names);
    names.insert(SpeedRole, "speed");
    names.insert(ErrorRole, "error");
    return names;
}
