/*
 * Runs AppController and its HTTP and WebSocket parts against real servers and clients on the
 * loopback address, and checks the pure helpers for ports, integers and addresses directly. Device
 * starts a controller; get() and replyOf() send it a request and reduce the answer to "status
 * body", while errorOf() turns an exception into prefixed text, so a test can compare the kind of
 * failure. The table tests for senders and ports share one device, made on first use, and take a
 * new peer identity for each row. Tests that count or edit stored contacts start their own device.
 */
#include "app_controller.h"
#include "signaling.h"
#include "test_env.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

namespace {
// Runs `f` and names the kind of exception by a prefix, or gives an empty string when nothing was
// thrown. The first matching handler wins, so std::exception has to stay last or it would swallow
// the more specific kinds derived from it.
QString errorOf(const std::function<void()> &f) {
    try {
        f();
    } catch (const SecurityException &e) {
        return "security: " + e.message;
    } catch (const Rejected &e) {
        return "rejected: " + e.reason;
    } catch (const HttpUnreachable &e) {
        return "unreachable: " + QString::fromUtf8(e.what());
    } catch (const HttpTimeout &) {
        return "timeout";
    } catch (const HttpError &e) {
        return "http: " + e.message();
    } catch (const std::exception &e) {
        return "error: " + QString::fromUtf8(e.what());
    }
    return {};
}

// Answers every request with a fixed status and body.
class FixedServer {
public:
    // Port 0 lets the system pick a free port, which port() then reports, so several servers can
    // run side by side. Status and body are captured by value because requests arrive after the
    // constructor has returned.
    FixedServer(int status, QByteArray body) {
        _http.setHandler([status, body](std::shared_ptr<HttpRequest> request) {
            return answer(std::move(request), status, body);
        });
        QVERIFY(_http.listen(QHostAddress::LocalHost, 0));
    }
    int port() const { return _http.serverPort(); }

private:
    // A static coroutine called by the handler instead of a handler that is a coroutine itself:
    // parameters are copied into the coroutine frame and live until the answer is sent, which a
    // lambda's captures do not.
    static QCoro::Task<> answer(std::shared_ptr<HttpRequest> request, int status, QByteArray body) {
        request->response().setStatus(status);
        request->response().setContentLength(body.size());
        co_await request->response().end(body);
    }
    HttpServer _http;
};

// The order of the members matters: they are destroyed in reverse, so the controller goes before
// the folder it was started on.
struct Device {
    TestDevice folder;
    std::unique_ptr<AppController> controller;
    // Blocks until start() has finished, so port() and the keys can be used as soon as a Device
    // exists. The default 0 is passed on as the server port; portFallsBackWhenTaken() asks for a
    // fixed one.
    explicit Device(int port = 0) {
        Environment env = folder.env();
        env.serverPort = port;
        controller = std::make_unique<AppController>(env);
        QCoro::waitFor(controller->start());
    }
    AppController *operator->() { return controller.get(); }
};

// Both time-outs are bounded, so a server that does not answer makes the test fail instead of
// hang.
std::unique_ptr<HttpClientResponse> get(int port, const QString &path, const HttpQuery &query) {
    HttpClient client;
    client.setConnectTimeout(std::chrono::seconds(5));
    client.setResponseTimeout(std::chrono::seconds(5));
    return await(client.get(AppController::_uri("127.0.0.1", port, path, query)));
}

// Gives, for example, `404 {"error":"not found"}`. The space is there even without a body, so an
// empty 500 answer reads "500 " with a trailing space.
QString replyOf(std::unique_ptr<HttpClientResponse> response) {
    const int status = response->status();
    const QByteArray body = await(readAll(response->body()));
    return QString::number(status) + " " + QString::fromUtf8(body);
}
} // namespace

class TestPeers : public QObject {
    Q_OBJECT
    std::unique_ptr<Device> _shared;

private slots:
    // Qt Test calls this once after the last test function, so the shared device is shut down
    // within the run and not by the test object's destructor.
    void cleanupTestCase() { _shared.reset(); }

    void senderCheck_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("answer");
        // The two answers tell how far a request got. 400 means that the sender was refused; 404
        // means that the sender was accepted and only the path, which does not exist, was the
        // problem.
        const QString missing = R"(400 {"error":"missing or wrong key"})";
        const QString known = R"(404 {"error":"not found"})";
        QTest::newRow("no identity") << "none"
                                     << "" << missing;
        // A matching id and key are not enough: a device does not take itself as a sender.
        QTest::newRow("own id with own key") << "self"
                                             << "self" << missing;
        // The id and the key are both well formed but belong to different devices, so this row
        // shows that the key is checked against the id.
        QTest::newRow("key of another device") << "peer"
                                               << "other" << missing;
        QTest::newRow("key that is not 32 bytes") << "peer"
                                                  << "short" << missing;
        QTest::newRow("unpadded base64url") << "peer"
                                            << "peer" << known;
        // 32 bytes make 43 base64 characters, or 44 with the one "=" of padding; both forms are
        // accepted.
        QTest::newRow("padded") << "peer"
                                << "padded" << known;
        // This form can hold + and /, which must also survive the encoding of the query.
        QTest::newRow("standard alphabet") << "peer"
                                           << "standard" << known;
        QTest::newRow("no port") << "peer-noport"
                                 << "peer" << known;
    }

    // Builds the query from the names in the row: `who` picks the id and whether a port is sent,
    // `key` picks an entry of the map below.
    void senderCheck() {
        QFETCH(QString, who);
        QFETCH(QString, key);
        QFETCH(QString, answer);
        if (!_shared)
            _shared = std::make_unique<Device>();
        Device &device = *_shared;
        const auto peer = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto other = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const QByteArray raw = peer->publicKey();
        QMap<QString, QString> keys{
            {"self", device->keys()->encodedPublicKey()},
            {"peer", peer->encodedPublicKey()},
            {"other", other->encodedPublicKey()},
            {"short", encodeKey(raw.left(31))},
            {"padded", QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding))},
            {"standard", QString::fromLatin1(raw.toBase64())}};
        HttpQuery query;
        // For "none" the query stays empty: no id, name, port or key.
        if (who != "none") {
            query.add("fromId", who == "self" ? device->selfId() : peer->id());
            query.add("fromName", "Peer");
            if (who != "peer-noport")
                query.add("fromPort", "1234");
            query.add("fromKey", keys.value(key));
        }
        QCOMPARE(replyOf(get(device->port(), "/nowhere", query)), answer);
    }

    // Port text that is not a plain number from 1 to 65535 must not cost the sender its contact;
    // the contact is then made without a port.
    void onlyAUsablePortIsTaken_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<int>("stored"); // the new contact's port, 0 for none
        QTest::newRow("a port") << "53531" << 53531;
        QTest::newRow("the highest") << "65535" << 65535;
        QTest::newRow("one") << "1" << 1;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("negative") << "-1" << 0;
        QTest::newRow("too large") << "99999" << 0;
        QTest::newRow("with a plus") << "+80" << 0;
        QTest::newRow("with a space") << " 81" << 0;
        QTest::newRow("a word") << "http" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void onlyAUsablePortIsTaken() {
        QFETCH(QString, given);
        QFETCH(int, stored);
        if (!_shared)
            _shared = std::make_unique<Device>();
        Device &device = *_shared;
        // A new identity for each row, because the device is shared and a contact left by an
        // earlier row would no longer be a first word.
        const auto peer = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto hello = [&](const QString &port) {
            HttpQuery query;
            query.add("fromId", peer->id());
            query.add("fromName", "Peer");
            query.add("fromPort", port);
            query.add("fromKey", peer->encodedPublicKey());
            HttpClient client;
            // Sealed for this device and under the name "message", with an empty object as its
            // content, since the port travels in the query and not in the sealed body.
            const QByteArray sealed = peer->sealJson(device->selfId(), device->keys()->publicKey(),
                                                     "message", QJsonObject());
            auto response = await(client.post(
                AppController::_uri("127.0.0.1", device->port(), "/message", query), sealed, {}));
            // Reads the answer to its end before returning, because the checks below expect the
            // contact to exist by then.
            await(readAll(response->body()));
        };
        // A device's first word gives its contact the port it names.
        hello(given);
        QVERIFY(device->contacts.contains(peer->id()));
        // A `stored` of 0 turns into an empty optional, so the row "zero" expects no port at all
        // and not port 0.
        QCOMPARE(device->contacts.value(peer->id()).port,
                 stored ? std::optional(stored) : std::nullopt);
    }

    // Because -1 stands for "refused", the text "-1" cannot be a row here: its value and a refusal
    // would look the same.
    void integersInQueriesArePlain_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("value"); // -1 for none
        QTest::newRow("digits") << "65536" << qint64(65536);
        QTest::newRow("zero") << "0" << qint64(0);
        QTest::newRow("leading zeros") << "007" << qint64(7);
        QTest::newRow("negative") << "-65536" << qint64(-65536);
        QTest::newRow("plus") << "+65536" << qint64(-1);
        QTest::newRow("space before") << " 1" << qint64(-1);
        QTest::newRow("space after") << "1 " << qint64(-1);
        QTest::newRow("hex") << "0x10" << qint64(-1);
        QTest::newRow("fraction") << "1.0" << qint64(-1);
        QTest::newRow("minus alone") << "-" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
        // Any 18 digits fit into a qint64, whose largest value, 9223372036854775807, has 19. The
        // limit goes by length, so 1000000000000000000 is refused although it would fit.
        QTest::newRow("eighteen digits") << "999999999999999999" << qint64(999999999999999999);
        QTest::newRow("nineteen digits") << "1000000000000000000" << qint64(-1);
    }
    void integersInQueriesArePlain() {
        QFETCH(QString, text);
        QFETCH(qint64, value);
        QCOMPARE(plainInteger(text).value_or(-1), value);
    }

    // A lower score is better. The expected scores behave like sums of a part for the interface
    // name and a part for the address, with a wired card on 10.x as the zero point.
    void addressesAreRankedForReaching_data() {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("score");
        QTest::newRow("Wi-Fi") << "Wi-Fi"
                               << "192.168.1.20" << -3;
        // 12 is 10 for the virtual adapter and 2 for the 172.16/12 range; the rows "name in
        // capitals" and "private 172 on a real card" show the two parts alone.
        QTest::newRow("WSL adapter") << "vEthernet (WSL)"
                                     << "172.20.0.1" << 12;
        QTest::newRow("wired") << "eth0"
                               << "10.0.0.5" << 0;
        QTest::newRow("en0") << "en0"
                             << "10.0.0.6" << -3;
        QTest::newRow("wlan in a longer name") << "wlan0"
                                               << "10.0.0.7" << -3;
        QTest::newRow("link-local") << "eth1"
                                    << "169.254.3.4" << 20;
        // 20 for the link-local address, as on eth1, plus 10 for the virtual interface.
        QTest::newRow("virtual link-local") << "docker0"
                                            << "169.254.3.4" << 30;
        // A 192.168 address costs nothing on the Wi-Fi row, but this network adds 5 to the 10 for
        // the interface name.
        QTest::newRow("host-only network") << "vboxnet0"
                                           << "192.168.56.1" << 15;
        QTest::newRow("carrier-grade NAT") << "tailscale0"
                                           << "100.100.1.1" << 15;
        QTest::newRow("private 172 on a real card") << "eth2"
                                                    << "172.16.0.9" << 2;
        QTest::newRow("just outside 172.16/12") << "eth2"
                                                << "172.32.0.9" << 0;
        // The interface name has to be matched without regard to case.
        QTest::newRow("name in capitals") << "VMware Network Adapter"
                                          << "10.1.1.1" << 10;
    }
    void addressesAreRankedForReaching() {
        QFETCH(QString, interface);
        QFETCH(QString, address);
        QFETCH(int, score);
        QCOMPARE(_addressScore(interface, address), score);
    }

    void ownAddressesBestFirst() {
        // As the system lists them: the Wi-Fi address comes first, ties keep the listed order,
        // loopback and link-local addresses are left out.
        const QList<QPair<QString, QString>> listed{
            {"lo", "127.0.0.1"},     {"vEthernet (WSL)", "172.20.0.1"}, {"eth0", "10.0.0.5"},
            {"eth1", "169.254.9.9"}, {"Wi-Fi", "192.168.1.20"},         {"eth2", "10.0.0.6"}};
        // By score: Wi-Fi has -3, eth0 and eth2 tie at 0 and stay as listed, and the WSL adapter
        // comes last with 12. A sort that is not stable could swap the two tied addresses.
        QCOMPARE(_orderAddresses(listed),
                 QStringList({"192.168.1.20", "10.0.0.5", "10.0.0.6", "172.20.0.1"}));
    }

    // The root path answers an empty query, where senderCheck() shows that other requests need an
    // identity.
    void deviceInfoNeedsNoSender() {
        Device device;
        const auto reply = replyOf(get(device->port(), "/", {}));
        QVERIFY(reply.startsWith("200 "));
        // Cuts off "200 ", the four characters that replyOf() puts before the body.
        const auto info = QJsonDocument::fromJson(reply.mid(4).toUtf8()).object();
        QCOMPARE(info, device->deviceInfo());
        QCOMPARE(info.value("app").toString(), "corvane");
        QCOMPARE(info.value("av").toString(), "");
    }

    void bodyCap() {
        // 33554432 bytes are 32 * 1024 * 1024. A body of exactly that size is still read whole,
        // and one byte more is refused.
        const QByteArray exact(33554432, 'x');
        QCOMPARE(
            await(AppController::_readBody(std::make_unique<BytesSource>(exact, 1 << 20))).size(),
            exact.size());
        const QByteArray over(33554433, 'x');
        QCOMPARE(errorOf([&] {
                     await(AppController::_readBody(std::make_unique<BytesSource>(over, 1 << 20)));
                 }),
                 "security: body too large");
    }

    // "rejected" marks a final answer and "http" one worth another try. The rule does not follow
    // the status classes: 409 is retried unlike 400 and 404, and 204 is not taken as success.
    void statusRules_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("200") << 200 << "";
        QTest::newRow("404 is final") << 404 << R"(rejected: {"error":"not a member"})";
        QTest::newRow("400 is final") << 400 << R"(rejected: {"error":"not a member"})";
        QTest::newRow("409 is retried") << 409 << "http: HTTP 409";
        QTest::newRow("204 is retried") << 204 << "http: HTTP 204";
        QTest::newRow("500 is retried") << 500 << "http: HTTP 500";
    }

    void statusRules() {
        QFETCH(int, status);
        QFETCH(QString, error);
        // An HTTP 204 answer has no body, so that row must be served an empty one.
        FixedServer server(status, status == 204 ? QByteArray() : R"({"error":"not a member"})");
        auto response = get(server.port(), "/", {});
        QCOMPARE(errorOf([&] { await(AppController::_checkResponse(std::move(response))); }),
                 error);
    }

    void fetchInfoFailures() {
        FixedServer other(200, R"({"app":"something else"})");
        // Valid JSON from a server of another kind: the content of the answer decides, not its
        // status 200.
        QCOMPARE(errorOf([&] { await(AppController::_fetchInfo("127.0.0.1", other.port())); }),
                 "error: not a Tolvia device");
        // The byte 0xff cannot occur in UTF-8. Only the prefix of the failure is compared, not the
        // wording after it.
        FixedServer junk(200, "\xff\xfe not text");
        QVERIFY(errorOf([&] {
                    await(AppController::_fetchInfo("127.0.0.1", junk.port()));
                }).startsWith("error: "));

        // Nobody listens: unreachable, told apart from a refusal.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        // Read before close(), since a closed server no longer reports its port. Listening first
        // yields a number that was free a moment ago.
        const int port = closed.serverPort();
        closed.close();
        QVERIFY(errorOf([&] {
                    await(AppController::_fetchInfo("127.0.0.1", port));
                }).startsWith("unreachable: "));

        // A peer that accepts and never answers runs into the 5 s response time-out.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket *> held;
        // Accepts the connection and then leaves it alone, so connecting succeeds and only the
        // wait for a response can run out. The sockets belong to the server object, which deletes
        // them.
        connect(&silent, &QTcpServer::newConnection,
                [&] { held << silent.nextPendingConnection(); });
        QCOMPARE(
            errorOf([&] { await(AppController::_fetchInfo("127.0.0.1", silent.serverPort())); }),
            "timeout");
    }

    // Goes through the three cases of _keyOf() with one address: an unknown id, a contact that has
    // no key yet, and an id that the answering device's key does not fit.
    void keyOfFetchesAndKeepsItForContacts() {
        Device a, b;
        const PeerAddress address{"127.0.0.1", b->port()};
        // Not a contact: fetched, not kept.
        QCOMPARE(await(a->_keyOf(b->selfId(), address)), b->keys()->publicKey());
        QVERIFY(!a->contacts.contains(b->selfId()));
        // A contact without a key gets the fetched one, saved in the store.
        Contact contact;
        contact.id = b->selfId();
        contact.name = "B";
        // Put only into the map in memory, so the one contact read from the store below was
        // written there by _keyOf().
        a->contacts.insert(contact.id, contact);
        QCOMPARE(await(a->_keyOf(b->selfId(), address)), b->keys()->publicKey());
        QCOMPARE(a->contacts[b->selfId()].publicKey, std::optional(b->keys()->publicKey()));
        const auto stored = await(a->store->contacts());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().publicKey, std::optional(b->keys()->publicKey()));
        // A device that answers with the key of another id has no usable key for this one.
        QCOMPARE(errorOf([&] { await(a->_keyOf(QString(32, 'c'), address)); }),
                 "rejected: no encryption key (old version or another device)");
    }

    // Hears from the same id twice. The second time must update the first contact and not add
    // another, taking over the new name.
    void heardFromRecordsTheSender() {
        Device a;
        const auto peer = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        Sender sender{peer->id(),          "Peer", peer->publicKey(),
                      QString("10.0.0.9"), 4000,   QString("abcd")};
        await(a->_heardFrom(sender));
        sender.port.reset();
        sender.name = "Peer renamed";
        await(a->_heardFrom(sender));
        const auto stored = await(a->store->contacts());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().name, "Peer renamed");
        QCOMPARE(stored.first().host, std::optional<QString>("10.0.0.9"));
        QCOMPARE(stored.first().port, std::optional(4000)); // a missing port keeps the stored one
        QCOMPARE(stored.first().publicKey, std::optional(peer->publicKey()));
        // The sender carries no time of its own, so a value above zero shows that _heardFrom() set
        // it.
        QVERIFY(stored.first().lastSeen > 0);
    }

    // An address needs both a host and a port. A contact with only a host gives none, and neither
    // does an id that is not a contact.
    void addressOf() {
        Device a;
        Contact contact;
        contact.id = QString(32, 'd');
        contact.name = "D";
        contact.host = "10.0.0.7";
        a->contacts.insert(contact.id, contact);
        QVERIFY(!a->_addressOf(contact.id));
        a->contacts[contact.id].port = 53530;
        const auto address = a->_addressOf(contact.id);
        QVERIFY(address);
        QCOMPARE(address->host, "10.0.0.7");
        QCOMPARE(address->port, 53530);
        QVERIFY(!a->_addressOf("unknown"));
    }

    void fromParamsIdentifyThisDevice() {
        Device a;
        const HttpQuery query = a->_fromParams();
        QCOMPARE(query.value("fromId"), std::optional(a->selfId()));
        QCOMPARE(query.value("fromName"), std::optional(a->selfName()));
        QCOMPARE(query.value("fromPort"), std::optional(QString::number(a->port())));
        QCOMPARE(query.value("fromKey"), std::optional(a->keys()->encodedPublicKey()));
        // An empty value is not the same as a missing one: the field must be present even though
        // it holds nothing.
        QCOMPARE(query.value("fromAvatar"), std::optional(QString()));
        // A name with reserved characters reaches the other side unchanged.
        Device b;
        // Unescaped, & would end the name early, + could be read as a space and % would begin an
        // escape sequence. The 404 below means, as in senderCheck(), that the sender was still
        // accepted.
        await(b->rename("Zoë & co + 100%"));
        const auto reply = replyOf(get(a->port(), "/x", b->_fromParams()));
        QCOMPARE(reply, R"(404 {"error":"not found"})");
    }

    void failingHandlerAnswers500() {
        SignalServer server([](std::shared_ptr<HttpRequest>) -> QCoro::Task<> { co_return; },
                            [](std::shared_ptr<HttpRequest>) -> QCoro::Task<> {
                                // Thrown in the second handler, the one that receives plain
                                // requests.
                                throw std::runtime_error("handler broke");
                                // Never reached, but it makes the lambda a coroutine. Without it
                                // the exception would leave the call itself instead of being kept
                                // in the returned task.
                                co_return;
                            });
        await(server.start());
        QCOMPARE(replyOf(get(server.port(), "/", {})), "500 ");
        // Asked twice, because a handler that fails must not bring the server down. The compared
        // text has nothing after the space, so the exception's message is not sent out.
        QCOMPARE(replyOf(get(server.port(), "/", {})), "500 ");
    }

    void portFallsBackWhenTaken() {
        QTcpServer squatter;
        // Listening fails when something else on the machine already holds the port. The device
        // must then still get a port, but which one is not checked.
        const bool took = squatter.listen(QHostAddress::AnyIPv4, SignalServer::kPort);
        Device a(SignalServer::kPort);
        QVERIFY(a->port() > 0);
        if (took)
            QVERIFY(a->port() != SignalServer::kPort);
    }

    // The address carries no fromId or fromKey, so the device must not keep the connection. The
    // socket gets up to 10 seconds to end up unconnected.
    void upgradeWithoutSenderIsRefused() {
        Device a;
        QWebSocket socket;
        QUrl url(QStringLiteral("ws://127.0.0.1:%1/signal").arg(a->port()));
        socket.open(url);
        QTRY_VERIFY_WITH_TIMEOUT(socket.state() == QAbstractSocket::UnconnectedState, 10000);
    }

    void signalChannelKeepsOrderAndCloseRules() {
        const auto keysA = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto keysB = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        // Makes a sealing function for one direction. The shared pointers are captured by value,
        // so the keys live as long as the channel that holds the function.
        const auto sealer = [](std::shared_ptr<DeviceKeys> own, std::shared_ptr<DeviceKeys> peer) {
            return [own, peer](const QByteArray &bytes) {
                return own->seal(peer->id(), peer->publicKey(), "signal", bytes);
            };
        };
        const auto openOnB = [keysA, keysB](const QByteArray &sealed) {
            return keysB->open(keysA->id(), keysA->publicKey(), "signal", sealed);
        };
        QWebSocketServer wsServer("test", QWebSocketServer::NonSecureMode);
        QVERIFY(wsServer.listen(QHostAddress::LocalHost, 0));
        SignalChannel *serverSide = nullptr;
        connect(&wsServer, &QWebSocketServer::newConnection, [&] {
            // The constructor takes the opening function before the sealing one, while connect()
            // takes them the other way round. Here B opens what A sealed and seals for A.
            serverSide =
                new SignalChannel(wsServer.nextPendingConnection(), openOnB, sealer(keysB, keysA));
        });
        SignalChannel *client = await(SignalChannel::connect(
            "127.0.0.1", wsServer.serverPort(), HttpQuery{}, sealer(keysA, keysB),
            [keysA, keysB](const QByteArray &sealed) {
                return keysA->open(keysB->id(), keysB->publicKey(), "signal", sealed);
            }));
        // connect() can finish before the server has handed out its socket, so the pointer set in
        // the callback has to be waited for.
        QTRY_VERIFY(serverSide);
        int clientClosed = 0;
        client->setOnClosed([&] { ++clientClosed; });

        for (int i = 0; i < 3; ++i)
            client->send({{"n", i}});
        // Gives the three messages time to arrive while no handler is set. They have to be kept
        // and handed over in order once onMessage() is called.
        QTest::qWait(100);
        QList<int> got;
        serverSide->onMessage([&](const QJsonObject &map) { got << map.value("n").toInt(); });
        QTRY_COMPARE(got, (QList<int>{0, 1, 2}));
        // Sent after the handler was set, so this one shows direct delivery following the kept
        // messages.
        client->send({{"n", 3}});
        QTRY_COMPARE(got.size(), 4);

        // The other side closing runs onClosed once; a local close does not.
        int serverClosed = 0;
        serverSide->setOnClosed([&] { ++serverClosed; });
        await(serverSide->close());
        QTRY_COMPARE(clientClosed, 1);
        QCOMPARE(serverClosed, 0);
        client->send({{"n", 4}}); // dropped once closed
        // Leaves time for a second, wrong call of onClosed to show before the count is checked
        // again.
        QTest::qWait(50);
        QCOMPARE(clientClosed, 1);
        delete client;
        delete serverSide;
    }

    // Sends four frames that must be dropped and then a valid one. The connection has to survive
    // the bad frames and deliver the last.
    void signalChannelDropsFramesItCannotOpen() {
        const auto keysA = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto keysB = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        QWebSocketServer wsServer("test", QWebSocketServer::NonSecureMode);
        QVERIFY(wsServer.listen(QHostAddress::LocalHost, 0));
        QWebSocket *raw = nullptr;
        connect(&wsServer, &QWebSocketServer::newConnection,
                [&] { raw = wsServer.nextPendingConnection(); });
        SignalChannel *client = await(SignalChannel::connect(
            "127.0.0.1", wsServer.serverPort(), HttpQuery{}, [](const QByteArray &b) { return b; },
            [keysA, keysB](const QByteArray &sealed) {
                return keysA->open(keysB->id(), keysB->publicKey(), "signal", sealed);
            }));
        QTRY_VERIFY(raw);
        QList<QJsonObject> got;
        client->onMessage([&](const QJsonObject &map) { got << map; });
        raw->sendBinaryMessage("junk");
        // Sealed correctly and for the right name, but the content is a JSON array, and a message
        // has to be an object.
        raw->sendBinaryMessage(keysB->seal(keysA->id(), keysA->publicKey(), "signal", "[1,2]"));
        // The same keys with another name: sealed as "other", it does not open as "signal".
        raw->sendBinaryMessage(keysB->seal(keysA->id(), keysA->publicKey(), "other", "{}"));
        // Would be a valid object, but it comes as a text frame and not as a sealed binary one.
        raw->sendTextMessage("{}");
        raw->sendBinaryMessage(
            keysB->seal(keysA->id(), keysA->publicKey(), "signal", R"({"type":"bye"})"));
        // WebSocket frames keep their order, so once "bye" has arrived the four before it have
        // been handled. A size of 1 therefore means that they were dropped and are not merely
        // late.
        QTRY_COMPARE(got.size(), 1);
        QCOMPARE(got.first().value("type").toString(), "bye");
        delete client;
    }
};

// Runs the tests with a QCoreApplication and no GUI; its event loop drives the servers and
// clients, which share this thread.
QTEST_GUILESS_MAIN(TestPeers)
#include "test_peers.moc"
