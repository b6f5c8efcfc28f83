#pragma once

#include "keyed_list_model.h"

#include <QPointer>

#include "app_controller.h"

// The chats list: pinned first, then newest first. Each row is one conversation with its newest
// shown item as raw values (times in ms, sizes in bytes); the screens format them.
class ChatsModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        GroupRole,
        PinnedRole,
        MutedRole,
        UnreadRole,
        TypingRole, // names of who is typing now
        TimerRole,  // disappearing-message seconds, 0 when off
        LastIdRole,
        LastKindRole,
        LastTextRole, // the shown text: an edit's text, else the body
        LastFileNameRole,
        LastMimeRole,
        LastOutgoingRole,
        LastStatusRole,
        LastTsRole,
        LastSenderIdRole,
        LastSenderNameRole,
        LastDeletedRole,
        HasLastRole,
    };
    Q_ENUM(Role)

    explicit ChatsModel(QObject *parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;
    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    // Reads the list again now instead of at the end of the current event.
    Q_INVOKABLE void refresh();

signals:
    void controllerChanged();

private:
    void update();
    // Reads the rows of these conversations again at the end of the current event; the others
    // keep their values and only take their new place.
    void refreshSoon(const QString &conversationId);
    void refreshAllSoon();

    QPointer<AppController> _controller;
    bool _pending = false;
    bool _ready = false;
    bool _all = true;
    QSet<QString> _dirty;
};
