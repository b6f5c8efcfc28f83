#pragma once

#include "app_controller.h"
#include "day_turn.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QSize>
#include <QTimer>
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
        // The row heads a run: the item above it (older) is missing, from another sender, or a
        // call, event or timer line.
        FirstOfRunRole,
        SenderLabelRole, // the sender's name, with the name the item carries as fallback
        QuoteRole,       // null without a reply; else {present, author, snippet}
        CallRole,        // null unless a valid call record; else {result, video, dropIn, …}
        EventTextRole,   // an event or timer line: who, a blank and what
        FileMissingRole,
        LastProgressRole, // bytes where a paused transfer stopped; -1 when unknown
        ImageSizeRole,    // the picture's size from its file header; invalid when unreadable
        TimeRole,         // the time as lists show it; read again when the date turns
        VoiceRole,        // null unless a voice message; else {ms, wave: levels from 0 to 1}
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
    // Bytes per second of the message's running transfer; -1 while unknown. Not a role: it
    // moves with the progress, whose change the view follows.
    Q_INVOKABLE double speedOf(const QString &messageId) const;
    // The row of the newest incoming item not yet read, or -1.
    Q_INVOKABLE int newestUnreadRow() const;
    // Incoming items not yet read in the rows below `row` (newer than it).
    Q_INVOKABLE int unreadBelow(int row) const;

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
    void onContact(const QString &id);
    void onDayTurned();
    // The row's older neighbour changed: the row may now head a run, or no longer.
    void neighbourChanged(int row);
    bool shows(const Message &message, qint64 now) const;
    int rowOfMessage(const Message &message) const;
    // Removes the rows whose timer ran out and sets the timer for the next one; the purge
    // removes the items later, and the screen does not show them meanwhile.
    void expire();
    void scheduleExpiry(qint64 at);
    QSize pictureSize(const Message &message) const;

    QPointer<AppController> _controller;
    QString _conversationId;
    QList<std::shared_ptr<Message>> _rows; // newest first
    QTimer _expiry;
    DayTurn _dayTurn;
    qint64 _nextExpiry = 0; // ms; 0 when no row has a timer
    // Picture sizes by path: the header is read once, not each time a row comes into view.
    mutable QHash<QString, QSize> _pictureSizes;
    // The names shown for senders so far: a contact notice that leaves a name as it was changes
    // no row.
    mutable QHash<QString, QString> _names;
};
