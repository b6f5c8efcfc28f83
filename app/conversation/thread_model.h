#pragma once

#include "app_controller.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>

// One conversation's items, newest at row 0, for a list drawn from the bottom up. Driven by the
// controller's notices: an item that arrives is one inserted row, a change is one changed row
// with the roles of what changed, an item deleted for this device or expired one removed row.
class ThreadModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY
                   conversationIdChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        KindRole,
        TextRole, // the shown text: an edit's text, else the body
        BodyRole,
        OutgoingRole,
        TsRole,
        StatusRole,
        SenderIdRole,
        SenderNameRole,
        FileNameRole,
        FileSizeRole, // bytes; -1 when unknown
        FilePathRole,
        MimeRole,
        ProgressRole, // bytes from the start of the file while transferring; -1 otherwise
        ReceivingRole,
        PausedRole,
        ReplyToRole,
        EditedRole,
        DeletedRole,
        ReadRole,
        ReactionsRole, // [{emoji, count, mine}], most chosen first
        SeenByAllRole,
        DeliveredCountRole,
        RecipientCountRole,
        RelayNameRole,
        TtlRole,
        ImageRole,
        VideoRole,
    };
    Q_ENUM(Role)

    explicit ThreadModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    QString conversationId() const { return _conversationId; }
    void setConversationId(const QString &id);
    int count() const { return int(_rows.size()); }
    // The row of the message, or -1.
    Q_INVOKABLE int rowOf(const QString &messageId) const;

    // The roles that show the aspect of a message.
    static QList<int> rolesOf(AppController::MessageAspect what);

signals:
    void controllerChanged();
    void conversationIdChanged();
    void countChanged();

private:
    void reload();
    void onAdded(const QString &conv, const QString &id);
    void onChanged(const QString &id, AppController::MessageAspect what);
    void onRemoved(const QString &conv, const QString &id);
    void onSeen(const QString &conv);

    QPointer<AppController> _controller;
    QString _conversationId;
    QList<std::shared_ptr<Message>> _rows; // newest first
};
