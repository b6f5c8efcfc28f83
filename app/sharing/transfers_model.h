#pragma once

#include "shares.h"
#include "shares_view.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

// The transfer queue as the Transfers tab lists it: one row per transfer, newest first, each
// known by the transfer itself (two uploads of one file into one folder are two rows). Rows are
// inserted, removed and changed one by one as the hub reports them, never reset for one change,
// so that delegates and the scroll position survive progress and new transfers.
class TransfersModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        AppController *controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KeyRole = transfer_roles::KeyRole,
        NameRole = transfer_roles::NameRole,
        StateRole = transfer_roles::StateRole,
        UploadRole = transfer_roles::UploadRole,
        ProgressRole = transfer_roles::ProgressRole,
        StatusRole = transfer_roles::StatusRole,
        ResultRole = transfer_roles::ResultRole,
        IdRole = transfer_roles::IdRole,
        DetailRole = transfer_roles::DetailRole,
        DoneRole = transfer_roles::DoneRole,
        SpeedRole = transfer_roles::FirstFree, // bytes per second, or undefined
        ErrorRole,                             // the failure as it came, or undefined
    };
    Q_ENUM(Role)

    explicit TransfersModel(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    int count() const { return int(_rows.size()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The transfer of a row.
    std::shared_ptr<Download> transferAt(int row) const;

signals:
    void controllerChanged();
    void countChanged();

private:
    ShareHub *_hub() const;
    qint64 _now() const;
    void _inserted(int hubRow);
    void _removed(int hubRow);
    void _updated(const Download *transfer);
    // Names of peers come from the controller: rows whose status line reads otherwise now are
    // reported changed.
    void _renamed();

    QPointer<AppController> _controller;
    // Newest first: the hub's queue in reverse.
    QList<std::shared_ptr<Download>> _rows;
    // The status line each row was last reported with.
    QList<QString> _status;
};
