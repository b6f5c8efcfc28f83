#pragma once

// One device for the fuzz targets that drive the app logic: a real controller with its real
// store (a SQLite file in a folder of its own, in memory when /dev/shm is there), a fixed identity
// and a fixed clock, and a known state to start every input from: two contacts that share a
// group with it, a group it has left, and a few stored items. Three other devices exist as keys
// only: Bob and Carol (its contacts and group members) and Dave, whom it has never met.
//
// The controller is not started: it listens on no port and discovers nobody. Targets that go
// through the route table serve it on a loopback port of their own (serve()).

#include "fuzz_support.h"

#include "app_controller.h"
#include "http.h"
#include "identity.h"
#include "secure.h"
#include "store.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QTemporaryDir>

#include <memory>

namespace fuzz {

constexpr qint64 kNow = 1'700'000'000'000;
inline const QString kGroup = QStringLiteral("g_00000000000000aa");
inline const QString kLeftGroup = QStringLiteral("g_00000000000000bb");
inline const QString kOutsideGroup = QStringLiteral("g_00000000000000cc");

struct Device {
    std::shared_ptr<DeviceKeys> keys;
    QString name;
    QString id() const { return keys->id(); }
    QByteArray key() const { return keys->publicKey(); }
};

inline Device &device(int which) {
    static Device devices[] = {
        {DeviceKeys::fromSeed(QByteArray(32, 'b')), QStringLiteral("Bob")},
        {DeviceKeys::fromSeed(QByteArray(32, 'c')), QStringLiteral("Carol")},
        {DeviceKeys::fromSeed(QByteArray(32, 'd')), QStringLiteral("Dave")},
    };
    return devices[which % 3];
}
inline Device &bob() {
    return device(0);
}
inline Device &carol() {
    return device(1);
}
inline Device &dave() {
    return device(2);
}

template <typename T> T await(QCoro::Task<T> task) {
    std::exception_ptr error;
    auto value = run(std::move(task), error);
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}
inline void await(QCoro::Task<> task) {
    std::exception_ptr error;
    run(std::move(task), error);
    if (error)
        std::rethrow_exception(error);
}

// Everything of the controller an incoming payload may change, in memory and in the store.
struct State {
    QHash<QString, Contact> contacts;
    QHash<QString, Group> groups;
    QMap<QString, Message> messages;
    QMap<QString, QStringList> threads, ops, pendingOps;
    QHash<QString, OrderedMap<QString, qint64>> typing;
    QHash<QString, QList<Delivery>> deliveries;
    QHash<QString, QHash<QString, qint64>> readMarks;
    QHash<QString, QString> lastReceipt;
    QSet<QString> receiptTimers, syncing;
    QHash<QString, qint64> disappearing;
    QStringList log;
    int revision = 0;
    // The store's rows.
    QList<Contact> storedContacts;
    QList<Group> storedGroups;
    QList<Message> storedMessages;
    QList<Delivery> storedDeliveries;

    // The first part that differs, or none.
    std::optional<const char *> differs(const State &o) const {
        if (contacts != o.contacts)
            return "contacts";
        if (groups != o.groups)
            return "groups";
        if (messages != o.messages)
            return "messages";
        if (threads != o.threads)
            return "threads";
        if (ops != o.ops || pendingOps != o.pendingOps)
            return "changes";
        if (typing != o.typing)
            return "typing";
        if (deliveries != o.deliveries)
            return "deliveries";
        if (readMarks != o.readMarks || lastReceipt != o.lastReceipt ||
            receiptTimers != o.receiptTimers)
            return "read marks";
        if (syncing != o.syncing)
            return "syncing";
        if (disappearing != o.disappearing)
            return "timers";
        if (log != o.log)
            return "log";
        if (revision != o.revision)
            return "notifications";
        if (storedContacts != o.storedContacts)
            return "stored contacts";
        if (storedGroups != o.storedGroups)
            return "stored groups";
        if (storedMessages != o.storedMessages)
            return "stored messages";
        if (storedDeliveries != o.storedDeliveries)
            return "stored deliveries";
        return std::nullopt;
    }
};

inline QMap<QString, QStringList>
idsOf(const QHash<QString, QList<std::shared_ptr<Message>>> &lists) {
    QMap<QString, QStringList> out;
    for (auto it = lists.begin(); it != lists.end(); ++it) {
        QStringList ids;
        for (const auto &m : it.value())
            ids.append(m->id);
        if (!ids.isEmpty())
            out.insert(it.key(), ids);
    }
    return out;
}

class Rig {
public:
    Rig() { build(); }

    AppController &c() { return *_c; }
    QString selfId() const { return _c->selfId(); }

    State snapshot() {
        AppController &c = *_c;
        State s;
        s.contacts = c.contacts;
        s.groups = c.groups;
        for (const auto &m : std::as_const(c.messages))
            s.messages.insert(m->id, *m);
        s.threads = idsOf(c.threads);
        s.ops = idsOf(c.ops);
        s.pendingOps = idsOf(c.pendingOps);
        for (auto it = c.typing.begin(); it != c.typing.end(); ++it)
            if (!it->isEmpty())
                s.typing.insert(it.key(), *it);
        s.deliveries = c.deliveries;
        s.readMarks = c.readMarks;
        s.lastReceipt = c.lastReceipt;
        for (auto it = c.receiptTimers.begin(); it != c.receiptTimers.end(); ++it)
            s.receiptTimers.insert(it.key());
        s.syncing = c.syncing;
        s.disappearing = c.disappearing;
        s.log = c.logLines;
        s.revision = c.revision();
        s.storedContacts = await(c.store->contacts());
        s.storedGroups = await(c.store->groups());
        s.storedMessages = await(c.store->messages());
        s.storedDeliveries = await(c.store->deliveries());
        return s;
    }

    // What holds after every payload, accepted or not: memory and store tell the same story.
    void checkConsistent() {
        AppController &c = *_c;
        const QList<Message> stored = await(c.store->messages());
        check(stored.size() == c.messages.size(), "memory and store hold different items");
        for (const Message &row : stored) {
            const auto it = c.messages.constFind(row.id);
            check(it != c.messages.constEnd(), "a stored item is not in memory");
            check((*it)->toRow() == row.toRow(), "an item in memory differs from its row");
            check(!(*it)->isLocal() || (*it)->outgoing, "a local kind arrived from elsewhere");
        }
        const QList<Group> storedGroups = await(c.store->groups());
        check(storedGroups.size() == c.groups.size(), "memory and store hold different groups");
        for (const Group &g : storedGroups)
            check(c.groups.value(g.id) == g, "a group in memory differs from its row");
        for (const auto &[conv, list] : c.threads.asKeyValueRange())
            for (qsizetype i = 1; i < list.size(); ++i)
                check(list[i - 1]->ts <= list[i]->ts, "a thread is out of order");
    }

    // Back to the known state, when an accepted payload changed it. The store is made anew.
    void restore() {
        if (_changed) {
            _c.reset();
            build();
        }
    }
    void markChanged() { _changed = true; }
    // Marks the state changed when anything but the log and the notification count moved.
    void noteChanges(State before, const State &after) {
        before.log = after.log;
        before.revision = after.revision;
        if (before.differs(after))
            _changed = true;
    }
    bool changedSinceBuild(const State &now) const { return now.differs(_baseline).has_value(); }
    const State &baseline() const { return _baseline; }

    // Serves the controller's route table on a loopback port; the handler's end is awaited by
    // request(), so the checks after it see everything the route did.
    quint16 serve() {
        if (!_server) {
            _server = std::make_unique<HttpServer>();
            _server->setHandler([this](std::shared_ptr<HttpRequest> request) {
                return handle(std::move(request));
            });
            check(_server->listen(QHostAddress::LocalHost, 0), "cannot listen on loopback");
        }
        return _server->serverPort();
    }

    struct Reply {
        int status = 0;
        QByteArray body;
        bool routed = false; // false when the server refused the request before any route saw it
    };

    // One request as `from` (its identity query, with the port its contact has, so that being
    // heard from changes nothing for Bob and Carol).
    Reply request(const QByteArray &method, const Device &from, const QString &path,
                  const QByteArray &body, HttpHeaders headers = {}, HttpQuery extra = {},
                  std::optional<int> fromPort = 9) {
        HttpQuery query;
        query.add(QStringLiteral("fromId"), from.id());
        query.add(QStringLiteral("fromName"), from.name);
        if (fromPort)
            query.add(QStringLiteral("fromPort"), QString::number(*fromPort));
        query.add(QStringLiteral("fromKey"), from.keys->encodedPublicKey());
        for (const auto &[k, v] : extra.items())
            query.add(k, v);
        _started = _handled = 0;
        HttpClient client;
        client.setConnectTimeout(std::chrono::seconds(5));
        client.setResponseTimeout(std::chrono::seconds(30));
        headers.set("Content-Type", "application/octet-stream");
        const QUrl url = AppController::_uri(QStringLiteral("127.0.0.1"), serve(), path, query);
        Reply reply;
        auto response = await(
            client.send(method, url, headers, std::make_unique<BytesSource>(body), body.size()));
        reply.status = response->status();
        reply.body = await(readAll(response->body()));
        client.close();
        // The route may still be at work after its answer went out.
        while (_handled < _started)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        reply.routed = _started > 0;
        return reply;
    }

private:
    QCoro::Task<> handle(std::shared_ptr<HttpRequest> request) {
        ++_started;
        try {
            co_await _c->_onRequest(request);
        } catch (...) {
            ++_handled;
            throw;
        }
        ++_handled;
    }

    static QString base() {
        static QTemporaryDir dir(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                     ? QStringLiteral("/dev/shm/corvane-fuzz-XXXXXX")
                                     : QDir::tempPath() + QStringLiteral("/corvane-fuzz-XXXXXX"));
        return dir.path();
    }

    void build() {
        _dir = std::make_unique<QTemporaryDir>(base() + QStringLiteral("/rig-XXXXXX"));
        Environment env = Environment::inFolder(_dir->path());
        env.now = [] { return kNow; };
        env.serverPort = 0;
        env.settings->setString(QStringLiteral("key_seed"),
                                QString::fromLatin1(QByteArray(32, 's').toBase64()));
        _c = std::make_unique<AppController>(env);
        AppController &c = *_c;
        c.identity = await(Identity::load(env.settings));
        c.store = await(Store::openAt(env.supportDir));
        const QString self = c.selfId();

        for (Device *d : {&bob(), &carol()}) {
            Contact contact;
            contact.id = d->id();
            contact.name = d->name;
            contact.host = QStringLiteral("127.0.0.1");
            contact.port = 9; // nobody answers there
            contact.lastSeen = kNow;
            contact.publicKey = d->key();
            c.contacts.insert(contact.id, contact);
            await(c.store->saveContact(contact));
        }
        Group group;
        group.id = kGroup;
        group.name = QStringLiteral("Friends");
        group.members.insert(self, c.selfName());
        group.members.insert(bob().id(), bob().name);
        group.members.insert(carol().id(), carol().name);
        group.version = kNow - 5000;
        Group left;
        left.id = kLeftGroup;
        left.name = QStringLiteral("Old friends");
        left.members.insert(bob().id(), bob().name);
        left.version = kNow - 9000;
        left.left = true;
        for (const Group &g : {group, left}) {
            c.groups.insert(g.id, g);
            await(c.store->saveGroup(g));
        }

        auto add = [&](Message m) {
            await(c.store->insertMessage(m));
            c._index(std::make_shared<Message>(m));
        };
        Message text(QStringLiteral("bob1"), bob().id(), false, QStringLiteral("text"), kNow - 4000,
                     MessageStatus::received, bob().id(), QStringLiteral("hello"));
        text.senderName = bob().name;
        add(text);
        Message mine(QStringLiteral("self1"), bob().id(), true, QStringLiteral("text"), kNow - 3000,
                     MessageStatus::delivered, self, QStringLiteral("hi Bob"));
        mine.senderName = c.selfName();
        add(mine);
        Message file(QStringLiteral("bob2"), bob().id(), false, QStringLiteral("file"), kNow - 2500,
                     MessageStatus::received, bob().id(), std::nullopt);
        file.setFileName(QStringLiteral("photo.png"));
        file.setFileSize(70000);
        file.setMime(QStringLiteral("image/png"));
        add(file);
        Message inGroup(QStringLiteral("carol1"), kGroup, false, QStringLiteral("text"),
                        kNow - 2000, MessageStatus::received, carol().id(), QStringLiteral("hey"));
        inGroup.senderName = carol().name;
        add(inGroup);
        Message event(QStringLiteral("self2"), kGroup, true, QStringLiteral("event"), kNow - 6000,
                      MessageStatus::delivered, self, QStringLiteral("created the group"));
        add(event);
        Delivery done{mine.id, bob().id(), QStringLiteral("done"), std::nullopt};
        await(c.store->saveDelivery(done));
        c.deliveries[mine.id].append(done);

        _changed = false;
        _baseline = snapshot();
    }

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<AppController> _c;
    std::unique_ptr<HttpServer> _server;
    State _baseline;
    bool _changed = false;
    int _started = 0;
    int _handled = 0;
};

inline Rig &rig() {
    ensureApplication();
    static Rig *instance = new Rig(); // lives until the process ends
    return *instance;
}

} // namespace fuzz
