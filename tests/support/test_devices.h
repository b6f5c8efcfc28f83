#pragma once

// Devices for tests with several of them in one process: each with its own folder, database and
// device server, finding the others through an in-process DNS-SD registry and talking over
// loopback HTTP with the real sealing.
#include "app_controller.h"
#include "background.h"
#include "fake_dnssd.h"
#include "secure.h"
#include "test_env.h"

#include <QJsonDocument>
#include <QtTest>

#include <functional>

namespace testing_devices {
constexpr int kWait = 30000; // "eventually", generous for a busy machine

inline bool eventually(const std::function<bool()> &condition) {
    return QTest::qWaitFor(condition, kWait);
}

struct Node {
    // With a clock, the device's time is that variable (ms since the epoch). `adjust` changes
    // the environment before the device starts.
    Node(FakeDnsSdNetwork &network, const QString &label, const QString &name,
         const qint64 *clock = nullptr, const std::function<void(Environment &)> &adjust = {})
        : name(name) {
        env = dir.env();
        env.dnsSd = network.factory(label, {"127.0.0.1"});
        if (clock)
            env.now = [clock] { return *clock; };
        if (adjust)
            adjust(env);
        start();
    }
    ~Node() { stop(); }

    void start() {
        c = std::make_unique<AppController>(env);
        await(c->start());
        if (!c->ready)
            qFatal("device did not start: %s", qPrintable(c->startErrorText()));
        await(c->completeOnboarding(false, name, true));
    }
    // Lets running lanes and requests end first: they belong to the controller.
    void stop() {
        if (!c)
            return;
        if (!QTest::qWaitFor([this] { return c->runningLanes.isEmpty(); }, kWait))
            qWarning("a device stops while its lanes still run");
        QTest::qWait(50);
        c.reset();
    }
    void restart() {
        stop();
        start();
    }
    // Starts again with its server on `port`, as a device handed another's address does. The
    // port may stay taken a moment after its last holder let it go; until then the server would
    // take any other.
    bool restartOn(int port) {
        stop();
        env.serverPort = port;
        return eventually([&] {
            start();
            if (c->port() == port)
                return true;
            stop();
            return false;
        });
    }
    AppController *operator->() const { return c.get(); }
    QString id() const { return c->selfId(); }
    bool sees(const Node &other) const { return sees(other.id()); }
    bool sees(const QString &id) const {
        return c->discovery && c->discovery->peerById(id).has_value();
    }
    QStringList texts(const QString &conversation) const {
        QStringList out;
        for (const auto &m : c->thread(conversation))
            out.append(m->body.value_or(QString()));
        return out;
    }
    bool logged(const QString &text) const {
        return std::any_of(c->logLines.begin(), c->logLines.end(),
                           [&](const QString &line) { return line.contains(text); });
    }
    QStringList states(const QString &messageId) const {
        QStringList out;
        for (const auto &d : c->deliveries.value(messageId))
            out.append(d.state);
        return out;
    }

    TestDevice dir;
    Environment env;
    QString name;
    std::unique_ptr<AppController> c;
};

inline void meet(std::initializer_list<Node *> nodes) {
    for (Node *a : nodes)
        for (Node *b : nodes)
            if (a != b)
                QVERIFY2(eventually([&] { return a->sees(*b); }), "devices did not meet");
}

struct Reply {
    int status = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

inline Reply exchange(const QByteArray &method, int port, const QString &path,
                      const HttpQuery &query, std::unique_ptr<ByteSource> body = nullptr,
                      qint64 length = 0, HttpHeaders headers = {}) {
    HttpClient client;
    client.setConnectTimeout(std::chrono::seconds(5));
    client.setResponseTimeout(std::chrono::seconds(30));
    auto response = await(client.send(method, AppController::_uri("127.0.0.1", port, path, query),
                                      headers, std::move(body), length));
    Reply reply;
    reply.status = response->status();
    reply.body = await(readAll(response->body()));
    return reply;
}

inline Reply post(int port, const QString &path, const HttpQuery &query, const QByteArray &body,
                  HttpHeaders headers = {}) {
    return exchange("POST", port, path, query, std::make_unique<BytesSource>(body), body.size(),
                    std::move(headers));
}

// A device that exists only as keys: it speaks to the others by hand.
struct Stranger {
    std::shared_ptr<DeviceKeys> keys = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    QString name = QStringLiteral("Mallory");
    HttpQuery query() const {
        HttpQuery q;
        q.add("fromId", keys->id());
        q.add("fromName", name);
        q.add("fromPort", "9");
        q.add("fromKey", keys->encodedPublicKey());
        return q;
    }
    QByteArray sealFor(const AppController &to, const QString &purpose, const QJsonObject &map) {
        return keys->sealJson(to.selfId(), to.keys()->publicKey(), purpose, map);
    }
};

} // namespace testing_devices
using namespace testing_devices;
