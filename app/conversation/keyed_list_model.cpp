/*
 * Keeps the order of the rows in _keys and their values in _rows, and tells views about changes in
 * small steps. apply() first removes rows, then goes from the front moving and inserting until the
 * order matches, and last compares values; update() changes a single row in place. The index from
 * key to row is built on demand, so code that changes _keys must clear _indexed.
 */
#include "keyed_list_model.h"

int KeyedListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_keys.size());
}

QVariant KeyedListModel::data(const QModelIndex &index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return _rows.value(_keys.at(index.row())).value(role);
}

int KeyedListModel::rowOf(const QString &key) const {
    return _rowIndex().value(key, -1);
}

// The rebuild walks all keys once; later lookups are direct until the rows change again.
const QHash<QString, int> &KeyedListModel::_rowIndex() const {
    if (!_indexed) {
        _index.clear();
        _index.reserve(_keys.size());
        for (int i = 0; i < _keys.size(); ++i)
            _index.insert(_keys.at(i), i);
        _indexed = true;
    }
    return _index;
}

bool KeyedListModel::update(const QString &key, const Values &values) {
    const int row = rowOf(key);
    if (row < 0)
        return false;
    Values &current = _rows[key];
    QList<int> roles;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (current.value(it.key()) != it.value())
            roles.append(it.key());
    }
    // A role that the new values lack will now read as an invalid QVariant, so it is reported too.
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
        if (!values.contains(it.key()))
            roles.append(it.key());
    }
    if (roles.isEmpty())
        return true;
    current = values;
    const QModelIndex at = index(row);
    emit dataChanged(at, at, roles);
    return true;
}

// Each key must occur only once in `keys`: the search for a moved row relies on finding it at or
// after its target.
void KeyedListModel::apply(const QStringList &keys, const QHash<QString, Values> &rows) {
    // Compared at the end, so replacing one row by another emits no countChanged.
    const int before = int(_keys.size());
    _indexed = false;
    const QSet<QString> wanted(keys.begin(), keys.end());
    // Rows that went, from the end so that the rows still to look at keep their place.
    for (int i = int(_keys.size()) - 1; i >= 0; --i) {
        if (wanted.contains(_keys.at(i)))
            continue;
        // Neighbouring rows go in one removal: with a, b, c, d and only a and d wanted, rows 1 to
        // 2 are removed together.
        int first = i;
        while (first > 0 && !wanted.contains(_keys.at(first - 1)))
            --first;
        beginRemoveRows({}, first, i);
        for (int j = i; j >= first; --j)
            _rows.remove(_keys.at(j));
        _keys.remove(first, i - first + 1);
        // Cleared again before the end signal, since a slot may have rebuilt the index after the
        // begin signal and may look up rows in this one.
        _indexed = false;
        endRemoveRows();
        i = first;
    }
    QSet<QString> present(_keys.begin(), _keys.end());
    for (int i = 0; i < keys.size(); ++i) {
        const QString &key = keys.at(i);
        if (i < _keys.size() && _keys.at(i) == key)
            continue;
        if (present.contains(key)) {
            // Rows before i are already final, so the key lies further back. Going from a, b, c to
            // c, a, b takes one move, from 2 to 0.
            const int from = int(_keys.indexOf(key, i));
            beginMoveRows({}, from, from, {}, i);
            _keys.move(from, i);
            _indexed = false;
            endMoveRows();
        } else {
            // A run of new rows goes in at once: a listing of thousands is one insertion.
            int last = i;
            while (last + 1 < keys.size() && !present.contains(keys.at(last + 1)))
                ++last;
            beginInsertRows({}, i, last);
            for (int j = i; j <= last; ++j) {
                _keys.insert(j, keys.at(j));
                _rows.insert(keys.at(j), rows.value(keys.at(j)));
                present.insert(keys.at(j));
            }
            _indexed = false;
            endInsertRows();
            i = last;
        }
    }
    // Values that differ, reported with exactly the roles that changed.
    for (int i = 0; i < _keys.size(); ++i) {
        const QString &key = _keys.at(i);
        const Values &next = rows.value(key);
        Values &current = _rows[key];
        QList<int> roles;
        for (auto it = next.cbegin(); it != next.cend(); ++it) {
            if (current.value(it.key()) != it.value())
                roles.append(it.key());
        }
        if (roles.isEmpty())
            continue;
        // Stored before the signal, because views read data() while handling it.
        current = next;
        const QModelIndex at = index(i);
        emit dataChanged(at, at, roles);
    }
    if (before != _keys.size())
        emit countChanged();
}
