#include "method_channel.h"

#include <QCoreApplication>
#include <QDebug>

#include <coroutine>
#include <memory>
#include <optional>

namespace {

// Runs fn on the next turn of the event loop. Posted calls run in the order they were posted,
// which keeps messages and answers in order. Without an application (teardown) nothing runs.
void later(std::function<void()> fn) {
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// The answer slot of one message. The sender's callback runs once, later, with the answer; when
// the receiving side lets go of its reply without answering, the answer is "not implemented", so
// a caller never waits on an answer that cannot come.
struct ReplyState {
    BinaryMessenger::Reply deliver;
    bool done = false;

    void answer(const QByteArray &bytes) {
        if (done)
            return;
        done = true;
        if (!deliver)
            return;
        BinaryMessenger::Reply callback = std::move(deliver);
        deliver = {};
        later([callback, bytes] { callback(bytes); });
    }

    ~ReplyState() { answer(QByteArray()); }
};

// Waits for the answer to one message.
class AnswerAwaiter {
public:
    AnswerAwaiter(BinaryMessenger *messenger, QString channel, QByteArray message)
        : _messenger(messenger), _channel(std::move(channel)), _message(std::move(message)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) {
        // Answers always come later through the event loop, so resuming here is never nested
        // inside this call.
        auto answer = _answer;
        _messenger->send(_channel, _message, [answer, waiting](const QByteArray &bytes) {
            *answer = bytes;
            waiting.resume();
        });
    }

    QByteArray await_resume() { return _answer->value_or(QByteArray()); }

private:
    BinaryMessenger *_messenger;
    QString _channel;
    QByteArray _message;
    std::shared_ptr<std::optional<QByteArray>> _answer =
        std::make_shared<std::optional<QByteArray>>();
};

QByteArray errorEnvelope(const QString &code, const QString &message, const QVariant &details) {
    try {
        return StandardMethodCodec::encodeErrorEnvelope(code, message, details);
    } catch (const MethodCodecError &) {
        // Details we cannot encode must not turn an error into no answer.
        return StandardMethodCodec::encodeErrorEnvelope(code, message, QVariant());
    }
}

QCoro::Task<QVariant> invoke(QPointer<BinaryMessenger> messenger, QString channel, QString method,
                             QVariant argument) {
    const MethodCall call{method, argument};
    const QByteArray message = StandardMethodCodec::encodeMethodCall(call);
    if (!messenger)
        throw MethodNotImplemented(channel, method);
    const QByteArray bytes = co_await AnswerAwaiter(messenger.data(), channel, message);
    const MethodResponse response = StandardMethodCodec::decodeEnvelope(bytes);
    switch (response.kind) {
    case MethodResponse::Success:
        co_return response.value;
    case MethodResponse::Error:
        throw MethodChannelError(response.code, response.message, response.details);
    case MethodResponse::NotImplemented:
        break;
    }
    throw MethodNotImplemented(channel, method);
}

QCoro::Task<> serve(MethodChannel::Handler handler, QByteArray message,
                    BinaryMessenger::Reply reply) {
    MethodCall call;
    try {
        call = StandardMethodCodec::decodeMethodCall(message);
    } catch (const MethodCodecError &e) {
        reply(errorEnvelope(QStringLiteral("malformed"), QString::fromUtf8(e.what()), QVariant()));
        co_return;
    }
    QByteArray answer;
    try {
        const QVariant value = co_await handler(call.method, call.argument);
        answer = StandardMethodCodec::encodeSuccessEnvelope(value);
    } catch (const MethodChannelError &e) {
        answer = errorEnvelope(e.code, e.message, e.details);
    } catch (const MethodNotImplemented &) {
        answer = QByteArray();
    } catch (const std::exception &e) {
        answer = errorEnvelope(QStringLiteral("error"), QString::fromUtf8(e.what()), QVariant());
    } catch (...) {
        answer =
            errorEnvelope(QStringLiteral("error"), QStringLiteral("unknown error"), QVariant());
    }
    reply(answer);
}

} // namespace

BinaryMessenger::BinaryMessenger(QObject *parent) : QObject(parent) {}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::link(BinaryMessenger *a, BinaryMessenger *b) {
    for (BinaryMessenger *end : {a, b})
        if (end && end->_peer)
            end->_peer->_peer = nullptr;
    if (a)
        a->_peer = b;
    if (b)
        b->_peer = a;
}

void BinaryMessenger::setMessageHandler(const QString &channel, MessageHandler handler) {
    if (handler)
        _handlers.insert(channel, std::move(handler));
    else
        _handlers.remove(channel);
}

bool BinaryMessenger::hasMessageHandler(const QString &channel) const {
    return _handlers.contains(channel);
}

void BinaryMessenger::send(const QString &channel, const QByteArray &message, Reply reply) {
    auto state = std::make_shared<ReplyState>();
    state->deliver = std::move(reply);
    QPointer<BinaryMessenger> self(this);
    later([self, channel, message, state] {
        BinaryMessenger *target = self ? self->_peer.data() : nullptr;
        if (!target) {
            state->answer(QByteArray());
            return;
        }
        target->_receive(channel, message,
                         [state](const QByteArray &bytes) { state->answer(bytes); });
    });
}

void BinaryMessenger::_receive(const QString &channel, const QByteArray &message, Reply reply) {
    // A copy: the handler may replace or remove itself while it runs.
    const MessageHandler handler = _handlers.value(channel);
    if (!handler) {
        reply(QByteArray());
        return;
    }
    try {
        handler(message, std::move(reply));
    } catch (const std::exception &e) {
        // Nothing may escape into the event loop; the dropped reply answers not implemented.
        qWarning() << "Handler of channel" << channel << "failed:" << e.what();
    } catch (...) {
        qWarning() << "Handler of channel" << channel << "failed";
    }
}

MessengerLink::MessengerLink() {
    BinaryMessenger::link(&app, &host);
}

MethodChannelError::MethodChannelError(QString code_, QString message_, QVariant details_)
    : std::runtime_error(
          (message_.isEmpty() ? code_ : code_ + QStringLiteral(": ") + message_).toStdString()),
      code(std::move(code_)), message(std::move(message_)), details(std::move(details_)) {}

MethodNotImplemented::MethodNotImplemented(QString channel_, QString method_)
    : std::runtime_error(QStringLiteral("No implementation found for method %1 on channel %2")
                             .arg(method_, channel_)
                             .toStdString()),
      channel(std::move(channel_)), method(std::move(method_)) {}

MethodChannel::MethodChannel(QString name, BinaryMessenger *messenger)
    : _name(std::move(name)), _messenger(messenger) {}

void MethodChannel::setMethodCallHandler(Handler handler) {
    if (!_messenger)
        return;
    if (!handler) {
        _messenger->setMessageHandler(_name, {});
        return;
    }
    _messenger->setMessageHandler(
        _name,
        [handler = std::move(handler)](const QByteArray &message, BinaryMessenger::Reply reply) {
            // Runs on its own; it answers through reply when the handler is done.
            serve(handler, message, std::move(reply));
        });
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant argument) const {
    return invoke(_messenger, _name, std::move(method), std::move(argument));
}

void MethodChannel::invokeMethodWithoutReply(const QString &method,
                                             const QVariant &argument) const {
    const QByteArray message = StandardMethodCodec::encodeMethodCall({method, argument});
    if (_messenger)
        _messenger->send(_name, message);
}
