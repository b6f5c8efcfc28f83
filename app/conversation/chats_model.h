#pragma once

#include "keyed_list_model.h"

#include <QPointer>

#include "app_controller.h"
#include "day_turn.h"

// The chats list: pinned first, then newest first. Each row is one conversation with its newest
// shown item as raw values (times in ms, sizes in bytes); the screens format them. The row also
// carries what its tile says in words (the second line) and who of a group is here, so that a
// tile binds to its row alone.
class ChatsModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    // Conversations with at least one unread message: what the chats badge counts.
    Q_PROPERTY(int unreadChats READ unreadChats NOTIFY unreadChatsChanged)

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
        PreviewRole,    // the newest item in words, empty without one
        TypingLineRole, // who is typing in words, empty when nobody is
        OnlineRole,     // the presence ring: the peer is here, or someone of the group
        PresentRole,    // members of the group here now, this device left out
        OthersRole,     // members of the group besides this device; 0 without a group held
        LineRole,       // the tile's second line
        LastTimeRole,   // the newest item's time as the list shows it; empty without one
    };
    Q_ENUM(Role)

    explicit ChatsModel(QObject *parent = nullptr);

    QHash<int, QByteArray> roleNames() const override;
    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    int unreadChats() const { return _unreadChats; }
    // Reads the list again now instead of at the end of the current event.
    Q_INVOKABLE void refresh();

signals:
    void controllerChanged();
    void unreadChatsChanged();

private:
    void update();
    // Who is here changes without a notice for the conversation: it is read again for every row.
    void presenceSoon();
    void readPresence(const Conversation &conversation, Values &v);
    static void readTime(Values &v, const QDateTime &now);
    void follow();
    // Reads the rows of these conversations again at the end of the current event; the others
    // keep their values and only take their new place.
    void refreshSoon(const QString &conversationId);
    void refreshAllSoon();

    QPointer<AppController> _controller;
    bool _pending = false;
    bool _ready = false;
    bool _all = true;
    bool _presence = false;
    QSet<QString> _dirty;
    QPointer<LanDiscovery> _discovery;
    // Every row's time is read again at each pass: the pass after midnight changes the times.
    DayTurn _dayTurn;
    PresenceLapse _lapse;
    int _unreadChats = 0;
};
