#pragma once

// What the composer, the message actions and the chat's sheets do to one conversation and its
// messages. QML names messages by id; every call finds the message through the controller
// afresh, so that a message deleted or expired meanwhile is simply not acted on. It keeps no
// state of its own besides the conversation it works on.

#include "app_controller.h"

#include <QCoro/QCoroQmlTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class ChatTools : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY
                   conversationIdChanged)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool group READ isGroup NOTIFY conversationIdChanged)
    Q_PROPERTY(bool legacy READ isLegacy NOTIFY changed)
    // A group this device has left, or one it does not hold.
    Q_PROPERTY(bool left READ isLeft NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // The disappearing time in seconds; 0 when off.
    Q_PROPERTY(int timer READ timer NOTIFY changed)
    Q_PROPERTY(bool pinned READ isPinned NOTIFY changed)
    Q_PROPERTY(bool muted READ isMuted NOTIFY changed)
    // A one-to-one chat whose contact lets this device drop in.
    Q_PROPERTY(bool canDropIn READ canDropIn NOTIFY changed)

public:
    explicit ChatTools(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    QString conversationId() const { return _conversationId; }
    void setConversationId(const QString &id);
    int revision() const { return _revision; }
    bool isGroup() const;
    bool isLegacy() const;
    bool isLeft() const;
    QString title() const;
    int timer() const;
    bool isPinned() const;
    bool isMuted() const;
    bool canDropIn() const;

    // What the actions sheet offers for a message: {reactions, reply, forward, copy, info, edit,
    // remove (always true for a message that exists), ownReaction, copyText}. All false for an id
    // the controller does not hold.
    Q_INVOKABLE QVariantMap actionsFor(const QString &messageId, bool canSend) const;
    // "You" for an own message, else the sender's name as this device knows it.
    Q_INVOKABLE QString authorOf(const QString &messageId) const;
    // The text an edit starts from: the edited text, else the body; empty for a deleted message.
    Q_INVOKABLE QString editableText(const QString &messageId) const;
    Q_INVOKABLE bool canDeleteForEveryone(const QString &messageId) const;
    Q_INVOKABLE bool isOutgoing(const QString &messageId) const;
    // {sent, group, seen: [{id, name}], delivered: [{id, name}] without those who have seen it,
    // held: [{id, name}], relay}, as it stands now.
    Q_INVOKABLE QVariantMap messageInfo(const QString &messageId) const;
    // The chats a message can go to: [{id, title, group, subtitle}].
    Q_INVOKABLE QVariantList forwardTargets() const;
    Q_INVOKABLE QString titleOf(const QString &conversationId) const;
    Q_INVOKABLE QString nameOf(const QString &id) const;

    // Each starts the operation and does not wait for it; a failure goes to the activity log.
    Q_INVOKABLE void sendText(const QString &text, const QString &replyTo);
    // The files one after another, in this order, each replying to `replyTo` (none when empty).
    // They go on being sent when the chat is closed meanwhile; one that cannot be read is
    // reported through sendFailed and the others still go. Picked as `photos`, a picture larger
    // than 2560 px on a side goes as a JPEG of at most that size.
    Q_INVOKABLE void sendFiles(const QList<QUrl> &files, const QString &replyTo,
                               bool photos = false);
    // A finished recording (its file, length in milliseconds and 40 levels from 0 to 1).
    Q_INVOKABLE void sendVoice(const QString &path, double ms, const QVariantList &wave,
                               const QString &replyTo);
    Q_INVOKABLE void editMessage(const QString &messageId, const QString &text);
    Q_INVOKABLE void react(const QString &messageId, const QString &emoji);
    Q_INVOKABLE void deleteForMe(const QString &messageId);
    Q_INVOKABLE void deleteForEveryone(const QString &messageId);
    Q_INVOKABLE void setTyping(bool typing);
    Q_INVOKABLE void setDisappearing(int seconds);
    Q_INVOKABLE void setPinned(bool value);
    Q_INVOKABLE void setMuted(bool value);
    // Completes once every copy is queued; gives nothing.
    Q_INVOKABLE QCoro::QmlTask forward(const QString &messageId, const QStringList &targets);

signals:
    void controllerChanged();
    void conversationIdChanged();
    void changed();
    // A picked file could not be sent: the text says which and why.
    void sendFailed(const QString &text);

private:
    void _bump();
    std::shared_ptr<Message> _message(const QString &id) const;

    QPointer<AppController> _controller;
    QString _conversationId;
    int _revision = 0;
};
