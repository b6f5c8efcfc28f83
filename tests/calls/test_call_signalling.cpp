// One call against a scripted peer: the peer is the far end of a real signalling channel over
// loopback (sealed both ways), the call runs on the recording peer connection of fake_rtc.h.
// What the call does to its connection, what it sends, and how each message of the peer ends or
// keeps its link.

#include "async.h"
#include "calls/call.h"
#include "calls/peer_link.h"
#include "fake_rtc.h"
#include "secure.h"
#include "signaling.h"
#include "test_env.h"

#include <QDateTime>
#include <QJsonArray>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

namespace {
// Milliseconds. This is only the upper limit: a wait returns as soon as its condition holds, so a
// passing run does not take this long.
constexpr int kWait = 20000;

// The key "candidate" occurs twice, first for the object and inside it for the text, so a reader
// has to unwrap two levels.
QJsonObject candidate(const QString &text) {
    return {{"type", "candidate"},
            {"candidate", QJsonObject{{"candidate", text}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
}
// A message that is nothing but its type, as "bye", "busy", "dup" and "walkie-off" are.
QJsonObject typed(const QString &type) {
    return {{"type", type}};
}
// The sdp is only a label. The fake connection writes it to its journal, where "ans-1" shows up as
// "setRemote answer ans-1".
QJsonObject answer(const QString &sdp) {
    return {{"type", "answer"}, {"sdp", sdp}};
}
// A one-to-one voice offer, with a null group. Its callId is the one Rig::make gives the call;
// tests that need video or walkie overwrite that key.
QJsonObject offer(const QString &sdp) {
    return {{"type", "offer"},
            {"sdp", sdp},
            {"callId", "c0ffee0000000001"},
            {"group", QJsonValue::Null},
            {"video", false},
            {"dropIn", false},
            {"walkie", false},
            {"from", QJsonObject{{"id", "p-id"}, {"name", "Pat"}}}};
}

// Two ends of one sealed channel over loopback.
struct Loopback {
    // Both ends hold full key pairs made from fresh seeds, and each end seals with its own pair
    // for the other's id and public key.
    std::shared_ptr<DeviceKeys> keysA = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    std::shared_ptr<DeviceKeys> keysB = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    // The socket itself is plain; the sealing is done by the functions handed to the two channels.
    QWebSocketServer server{"test", QWebSocketServer::NonSecureMode};

    // Port 0 lets the system pick a free port, so runs side by side do not collide; open() asks
    // the server which one it got.
    Loopback() { QVERIFY(server.listen(QHostAddress::LocalHost, 0)); }

    // The keys are captured by value as shared pointers, so they live as long as the channel that
    // holds the function.
    static SignalChannel::Seal sealer(std::shared_ptr<DeviceKeys> own,
                                      std::shared_ptr<DeviceKeys> peer) {
        return [own, peer](const QByteArray &b) {
            return own->seal(peer->id(), peer->publicKey(), "signal", b);
        };
    }
    // The mirror of sealer: it uses the same "signal" label, with own and peer swapped at the two
    // ends.
    static SignalChannel::Open opener(std::shared_ptr<DeviceKeys> own,
                                      std::shared_ptr<DeviceKeys> peer) {
        return [own, peer](const QByteArray &b) {
            return own->open(peer->id(), peer->publicKey(), "signal", b);
        };
    }
    // {the dialling end (A), the accepting end (B)}.
    std::pair<SignalChannel *, SignalChannel *> open() {
        SignalChannel *accepted = nullptr;
        // The handler writes to a local variable by reference, so it must be gone before open()
        // returns. Otherwise a second open() on the same server would run it against a dead
        // variable.
        auto c = QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
            // The accepting channel takes its opener before its sealer, while connect() below
            // takes the sealer first.
            accepted = new SignalChannel(server.nextPendingConnection(), opener(keysB, keysA),
                                         sealer(keysB, keysA));
        });
        SignalChannel *dialled =
            await(SignalChannel::connect("127.0.0.1", server.serverPort(), HttpQuery{},
                                         sealer(keysA, keysB), opener(keysA, keysB)));
        // The dialling end can be ready before the server has handed over its side. On a timeout
        // the accepted end stays null and only a warning is printed.
        if (!QTest::qWaitFor([&] { return accepted != nullptr; }, kWait))
            qWarning("the channel was not accepted");
        QObject::disconnect(c);
        return {dialled, accepted};
    }
};

// The far side: it records what it gets and sends what the test says.
struct ScriptedPeer {
    SignalChannel *channel = nullptr;
    QList<QJsonObject> got;
    bool closed = false;
    // The peer owns its channel. Whoever deletes the channel earlier has to set the pointer to
    // null, as closedLinkIsDeleted does with std::exchange.
    ~ScriptedPeer() { delete channel; }
    // Both callbacks capture this, so the peer must stay where it is in memory while the channel
    // lives.
    void attach(SignalChannel *c) {
        channel = c;
        c->onMessage([this](const QJsonObject &m) { got.append(m); });
        c->setOnClosed([this] { closed = true; });
    }
    void send(const QList<QJsonObject> &maps) {
        for (const auto &m : maps)
            channel->send(m);
    }
    QStringList types() const {
        QStringList out;
        for (const auto &m : got)
            out.append(m.value("type").toString());
        return out;
    }
    bool gotType(const QString &type) const { return types().contains(type); }
};

// The members' order matters: the call is destroyed before the log, the peer, the platform and the
// loopback, because members go in reverse order and the call's functions refer back to this rig.
struct Rig {
    Loopback loop;
    std::shared_ptr<fake_rtc::Platform> platform = std::make_shared<fake_rtc::Platform>("me");
    ScriptedPeer peer;
    // The channel an outgoing call gets when it dials. It is read at that moment, so it has to be
    // set before start() runs.
    SignalChannel *mine = nullptr;
    QStringList logged;
    std::unique_ptr<Call> call;
    // This flag and timeScale are copied into the call by make(), so a test sets them before the
    // call is built.
    bool walkie = false;
    double timeScale = 1.0;

    Call *make(bool incoming, bool video = false, const QString &myId = "a-id") {
        CallSetup s;
        s.conversationId = "p-id";
        s.callId = "c0ffee0000000001";
        s.incoming = incoming;
        s.video = video;
        s.walkie = walkie;
        s.myId = myId;
        s.myName = "Me";
        s.title = "Pat";
        s.invitees = [] { return QList<Invitee>{{"p-id", "Pat"}}; };
        // The channel is passed as a parameter to an inner lambda without captures. A coroutine
        // keeps its parameters but not its lambda's captures, so nothing it uses can vanish while
        // it is suspended.
        s.dial = [this](QString) -> QCoro::Task<SignalChannel *> {
            return [](SignalChannel *c) -> QCoro::Task<SignalChannel *> { co_return c; }(mine);
        };
        s.log = [this](const QString &line) { logged.append(line); };
        CallEnvironment env;
        env.rtc = platform;
        // The real clock, so tests here check states and texts but no exact elapsed times.
        env.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
        env.timeScale = timeScale;
        call = std::make_unique<Call>(std::move(s), std::move(env));
        return call.get();
    }
    // An outgoing call whose offer has reached the peer.
    void dialled(bool video = false) {
        // For an outgoing call this side holds the dialling end; offered() swaps the two, because
        // there the peer dials.
        auto [a, b] = loop.open();
        mine = a;
        peer.attach(b);
        make(false, video);
        // The start is only launched, not awaited; the offer reaching the peer is the sign that
        // the call has got far enough.
        spawn(call->start());
        QVERIFY(QTest::qWaitFor([&] { return peer.gotType("offer"); }, kWait));
    }
    // An incoming call: the peer's first message made the link, the rest follows it.
    PeerLink *offered(const QList<QJsonObject> &script) {
        // The peer gets the dialling end, and b becomes the channel of the call's link.
        auto [a, b] = loop.open();
        peer.attach(a);
        make(true);
        PeerLink *link = nullptr;
        // The first message makes the link and is handed to its constructor, so the offer is not
        // lost. The check keeps a later message from making a second link.
        b->onMessage([&, b](const QJsonObject &first) {
            if (link)
                return;
            link = new PeerLink(call.get(), b, false, "p-id", "Pat", first);
            call->addIncoming(link);
        });
        // Sent only after the handler is in place, so that the first message finds it.
        peer.send(script);
        if (!QTest::qWaitFor([&] { return link != nullptr; }, kWait))
            qWarning("no link was made");
        return link;
    }
    // An outgoing call that the peer answered, connected.
    PeerLink *connected() {
        // Runs the outgoing path to its end: offer out, answer in, state connected. The link is
        // returned as a plain pointer, which a test that closes it should watch through a
        // QPointer.
        dialled();
        peer.send({answer("ans-1")});
        if (!QTest::qWaitFor([&] { return call->stateName() == "connected"; }, kWait))
            qWarning("the call did not connect");
        return call->peer();
    }
    // Gives the fake behind the link's interface, so that a test can make it fail or report
    // states; null if the link has some other connection.
    static fake_rtc::Connection *connectionOf(PeerLink *link) {
        return dynamic_cast<fake_rtc::Connection *>(link->connection.get());
    }
    // Only remote descriptions and candidates, in the order the connection received them. Other
    // journal entries, such as createAnswer or addTrack, are left out so that the tables stay
    // short.
    QStringList applied() const {
        QStringList out;
        for (const auto &e : platform->journal->entries)
            if (e.startsWith("setRemote") || e.startsWith("addIce"))
                out.append(e);
        return out;
    }
};
} // namespace

class TestCallSignalling : public QObject {
    Q_OBJECT
private slots:
    // A call that rings has the media layer readied while it rings, with no device opened, so
    // that Accept waits for neither, and lets it go when it ends, so that nothing of it stays
    // ready between calls; a call this device makes opens its media at once anyway.
    void ringingReadiesTheMediaLayer() {
        Rig incoming;
        QVERIFY(incoming.offered({offer("sdp-pat")}));
        QCOMPARE(incoming.call->stateName(), QString("ringing"));
        // The readying is waited for, since it need not be done by the time the link exists. Only
        // then do the checks below show that it asked for no device and made no connection.
        QTRY_COMPARE_WITH_TIMEOUT(incoming.platform->prepared, 1, kWait);
        QVERIFY(incoming.platform->asked.isEmpty());
        QVERIFY(incoming.platform->connections.isEmpty());
        QCOMPARE(incoming.platform->released, 0);
        incoming.call->hangUp();
        QCOMPARE(incoming.platform->released, 1);
        // Hanging up again must not release a second time, or the count of releases would no
        // longer match that of preparations.
        incoming.call->hangUp();
        QCOMPARE(incoming.platform->released, 1);
        // A second rig has its own platform, so its counts start at zero.
        Rig outgoing;
        outgoing.dialled();
        QCOMPARE(outgoing.platform->prepared, 0);
        outgoing.call->hangUp();
        // Nothing was prepared for the outgoing call, so there is nothing to let go either.
        QCOMPARE(outgoing.platform->released, 0);
    }

    // What the initiator does with each script of the peer after its offer arrived.
    void initiatorFollowsThePeer_data() {
        // A row holds what the peer sends, what the connection must have received, and the state,
        // reason and number of links the call is left with.
        QTest::addColumn<QList<QJsonObject>>("script");
        QTest::addColumn<QStringList>("applied");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("endReason");
        QTest::addColumn<int>("links");

        // x1 and x2 come before there is a remote description to attach them to, so they are kept
        // and added right after it; x3 goes in at once.
        QTest::newRow("candidates before the answer wait for it, in order")
            << QList<QJsonObject>{candidate("x1"), candidate("x2"), answer("ans-1"),
                                  candidate("x3")}
            << QStringList{"setRemote answer ans-1", "addIce x1", "addIce x2", "addIce x3"}
            << "connected"
            << "" << 1;
        // Only ans-1 reaches the connection, and the candidate after the ignored answer is still
        // applied.
        QTest::newRow("a second answer is ignored")
            << QList<QJsonObject>{answer("ans-1"), answer("ans-2"), candidate("x1")}
            << QStringList{"setRemote answer ans-1", "addIce x1"} << "connected"
            << "" << 1;
        // The same "bye" means two things: before an answer the reason is "Declined", after it, in
        // the next row, "Call ended".
        QTest::newRow("bye before the answer is a decline")
            << QList<QJsonObject>{typed("bye")} << QStringList{} << "ended"
            << "Declined" << 0;
        QTest::newRow("bye after the answer ends the call")
            << QList<QJsonObject>{answer("ans-1"), typed("bye")}
            << QStringList{"setRemote answer ans-1"} << "ended"
            << "Call ended" << 0;
        QTest::newRow("busy") << QList<QJsonObject>{typed("busy")} << QStringList{} << "ended"
                              << "Pat is on another call" << 0;
        QTest::newRow("walkie-off")
            << QList<QJsonObject>{typed("walkie-off")} << QStringList{} << "ended"
            << "Pat has the walkie-talkie turned off" << 0;
        // "dup" takes away the link but does not end the call, which goes on dialing without a
        // reason.
        QTest::newRow("dup closes quietly")
            << QList<QJsonObject>{typed("dup")} << QStringList{} << "dialing"
            << "" << 0;
        QTest::newRow("unknown types and candidates without an object are ignored")
            << QList<QJsonObject>{typed("hello"), QJsonObject{{"type", "candidate"}},
                                  answer("ans-1")}
            << QStringList{"setRemote answer ans-1"} << "connected"
            << "" << 1;
    }
    void initiatorFollowsThePeer() {
        QFETCH(QList<QJsonObject>, script);
        QFETCH(QStringList, applied);
        QFETCH(QString, state);
        QFETCH(QString, endReason);
        QFETCH(int, links);
        Rig rig;
        rig.dialled();
        rig.peer.send(script);
        // All three must hold together. In the "dup" row the state is "dialing" and nothing is
        // applied from the start, so only the link count shows that the message has been handled.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return rig.call->stateName() == state && rig.call->linkCount() == links &&
                                rig.applied() == applied;
                     },
                     kWait),
                 qPrintable(rig.call->stateName() + " " + rig.applied().join(", ")));
        // The reason is empty for the rows in which the call has not ended.
        QCOMPARE(rig.call->endReasonText(), endReason);
        // Nothing more arrives late: a last message through the channel came after all of it.
        QTest::qWait(20);
        // Compared again after the short wait, which would catch an ignored message that was
        // applied late.
        QCOMPARE(rig.applied(), applied);
    }

    // The answerer holds early candidates until the offer is in place, then answers.
    void answererAppliesCandidatesAfterTheOffer() {
        Rig rig;
        PeerLink *link = rig.offered({offer("sdp-pat"), candidate("x1"), candidate("x2")});
        QVERIFY(link);
        // Both candidates have arrived but are held, so the empty list checked next is not just a
        // matter of asking too early.
        QTRY_COMPARE_WITH_TIMEOUT(link->pendingCandidates.size(), 2, kWait);
        QCOMPARE(rig.applied(), QStringList{});
        await(rig.call->accept());
        QTRY_COMPARE_WITH_TIMEOUT(rig.call->stateName(), QString("connected"), kWait);
        QCOMPARE(rig.applied(), (QStringList{"setRemote offer sdp-pat", "addIce x1", "addIce x2"}));
        const QStringList order = rig.platform->journal->entries;
        // The candidates go in before the answer is made. If createAnswer were missing, indexOf
        // would give -1 and the check would fail too.
        QVERIFY(order.indexOf("addIce x2") < order.indexOf("createAnswer"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.gotType("answer"), kWait);
        // A candidate after the answer goes straight to the connection.
        rig.peer.send({candidate("x3")});
        // The last entry is x2 until the new candidate has come through, so this waits for x3
        // itself.
        QTRY_COMPARE_WITH_TIMEOUT(rig.applied().last(), QString("addIce x3"), kWait);
        // The peer hears the own state once connected.
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.gotType("state"), kWait);
    }

    // Local candidates go to the peer as they come, but not the empty end of gathering.
    void emptyCandidateIsNotSent() {
        Rig rig;
        rig.dialled();
        rig.peer.send({answer("ans-1")});
        QTRY_COMPARE_WITH_TIMEOUT(rig.call->stateName(), QString("connected"), kWait);
        // The state message goes out once the call is connected; waiting for it gives the
        // candidates time to arrive before they are collected.
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.gotType("state"), kWait);
        QStringList sent;
        for (const auto &m : rig.peer.got)
            if (m.value("type") == "candidate")
                sent.append(m.value("candidate").toObject().value("candidate").toString());
        // The whole list is compared, so an empty text among the candidates would fail it just as
        // a missing one would.
        QCOMPARE(sent, (QStringList{"cand-me-1-1", "cand-me-1-2"}));
        // The offer came first and carried the call.
        const QJsonObject first = rig.peer.got.first();
        QCOMPARE(first.value("type").toString(), QString("offer"));
        QCOMPARE(first.value("callId").toString(), QString("c0ffee0000000001"));
        // The key has to be present with a null value: a missing key reads as undefined, which
        // does not equal null.
        QCOMPARE(first.value("group"), QJsonValue(QJsonValue::Null));
        QCOMPARE(first.value("from").toObject().value("name").toString(), QString("Me"));
    }

    // Hanging up says "bye" on the link; while ringing it is a decline.
    void hangUpSaysBye_data() {
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<QString>("reason");
        QTest::newRow("outgoing") << false << "Call ended";
        QTest::newRow("ringing") << true << "Declined";
    }
    void hangUpSaysBye() {
        QFETCH(bool, incoming);
        QFETCH(QString, reason);
        Rig rig;
        // The two ways in leave the call in different states: ringing with the peer's offer, or
        // dialing with its own offer delivered.
        if (incoming)
            QVERIFY(rig.offered({offer("sdp-pat")}));
        else
            rig.dialled();
        rig.call->hangUp();
        QCOMPARE(rig.call->endReasonText(), reason);
        // Only turning down a ringing call sets this flag; giving up an outgoing one does not.
        QCOMPARE(rig.call->declined, incoming);
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.gotType("bye"), kWait);
        // The channel closes as well, and the "bye" must have got through before that.
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.closed, kWait);
        // A second hang-up changes nothing.
        rig.call->hangUp();
        // The reason is kept from the first time, so a declined call does not turn into "Call
        // ended".
        QCOMPARE(rig.call->endReasonText(), reason);
    }

    // Two links to one peer: both sides keep the one opened by the lower id.
    void duplicateRule_data() {
        // The peer's id is "p-id". Compared as text, "0-low" comes before it and "z-high" after
        // it, which gives one row for each side of the rule.
        QTest::addColumn<QString>("myId");
        QTest::addColumn<bool>("keepsFirst");
        QTest::newRow("own id lower keeps the first") << "0-low" << true;
        QTest::newRow("own id higher keeps the second") << "z-high" << false;
    }
    void duplicateRule() {
        QFETCH(QString, myId);
        QFETCH(bool, keepsFirst);
        Rig rig;
        rig.make(false, false, myId);
        // The call is never started here, so its state is set by hand before links are added to
        // it.
        rig.call->state = CallState::dialing;
        ScriptedPeer first, second;
        auto [a1, b1] = rig.loop.open();
        auto [a2, b2] = rig.loop.open();
        first.attach(a1);
        second.attach(a2);
        // Both links carry the same peer id and arrive as incoming ones, so the second addIncoming
        // has to choose between them.
        auto *l1 = new PeerLink(rig.call.get(), b1, false, "p-id", "Pat", offer("one"));
        rig.call->addIncoming(l1);
        auto *l2 = new PeerLink(rig.call.get(), b2, false, "p-id", "Pat", offer("two"));
        rig.call->addIncoming(l2);
        QCOMPARE(rig.call->linkCount(), 1);
        // Comparing the pointers shows which link survived; the count alone would be 1 either way.
        QCOMPARE(rig.call->peer(), keepsFirst ? l1 : l2);
        ScriptedPeer &dropped = keepsFirst ? second : first;
        // The losing link is told "dup" and then closed, the message initiatorFollowsThePeer
        // expects to close a link quietly.
        QTRY_VERIFY_WITH_TIMEOUT(dropped.gotType("dup"), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(dropped.closed, kWait);
        // Dropping the spare link is no departure: the call goes on and the log has no line about
        // anybody leaving.
        QVERIFY(!rig.call->ended());
        QVERIFY(!rig.logged.join('\n').contains("left the call"));
    }

    // A video call without a camera goes on with sound, still asks for the peer's picture and
    // tells the peer its camera is off.
    void videoWithoutCamera_data() {
        // The error names are those browsers use for failed media requests. Each leads to its own
        // text, and the blocked case also tells the user how to get access.
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("notice");
        QTest::newRow("missing") << "NotFoundError"
                                 << "No camera available. The other side hears you but cannot "
                                    "see you.";
        QTest::newRow("blocked") << "NotAllowedError"
                                 << "Camera blocked. This account may not open the camera: add "
                                    "it to the \"video\" group and sign in again.";
        QTest::newRow("in use") << "NotReadableError"
                                << "Camera in use by another app. The other side hears you but "
                                   "cannot see you.";
    }
    void videoWithoutCamera() {
        QFETCH(QString, error);
        QFETCH(QString, notice);
        Rig rig;
        // Set before the call starts, because media is requested while it dials.
        rig.platform->cameraError = error;
        rig.dialled(true);
        QCOMPARE(rig.call->mediaNoticeText(), notice);
        QVERIFY(!rig.call->hasLocalVideo);
        // Two requests: first with the camera at 1280 x 720 and 30 frames, then, after that
        // failed, one without video so that sound still works.
        QCOMPARE(rig.platform->asked.size(), 2);
        QCOMPARE(rig.platform->asked[0].width, 1280);
        QCOMPARE(rig.platform->asked[0].height, 720);
        QCOMPARE(rig.platform->asked[0].frameRate, 30);
        QVERIFY(!rig.platform->asked[1].video);
        // Without a local video track, the receive-only transceiver is what leaves room for the
        // peer's picture in the offer.
        QVERIFY(rig.platform->journal->entries.contains("addTransceiver video recvonly"));
        // The offer still says it is a video call; that the camera is off is told separately in
        // the state message.
        QVERIFY(rig.peer.got.first().value("video").toBool());
        rig.peer.send({answer("ans-1-video")});
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.gotType("state"), kWait);
        // Every state message received so far must say the camera is off, not just the latest.
        for (const auto &m : rig.peer.got)
            if (m.value("type") == "state")
                QCOMPARE(m.value("camera"), QJsonValue(false));
        QTRY_VERIFY_WITH_TIMEOUT(rig.call->peer() && rig.call->peer()->hasVideo, kWait);
    }

    // A walkie-talkie answers a peer's renegotiation with "reanswer" through the same steps as
    // the first answer; a "reanswer" nobody asked for changes nothing.
    void reofferIsAnswered() {
        Rig rig;
        // Both sides of the flag are set: the call's own through the rig, before offered() builds
        // it, and the peer's in the offer.
        rig.walkie = true;
        QJsonObject first = offer("sdp-pat");
        first.insert("walkie", true);
        PeerLink *link = rig.offered({first});
        QVERIFY(link);
        await(rig.call->accept());
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.gotType("answer"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(rig.call->stateName(), QString("connected"), kWait);
        // Silence holds the audio sender's place.
        QVERIFY(rig.platform->journal->entries.contains("addTrack audio silence"));
        // The stray "reanswer" is sent first. The channel keeps the order, so once the reply to
        // the "reoffer" is back, the stray has been dealt with and its absence from the journal
        // means something.
        rig.peer.send({QJsonObject{{"type", "reanswer"}, {"sdp", "stray"}},
                       QJsonObject{{"type", "reoffer"}, {"sdp", "re-1"}}});
        QTRY_VERIFY_WITH_TIMEOUT(rig.peer.gotType("reanswer"), kWait);
        const QStringList order = rig.platform->journal->entries;
        QVERIFY(order.contains("setRemote offer re-1"));
        QVERIFY(!order.contains("setRemote answer stray"));
        // The first answer left a createAnswer as well, so it is the last one that has to come
        // after the new offer.
        QVERIFY(order.lastIndexOf("createAnswer") > order.indexOf("setRemote offer re-1"));
        QCOMPARE(rig.call->linkCount(), 1);
    }

    // However a link closes, it leaves the call and is deleted, while the call goes on living.
    void closedLinkIsDeleted_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("state");
        // "dup" is the odd one out: the call loses its only link but stays connected, while the
        // other ways of closing end it.
        for (const char *how : {"bye", "busy", "dup"})
            QTest::newRow(how) << how << (QByteArray(how) == "dup" ? "connected" : "ended");
        QTest::newRow("hang-up") << "hang-up"
                                 << "ended";
        QTest::newRow("channel closed") << "channel closed"
                                        << "ended";
        QTest::newRow("connection failed") << "connection failed"
                                           << "ended";
    }
    void closedLinkIsDeleted() {
        QFETCH(QString, how);
        QFETCH(QString, state);
        Rig rig;
        // A QPointer turns null when its object is deleted, so the link can be watched without
        // touching freed memory.
        QPointer<PeerLink> link = rig.connected();
        QVERIFY(link);
        // The peer's channel is taken out of the peer before it is deleted, since the peer's
        // destructor would otherwise delete it again.
        if (how == "hang-up")
            rig.call->hangUp();
        else if (how == "channel closed")
            delete std::exchange(rig.peer.channel, nullptr);
        else if (how == "connection failed")
            Rig::connectionOf(link)->fail();
        else
            rig.peer.send({typed(how)});
        // Waited for, because the link may be deleted only after the code that closed it has
        // returned.
        QTRY_VERIFY_WITH_TIMEOUT(link.isNull(), kWait);
        QCOMPARE(rig.call->linkCount(), 0);
        QCOMPARE(rig.call->stateName(), state);
    }

    // A connection that ICE reports lost for longer than a few seconds fails its link, and a
    // one-to-one call ends with it; one that comes back in time goes on.
    void lostConnection_data() {
        // The reports are stored as int, a type Qt Test can keep in a table without further
        // registration, and are cast back in the test.
        QTest::addColumn<QList<int>>("reports");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("endReason");
        using S = rtc::PeerConnection::State;
        QTest::newRow("lost for good") << QList<int>{int(S::Disconnected)} << "ended"
                                       << "Connection failed";
        QTest::newRow("failed") << QList<int>{int(S::Failed)} << "ended"
                                << "Connection failed";
        QTest::newRow("back in time")
            << QList<int>{int(S::Disconnected), int(S::Connected)} << "connected"
            << "";
        // Coming back must cancel the first wait and a second loss must start a new one, or this
        // call would stay connected.
        QTest::newRow("lost again after coming back")
            << QList<int>{int(S::Disconnected), int(S::Connected), int(S::Disconnected)} << "ended"
            << "Connection failed";
    }
    void lostConnection() {
        QFETCH(QList<int>, reports);
        QFETCH(QString, state);
        QFETCH(QString, endReason);
        Rig rig;
        // The few seconds of grace at a twentieth: 250 ms.
        rig.timeScale = 0.05;
        // The scale above is already set, because connected() builds the call and copies it. 250
        // ms at 0.05 stands for 5 seconds.
        QPointer<PeerLink> link = rig.connected();
        QVERIFY(link);
        // The reports follow one another without a pause, so a return to Connected falls well
        // within the grace.
        for (int report : reports)
            Rig::connectionOf(link)->report(rtc::PeerConnection::State(report));
        if (state == "ended") {
            QTRY_COMPARE_WITH_TIMEOUT(rig.call->stateName(), state, kWait);
            QTRY_VERIFY_WITH_TIMEOUT(link.isNull(), kWait);
        } else {
            // Well past the grace, nothing has changed.
            QTest::qWait(1000);
            QCOMPARE(rig.call->stateName(), state);
            QVERIFY(link);
        }
        QCOMPARE(rig.call->endReasonText(), endReason);
        // The log line must be there exactly when the call ended, so the row that recovers also
        // checks that nobody was logged as leaving.
        QCOMPARE(rig.logged.contains("Pat left the call: Connection failed"), state == "ended");
    }

    // The peer's state message sets what the screens show of it.
    void stateMessage() {
        Rig rig;
        rig.dialled();
        rig.peer.send(
            {answer("a"), QJsonObject{{"type", "state"}, {"camera", false}, {"mic", false}}});
        // The peer link is tested for null first, because the expression is evaluated again and
        // again while the messages arrive. Camera and microphone come in one message, so the
        // camera can be checked right after.
        QTRY_VERIFY_WITH_TIMEOUT(rig.call->peer() && !rig.call->peer()->remoteMic, kWait);
        QVERIFY(!rig.call->peer()->remoteCamera);
        // Mute and camera switches go to the peer.
        rig.call->toggleMic();
        // Any message will do, because a state message sent on connecting may precede the one that
        // reports the mute.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(rig.peer.got.begin(), rig.peer.got.end(),
                                             [](const QJsonObject &m) {
                                                 return m.value("type") == "state" &&
                                                        m.value("mic") == false;
                                             }),
                                 kWait);
        // Telling the peer is not enough: the local track itself must be disabled, so that no
        // sound is sent.
        QVERIFY(!rig.platform->streams.first()->list.first()->enabled());
    }

    // Mute and camera-off pressed while capture is still opening (after Call, or after Accept)
    // hold for every track that opens: what the peer is told is what it gets.
    void switchesBeforeMediaHoldForItsTracks_data() {
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<bool>("mute");
        QTest::addColumn<bool>("cameraOff");
        QTest::newRow("call, mute") << false << true << false;
        QTest::newRow("call, camera off") << false << false << true;
        QTest::newRow("call, both") << false << true << true;
        QTest::newRow("accept, mute") << true << true << false;
        QTest::newRow("accept, both") << true << true << true;
    }
    void switchesBeforeMediaHoldForItsTracks() {
        QFETCH(bool, incoming);
        QFETCH(bool, mute);
        QFETCH(bool, cameraOff);
        Rig rig;
        // Makes the fake platform keep the capture request open until release(), which gives the
        // test a moment between asking for media and getting it.
        rig.platform->hold = true;
        if (incoming) {
            auto [a, b] = rig.loop.open();
            rig.peer.attach(a);
            rig.make(true, true);
            // The same steps as Rig::offered, written out because that builds a voice call and
            // this one needs video on both the call and the offer.
            PeerLink *link = nullptr;
            b->onMessage([&, b](const QJsonObject &first) {
                if (link)
                    return;
                link = new PeerLink(rig.call.get(), b, false, "p-id", "Pat", first);
                rig.call->addIncoming(link);
            });
            QJsonObject first = offer("sdp-pat");
            first.insert("video", true);
            rig.peer.send({first});
            QTRY_VERIFY_WITH_TIMEOUT(link != nullptr, kWait);
            // Launched rather than awaited: accept() needs the media that is being held, so
            // awaiting it here would never reach the release below.
            spawn(rig.call->accept());
        } else {
            auto [a, b] = rig.loop.open();
            rig.mine = a;
            rig.peer.attach(b);
            rig.make(false, true);
            spawn(rig.call->start());
        }
        // The switches are pressed only once the request is really waiting, and the missing local
        // stream confirms that no track exists yet.
        QTRY_VERIFY_WITH_TIMEOUT(rig.platform->held, kWait);
        QVERIFY(!rig.call->localStream);
        // With no track to change, the press can only be remembered in the call and has to be
        // applied when the tracks open.
        if (mute)
            rig.call->toggleMic();
        if (cameraOff)
            rig.call->toggleCam();
        rig.platform->release();
        QTRY_VERIFY_WITH_TIMEOUT(rig.call->localStream != nullptr, kWait);
        const auto stream = rig.call->localStream;
        QCOMPARE(stream->audioTracks().size(), 1);
        QCOMPARE(stream->videoTracks().size(), 1);
        // Both the tracks and the call's own flags are checked, as the flags could be right while
        // an opened track ignores them.
        QCOMPARE(stream->audioTracks().first()->enabled(), !mute);
        QCOMPARE(stream->videoTracks().first()->enabled(), !cameraOff);
        QCOMPARE(rig.call->micOn, !mute);
        QCOMPARE(rig.call->cameraOn, !cameraOff);
        // Pressed again, the tracks follow.
        if (mute)
            rig.call->toggleMic();
        if (cameraOff)
            rig.call->toggleCam();
        // Both are on whatever the row: a switch that was pressed has now been pressed twice, the
        // other never.
        QVERIFY(stream->audioTracks().first()->enabled());
        QVERIFY(stream->videoTracks().first()->enabled());
    }
};

// The guiless main creates a QCoreApplication, so these tests need no display; sockets and timers
// need only its event loop.
QTEST_GUILESS_MAIN(TestCallSignalling)
#include "test_call_signalling.moc"
