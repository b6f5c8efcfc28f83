#pragma once

// What the chat screen shows of one conversation beside its items (the title, presence, typing,
// whether it can be written to, its settings), and the operations its controls call. Nothing is
// kept: every value is read from the controller again when it notifies, and `changed` fires only
// when one of them differs, so a transfer's progress or a message elsewhere does not rebuild the
// header.

#include "app_controller.h"
#include "day_turn.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class ChatView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY
                   conversationIdChanged)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool group READ group NOTIFY changed)
    Q_PROPERTY(bool legacy READ legacy NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool present READ present NOTIFY changed)
    // "typing…", "Ada is typing…"; empty while nobody types.
    Q_PROPERTY(QString typing READ typing NOTIFY changed)
    // "Here now", "Away · messages wait", "2 of 3 here · 4 members", …
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(int timer READ timer NOTIFY changed)
    Q_PROPERTY(bool pinned READ pinned NOTIFY changed)
    Q_PROPERTY(bool muted READ muted NOTIFY changed)
    // Whether the contact of a one-to-one chat lets this device drop in.
    Q_PROPERTY(bool peerAllowsDropIn READ peerAllowsDropIn NOTIFY changed)
    // Incoming items not yet read.
    Q_PROPERTY(int unread READ unread NOTIFY changed)
    Q_PROPERTY(QString selfId READ selfId NOTIFY changed)
    // The app is in the foreground (the life cycle of the application).
    Q_PROPERTY(bool appInFront READ appInFront NOTIFY appInFrontChanged)

public:
    explicit ChatView(QObject *parent = nullptr);
    ~ChatView() override;

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    QString conversationId() const { return _id; }
    void setConversationId(const QString &id);

    QString title() const { return _state.title; }
    bool group() const { return _state.group; }
    bool legacy() const { return _state.legacy; }
    bool canSend() const { return _state.canSend; }
    bool present() const { return _state.present; }
    QString typing() const { return _state.typing; }
    QString statusLine() const { return _state.statusLine; }
    int timer() const { return int(_state.timer); }
    bool pinned() const { return _state.pinned; }
    bool muted() const { return _state.muted; }
    bool peerAllowsDropIn() const { return _state.dropIn; }
    int unread() const { return _state.unread; }
    QString selfId() const { return _state.selfId; }
    bool appInFront() const;

    // The screen is seen: this conversation becomes the open one, so no notification shows for
    // it and what arrives counts as read.
    Q_INVOKABLE void enter();
    // The screen is no longer seen. The open conversation is given up only while this screen
    // is the one that set it: a newer screen of the same conversation keeps it.
    Q_INVOKABLE void leave();
    Q_INVOKABLE void markRead();
    Q_INVOKABLE void sendText(const QString &text, const QString &replyTo = QString());
    Q_INVOKABLE void setTyping(bool typing);
    Q_INVOKABLE void retry(const QString &messageId);
    Q_INVOKABLE void pause(const QString &messageId);
    Q_INVOKABLE void react(const QString &messageId, const QString &emoji);
    // Whether the message can be shown: "shown", "expired" (its timer ran out, it goes with the
    // next purge), or "missing" (not on this device, or deleted for this device).
    Q_INVOKABLE QString find(const QString &messageId) const;

signals:
    void controllerChanged();
    void conversationIdChanged();
    void changed();
    void appInFrontChanged();

private:
    struct State {
        QString title;
        QString typing;
        QString statusLine;
        QString selfId;
        qint64 timer = 0;
        int unread = 0;
        bool group = false;
        bool legacy = false;
        bool canSend = false;
        bool present = false;
        bool pinned = false;
        bool muted = false;
        bool dropIn = false;
        bool operator==(const State &) const = default;
    };
    State _read();
    void _refresh();

    QPointer<AppController> _controller;
    QString _id;
    State _state;
    int _observer = -1;
    // The unread count walks the whole thread: it is counted again only after a notice about
    // this conversation's items.
    bool _unreadStale = true;
    PresenceLapse _lapse;
};
