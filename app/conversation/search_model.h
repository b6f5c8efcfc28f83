#pragma once

#include "keyed_list_model.h"

#include <QPointer>

#include "app_controller.h"

// Search results for `query`: matching items newest first (at most 200), as raw values.
class SearchModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ConversationRole,
        TitleRole, // of the conversation
        KindRole,
        TextRole,
        FileNameRole,
        OutgoingRole,
        SenderNameRole,
        TsRole,
    };
    Q_ENUM(Role)

    explicit SearchModel(QObject *parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;
    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    QString query() const { return _query; }
    void setQuery(const QString &query);
    Q_INVOKABLE void refresh();

signals:
    void controllerChanged();
    void queryChanged();

private:
    void refreshSoon();

    QPointer<AppController> _controller;
    QString _query;
    bool _pending = false;
};
