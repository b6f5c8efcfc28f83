#pragma once

#include "method_codec.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>
#include <stdexcept>

// One end of the engine's message link between the app logic and the host program. Messages
// are bytes sent on a named channel; what one end sends reaches the handler that the other end
// set for that channel name, so both ends can handle the same channel name independently.
//
// Delivery is always later, through the event loop, never inside send(): a sender is not
// re-entered by the handler it reaches, and messages and answers arrive in the order they were
// sent. A message to a channel without a handler on the other end, to an end that is not linked,
// or whose handler drops its reply without answering, is answered with empty bytes ("not
// implemented").
class BinaryMessenger : public QObject {
    Q_OBJECT

public:
    // Answers one message, at most once; later calls are ignored.
    using Reply = std::function<void(const QByteArray &reply)>;
    using MessageHandler = std::function<void(const QByteArray &message, Reply reply)>;

    explicit BinaryMessenger(QObject *parent = nullptr);
    ~BinaryMessenger() override;

    // Joins two ends; each is linked to at most one other end.
    static void link(BinaryMessenger *a, BinaryMessenger *b);
    BinaryMessenger *peer() const { return _peer; }

    // An empty handler removes the channel's handler.
    void setMessageHandler(const QString &channel, MessageHandler handler);
    bool hasMessageHandler(const QString &channel) const;

    // Sends to the other end; reply, when given, gets its answer.
    void send(const QString &channel, const QByteArray &message, Reply reply = {});

private:
    void _receive(const QString &channel, const QByteArray &message, Reply reply);

    QPointer<BinaryMessenger> _peer;
    QHash<QString, MessageHandler> _handlers;
};

// The two ends of one link, as the engine makes them when the host loads the app logic: the app
// logic talks on app, the host program on host.
class MessengerLink {
public:
    MessengerLink();
    BinaryMessenger app;
    BinaryMessenger host;
};

// The other side answered a call with an error.
class MethodChannelError : public std::runtime_error {
public:
    MethodChannelError(QString code, QString message = {}, QVariant details = {});
    QString code;
    QString message;
    QVariant details;
};

// Nobody on the other side implements the method (no handler, or the handler declined it).
class MethodNotImplemented : public std::runtime_error {
public:
    MethodNotImplemented(QString channel, QString method);
    QString channel;
    QString method;
};

// A named channel of method calls over a messenger, encoded with StandardMethodCodec. The object
// is a light handle: its handler lives in the messenger, and calls in flight need no channel
// object, so it can be made wherever a call is made.
class MethodChannel {
public:
    // Answers a call from the other side. The task's value is the answer. A MethodChannelError it
    // throws is answered as that error, a MethodNotImplemented as not implemented, and any other
    // failure as the error "error" with the failure's text.
    using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant argument)>;

    MethodChannel(QString name, BinaryMessenger *messenger);

    const QString &name() const { return _name; }
    BinaryMessenger *messenger() const { return _messenger; }

    // An empty handler removes it; calls then are answered not implemented.
    void setMethodCallHandler(Handler handler);

    // Calls a method on the other side and gives its answer. Fails with MethodChannelError for an
    // error answer, MethodNotImplemented when nobody answers (also without a messenger), and
    // MethodCodecError when the argument cannot be encoded or the answer is malformed.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {}) const;

    // Calls a method without waiting for any answer. Throws MethodCodecError when the argument
    // cannot be encoded; without a messenger nothing is sent.
    void invokeMethodWithoutReply(const QString &method, const QVariant &argument = {}) const;

private:
    QString _name;
    QPointer<BinaryMessenger> _messenger;
};
