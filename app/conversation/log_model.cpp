/*
 * Mirrors the controller's log lines into a list model that changes row by row instead of being
 * rebuilt. setController copies the lines once; from then on append adds the announced line and
 * drops old ones from the front. The lines are stored oldest first whatever the display order, so
 * data and append turn row numbers round when newest first is on.
 */
#include "log_model.h"

#include "app_controller.h"

LogModel::LogModel(QObject *parent) : QAbstractListModel(parent) {}

int LogModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_lines.size());
}

QVariant LogModel::data(const QModelIndex &index, int role) const {
    if (role != LineRole && role != Qt::DisplayRole)
        return {};
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // With three lines and newest first, row 0 reads index 3 - 1 - 0 = 2, the last one stored.
    const int row = _newestFirst ? int(_lines.size()) - 1 - index.row() : index.row();
    return _lines.at(row);
}

void LogModel::setNewestFirst(bool on) {
    if (on == _newestFirst)
        return;
    beginResetModel();
    _newestFirst = on;
    endResetModel();
    emit newestFirstChanged();
}

QString LogModel::allText() const {
    return _lines.join(QLatin1Char('\n'));
}

QHash<int, QByteArray> LogModel::roleNames() const {
    return {{LineRole, "line"}};
}

void LogModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    beginResetModel();
    _controller = controller;
    _lines = controller ? controller->logLines : QStringList();
    endResetModel();
    if (controller)
        connect(controller, &AppController::logAppended, this, &LogModel::append);
    emit countChanged();
    emit controllerChanged();
}

void LogModel::append(const QString &line) {
    // The controller keeps as many lines as it decides; so does this list.
    const qsizetype keep = _controller ? _controller->logLines.size() : 0;
    if (_lines.size() + 1 > keep && !_lines.isEmpty()) {
        // With 300 lines here and 300 at the controller, 301 - 300 = 1 line goes. It is index 0 of
        // the store in either order but, newest first, row 299 of the view.
        const int drop = int(std::min(_lines.size(), _lines.size() + 1 - keep));
        const int first = _newestFirst ? int(_lines.size()) - drop : 0;
        beginRemoveRows({}, first, first + drop - 1);
        _lines.remove(0, drop);
        endRemoveRows();
    }
    const int row = _newestFirst ? 0 : int(_lines.size());
    beginInsertRows({}, row, row);
    _lines.append(line);
    endInsertRows();
    emit countChanged();
}
