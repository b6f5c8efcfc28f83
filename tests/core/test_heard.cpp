// What a request teaches a device about its sender: only what its seal vouches for, and only
// when the sealed body is news. Requests are made by hand with a real device's keys and go over
// loopback to another real device; renames and moves go the ordinary way.
#include "test_devices.h"

#include "relay/relay.h"

#include <QTcpServer>

namespace {
// A request of one route as its sender sealed it: sent again as it is, it is a recording.
struct Request {
    QString path;
    QByteArray body;
    HttpHeaders headers;
    bool withOffset = false;

    Reply send(const Node &to, HttpQuery query) const {
        if (withOffset)
            query.add("offset", "0");
        return post(to->port(), path, query, body, headers);
    }
};

HttpQuery queryAs(const Node &from, const QString &name, int port,
                  const std::optional<QString> &avatar = std::nullopt) {
    HttpQuery query;
    query.add("fromId", from.id());
    query.add("fromName", name);
    query.add("fromPort", QString::number(port));
    query.add("fromKey", from->keys()->encodedPublicKey());
    query.add("fromAvatar", avatar.value_or(from->avatarVersion()));
    return query;
}

QJsonObject item(const QString &kind, const QString &senderName, const QString &senderId) {
    QJsonObject map{{"id", newId()},
                    {"kind", kind},
                    {"ts", QDateTime::currentMSecsSinceEpoch()},
                    {"senderId", senderId},
                    {"senderName", senderName}};
    if (kind == "file") {
        map["fileName"] = "note.txt";
        map["fileSize"] = 5;
    } else {
        map["text"] = "hello";
    }
    return map;
}

// The request of `route` from `from` to `to`. `seal` makes what goes on the wire from the
// purpose and the plain map: the sender's own seal, or a forger's. `plain` replaces the map
// the route would carry (for a body that opens but says nothing).
Request requestOf(const QString &route, const Node &from, const Node &to, const QString &senderName,
                  const std::function<QByteArray(const QString &, const QJsonObject &)> &seal,
                  const std::optional<QJsonObject> &plain = std::nullopt) {
    const auto keys = from->keys();
    const QJsonValue none;
    Request request;
    request.path = "/" + route;
    const auto header = [&](const QString &purpose, const QJsonObject &map) {
        request.headers.set("x-corvane-meta", encodeSealedText(seal(purpose, map)).toLatin1());
    };
    if (route == "message") {
        request.body =
            seal("message", plain.value_or(QJsonObject{{"msg", item("text", senderName, from.id())},
                                                       {"group", none}}));
    } else if (route == "file") {
        const QJsonObject msg = item("file", senderName, from.id());
        header("file-meta", plain.value_or(QJsonObject{{"msg", msg}, {"group", none}}));
        request.withOffset = true;
        request.body = await(readAll(keys->sealStream(to.id(), to->keys()->publicKey(),
                                                      "file:" + msg["id"].toString(),
                                                      std::make_unique<BytesSource>("hello"))));
    } else if (route == "sync") {
        request.body = seal("sync", plain.value_or(QJsonObject{{"groups", QJsonObject()}}));
    } else if (route == "relay-store") {
        request.body =
            seal("relay-store", plain.value_or(QJsonObject{{"to", QString(32, 'e')},
                                                           {"id", newId()},
                                                           {"blob", encodeSealedText("held")}}));
    } else if (route == "relay-file") {
        header("relay-file",
               plain.value_or(QJsonObject{
                   {"to", QString(32, 'e')}, {"id", newId()}, {"size", 5}, {"meta", "described"}}));
        request.body = "hello";
    }
    return request;
}

struct Where {
    QString name;
    std::optional<QString> host;
    std::optional<int> port;
    bool operator==(const Where &) const = default;
};
Where whereOf(const Contact &contact) {
    return {contact.name, contact.host, contact.port};
}
char *toString(const Where &where) {
    return QTest::toString(QStringLiteral("%1 at %2:%3")
                               .arg(where.name, where.host.value_or("-"))
                               .arg(where.port.value_or(-1)));
}

// A port nothing listens on just now.
int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

class TestHeard : public QObject {
    Q_OBJECT

private slots:
    // Ada's own request, sent again with another name and port in its query (or as a body
    // that opens but carries nothing, or one that does not open at all), leaves her contact as
    // it was on Bo's device.
    void onlyTheSealVouches_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("kind");
        for (const char *route : {"message", "file", "sync", "relay-store", "relay-file"})
            for (const char *kind : {"recording", "empty", "forged"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(route, kind)))
                    << QString(route) << QString(kind);
    }
    void onlyTheSealVouches() {
        QFETCH(QString, route);
        QFETCH(QString, kind);
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        await(b->relays().save({.mode = RelayMode::everyone}));
        await(a->sendText(b.id(), "hi Bo"));
        QVERIFY(eventually([&] { return b.texts(a.id()) == QStringList{"hi Bo"}; }));
        const Where before{"Ada", "127.0.0.1", a->port()};
        QCOMPARE(whereOf(b->contacts.value(a.id())), before);

        const auto own = [&](const QString &purpose, const QJsonObject &map) {
            return a->keys()->sealJson(b.id(), b->keys()->publicKey(), purpose, map);
        };
        const auto forger = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto forged = [&](const QString &purpose, const QJsonObject &map) {
            return forger->sealJson(b.id(), b->keys()->publicKey(), purpose, map);
        };
        const HttpQuery other = queryAs(a, "Eve", 4444);
        Reply reply;
        if (kind == "recording") {
            const Request request = requestOf(route, a, b, "Ada", own);
            QCOMPARE(request.send(b, a->_fromParams()).status, 200);
            reply = request.send(b, other);
        } else if (kind == "empty") {
            reply = requestOf(route, a, b, "Eve", own, QJsonObject()).send(b, other);
        } else {
            reply = requestOf(route, a, b, "Eve", forged).send(b, other);
            QCOMPARE(reply.status, 403);
            QCOMPARE(reply.json().value("error").toString(), "could not decrypt");
        }
        QVERIFY2(reply.status < 500, reply.body.constData());
        QCOMPARE(whereOf(b->contacts.value(a.id())), before);
        QCOMPARE(whereOf(await(b->store->contacts()).value(0)), before);
    }

    // A new item names its author as it sealed it; that name reaches the contact whatever the
    // query says, and the query's port does not move the contact.
    void aNewItemBringsItsSealedName_data() {
        QTest::addColumn<QString>("route");
        QTest::newRow("message") << "message";
        QTest::newRow("file") << "file";
    }
    void aNewItemBringsItsSealedName() {
        QFETCH(QString, route);
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        await(a->sendText(b.id(), "hi Bo"));
        QVERIFY(eventually([&] { return b.texts(a.id()) == QStringList{"hi Bo"}; }));
        const auto own = [&](const QString &purpose, const QJsonObject &map) {
            return a->keys()->sealJson(b.id(), b->keys()->publicKey(), purpose, map);
        };
        const Request request = requestOf(route, a, b, "Ada Lovelace", own);
        QCOMPARE(request.send(b, queryAs(a, "Eve", 4444)).status, 200);
        QCOMPARE(whereOf(b->contacts.value(a.id())),
                 (Where{"Ada Lovelace", "127.0.0.1", a->port()}));
    }

    // A picture goes when discovery tells of it: a request's empty picture version travels
    // outside the seal.
    void aPictureStaysUntilDiscoverySaysItWent() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        const QByteArray picture = "\x89PNG\r\n\x1a\n" + QByteArray(300, 'p');
        await(a->setAvatar(picture));
        const QString version = AppController::_versionOf(picture);
        QVERIFY(eventually([&] { return b->avatarImages().versionOf(a.id()) == version; }));
        const auto own = [&](const QString &purpose, const QJsonObject &map) {
            return a->keys()->sealJson(b.id(), b->keys()->publicKey(), purpose, map);
        };
        const Request request = requestOf("message", a, b, "Ada", own);
        QCOMPARE(request.send(b, a->_fromParams()).status, 200);
        QCOMPARE(request.send(b, queryAs(a, "Ada", a->port(), "")).status, 200);
        QCOMPARE(b->avatarImages().versionOf(a.id()), version);

        await(a->removeAvatar());
        QVERIFY(eventually([&] { return b->avatarImages().versionOf(a.id()).isEmpty(); }));
    }

    // The ordinary ways: a renamed device's next message brings its new name, and a device
    // that starts again on another port is found there by discovery.
    void aRenameAndAMoveReachTheContact() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        await(a->sendText(b.id(), "hi Bo"));
        QVERIFY(eventually([&] { return b.texts(a.id()).size() == 1; }));
        await(a->rename("Ada Lovelace"));
        await(a->sendText(b.id(), "renamed"));
        QVERIFY(eventually([&] { return b.texts(a.id()).size() == 2; }));
        QCOMPARE(b->contacts.value(a.id()).name, "Ada Lovelace");
        QCOMPARE(b->nameOf(a.id()), "Ada Lovelace");

        const QString aId = a.id();
        a.name = "Ada Lovelace"; // the name it starts again with
        QVERIFY(a.restartOn(freePort()));
        const int moved = a->port();
        QVERIFY(eventually([&] { return b->contacts.value(aId).port == moved; }));
        await(a->sendText(b.id(), "moved"));
        QVERIFY(eventually([&] { return b.texts(aId).size() == 3; }));
        QCOMPARE(whereOf(b->contacts.value(aId)), (Where{"Ada Lovelace", "127.0.0.1", moved}));
    }
};

QTEST_GUILESS_MAIN(TestHeard)
#include "test_heard.moc"
