#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app_controller.h"

// The activity log, oldest first: a new line is one inserted row, and the line that falls off
// the front (beyond the controller's newest 300) one removed row.
class LogModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { LineRole = Qt::UserRole + 1 };
    Q_ENUM(Role)

    explicit LogModel(QObject *parent = nullptr);
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    int count() const { return int(_lines.size()); }

signals:
    void controllerChanged();
    void countChanged();

private:
    void append(const QString &line);

    QPointer<AppController> _controller;
    QStringList _lines;
};
