// Calls between devices in one process: each with its own folder, database and device server,
// on loopback HTTP with the real sealing, signalling over the real WebSocket route, and the
// recording peer connections of fake_rtc.h in place of WebRTC. Call timers run ten times
// faster. The host's two channels are recorded.
#include "async.h"
#include "call_phones.h"
#include "call_screens.h"
#include "calls/peer_link.h"
#include "fake_rtc.h"
#include "method_channel.h"
#include "ringer.h"
#include "signaling.h"
#include "test_devices.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QWebSocket>
#include <QtTest>

namespace {
// The offer a device's call sends first (see PeerLink::sendOffer).
QJsonObject offerOf(Phone &from, const QString &callId, const QString &kind,
                    const QString &name = QString()) {
    return {{"type", "offer"},
            {"sdp", "offer-recorded"},
            {"callId", callId},
            {"group", QJsonValue::Null},
            {"video", false},
            {"dropIn", kind == "dropIn"},
            {"walkie", kind == "walkie"},
            {"from",
             QJsonObject{{"id", from.id()}, {"name", name.isEmpty() ? from->selfName() : name}}}};
}

// The one binary frame that carries a map from `from` to `to`: what anyone who recorded the
// channel holds, and can send again without knowing a key.
QByteArray sealedFrame(Phone &from, Phone &to, const QJsonObject &map) {
    return from->keys()->seal(to.id(), to->keys()->publicKey(), "signal",
                              QJsonDocument(map).toJson(QJsonDocument::Compact));
}

// The identifying query of `of`, as it travels in the clear, with a name or port of one's own.
HttpQuery queryOf(Phone &of, const QString &name = QString(), const QString &port = QString()) {
    HttpQuery out;
    const HttpQuery sent = of->_fromParams();
    for (const auto &[key, value] : sent.items())
        out.add(key, key == "fromName" && !name.isEmpty()   ? name
                     : key == "fromPort" && !port.isEmpty() ? port
                                                            : value);
    return out;
}

// Sends recorded frames to a device's signalling route under a query of its choice.
struct Replayer {
    QWebSocket socket;
    bool connected = false;
    bool closed = false;
    Replayer(Phone &to, const HttpQuery &query) {
        socket.setProxy(QNetworkProxy::NoProxy);
        QObject::connect(&socket, &QWebSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.open(QUrl(QString("ws://127.0.0.1:%1/signal?%2")
                             .arg(to->port())
                             .arg(QString::fromLatin1(query.toEncoded()))));
    }
    bool send(const QByteArray &frame) {
        if (!eventually([&] { return connected || closed; }) || !connected)
            return false;
        socket.sendBinaryMessage(frame);
        return true;
    }
};

QJsonObject stateOf(bool camera, bool mic) {
    return {{"type", "state"}, {"camera", camera}, {"mic", mic}};
}

qsizetype talkChirps(const RecordingHost &host) {
    return std::count_if(host.calls.begin(), host.calls.end(), [](const HostCall &c) {
        const QString kind = c.argument.value("kind").toString();
        return c.channel == Ringer::kChannel && c.method == "chirp" &&
               (kind == "start" || kind == "end");
    });
}

QJsonObject offerFor(const QString &callId, const QJsonValue &group = QJsonValue::Null,
                     bool walkie = false) {
    return {{"type", "offer"},  {"sdp", "offer-raw"},
            {"callId", callId}, {"group", group},
            {"video", false},   {"dropIn", false},
            {"walkie", walkie}, {"from", QJsonObject{{"id", "x"}, {"name", "Raw"}}}};
}
} // namespace

class TestCallGlue : public QObject {
    Q_OBJECT
private slots:
    void init() { Background::setLifecycle("resumed"); }

    // A declined call: the caller hears "Declined"; both keep a record; the ring stops.
    void decline() {
        RecordingHost host;
        Background::setLifecycle("paused");
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        QCOMPARE(startCall(a, b.id(), false, true), std::nullopt);
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        QVERIFY(b.call()->incoming && b.call()->video);
        QCOMPARE(b.call()->inviterName, std::optional<QString>("Ada"));
        QVERIFY(b.node.logged("Incoming video call: Ada"));
        QVERIFY(eventually([&] { return host.methods(Ringer::kChannel).contains("start"); }));
        const auto notice = host.last("notifyCall");
        QVERIFY(notice);
        QCOMPARE(notice->argument, (QVariantMap{{"name", "Ada"}, {"video", true}}));

        b.call()->hangUp();
        QCOMPARE(b.reason(), QString("Declined"));
        QVERIFY(eventually([&] { return a.reason() == "Declined"; }));
        QVERIFY(eventually([&] {
            return host.methods(Ringer::kChannel).contains("stop") &&
                   host.methods(Background::kChannel).contains("cancelCall");
        }));
        QVERIFY(eventually(
            [&] { return a.records(b.id()).size() == 1 && b.records(a.id()).size() == 1; }));
        QCOMPARE(a.records(b.id()).first().result, QString("declined"));
        QCOMPARE(b.records(a.id()).first().result, QString("declined"));
        QVERIFY(a.records(b.id()).first().video);
        // Cleared a moment after the end.
        QVERIFY(eventually([&] { return !a.call() && !b.call(); }));
    }

    // A caller whose name holds a mark that turns text around: the call keeps the name as it
    // came, and the notice, the call screen's title and its people show it as written.
    void aCallersNameShowsAsWritten() {
        RecordingHost host;
        Background::setLifecycle("paused");
        FakeDnsSdNetwork network;
        Phone a(network, "a", QString::fromUtf16(u"\u202EAda")), b(network, "b", "Bo");
        befriend(a, b);
        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        QVERIFY(b.call()->title.contains(QChar(0x202E)));
        QVERIFY(eventually([&] { return host.last("notifyCall").has_value(); }));
        QCOMPARE(host.last("notifyCall")->argument.value("name").toString(), "Ada");
        await(b.call()->accept());
        QVERIFY(eventually([&] { return b.state() == "connected"; }));
        const QList<PeerLink *> people = b.call()->participants();
        QCOMPARE(people.size(), 1);
        const QVariantList entries = CallScreens().entries(b.call());
        QCOMPARE(entries.size(), 2);
        QCOMPARE(b.call()->property("title").toString(), "Ada");
        QCOMPARE(people.first()->property("name").toString(), "Ada");
        QCOMPARE(entries.at(1).toMap().value("label").toString(), "Ada");
        QCOMPARE(entries.at(1).toMap().value("name").toString(), "Ada");
        b.call()->hangUp();
        QVERIFY(eventually([&] { return !a.call() && !b.call(); }));
    }

    // Answered, then ended by the caller: both record an answered call.
    void answerAndHangUp() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QVERIFY(a.node.logged("Starting voice call: Bo"));
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        await(b.call()->accept());
        QVERIFY(eventually([&] { return a.state() == "connected" && b.state() == "connected"; }));
        QVERIFY(a.call()->connectedAt && b.call()->connectedAt);
        QCOMPARE(b.rtc->asked.first().video, false);
        a.call()->hangUp();
        QVERIFY(eventually([&] { return b.reason() == "Call ended"; }));
        QVERIFY(eventually(
            [&] { return a.records(b.id()).size() == 1 && b.records(a.id()).size() == 1; }));
        QCOMPARE(a.records(b.id()).first().result, QString("answered"));
        QCOMPARE(b.records(a.id()).first().result, QString("answered"));
        const auto item = b.lastCallItem(a.id());
        QVERIFY(!item->outgoing);
        QCOMPARE(item->senderId, std::optional<QString>(a.id()));
        QCOMPARE(item->status, MessageStatus::received);
        QCOMPARE(a.lastCallItem(b.id())->status, MessageStatus::delivered);
    }

    // Nobody answers: the caller gives up with "No answer", the callee misses the call and is
    // told so.
    void unanswered() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        // The caller's call ends once, with its reason.
        QStringList reasons;
        Call *calling = a.call();
        connect(calling, &Call::changed, calling, [&reasons, calling] {
            if (calling->ended() && reasons.isEmpty())
                reasons.append(calling->endReasonText());
        });
        QVERIFY(eventually([&] { return !reasons.isEmpty(); }));
        QCOMPARE(reasons, QStringList{"No answer"});
        QVERIFY(a.node.logged("Call \"Bo\" ended: No answer"));
        QVERIFY(eventually([&] { return b.node.logged("Call \"Ada\" ended: Missed call"); }));
        QVERIFY(eventually(
            [&] { return a.records(b.id()).size() == 1 && b.records(a.id()).size() == 1; }));
        QCOMPARE(a.records(b.id()).first().result, QString("unanswered"));
        const CallRecord missed = b.records(a.id()).first();
        QCOMPARE(missed.result, QString("missed"));
        QVERIFY(!b.lastCallItem(a.id())->read);
        QVERIFY(eventually([&] { return host.last("notify").has_value(); }));
        QCOMPARE(host.last("notify")->argument,
                 (QVariantMap{{"conversation", a.id()},
                              {"title", "Ada"},
                              {"body", missed.label(false, false)}}));
    }

    // How a one-to-one call that never connected is written on each side: what the caller
    // heard is what its record says, and the callee has the one of its own ring (or none).
    void recordsOnBothSides_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("callerResult");
        QTest::addColumn<QString>("callerLine");
        QTest::addColumn<QString>("calleeResult"); // empty: the callee has no record
        QTest::newRow("declined") << "declined"
                                  << "Declined"
                                  << "declined"
                                  << "Declined voice call"
                                  << "declined";
        QTest::newRow("unreachable") << "unreachable"
                                     << "Bo is not reachable right now"
                                     << "unreachable"
                                     << "Voice call, not reachable"
                                     << "";
        QTest::newRow("unanswered") << "unanswered"
                                    << "No answer"
                                    << "unanswered"
                                    << "Voice call, no answer"
                                    << "missed";
    }
    void recordsOnBothSides() {
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        QFETCH(QString, callerResult);
        QFETCH(QString, callerLine);
        QFETCH(QString, calleeResult);
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        const QString aId = a.id(), bId = b.id();
        // Away: its address is known, its server gone.
        if (outcome == "unreachable")
            b.node.stop();
        QCOMPARE(startCall(a, bId), std::nullopt);
        if (outcome != "unreachable")
            QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        if (outcome == "declined")
            b.call()->hangUp();
        QVERIFY(eventually([&] { return a.lastCallItem(bId) != nullptr; }));
        QVERIFY2(a.node.logged("Call \"Bo\" ended: " + reason), qPrintable(a.reason()));
        const auto item = a.lastCallItem(bId);
        QVERIFY(item->outgoing);
        const CallRecord record = *item->call();
        QCOMPARE(record.result, callerResult);
        QCOMPARE(record.label(false, true), callerLine);
        if (outcome == "unreachable")
            b.node.start();
        if (calleeResult.isEmpty()) {
            QVERIFY(b.records(aId).isEmpty());
        } else {
            QVERIFY(eventually([&] { return b.records(aId).size() == 1; }));
            QCOMPARE(b.records(aId).first().result, calleeResult);
        }
    }

    // A second caller during a call hears that the callee is busy.
    void busy() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        befriend(a, b);
        befriend(c, b);
        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        await(b.call()->accept());
        QVERIFY(eventually([&] { return b.state() == "connected"; }));
        QCOMPARE(startCall(c, b.id()), std::nullopt);
        QVERIFY(eventually([&] { return c.reason() == "Bo is on another call"; }));
        QCOMPARE(b.state(), QString("connected"));
        QCOMPARE(b.call()->linkCount(), 1);
    }

    // A contact that allows it drops in without ringing; once the permission is gone the
    // caller is refused, and a drop-in offer the callee does not allow rings as a voice call.
    void dropIns() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        await(b->setAllowDropIn(a.id(), true));
        QVERIFY(b.node.logged("Ada can now drop in"));
        QVERIFY(eventually([&] { return a->contacts.value(b.id()).canDropIn; }));

        QCOMPARE(startCall(a, b.id(), true, true), std::nullopt);
        QVERIFY(eventually([&] { return a.state() == "connected" && b.state() == "connected"; }));
        QVERIFY(b.call()->dropIn && !b.call()->video && !a.call()->video);
        QVERIFY(b.node.logged("Ada dropped in"));
        QVERIFY(eventually([&] {
            const QStringList ringer = host.methods(Ringer::kChannel);
            return ringer.contains("start") && ringer.contains("stop");
        }));
        a.call()->hangUp();
        QVERIFY(eventually([&] { return !a.call() && !b.call(); }));
        QVERIFY(b.records(a.id()).first().dropIn);

        await(b->setAllowDropIn(a.id(), false));
        QVERIFY(eventually([&] { return !a->contacts.value(b.id()).canDropIn; }));
        QCOMPARE(startCall(a, b.id(), true), std::optional<QString>("Bo has not allowed drop-ins"));

        // The caller still thinks it may: the callee rings instead.
        a->contacts[b.id()].canDropIn = true;
        QCOMPARE(startCall(a, b.id(), true), std::nullopt);
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        QVERIFY(!b.call()->dropIn && !b.call()->video);
        b.call()->hangUp();
        QVERIFY(eventually([&] { return b.records(a.id()).size() == 2; }));
        QVERIFY(!b.records(a.id()).last().dropIn);
    }

    // Why a call does not start.
    void refusals() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        Contact away;
        away.id = QString(64, 'e');
        away.name = "Eve";
        a->contacts.insert(away.id, away);
        Group club;
        club.id = "g_club";
        club.name = "Club";
        club.members.insert(a.id(), "Ada");
        club.members.insert(away.id, "Eve");
        a->groups.insert(club.id, club);
        Group gone = club;
        gone.id = "g_gone";
        gone.left = true;
        a->groups.insert(gone.id, gone);

        QCOMPARE(startCall(a, b.id(), true), std::optional<QString>("Bo has not allowed drop-ins"));
        QCOMPARE(startCall(a, "g_missing"), std::optional<QString>("You are not in this group"));
        QCOMPARE(startCall(a, "g_gone"), std::optional<QString>("You are not in this group"));
        QCOMPARE(startCall(a, away.id),
                 std::optional<QString>("Eve is not on this network right now."));
        QCOMPARE(startCall(a, "g_club"),
                 std::optional<QString>("Nobody else in Club is on this network right now."));
        QVERIFY(!a.call());

        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QCOMPARE(startCall(a, b.id()), std::optional<QString>("Already on a call"));
        a.call()->hangUp();
        // Ended but still current: still refused.
        QCOMPARE(startCall(a, b.id()), std::optional<QString>("Already on a call"));
    }

    // The host's "endCall" hangs up the current call.
    void hostEndsTheCall() {
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        await(host.callApp("endCall", QVariant()));
        QVERIFY(a.call() || b.call());
        QVERIFY(eventually([&] { return b.reason() == "Declined" || a.reason() == "Call ended"; }));
    }

    // A refusal found before a walkie-talkie would be given up leaves it running.
    void refusalKeepsTheWalkieTalkie() {
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        Call *walkie = a->_newCall(b.id(), newId(), false, false, false, true);
        a->_setCall(walkie);
        QCOMPARE(startCall(a, "g_missing"), std::optional<QString>("You are not in this group"));
        QCOMPARE(a.call(), walkie);
        QVERIFY(!walkie->ended());
        // A call that may start does give it up.
        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QVERIFY(a.call() != walkie && !a.call()->walkie);
    }

    // Signalling channels that do not behave are closed.
    void channelLimits() {
        FakeDnsSdNetwork network;
        Phone b(network, "b", "Bo"), c(network, "c", "Cy");
        befriend(c, b);
        {
            // Silent: closed once the wait for an offer is over.
            RawChannel silent(c, b);
            QVERIFY(silent.channel);
            QVERIFY(eventually([&] { return silent.closed; }));
        }
        {
            RawChannel big(c, b);
            QVERIFY(big.channel);
            big.channel->send({{"type", "offer"},
                               {"sdp", QString(SignalChannel::kMaxFrame, 'x')},
                               {"callId", "c0ffee0000000002"}});
            QVERIFY(eventually([&] { return big.closed; }));
            QVERIFY(!b.call());
        }
        {
            RawChannel other(c, b);
            other.channel->send({{"type", "answer"}, {"sdp", "x"}});
            QVERIFY(eventually([&] { return other.closed; }));
            QVERIFY(other.got.isEmpty());
        }
        // An upgrade elsewhere than the signalling route, or without a sender, is refused.
        for (const QString &target :
             {"/elsewhere?" + QString::fromLatin1(c->_fromParams().toEncoded()),
              QString("/signal")}) {
            QWebSocket socket;
            socket.setProxy(QNetworkProxy::NoProxy);
            bool connected = false, over = false;
            connect(&socket, &QWebSocket::connected, [&] { connected = true; });
            connect(&socket, &QWebSocket::disconnected, [&] { over = true; });
            socket.open(QUrl(QString("ws://127.0.0.1:%1%2").arg(b->port()).arg(target)));
            QVERIFY(eventually([&] { return over || connected; }));
            QVERIFY2(!connected, qPrintable(target));
        }
    }

    // An offer with the live call's id joins it only from the same conversation and kind.
    void sameCallIdFromElsewhereIsBusy_data() {
        QTest::addColumn<bool>("walkie");
        QTest::newRow("another conversation") << false;
        QTest::newRow("a walkie-talkie") << true;
    }
    void sameCallIdFromElsewhereIsBusy() {
        QFETCH(bool, walkie);
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        befriend(a, b);
        befriend(c, b);
        QCOMPARE(startCall(a, b.id()), std::nullopt);
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        const QString callId = b.call()->callId;
        if (walkie) {
            // From the caller itself, as a walkie-talkie.
            RawChannel raw(a, b);
            raw.channel->send(offerFor(callId, QJsonValue::Null, true));
            QVERIFY(eventually([&] { return raw.gotType("busy"); }));
        } else {
            RawChannel raw(c, b);
            raw.channel->send(offerFor(callId));
            QVERIFY(eventually([&] { return raw.gotType("busy"); }));
        }
        QCOMPARE(b.call()->linkCount(), 1);
        QCOMPARE(b.call()->peer()->peerId, a.id());
    }

    // What a peer may cost while it signals: each kind of flood meets its bound, and what lies
    // beyond it is dropped or closed with a line in the log.
    void floodsAreBounded_data() {
        QTest::addColumn<QString>("flood");
        QTest::newRow("candidates while ringing") << "candidates";
        QTest::newRow("a burst of frames") << "burst";
        QTest::newRow("channels from one peer") << "peer channels";
        QTest::newRow("channels over the server's cap") << "all channels";
        QTest::newRow("state flips in a walkie-talkie") << "flips";
    }
    void floodsAreBounded() {
        QFETCH(QString, flood);
        RecordingHost host;
        FakeDnsSdNetwork network;
        // Call timers at ten times their length: no ring or wait for an offer runs out here.
        Phone a(network, "a", "Ada", 10), b(network, "b", "Bo", 10);
        befriend(a, b);
        if (flood == "candidates") {
            QCOMPARE(startCall(a, b.id()), std::nullopt);
            QVERIFY(eventually([&] { return b.state() == "ringing" && b.call()->peer(); }));
            const QPointer<PeerLink> held = b.call()->peer();
            QVERIFY(a.call()->linkTo(b.id()));
            SignalChannel *toB = a.call()->linkTo(b.id())->channel;
            for (int i = 0; i < 80; ++i)
                toB->send({{"type", "candidate"},
                           {"candidate", QJsonObject{{"candidate", QString("flood-%1").arg(i)},
                                                     {"sdpMid", "0"},
                                                     {"sdpMLineIndex", 0}}}});
            toB->send(stateOf(false, true)); // after all of them
            QVERIFY(eventually([&] { return held && !held->remoteCamera; }));
            QCOMPARE(held->pendingCandidates.size(), 64);
            QVERIFY(b.node.logged("Holding no more candidates from Ada: 64 wait"));
            QCOMPARE(b.state(), QString("ringing"));
        } else if (flood == "burst") {
            QCOMPARE(startCall(a, b.id()), std::nullopt);
            QVERIFY(eventually([&] { return b.state() == "ringing"; }));
            await(b.call()->accept());
            QVERIFY(
                eventually([&] { return a.state() == "connected" && b.state() == "connected"; }));
            QVERIFY(a.call()->linkTo(b.id()));
            SignalChannel *toB = a.call()->linkTo(b.id())->channel;
            for (int i = 0; i < 1000; ++i)
                toB->send(stateOf(i % 2 == 0, true));
            QVERIFY(eventually([&] { return b.reason() == "Too many signalling messages"; }));
            QVERIFY(b.node.logged("Ada left the call: Too many signalling messages"));
            QVERIFY(eventually([&] { return a.call() && a.call()->ended(); }));
        } else if (flood == "peer channels") {
            std::vector<std::unique_ptr<RawChannel>> open;
            for (int i = 0; i < 4; ++i) {
                open.push_back(std::make_unique<RawChannel>(a, b));
                QVERIFY(open.back()->channel);
            }
            {
                RawChannel over(a, b);
                QVERIFY(!over.channel);
            }
            QVERIFY(b.node.logged("Refused a call channel from Ada: 4 of its channels are open"));
            // One goes: its place is free again.
            open.erase(open.begin());
            QVERIFY(eventually([&] { return RawChannel(a, b).channel != nullptr; }));
        } else if (flood == "all channels") {
            Phone c(network, "c", "Cy", 10);
            befriend(c, b);
            HttpServer &http = b->server().http();
            QVERIFY(eventually([&] { return http.connectionCount() == 0; }));
            HttpServerLimits limits = http.limits();
            limits.maxConnections = 6;
            http.setLimits(limits);
            std::vector<std::unique_ptr<RawChannel>> open;
            for (Phone *from : {&a, &a, &a, &a, &c, &c}) {
                open.push_back(std::make_unique<RawChannel>(*from, b));
                QVERIFY(open.back()->channel);
            }
            QVERIFY(eventually([&] { return http.connectionCount() == 6; }));
            {
                RawChannel over(c, b);
                QVERIFY(!over.channel);
            }
            // Nothing else gets in either while they are open.
            bool served = false;
            try {
                served = exchange("GET", b->port(), "/", {}).status == 200;
            } catch (const std::exception &) {
            }
            QVERIFY(!served);
            open.erase(open.begin());
            QVERIFY(eventually([&] { return http.connectionCount() < 6; }));
            RawChannel again(c, b);
            QVERIFY(again.channel);
        } else if (flood == "flips") {
            QCOMPARE(await(a->startWalkie(b.id())), std::nullopt);
            QVERIFY(
                eventually([&] { return a.state() == "connected" && b.state() == "connected"; }));
            QVERIFY(eventually([&] { return b.call()->linkTo(a.id()); }));
            const QPointer<PeerLink> heard = b.call()->linkTo(a.id());
            const qsizetype before = talkChirps(host);
            QVERIFY(a.call()->linkTo(b.id()));
            SignalChannel *toB = a.call()->linkTo(b.id())->channel;
            QElapsedTimer took;
            took.start();
            for (int i = 0; i < 40; ++i)
                toB->send(stateOf(true, i % 2 == 0));
            toB->send(stateOf(false, false)); // after all of them
            QVERIFY(eventually([&] { return heard && !heard->remoteCamera; }));
            const qint64 seconds = took.elapsed() / 1000 + 1;
            // The host has taken every chirp asked for before this one.
            spawn(Ringer::chirp("mark"));
            QVERIFY(eventually([&] {
                return std::any_of(host.calls.begin(), host.calls.end(), [](const HostCall &c) {
                    return c.argument.value("kind").toString() == "mark";
                });
            }));
            const qsizetype chirped = talkChirps(host) - before;
            QVERIFY2(chirped >= 1 && chirped <= 4 * seconds,
                     qPrintable(QString("%1 chirps in %2 s").arg(chirped).arg(seconds)));
            QCOMPARE(b.state(), QString("connected"));
        }
    }

    // A sealed offer recorded from an earlier call and sent again rings nobody, connects no
    // drop-in or walkie-talkie, also once the device has started again, and leaves the contact
    // as it was whatever name and port come with it.
    void replayedOfferIsIgnored_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("otherName");
        QTest::newRow("a call") << "call" << false << false;
        QTest::newRow("a call, after a restart") << "call" << true << false;
        QTest::newRow("a drop-in") << "dropIn" << false << false;
        QTest::newRow("a drop-in, after a restart") << "dropIn" << true << false;
        QTest::newRow("a walkie-talkie") << "walkie" << false << false;
        QTest::newRow("under another name and port") << "call" << false << true;
    }
    void replayedOfferIsIgnored() {
        QFETCH(QString, kind);
        QFETCH(bool, restart);
        QFETCH(bool, otherName);
        RecordingHost host;
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        if (kind == "dropIn") {
            await(b->setAllowDropIn(a.id(), true));
            QVERIFY(eventually([&] { return a->contacts.value(b.id()).canDropIn; }));
        }
        // The call whose offer was recorded.
        if (kind == "walkie")
            QCOMPARE(await(a->startWalkie(b.id())), std::nullopt);
        else
            QCOMPARE(startCall(a, b.id(), kind == "dropIn"), std::nullopt);
        QVERIFY(eventually([&] { return b.call() != nullptr; }));
        const QString callId = b.call()->callId;
        if (kind == "call") {
            QVERIFY(eventually([&] { return b.state() == "ringing"; }));
            b.call()->hangUp();
        } else {
            QVERIFY(eventually([&] { return b.state() == "connected"; }));
            a.call()->hangUp();
        }
        QVERIFY(eventually([&] { return !a.call() && !b.call(); }));
        if (restart) {
            // A new controller on the same folder, reading its settings from the file afresh.
            b.node.env.settings = std::make_shared<SettingsStore>(b.node.env.settings->path());
            b.node.restart();
        }
        const Contact before = b->contacts.value(a.id());
        const qsizetype rings = host.methods(Ringer::kChannel).count("start");

        Replayer replay(b, otherName ? queryOf(a, "Mallory", "9") : queryOf(a));
        QVERIFY(replay.send(sealedFrame(a, b, offerOf(a, callId, kind))));
        QVERIFY(eventually([&] { return replay.closed || b.call(); }));
        QVERIFY(!b.call());
        QVERIFY(b.node.logged("Ignored a call offer from Ada that was sent before"));
        QCOMPARE(host.methods(Ringer::kChannel).count("start"), rings);
        const Contact after = b->contacts.value(a.id());
        QCOMPARE(after.name, QString("Ada"));
        QCOMPARE(after.host, before.host);
        QCOMPARE(after.port, before.port);
    }

    // The offer of the live call sent again leaves the link it has: the device whose id sorts
    // higher would otherwise give up its older link for the newer one.
    void replayDuringTheCallKeepsTheLink() {
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        Phone &caller = a.id() < b.id() ? a : b;
        Phone &callee = a.id() < b.id() ? b : a;
        QCOMPARE(startCall(caller, callee.id()), std::nullopt);
        QVERIFY(eventually([&] { return callee.state() == "ringing"; }));
        await(callee.call()->accept());
        QVERIFY(eventually(
            [&] { return caller.state() == "connected" && callee.state() == "connected"; }));
        const QPointer<PeerLink> real = callee.call()->peer();
        QVERIFY(real);

        Replayer replay(callee, queryOf(caller));
        QVERIFY(replay.send(
            sealedFrame(caller, callee, offerOf(caller, callee.call()->callId, "call"))));
        QVERIFY(eventually([&] { return replay.closed || callee.call()->peer() != real; }));
        QCOMPARE(callee.call()->peer(), real.data());
        QCOMPARE(callee.call()->linkCount(), 1);
        QCOMPARE(real->state, LinkState::connected);
        QVERIFY(callee.node.logged("that was sent before"));
        QCOMPARE(caller.state(), QString("connected"));
        QCOMPARE(caller.call()->linkCount(), 1);
    }

    // A fresh offer names the caller as its sealed text does; the name and port of the query
    // beside it, which anyone on the way could write, do not reach the contact.
    void freshOfferNamesTheContact() {
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        const Contact before = b->contacts.value(a.id());
        Replayer offering(b, queryOf(a, "Mallory", "9"));
        QVERIFY(offering.send(sealedFrame(a, b, offerOf(a, newId(), "call", "Ada Lovelace"))));
        QVERIFY(eventually([&] { return b.state() == "ringing"; }));
        QVERIFY(eventually([&] { return b->contacts.value(a.id()).name != before.name; }));
        const Contact after = b->contacts.value(a.id());
        QCOMPARE(after.name, QString("Ada Lovelace"));
        QCOMPARE(after.host, before.host);
        QCOMPARE(after.port, before.port);
        QVERIFY(after.port != std::optional<int>(9));
    }

    // A call cleared while its media opens is never touched again, and lets its devices go.
    void clearedWhileOpening() {
        FakeDnsSdNetwork network;
        Phone a(network, "a", "Ada"), b(network, "b", "Bo");
        befriend(a, b);
        a.rtc->hold = true;
        a->placeCall(b.id(), false, true);
        QVERIFY(eventually([&] { return a.rtc->held; }));
        a->clearCall();
        QVERIFY(!a.call());
        QTest::qWait(10); // the call is deleted
        a.rtc->release();
        QVERIFY(eventually([&] { return a.rtc->streams.size() == 1; }));
        QVERIFY(eventually([&] {
            return a.rtc->streams.first()->list.first().get() &&
                   static_cast<fake_rtc::Track *>(a.rtc->streams.first()->list.first().get())
                       ->stopped;
        }));
        QTest::qWait(50);
        QVERIFY(!b.call());
        QVERIFY(a.rtc->connections.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCallGlue)
#include "test_call_glue.moc"
