// Nearby discovery and contacts, with several devices on one in-process DNS-SD network.
#include "app_controller.h"
#include "discovery.h"
#include "fake_dnssd.h"
#include "secure.h"
#include "test_env.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {
const QString kType = QStringLiteral("_corvane._tcp");

int countOf(const QStringList &lines, const QString &text) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString &line) {
        return line == text || line.endsWith(QStringLiteral("  ") + text);
    }));
}

// Used to show that something was not logged, where a match on the start also catches endings the
// test doesn't foresee.
bool hasLineStartingWith(const QStringList &lines, const QString &start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.startsWith(start); });
}

// Each call draws a new seed, so ids differ between devices and between runs. Expected texts
// therefore have to be built from the keys at hand, not written out.
std::shared_ptr<DeviceKeys> newKeys() {
    return DeviceKeys::fromSeed(DeviceKeys::newSeed());
}

// The record another device of this system would publish.
FakeDnsSdNetwork::Service serviceOf(const DeviceKeys &keys, const QString &name,
                                    QStringList addresses, int port = 4000) {
    FakeDnsSdNetwork::Service service;
    // The instance name is the name, a middle dot and the first four characters of the id, the
    // same form instanceName() is expected to give.
    service.name = name + QStringLiteral(" \u00B7 ") + keys.id().left(4);
    service.type = kType;
    service.port = port;
    // The "av" entry is present but empty, which a peer reports as an empty string and not as no
    // value. There is no "relay" entry, which reads as false.
    service.txt = {{"id", keys.id().toUtf8()},
                   {"name", name.toUtf8()},
                   {"pk", keys.encodedPublicKey().toUtf8()},
                   {"av", ""}};
    service.addresses = std::move(addresses);
    return service;
}

// Existing entries with the key go first, so a key never appears twice. Without a value that is
// all that happens; with one, the entry moves to the end of the list.
void setTxt(DnsSdTxt &txt, const QByteArray &key, const std::optional<QByteArray> &value) {
    txt.removeIf([&](const auto &entry) { return entry.first == key; });
    if (value)
        txt.append({key, *value});
}

// One LanDiscovery with its own keys on the shared network.
struct Device {
    // Members are initialised in the order they are declared, and this relies on it: the discovery
    // needs the keys, and the backend can be looked up by its label once the factory has been
    // called for the discovery.
    Device(FakeDnsSdNetwork &network, const QString &label, const QString &name,
           QStringList addresses)
        : keys(newKeys()),
          lan(std::make_unique<LanDiscovery>([this](const QString &text) { log << text; },
                                             QString(), keys->id(), keys->encodedPublicKey(), name,
                                             network.factory(label, addresses)())),
          backend(network.device(label)) {
        lan->onPeerSeen = [this](const Peer &peer) { seen << peer; };
        // A short wait between attempts lets the tests see several retries within the time
        // QTRY_VERIFY allows.
        lan->retryMs = 20;
    }
    // The callbacks hold a pointer to this object. Deleting the copy also leaves no implicit move,
    // so that pointer can't go stale.
    Device(const Device &) = delete;

    std::shared_ptr<DeviceKeys> keys;
    // Declared before the discovery, so the log and the seen list exist when its callbacks first
    // run and are destroyed after it.
    QStringList log;
    QList<Peer> seen;
    std::unique_ptr<LanDiscovery> lan;
    // Borrowed from the network for switching this device's daemon on and off; this struct does
    // not delete it.
    FakeDnsSdBackend *backend;
};

// The failure text of a task, or none when it succeeded. (An exception must not escape into
// QCoro::waitFor, which would then never return.)
template <typename T> QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<T> task) {
    try {
        // The task's result is dropped here. A test that also wants the value has to store it from
        // inside the task, as addAndKeep does.
        co_await std::move(task);
    } catch (const std::exception &e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return std::nullopt;
}

struct Controller {
    // The fake network and clock must be in the environment before the controller is built from
    // it. When the constructor returns, the controller has started and finished onboarding as
    // "Ada".
    explicit Controller(FakeDnsSdNetwork &network, const QString &label = "me") {
        env = device.env();
        env.dnsSd = network.factory(label, {"10.9.0.1"});
        // The clock reads the member at each call, so a test moves time by assigning to it. The
        // lambda holds this object's address, which must therefore stay put.
        env.now = [this] { return now; };
        c = std::make_unique<AppController>(env);
        QCoro::waitFor(c->start());
        QCoro::waitFor(c->completeOnboarding(false, "Ada", true));
    }

    TestDevice device;
    Environment env;
    qint64 now = 1'800'000'000'000;
    // Declared last and so destroyed first, while the clock value and the test device it was built
    // on still exist.
    std::unique_ptr<AppController> c;
};
} // namespace

class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    void devicesFindEachOtherButNotThemselves() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        Device b(network, "b", "Bo", {"10.0.0.2"});
        // The first argument is the port to advertise, the second whether to advertise at all.
        // Browsing goes on in both cases, as the tests that pass false show.
        QCoro::waitFor(a.lan->start(1111, true));
        QCoro::waitFor(b.lan->start(2222, true));
        // Sightings come through the event loop and may arrive after start() has finished, so they
        // are waited for rather than compared at once.
        QTRY_COMPARE(a.seen.size(), 1);
        QTRY_COMPARE(b.seen.size(), 1);

        // A reference into the list, valid as long as nothing is appended. The checks below don't
        // run the event loop, so no new sighting can come in between.
        const Peer &bo = a.seen.first();
        QCOMPARE(bo.id, b.keys->id());
        QCOMPARE(bo.name, "Bo");
        QCOMPARE(bo.publicKey, b.keys->publicKey());
        QCOMPARE(bo.address(), "10.0.0.2:2222");
        // The empty "av" entry arrives as a present but empty string. Comparing with an empty
        // optional would fail.
        QCOMPARE(bo.avatarVersion, std::optional<QString>(""));
        QVERIFY(!bo.relay);
        // The stored peer equals the one handed to the callback in full, not just in its id.
        QCOMPARE(a.lan->peerById(b.keys->id()), bo);

        const QString adaName = a.lan->instanceName();
        QCOMPARE(adaName, "Ada \u00B7 " + a.keys->id().left(4));
        QVERIFY(a.log.contains("Advertising " + adaName + " on port 1111"));
        QVERIFY(a.log.contains("Found " + b.lan->instanceName() + ", resolving"));
        QVERIFY(a.log.contains("Peer Bo at 10.0.0.2:2222"));
        // Its own advertisement is seen by its own browser and passed over without a word.
        QVERIFY(!hasLineStartingWith(a.log, "Found " + adaName));
        QCOMPARE(a.lan->peers().size(), 1);
        QCOMPARE(a.lan->status, "Searching");
        QVERIFY(!a.lan->error);
        QVERIFY(a.lan->advertising);
    }

    void resolvedServices_data() {
        // The variant names the one change made to an otherwise valid record; an empty variant
        // leaves the TXT entries alone, and the row then varies only the addresses or host name.
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("address"); // of the peer made, empty for none
        QTest::addColumn<QString>("line");    // logged after "Found", empty for none

        const QString peerLine = "Peer Cy at %1";
        // The IPv6 address comes first in the list and still loses, so the choice goes by address
        // family and not by position.
        QTest::newRow("IPv4 preferred") << "" << QStringList{"fe80::1%eth0", "10.0.0.7"} << ""
                                        << "10.0.0.7:4000" << peerLine.arg("10.0.0.7:4000");
        // The brackets keep the colons of the address apart from the one before the port. The zone
        // after the percent sign stays, since a link-local address can't be reached without it.
        QTest::newRow("IPv6 only in brackets")
            << "" << QStringList{"fe80::1%eth0"} << ""
            << "[fe80::1%eth0]:4000" << peerLine.arg("[fe80::1%eth0]:4000");
        // The host name is the last resort, taken here because the address list is empty.
        QTest::newRow("host name when no address")
            << "" << QStringList{} << "cy.local"
            << "cy.local:4000" << peerLine.arg("cy.local:4000");
        QTest::newRow("nothing to reach") << "" << QStringList{} << ""
                                          << ""
                                          << "Resolved %name without an address";
        // Without an id the record is passed over after its "Found" line, with no further log
        // line.
        QTest::newRow("no id") << "no id" << QStringList{"10.0.0.7"} << ""
                               << ""
                               << "";
        // The record has this device's id under a different instance name. It is logged as found,
        // because the name is not its own, and then dropped on the id.
        QTest::newRow("own id") << "own id" << QStringList{"10.0.0.7"} << ""
                                << ""
                                << "";
        // The key is well formed but belongs to another id. A peer is accepted only when key and
        // id go together, and the log line is the same as for a missing key.
        QTest::newRow("key of another device") << "other key" << QStringList{"10.0.0.7"} << ""
                                               << ""
                                               << "Ignored %name: no valid key (old version?)";
        QTest::newRow("no key") << "no key" << QStringList{"10.0.0.7"} << ""
                                << ""
                                << "Ignored %name: no valid key (old version?)";
        // toBase64() writes the standard alphabet with padding. Keys in that form must be read as
        // well as those from encodedPublicKey().
        QTest::newRow("padded key in the standard alphabet")
            << "padded key" << QStringList{"10.0.0.7"} << ""
            << "10.0.0.7:4000" << peerLine.arg("10.0.0.7:4000");
        // The instance name stands in for the missing name, including the dot and the id
        // characters.
        QTest::newRow("no name entry") << "no name" << QStringList{"10.0.0.7"} << ""
                                       << "10.0.0.7:4000"
                                       << "Peer %name at 10.0.0.7:4000";
    }

    void resolvedServices() {
        QFETCH(QString, variant);
        QFETCH(QStringList, addresses);
        QFETCH(QString, hostName);
        QFETCH(QString, address);
        QFETCH(QString, line);
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        const auto keys = newKeys();
        auto service = serviceOf(*keys, "Cy", addresses);
        service.hostName = hostName;
        if (variant == "no id")
            setTxt(service.txt, "id", std::nullopt);
        if (variant == "own id")
            setTxt(service.txt, "id", a.keys->id().toUtf8());
        if (variant == "other key")
            setTxt(service.txt, "pk", newKeys()->encodedPublicKey().toUtf8());
        if (variant == "no key")
            setTxt(service.txt, "pk", std::nullopt);
        if (variant == "padded key")
            setTxt(service.txt, "pk", keys->publicKey().toBase64());
        if (variant == "no name")
            setTxt(service.txt, "name", std::nullopt);
        // Published before the discovery starts, so this also covers services that are already
        // there when browsing begins.
        network.publish(service);
        // The instance name ends in characters of a random id, so the table can't contain it and
        // the placeholder is filled in here.
        line.replace("%name", service.name);

        QCoro::waitFor(a.lan->start(1111, false));
        const QString found = "Found " + service.name + ", resolving";
        QTRY_VERIFY(a.log.contains(found));
        if (!line.isEmpty()) {
            QTRY_VERIFY(a.log.contains(line));
        } else {
            // Events come in order: once a second service is seen, the first was handled.
            network.publish(serviceOf(*newKeys(), "Sentinel", {"10.0.0.9"}));
            QTRY_VERIFY(a.log.contains("Peer Sentinel at 10.0.0.9:4000"));
        }
        const auto peer = a.lan->peerById(keys->id());
        // A missing peer turns into an empty string, which is how the table writes "no peer".
        QCOMPARE(peer ? peer->address() : QString(), address);
        // The sentinel is a sighting too and is taken off where it was published. For "no id" that
        // is 1 - 1 = 0; for "IPv4 preferred" no sentinel was needed and 1 - 0 = 1.
        QCOMPARE(a.seen.size() - (line.isEmpty() ? 1 : 0), address.isEmpty() ? 0 : 1);
        if (peer)
            QCOMPARE(peer->name, variant == "no name" ? service.name : QString("Cy"));
        // Also covers the "own id" row: a record with this device's id must not be stored as a
        // peer.
        QCOMPARE(a.lan->peerById(a.keys->id()), std::nullopt);
    }

    void keylessServiceIsLoggedOncePerName() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        auto service = serviceOf(*newKeys(), "Old", {"10.0.0.7"});
        setTxt(service.txt, "pk", std::nullopt);
        network.publish(service);
        QCoro::waitFor(a.lan->start(1111, false));
        const QString ignored = "Ignored " + service.name + ": no valid key (old version?)";
        QTRY_VERIFY(a.log.contains(ignored));
        // Each change of the TXT record is another resolution of the same service.
        for (int i = 0; i < 3; ++i) {
            // A new value in each round (0, 1, 2) makes every publication a real change of the
            // record.
            setTxt(service.txt, "av", QByteArray::number(i));
            network.publish(service);
        }
        // Events keep their order, so once the sentinel shows up the three changes before it have
        // been handled and the count below is final.
        network.publish(serviceOf(*newKeys(), "Sentinel", {"10.0.0.9"}));
        QTRY_VERIFY(a.log.contains("Peer Sentinel at 10.0.0.9:4000"));
        QCOMPARE(countOf(a.log, ignored), 1);
        // The one peer is the sentinel; the service without a key was not stored.
        QCOMPARE(a.lan->peers().size(), 1);
    }

    void laterResolutions_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<int>("peerLines"); // "Peer <name> at <address>" for the final state
        // The single line is from the first sighting. The repeated resolution adds neither a
        // report nor a line.
        QTest::newRow("nothing") << "nothing" << false << 1;
        // The line is searched for with the new name, "Cyrus", which was never logged, so the
        // count is 0 although the stored name did change.
        QTest::newRow("name only, stored silently") << "name" << false << 0;
        // The picture isn't part of the line, so the first sighting and the change log the same
        // text twice. The relay flag below works the same way.
        QTest::newRow("picture version") << "picture" << true << 2;
        QTest::newRow("relay flag") << "relay" << true << 2;
        // The line has the new address, so the one logged for the old address doesn't match and 1
        // is left. The port below works the same way.
        QTest::newRow("address") << "address" << true << 1;
        QTest::newRow("port") << "port" << true << 1;
    }

    void laterResolutions() {
        QFETCH(QString, change);
        QFETCH(bool, reported);
        QFETCH(int, peerLines);
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        const auto keys = newKeys();
        auto service = serviceOf(*keys, "Cy", {"10.0.0.7"});
        network.publish(service);
        QCoro::waitFor(a.lan->start(1111, false));
        QTRY_COMPARE(a.seen.size(), 1);

        // An entry that peers don't use changes the record, and so causes a resolution, without
        // changing any field of the peer.
        if (change == "nothing")
            setTxt(service.txt, "extra", "x");
        if (change == "name")
            setTxt(service.txt, "name", "Cyrus");
        if (change == "picture")
            setTxt(service.txt, "av", "v2");
        if (change == "relay")
            setTxt(service.txt, "relay", "1");
        if (change == "address")
            service.addresses = {"10.0.0.8"};
        if (change == "port")
            service.port = 4001;
        network.publish(service);
        // The sentinel marks the end of the change's handling, which is needed above all in the
        // rows where nothing is reported.
        network.publish(serviceOf(*newKeys(), "Sentinel", {"10.0.0.9"}));
        QTRY_VERIFY(a.log.contains("Peer Sentinel at 10.0.0.9:4000"));

        const auto peer = a.lan->peerById(keys->id());
        QVERIFY(peer);
        // The first sighting and the sentinel make 2, and a reported change makes 3.
        QCOMPARE(a.seen.size(), reported ? 3 : 2);
        QCOMPARE(countOf(a.log, "Peer " + peer->name + " at " + peer->address()), peerLines);
        if (change == "name")
            QCOMPARE(peer->name, "Cyrus");
        // With the first sighting at 0 and the sentinel at 2, the change sits at 1 and must
        // already have its final state.
        if (reported)
            QCOMPARE(a.seen[1], *peer);
        QCOMPARE(peer->relay, change == "relay");
        QCOMPARE(peer->avatarVersion, std::optional<QString>(change == "picture" ? "v2" : ""));
    }

    void lostPeerIsForgotten() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        Device b(network, "b", "Bo", {"10.0.0.2"});
        QCoro::waitFor(a.lan->start(1111, true));
        QCoro::waitFor(b.lan->start(2222, true));
        QTRY_COMPARE(a.seen.size(), 1);
        int notified = 0;
        // Connected after the peer was seen, so signals from the start-up are not counted as news
        // of the loss.
        connect(a.lan.get(), &LanDiscovery::changed, [&] { ++notified; });
        b.lan.reset(); // the device goes: its service is withdrawn
        // The expected name is put together by hand, since the discovery that could give it is
        // gone. The keys belong to the device struct and are still there.
        QTRY_VERIFY(a.log.contains("Lost " + QString("Bo \u00B7 ") + b.keys->id().left(4)));
        QVERIFY(a.lan->peers().isEmpty());
        QCOMPARE(a.lan->peerById(b.keys->id()), std::nullopt);
        // A loss is not reported as a sighting: the count stays at the one from before.
        QCOMPARE(a.seen.size(), 1);
        QVERIFY(notified > 0);
    }

    void changesReadvertise_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("rename") << "rename";
        QTest::newRow("picture") << "picture";
        QTest::newRow("relay on") << "relay";
    }

    void changesReadvertise() {
        QFETCH(QString, change);
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        Device b(network, "b", "Bo", {"10.0.0.2"});
        // The watching device doesn't advertise, so the network's history holds the entries of the
        // other device alone.
        QCoro::waitFor(b.lan->start(2222, false));
        QCoro::waitFor(a.lan->start(1111, true));
        QTRY_COMPARE(b.seen.size(), 1);
        // Read before the change, because a rename changes what instanceName() returns.
        const QString before = a.lan->instanceName();
        if (change == "rename")
            QCoro::waitFor(a.lan->rename("Adele"));
        if (change == "picture")
            QCoro::waitFor(a.lan->setAvatar("v7"));
        if (change == "relay")
            QCoro::waitFor(a.lan->setRelay(true));
        const QString after = a.lan->instanceName();
        // The old record is withdrawn before the new one is published. A picture or relay change
        // keeps the name, so the same name is added, removed and added again; a rename ends with
        // the new one.
        QCOMPARE(network.history, QStringList({"+" + before, "-" + before, "+" + after}));
        const auto published = network.service(after);
        QVERIFY(published);
        QCOMPARE(published->port, 1111);
        QCOMPARE(txtValue(published->txt, "name"), std::optional<QString>(a.lan->name));
        QCOMPARE(txtValue(published->txt, "av"), std::optional<QString>(a.lan->avatarVersion));
        // While off, the relay entry is left out and not written as "0".
        QCOMPARE(txtValue(published->txt, "relay"),
                 change == "relay" ? std::optional<QString>("1") : std::nullopt);
        // After a rename the start-up line carries the old name and doesn't match, leaving 1. In
        // the other rows the name is unchanged, so the start-up line and the new one make 2.
        QCOMPARE(countOf(a.log, "Advertising " + after + " on port 1111"),
                 change == "rename" ? 1 : 2);
        // The other device sees the new record.
        QTRY_COMPARE(b.seen.size(), 2);
        QCOMPARE(b.seen.last().name, a.lan->name);
        QCOMPARE(b.seen.last().relay, change == "relay");
    }

    void hiddenDeviceChangesNothingOnTheNetwork() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        QCoro::waitFor(a.lan->start(1111, false));
        QVERIFY(!a.lan->advertising);
        // Changes made while hidden are kept without touching the network. They show up once
        // advertising is turned on, when the record has the new name and the relay flag.
        QCoro::waitFor(a.lan->rename("Adele"));
        QCoro::waitFor(a.lan->setAvatar("v2"));
        QCoro::waitFor(a.lan->setRelay(true));
        QVERIFY(network.history.isEmpty());

        int notified = 0;
        connect(a.lan.get(), &LanDiscovery::changed, [&] { ++notified; });
        QCoro::waitFor(a.lan->setAdvertising(true));
        const QString name = "Adele \u00B7 " + a.keys->id().left(4);
        // Three changes and one switch lead to a single publication.
        QCOMPARE(network.history, QStringList{"+" + name});
        QCOMPARE(txtValue(network.service(name)->txt, "relay"), std::optional<QString>("1"));
        QVERIFY(a.log.contains("Advertising " + name + " on port 1111"));
        QVERIFY(notified > 0);

        QCoro::waitFor(a.lan->setAdvertising(false));
        QCOMPARE(network.history, QStringList({"+" + name, "-" + name}));
        QVERIFY(a.log.contains("Stopped advertising; hidden from people nearby"));
        const int lines = a.log.size();
        // Hiding a device that is already hidden does nothing, so no second line is logged.
        QCoro::waitFor(a.lan->setAdvertising(false));
        QCOMPARE(a.log.size(), lines);
    }

    void overlappingChangesLeaveOneAdvertisement() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        QCoro::waitFor(a.lan->start(1111, true));
        // QCoro tasks start running when called, so all three changes are under way before the
        // first is waited for. Each one republishes the record, and they must not leave two
        // records behind or one with an outdated entry.
        auto rename = a.lan->rename("Adele");
        auto picture = a.lan->setAvatar("v3");
        auto relay = a.lan->setRelay(true);
        QCoro::waitFor(std::move(rename));
        QCoro::waitFor(std::move(picture));
        QCoro::waitFor(std::move(relay));
        QCOMPARE(network.services().size(), 1);
        const auto published = network.services().first();
        // The one record left has the result of all three changes, whichever of them published it.
        QCOMPARE(published.name, a.lan->instanceName());
        QCOMPARE(txtValue(published.txt, "av"), std::optional<QString>("v3"));
        QCOMPARE(txtValue(published.txt, "relay"), std::optional<QString>("1"));
    }

    void recordFitsDnsSdLimits_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("short") << "Ada";
        // This character takes two bytes in UTF-8, so 300 of them make 600 bytes. The emoji in the
        // next row takes four, making 400. Both exceed the limits, which are counted in bytes.
        QTest::newRow("long accented") << QString(300, QChar(0x00E9));
        QTest::newRow("long emoji") << QString("\U0001F600").repeated(100);
        QTest::newRow("empty") << "";
    }

    void recordFitsDnsSdLimits() {
        QFETCH(QString, name);
        FakeDnsSdNetwork network;
        Device a(network, "a", name, {"10.0.0.1"});
        // Set directly and not through the setters, since the record is to be looked at before
        // anything is started.
        a.lan->relay = true;
        a.lan->avatarVersion = "v1";
        const auto txt = a.lan->txtRecord();
        QStringList keys;
        for (const auto &entry : txt) {
            keys << QString::fromUtf8(entry.first);
            // A TXT string holds at most 255 bytes, with the key and the equals sign included. For
            // "name" that leaves 255 - 4 - 1 = 250 bytes of value.
            QVERIFY(entry.first.size() + 1 + entry.second.size() <= 255);
            // Shortening never splits a character.
            QCOMPARE(QString::fromUtf8(entry.second).toUtf8(), entry.second);
            QVERIFY(!QString::fromUtf8(entry.second).contains(QChar::ReplacementCharacter));
        }
        // The order is fixed too, and the checks by index below depend on it: 0 is the id, 1 the
        // name and 2 the key.
        QCOMPARE(keys, QStringList({"id", "name", "pk", "av", "relay"}));
        QCOMPARE(txt[0].second, a.keys->id().toUtf8());
        QCOMPARE(txt[2].second, a.keys->encodedPublicKey().toUtf8());
        // The published name is the start of the given one, which also holds when both are empty.
        QVERIFY(name.startsWith(QString::fromUtf8(txt[1].second)));
        const QString instance = a.lan->instanceName();
        // A DNS label has room for 63 bytes. The name is shortened to fit, while the dot and the
        // id characters behind it stay whole.
        QVERIFY(instance.toUtf8().size() <= 63);
        QVERIFY(instance.endsWith(" \u00B7 " + a.keys->id().left(4)));
        QVERIFY(!instance.contains(QChar::ReplacementCharacter));
        // The separator takes 4 bytes, as the dot is two bytes long, and the id characters follow.
        // A name under 50 bytes fits beside them and must not be shortened.
        if (name.toUtf8().size() < 50)
            QCOMPARE(instance, name + " \u00B7 " + a.keys->id().left(4));

        // However long the name, the device is published and found.
        Device b(network, "b", "Bo", {"10.0.0.2"});
        QCoro::waitFor(a.lan->start(1111, true));
        QCoro::waitFor(b.lan->start(2222, false));
        QTRY_COMPARE(b.seen.size(), 1);
        // The other device gets the shortened name from the TXT record, not the full one.
        QCOMPARE(b.seen.first().name, QString::fromUtf8(txt[1].second));
    }

    void peersAreSortedAndFoundInTheirOrder() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        const auto twice = newKeys();
        network.publish(serviceOf(*twice, "bob", {"10.0.0.2"}));
        network.publish(serviceOf(*newKeys(), "Carol", {"10.0.0.3"}));
        network.publish(serviceOf(*newKeys(), "alice", {"10.0.0.4"}));
        // The same device once more, under another name (say, before and after a rename).
        network.publish(serviceOf(*twice, "Ann", {"10.0.0.5"}));
        QCoro::waitFor(a.lan->start(1111, false));
        // Four sightings from three devices: records count by service, so the same id under two
        // instance names gives two peers.
        QTRY_COMPARE(a.seen.size(), 4);
        QStringList names;
        for (const auto &peer : a.lan->peers())
            names << peer.name;
        // Case is ignored when sorting. Compared by character code, "Ann" and "Carol" would come
        // before "alice".
        QCOMPARE(names, QStringList({"alice", "Ann", "bob", "Carol"}));
        // Both records have this id. The lookup gives "bob", which was published first, although
        // "Ann" comes earlier in the sorted list.
        QCOMPARE(a.lan->peerById(twice->id())->name, "bob");
    }

    void missingDaemonIsReportedOnceAndRetried() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        Device b(network, "b", "Bo", {"10.0.0.2"});
        QCoro::waitFor(b.lan->start(2222, true));
        // Only this device loses its daemon; the other stays on the network to be found later.
        a.backend->setRunning(false);
        // start() finishes normally although the daemon is down. The failure is told by the
        // status, the error and the log, not by an exception.
        QCoro::waitFor(a.lan->start(1111, true));
        QCOMPARE(a.lan->status, "Discovery failed");
        QCOMPARE(a.lan->error, std::optional<QString>("avahi-daemon is not running"));
        QVERIFY(a.log.contains("Discovery error: avahi-daemon is not running"));

        // Attempts go on without repeating the same news.
        const int before = a.backend->requests;
        // Three more requests show that the timer keeps going on its own, since the test asks for
        // nothing here.
        QTRY_VERIFY(a.backend->requests >= before + 3);
        QCOMPARE(countOf(a.log, "Discovery error: avahi-daemon is not running"), 1);
        QCOMPARE(a.lan->status, "Discovery failed");

        a.backend->setRunning(true);
        QTRY_COMPARE(a.lan->status, "Searching");
        QVERIFY(!a.lan->error);
        QVERIFY(a.log.contains("Discovery resumed"));
        // Both halves must come back: this device finds the other, and its own record, which could
        // not be published at the start, is now found by the other.
        QTRY_COMPARE(a.seen.size(), 1);
        QTRY_COMPARE(b.seen.size(), 1);
        QCOMPARE(b.seen.first().id, a.keys->id());
    }

    // An attempt asked for after a failure shows while it lasts, and once it has failed again
    // it says when; when the service is back, that is forgotten.
    void retryNowShowsTheAttemptAndWhenItFailedAgain() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        // An hour between automatic attempts keeps the timer out of the way, so the attempts seen
        // below are the ones asked for.
        a.lan->retryMs = 3600 * 1000;
        a.backend->setRunning(false);
        QCoro::waitFor(a.lan->start(1111, true));
        QVERIFY(a.lan->error);
        // The failure at start-up is a first one: no attempt is running, and there is no time of a
        // repeated failure yet.
        QVERIFY(!a.lan->retrying());
        QVERIFY(!a.lan->failedAgainAt.isValid());

        QList<bool> retrying;
        // The flag is noted at each signal, which gives the states a window would have shown, in
        // order.
        QObject::connect(a.lan.get(), &LanDiscovery::changed, a.lan.get(),
                         [&] { retrying << a.lan->retrying(); });
        const QDateTime asked = QDateTime::currentDateTime();
        a.lan->retryNow();
        // Waits for the last state to be false, which means the attempt is over. The first being
        // true then shows that it was visible while it ran.
        QTRY_VERIFY(!retrying.isEmpty() && !retrying.last());
        QVERIFY(retrying.first());
        QVERIFY(a.lan->failedAgainAt.isValid());
        // The time was taken before the attempt, so an earlier value could not come from this
        // failure.
        QVERIFY(a.lan->failedAgainAt >= asked);
        QCOMPARE(a.lan->error, std::optional<QString>("avahi-daemon is not running"));
        // The repeated failure is told by its time; the log line is not written again.
        QCOMPARE(countOf(a.log, "Discovery error: avahi-daemon is not running"), 1);

        a.backend->setRunning(true);
        a.lan->retryNow();
        QTRY_COMPARE(a.lan->status, "Searching");
        QVERIFY(!a.lan->error);
        QVERIFY(!a.lan->failedAgainAt.isValid());
        QVERIFY(!a.lan->retrying());
    }

    // While the daemon stays down the timer keeps trying; an attempt that fails as the last
    // one did changes nothing on screen (the Retry button stays as it is), and the one that
    // brings the service back is shown.
    void automaticRetriesShowOnlyWhatTheyChange() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        a.backend->setRunning(false);
        QCoro::waitFor(a.lan->start(1111, true));
        QVERIFY(a.lan->error);

        QList<bool> retrying;
        QObject::connect(a.lan.get(), &LanDiscovery::changed, a.lan.get(),
                         [&] { retrying << a.lan->retrying(); });
        const int before = a.backend->requests;
        QTRY_VERIFY(a.backend->requests >= before + 3);
        // No changed signal came at all during these attempts, so nothing on screen had a reason
        // to redraw.
        QCOMPARE(retrying, QList<bool>());
        QVERIFY(!a.lan->retrying());
        // The time of a repeated failure belongs to attempts that were asked for; those of the
        // timer leave it unset.
        QVERIFY(!a.lan->failedAgainAt.isValid());
        QCOMPARE(a.lan->status, "Discovery failed");
        QCOMPARE(countOf(a.log, "Discovery error: avahi-daemon is not running"), 1);

        a.backend->setRunning(true);
        QTRY_COMPARE(a.lan->status, "Searching");
        QVERIFY(!retrying.isEmpty());
        // The recovery is signalled, but even the attempt that succeeds is not shown as a retry
        // when the timer made it.
        QVERIFY(!retrying.contains(true));
        QVERIFY(!a.lan->error);
    }

    void daemonThatStopsIsFollowedBack() {
        FakeDnsSdNetwork network;
        Device a(network, "a", "Ada", {"10.0.0.1"});
        Device b(network, "b", "Bo", {"10.0.0.2"});
        QCoro::waitFor(a.lan->start(1111, true));
        QCoro::waitFor(b.lan->start(2222, true));
        QTRY_COMPARE(a.seen.size(), 1);
        QTRY_COMPARE(b.seen.size(), 1);

        a.backend->setRunning(false);
        // A daemon that goes away while in use gives another message than one that wasn't running
        // at the start.
        QTRY_VERIFY(a.log.contains("Discovery error: avahi-daemon stopped"));
        QCOMPARE(a.lan->status, "Discovery failed");
        // Nobody can be followed without the daemon: presence must not rest on stale peers.
        QVERIFY(a.lan->peers().isEmpty());
        // The loss shows on the other side as well: the record goes with the daemon, and the other
        // device forgets this one.
        QTRY_VERIFY(b.log.contains("Lost " + a.lan->instanceName()));

        a.backend->setRunning(true);
        QTRY_COMPARE(a.lan->status, "Searching");
        // Once before the stop and once after it. The peers were dropped in between, so finding
        // them again is a new sighting.
        QTRY_COMPARE(a.seen.size(), 2);
        QTRY_COMPARE(b.seen.size(), 2);
        // One record per device: coming back must not leave the earlier record beside the new one.
        QCOMPARE(network.services().size(), 2);
    }

    void withoutBackendDiscoveryFails() {
        QStringList log;
        // No backend is passed, so none is available. The id and key can be plain text, as no
        // record is ever published or read.
        LanDiscovery lan([&](const QString &text) { log << text; }, QString(), "id", "key", "Ada");
        QCoro::waitFor(lan.start(1111, true));
        QCOMPARE(lan.status, "Discovery failed");
        QCOMPARE(lan.error, std::optional<QString>("DNS-SD is not available"));
        // The whole log is compared, so a line claiming to advertise would fail the test too.
        QCOMPARE(log, QStringList{"Discovery error: DNS-SD is not available"});
    }

    void peerAddressForm_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv4") << "192.168.1.4"
                              << "192.168.1.4:53530";
        // A host with colons of its own needs brackets, or the port could not be told from the
        // address.
        QTest::newRow("IPv6") << "fd00::4"
                              << "[fd00::4]:53530";
        QTest::newRow("name") << "cy.local"
                              << "cy.local:53530";
    }

    void peerAddressForm() {
        QFETCH(QString, host);
        QFETCH(QString, address);
        Peer peer;
        peer.host = host;
        peer.port = 53530;
        QCOMPARE(peer.address(), address);
    }

    // --- The controller's side ---

    void seenPeersUpdateOnlyKnownDevices() {
        FakeDnsSdNetwork network;
        Controller me(network);
        AppController &c = *me.c;
        const auto stranger = newKeys();
        const auto contact = newKeys();
        const auto member = newKeys();
        Contact known;
        known.id = contact->id();
        known.name = "Old name";
        known.allowDropIn = true;
        // Put into the controller's map alone. The contact reaches the store when the sighting
        // updates it, which the end of the test relies on.
        c.contacts.insert(known.id, known);
        Group group;
        group.id = "g_test";
        group.name = "Team";
        group.members.insert(c.selfId(), "Ada");
        // The member is in a group but has no contact yet. That is enough to count as known, so
        // the sighting makes one.
        group.members.insert(member->id(), "Mo");
        c.groups.insert(group.id, group);

        network.publish(serviceOf(*stranger, "Stranger", {"10.9.0.2"}));
        network.publish(serviceOf(*contact, "Known", {"10.9.0.3"}, 4100));
        network.publish(serviceOf(*member, "Member", {"10.9.0.4"}));
        QTRY_VERIFY(c.contacts.contains(member->id()));
        QTRY_COMPARE(c.contacts.value(contact->id()).name, "Known");

        // A device that is merely nearby is no contact.
        QVERIFY(c.discovery->peerById(stranger->id()));
        QVERIFY(!c.contacts.contains(stranger->id()));
        const Contact updated = c.contacts.value(contact->id());
        QCOMPARE(updated.host, std::optional<QString>("10.9.0.3"));
        QCOMPARE(updated.port, std::optional<int>(4100));
        QCOMPARE(updated.publicKey, std::optional<QByteArray>(contact->publicKey()));
        // The time comes from the test's clock, which stands still here and so can be compared
        // exactly.
        QCOMPARE(updated.lastSeen, me.now);
        // The sighting refreshes the name, address, key and time, but keeps what was set for the
        // contact.
        QVERIFY(updated.allowDropIn);
        const Contact made = c.contacts.value(member->id());
        QCOMPARE(made.name, "Member");
        // A contact made by a sighting starts without these permissions.
        QVERIFY(!made.allowDropIn && !made.canDropIn);

        // The store holds what the controller holds.
        QTRY_COMPARE(QCoro::waitFor(c.store->contacts()).size(), 2);
        for (const auto &stored : QCoro::waitFor(c.store->contacts()))
            QCOMPARE(stored, c.contacts.value(stored.id));
    }

    void upsertKeepsTheStoredAddressWhenNoneIsGiven() {
        FakeDnsSdNetwork network;
        Controller me(network);
        AppController &c = *me.c;
        const auto keys = newKeys();
        QCoro::waitFor(
            c._upsertContact(keys->id(), "Cy", QString("10.0.0.7"), 4000, keys->publicKey()));
        // Moves the clock on, so the second call's time can be told from the first's.
        me.now += 5000;
        // No host or port means "not known this time", and the earlier ones must survive it while
        // the name and the time are renewed.
        const Contact contact = QCoro::waitFor(
            c._upsertContact(keys->id(), "Cyrus", std::nullopt, std::nullopt, keys->publicKey()));
        QCOMPARE(contact.name, "Cyrus");
        QCOMPARE(contact.host, std::optional<QString>("10.0.0.7"));
        QCOMPARE(contact.port, std::optional<int>(4000));
        QCOMPARE(contact.lastSeen, me.now);
        QCOMPARE(c.contacts.value(keys->id()), contact);
        const QString folder = me.env.supportDir;
        // The controller goes before its folder is opened again, so the contact read below comes
        // from what was stored and not from its memory.
        me.c.reset();
        auto store = QCoro::waitFor(Store::openAt(folder));
        QCOMPARE(QCoro::waitFor(store->contacts()), QList<Contact>{contact});
    }

    void contactForPeerStoresThePeer() {
        FakeDnsSdNetwork network;
        Controller me(network);
        const auto keys = newKeys();
        network.publish(serviceOf(*keys, "Cy", {"10.9.0.7"}, 4400));
        // The peer must be there before the next step, which takes the value out of the optional
        // without asking.
        QTRY_VERIFY(me.c->discovery->peerById(keys->id()));
        const Contact contact =
            QCoro::waitFor(me.c->contactForPeer(*me.c->discovery->peerById(keys->id())));
        QCOMPARE(contact.id, keys->id());
        QCOMPARE(contact.name, "Cy");
        QCOMPARE(contact.host, std::optional<QString>("10.9.0.7"));
        QCOMPARE(contact.port, std::optional<int>(4400));
        QCOMPARE(contact.publicKey, std::optional<QByteArray>(keys->publicKey()));
        QCOMPARE(contact.lastSeen, me.now);
    }

    void presence_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<qint64>("lastSeenAgo"); // -1: no contact
        QTest::addColumn<bool>("online");
        QTest::newRow("this device") << "self" << qint64(-1) << true;
        QTest::newRow("discovered now") << "peer" << qint64(-1) << true;
        // The limit is 60,000 ms and not included: 59,999 is still online, 60,000 is not.
        QTest::newRow("seen 59,999 ms ago") << "contact" << qint64(59999) << true;
        QTest::newRow("seen 60,000 ms ago") << "contact" << qint64(60000) << false;
        QTest::newRow("never seen") << "never" << qint64(-1) << false;
        QTest::newRow("unknown") << "unknown" << qint64(-1) << false;
    }

    void presence() {
        QFETCH(QString, who);
        QFETCH(qint64, lastSeenAgo);
        QFETCH(bool, online);
        FakeDnsSdNetwork network;
        Controller me(network);
        AppController &c = *me.c;
        // A new id that nobody knows. The "unknown" row uses it as it is; the others replace it or
        // give it a contact.
        QString id = newKeys()->id();
        if (who == "self")
            id = c.selfId();
        if (who == "peer") {
            const auto keys = newKeys();
            id = keys->id();
            network.publish(serviceOf(*keys, "Cy", {"10.9.0.7"}));
            QTRY_VERIFY(c.discovery->peerById(id));
        }
        if (who == "contact" || who == "never") {
            Contact contact;
            contact.id = id;
            contact.name = "Cy";
            // Zero stands for never seen. Against the test's clock that is far longer ago than the
            // limit.
            contact.lastSeen = who == "never" ? 0 : me.now - lastSeenAgo;
            c.contacts.insert(id, contact);
        }
        QCOMPARE(c.isOnline(id), online);
    }

    void nearbyListsLeaveOutThisDeviceAndChats() {
        FakeDnsSdNetwork network;
        Controller me(network);
        AppController &c = *me.c;
        c.addresses = {"10.9.0.1"};
        const auto old = newKeys(); // this device under an identity it had before
        const auto chatted = newKeys();
        const auto fresh = newKeys();
        // Same address and same port as this device, so it counts as this device in spite of its
        // other id.
        network.publish(serviceOf(*old, "Ada old", {"10.9.0.1"}, c.port()));
        network.publish(serviceOf(*chatted, "Bo", {"10.9.0.2"}, c.port()));
        // Same address but the next port: another device on the same machine, which has to stay in
        // the lists.
        network.publish(serviceOf(*fresh, "Cy", {"10.9.0.1"}, c.port() + 1));
        QTRY_COMPARE(c.discovery->peers().size(), 3);
        // One message makes a chat, which takes this peer out of newPeers() but leaves it in
        // peersHere().
        c.threads[chatted->id()].append(
            std::make_shared<Message>("m1", chatted->id(), false, "text", 1,
                                      MessageStatus::received, chatted->id(), QString("hi")));

        QVERIFY(c._isSelf(*c.discovery->peerById(old->id())));
        QVERIFY(!c._isSelf(*c.discovery->peerById(fresh->id())));
        QStringList here;
        for (const auto &peer : c.peersHere())
            here << peer.name;
        QCOMPARE(here, QStringList({"Bo", "Cy"}));
        QStringList fresher;
        for (const auto &peer : c.newPeers())
            fresher << peer.name;
        QCOMPARE(fresher, QStringList{"Cy"});
    }

    void learnedKeysAndNamesNeverOverwrite() {
        FakeDnsSdNetwork network;
        Controller me(network);
        AppController &c = *me.c;
        const auto keys = newKeys();
        const Sender origin{keys->id(),   "Relayed",    keys->publicKey(),
                            std::nullopt, std::nullopt, std::nullopt};
        QCoro::waitFor(c._learnKey(origin));
        QCOMPARE(c.contacts.value(keys->id()).publicKey,
                 std::optional<QByteArray>(keys->publicKey()));
        QCOMPARE(c.contacts.value(keys->id()).name, "Relayed");
        // The key was learned from a message and the device itself was not seen, so it must not
        // appear to have been online.
        QCOMPARE(c.contacts.value(keys->id()).lastSeen, qint64(0));

        // A key that is not the id's own is never taken, nor does one replace a kept key.
        Sender forged = origin;
        // The id is one already known, the key is another device's. Neither the key nor the name
        // that came with it may be taken.
        forged.key = newKeys()->publicKey();
        forged.name = "Forged";
        QCoro::waitFor(c._learnKey(forged));
        const auto unkeyed = newKeys();
        // An id not known before with a key that isn't its own: not even a contact is made from
        // it.
        Sender wrong{unkeyed->id(), "Wrong",      newKeys()->publicKey(),
                     std::nullopt,  std::nullopt, std::nullopt};
        QCoro::waitFor(c._learnKey(wrong));
        QCOMPARE(c.contacts.value(keys->id()).publicKey,
                 std::optional<QByteArray>(keys->publicKey()));
        QCOMPARE(c.contacts.value(keys->id()).name, "Relayed");
        QVERIFY(!c.contacts.contains(unkeyed->id()));

        // A name learned this way fills a gap and doesn't replace one already there.
        QCoro::waitFor(c._learnName(keys->id(), "Renamed"));
        QCOMPARE(c.contacts.value(keys->id()).name, "Relayed");
        // A group may name this device too, but it must not become its own contact.
        QCoro::waitFor(c._learnName(c.selfId(), "Me"));
        QVERIFY(!c.contacts.contains(c.selfId()));
        const QString member = newKeys()->id();
        QCoro::waitFor(c._learnName(member, "Mo"));
        QCOMPARE(c.contacts.value(member).name, "Mo");
        QCOMPARE(c.contacts.value(member).lastSeen, qint64(0));
        QCOMPARE(c.contacts.value(member).publicKey, std::nullopt);

        QList<Contact> stored = QCoro::waitFor(c.store->contacts());
        // Two contacts, the sender of the first message and the named member. The refused key and
        // the own id left nothing in the store.
        QCOMPARE(stored.size(), 2);
        for (const auto &contact : stored)
            QCOMPARE(contact, c.contacts.value(contact.id));
    }

    void addByAddress_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("failure");
        QTest::newRow("another device") << "device"
                                        << "";
        QTest::newRow("some other web server") << "web"
                                               << "not a Tolvia device";
        QTest::newRow("this device") << "self"
                                     << "this is this device's own address";
    }

    void addByAddress() {
        QFETCH(QString, target);
        QFETCH(QString, failure);
        FakeDnsSdNetwork network;
        Controller me(network, "me");
        Controller other(network, "other");
        // Both controllers were set up as "Ada"; another name shows that the contact's name comes
        // from the device that was asked.
        QCoro::waitFor(other.c->rename("Bo"));

        // A web server that answers JSON of another kind.
        QTcpServer web;
        // No port is given, so the system picks a free one.
        QVERIFY(web.listen(QHostAddress::LocalHost));
        connect(&web, &QTcpServer::newConnection, [&] {
            QTcpSocket *socket = web.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                // The answer is valid JSON and even has an id and a name, so those alone must not
                // pass for a device.
                const QByteArray body = R"({"id":"x","name":"router"})";
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
        });
        const int port = target == "device" ? other.c->port()
                         : target == "web"  ? web.serverPort()
                                            : me.c->port();
        std::optional<Contact> added;
        // The task's value is lost in failureOf, so the contact comes back through the variable
        // passed along. It stays empty when adding fails.
        const auto result = QCoro::waitFor(failureOf(addAndKeep(*me.c, port, added)));
        QCOMPARE(result.value_or(QString()), failure);
        if (!failure.isEmpty()) {
            // A failed attempt leaves no contact behind. The other device is nearby in every row,
            // but that alone doesn't make it one.
            QVERIFY(me.c->contacts.isEmpty());
            return;
        }
        QVERIFY(added);
        QCOMPARE(added->id, other.c->selfId());
        QCOMPARE(added->name, "Bo");
        QCOMPARE(added->host, std::optional<QString>("127.0.0.1"));
        QCOMPARE(added->port, std::optional<int>(port));
        QCOMPARE(added->publicKey, std::optional<QByteArray>(other.c->keys()->publicKey()));
        QCOMPARE(me.c->contacts.value(added->id), *added);
    }

private:
    // The references must outlive the task, which holds because the caller waits for it to finish.
    // If adding throws, the output is left untouched.
    static QCoro::Task<> addAndKeep(AppController &c, int port, std::optional<Contact> &out) {
        // A local of the coroutine lives in its frame, so the host is still there while the call
        // below is suspended.
        QString host = QStringLiteral("127.0.0.1");
        const Contact contact = co_await c.addByAddress(host, port);
        out = contact;
    }
};

// Runs the tests without a GUI but with an application object, whose event loop the timers,
// sockets and waits depend on.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"
