#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app_controller.h"

// The activity log, oldest first (or, with `newestFirst`, newest first): a new line is one
// inserted row, and the line that falls off (beyond the controller's newest 300) one removed row.
class LogModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool newestFirst READ newestFirst WRITE setNewestFirst NOTIFY newestFirstChanged)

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
    bool newestFirst() const { return _newestFirst; }
    void setNewestFirst(bool on);
    // Every line in the order the log keeps them, oldest first, one per line.
    Q_INVOKABLE QString allText() const;

signals:
    void controllerChanged();
    void countChanged();
    void newestFirstChanged();

private:
    void append(const QString &line);

    QPointer<AppController> _controller;
    QStringList _lines;
    bool _newestFirst = false;
};
