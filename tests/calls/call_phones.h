#pragma once

// Devices that call each other in one process (see test_call_glue.cpp): the host's recorded
// channels, a device with a WebRTC layer of its own and fast call timers, and the helpers that
// make them contacts and start calls.
#include "async.h"
#include "calls/peer_link.h"
#include "fake_rtc.h"
#include "method_channel.h"
#include "ringer.h"
#include "signaling.h"
#include "test_devices.h"

#include <QtTest>

namespace {
constexpr double kScale = 0.1;

inline QCoro::Task<QVariant> nullAnswer() {
    co_return QVariant();
}

struct HostCall {
    QString channel;
    QString method;
    QVariantMap argument;
};

// The host's end of the background and ringer channels, recording what the app asks of it.
struct RecordingHost {
    QList<HostCall> calls;
    MessengerLink link;
    RecordingHost() {
        for (const QString &channel : {Background::kChannel, Ringer::kChannel}) {
            MethodChannel(channel, &link.host)
                .setMethodCallHandler([this, channel](QString method, QVariant argument) {
                    calls.append({channel, method, argument.toMap()});
                    return nullAnswer();
                });
        }
        Background::attach(&link.app);
    }
    ~RecordingHost() { Background::attach(nullptr); }
    QStringList methods(const QString &channel) const {
        QStringList out;
        for (const auto &c : calls)
            if (c.channel == channel)
                out.append(c.method);
        return out;
    }
    std::optional<HostCall> last(const QString &method) const {
        for (auto it = calls.crbegin(); it != calls.crend(); ++it)
            if (it->method == method && it->channel == Background::kChannel)
                return *it;
        return std::nullopt;
    }
    QCoro::Task<QVariant> callApp(const QString &method, const QVariant &argument) {
        return MethodChannel(Background::kChannel, &link.host).invokeMethod(method, argument);
    }
};

// A device with a WebRTC layer of its own and fast call timers.
struct Phone {
    std::shared_ptr<fake_rtc::Platform> rtc;
    Node node;
    Phone(FakeDnsSdNetwork &network, const QString &label, const QString &name,
          double scale = kScale)
        : rtc(std::make_shared<fake_rtc::Platform>(label)),
          node(network, label, name, nullptr, [this, scale](Environment &env) {
              env.rtc = rtc;
              env.callTimeScale = scale;
          }) {}
    AppController *operator->() const { return node.c.get(); }
    QString id() const { return node.id(); }
    Call *call() const { return node.c->call; }
    QString state() const { return call() ? call()->stateName() : QStringLiteral("none"); }
    QString reason() const { return call() ? call()->endReasonText() : QString(); }
    // The call records of a conversation, as {result, video, dropIn} texts.
    QList<CallRecord> records(const QString &conversation) const {
        QList<CallRecord> out;
        for (const auto &m : node.c->thread(conversation))
            if (const auto record = m->call())
                out.append(*record);
        return out;
    }
    std::shared_ptr<Message> lastCallItem(const QString &conversation) const {
        std::shared_ptr<Message> found;
        for (const auto &m : node.c->thread(conversation))
            if (m->isCall())
                found = m;
        return found;
    }
};

inline void befriend(Phone &a, Phone &b) {
    meet({&a.node, &b.node});
    await(a->contactForPeer(*a->discovery->peerById(b.id())));
    await(b->contactForPeer(*b->discovery->peerById(a.id())));
}

inline std::optional<QString> startCall(Phone &from, const QString &to, bool dropIn = false,
                                        bool video = false) {
    return await(from->startCall(to, dropIn, video));
}

// A channel from `from` to `to`'s signalling route, with what comes back on it.
struct RawChannel {
    SignalChannel *channel = nullptr;
    QList<QJsonObject> got;
    bool closed = false;
    RawChannel(Phone &from, Phone &to) {
        channel = await(from->_dialForCall(to.id()));
        if (!channel)
            return;
        channel->onMessage([this](const QJsonObject &m) { got.append(m); });
        channel->setOnClosed([this] { closed = true; });
    }
    ~RawChannel() { delete channel; }
    bool gotType(const QString &type) const {
        return std::any_of(got.begin(), got.end(),
                           [&](const QJsonObject &m) { return m.value("type") == type; });
    }
};

} // namespace
