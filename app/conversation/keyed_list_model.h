#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// A list model of rows known by a key. A new list is applied by rows: rows that went are
// removed, rows that moved are moved, new ones inserted and only the rows whose values differ
// are reported changed, so that views keep their scroll position and delegates.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    int count() const { return int(_keys.size()); }
    // The row of the key, or -1.
    Q_INVOKABLE int rowOf(const QString &key) const;
    const QStringList &keys() const { return _keys; }

signals:
    void countChanged();

protected:
    // One row: each role's value.
    using Values = QHash<int, QVariant>;
    // The values of the row of the key, or null.
    const Values *valuesOf(const QString &key) const {
        const auto it = _rows.constFind(key);
        return it == _rows.constEnd() ? nullptr : &*it;
    }
    // Applies the rows in their new order.
    void apply(const QStringList &keys, const QHash<QString, Values> &rows);
    // Gives the row of the key these values, reporting only the roles that differ; false when no
    // row has that key. One row's change costs that row alone, whatever the list's length.
    bool update(const QString &key, const Values &values);

private:
    // The row of every key, made again after the rows moved.
    const QHash<QString, int> &_rowIndex() const;

    QStringList _keys;
    QHash<QString, Values> _rows;
    mutable QHash<QString, int> _index;
    mutable bool _indexed = false;
};
