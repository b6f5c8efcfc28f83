#pragma once

#include "shares.h"

#include <QAbstractListModel>
#include <QPointer>

#include <functional>

// The transfer queue as a list for the screens: one row per transfer in queue order, inserted,
// removed and changed row by row as the hub reports them, so that delegates keep their state.
class TransfersModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(ShareHub *hub READ hub WRITE setHub NOTIFY hubChanged)

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        NameRole,
        FolderRole,
        StateRole,  // "queued", "running", "paused", "failed" or "done"
        UploadRole, // an upload rather than a download
        DoneRole,   // bytes so far
        SizeRole,
        ProgressRole, // done / size from 0 to 1; 0 while the size is not known
        SpeedRole,    // bytes per second, or undefined
        ErrorRole,
        ResultRole,
    };
    Q_ENUM(Role)

    explicit TransfersModel(QObject *parent = nullptr);
    // The clock of the speed column; the hub's controller's by default.
    void setClock(std::function<qint64()> now) { _now = std::move(now); }

    ShareHub *hub() const { return _hub; }
    void setHub(ShareHub *hub);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The transfer of a row, for the screen's pause, resume and cancel.
    std::shared_ptr<Download> transferAt(int row) const;
    Q_INVOKABLE void pause(int row);
    Q_INVOKABLE void resume(int row);
    Q_INVOKABLE void cancel(int row);

signals:
    void hubChanged();

private:
    void _inserted(int row);
    void _removed(int row);
    void _updated(const Download *transfer);

    QPointer<ShareHub> _hub;
    QList<std::shared_ptr<Download>> _rows;
    std::function<qint64()> _now;
};
