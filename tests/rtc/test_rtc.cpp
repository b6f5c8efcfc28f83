// The WebRTC layer on webrtcbin: two connections of one process, each with a platform of its
// own (its own tone), exchange their descriptions and candidates directly and connect over the
// machine's own addresses. What arrives is checked by what the far side hears and sees.
#include "gst_platform.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <functional>

using namespace rtc;

Q_DECLARE_METATYPE(rtc::IceCandidate)
Q_DECLARE_METATYPE(std::shared_ptr<rtc::RemoteTrack>)

namespace {
constexpr int kWaitMs = 20000; // generous: the machine is shared

struct Side {
    std::shared_ptr<GstPlatform> platform;
    std::unique_ptr<PeerConnection> pc;
    std::shared_ptr<MediaStream> stream;
    QList<std::shared_ptr<RemoteTrack>> remote;
    QList<PeerConnection::State> states;
    QStringList log;
    QList<IceCandidate> gathered;
    bool remoteSet = false;
    bool gatheringDone = false;

    explicit Side(double tone) : platform(GstPlatform::testSources(tone)) {}

    bool reached(PeerConnection::State state) const { return states.contains(state); }
    std::shared_ptr<RemoteTrack> remoteOf(TrackKind kind) const {
        for (const auto &track : remote)
            if (track->kind() == kind)
                return track;
        return nullptr;
    }
    std::shared_ptr<MediaTrack> localOf(TrackKind kind) const {
        for (const auto &track : stream->tracks())
            if (track->kind() == kind)
                return track;
        return nullptr;
    }
    // True when the newest reading of the far side's sound is the given tone, clearly audible.
    bool hears(double hz) const {
        const auto track = remoteOf(TrackKind::Audio);
        const auto reading = track ? track->audioReading() : std::nullopt;
        return reading && reading->levelDb > -30 && std::abs(reading->frequencyHz - hz) < hz * 0.03;
    }
    bool silent() const {
        const auto track = remoteOf(TrackKind::Audio);
        const auto reading = track ? track->audioReading() : std::nullopt;
        return reading && reading->levelDb < -60;
    }
};

// Two sides and the exchange between them; candidates wait until the far side has its remote
// description, as the signalling does.
struct Pair {
    Side a{440};
    Side b{660};

    Pair() {
        wire(a, b);
        wire(b, a);
    }

    void wire(Side &from, Side &to) {
        from.pc = from.platform->createPeerConnection();
        QObject::connect(from.pc.get(), &PeerConnection::stateChanged, from.pc.get(),
                         [&from](PeerConnection::State s) { from.states << s; });
        QObject::connect(from.pc.get(), &PeerConnection::remoteTrack, from.pc.get(),
                         [&from](std::shared_ptr<RemoteTrack> t) { from.remote << t; });
        QObject::connect(from.pc.get(), &PeerConnection::logLine, from.pc.get(),
                         [&from](const QString &line) { from.log << line; });
        QObject::connect(from.pc.get(), &PeerConnection::iceCandidate, from.pc.get(),
                         [&from, &to](const IceCandidate &c) {
                             if (c.candidate.isEmpty()) {
                                 from.gatheringDone = true;
                                 return;
                             }
                             if (to.remoteSet)
                                 QCoro::waitFor(to.pc->addIceCandidate(c));
                             else
                                 from.gathered << c;
                         });
    }

    static void open(Side &side, Constraints constraints) {
        side.stream = QCoro::waitFor(side.platform->getUserMedia(constraints));
        for (const auto &track : side.stream->tracks())
            side.pc->addTrack(track, side.stream);
    }

    static void flush(Side &from, Side &to) {
        to.remoteSet = true;
        for (const auto &c : std::exchange(from.gathered, {}))
            QCoro::waitFor(to.pc->addIceCandidate(c));
    }

    void negotiate(const std::function<QString(QString)> &editAnswer = {}) {
        const SessionDescription offer = QCoro::waitFor(a.pc->createOffer());
        QCOMPARE(offer.type, QStringLiteral("offer"));
        QCoro::waitFor(a.pc->setLocalDescription(offer));
        QCoro::waitFor(b.pc->setRemoteDescription(offer));
        flush(a, b);
        SessionDescription answer = QCoro::waitFor(b.pc->createAnswer());
        QCOMPARE(answer.type, QStringLiteral("answer"));
        QCoro::waitFor(b.pc->setLocalDescription(answer));
        if (editAnswer)
            answer.sdp = editAnswer(answer.sdp);
        QCoro::waitFor(a.pc->setRemoteDescription(answer));
        flush(b, a);
    }

    bool connected() const {
        return a.pc->state() == PeerConnection::State::Connected &&
               b.pc->state() == PeerConnection::State::Connected;
    }
};

// The name of the error a capture request fails with; empty when it opens.
QString failureOf(const std::shared_ptr<Platform> &platform, Constraints constraints) {
    auto attempt = [](std::shared_ptr<Platform> p, Constraints c) -> QCoro::Task<QString> {
        try {
            auto stream = co_await p->getUserMedia(c);
            stream->stop();
            co_return QString();
        } catch (const Error &error) {
            co_return error.name();
        }
    };
    return QCoro::waitFor(attempt(platform, constraints));
}

Constraints voice() {
    return Constraints{};
}

Constraints video(int width, int height, int rate) {
    Constraints c;
    c.video = true;
    c.width = width;
    c.height = height;
    c.frameRate = rate;
    c.facingMode = QStringLiteral("user");
    return c;
}
} // namespace

class TestRtc : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qRegisterMetaType<rtc::IceCandidate>();
        qRegisterMetaType<std::shared_ptr<rtc::RemoteTrack>>();
        // ICE leaves loopback out: the two sides meet on the machine's own network address.
        bool network = false;
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
            if (interface.flags().testFlag(QNetworkInterface::IsUp) &&
                !interface.flags().testFlag(QNetworkInterface::IsLoopBack) &&
                !interface.addressEntries().isEmpty())
                network = true;
        if (!network)
            QSKIP("no network interface besides loopback");
    }

    // The basic voice call, several times over in one process: each side hears the other's
    // tone, not its own.
    void voiceBothWays() {
        for (int round = 0; round < 12; ++round) {
            Pair pair;
            Pair::open(pair.a, voice());
            Pair::open(pair.b, voice());
            pair.negotiate();
            QTRY_VERIFY_WITH_TIMEOUT(pair.connected(), kWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(pair.b.hears(440), kWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(pair.a.hears(660), kWaitMs);
            QCOMPARE(pair.a.remote.size(), 1);
            QVERIFY(pair.a.remote.first()->hasStream());
            // The platform's own view of what it hears is the same.
            QVERIFY(pair.a.platform->heard().has_value());
            QVERIFY(std::abs(pair.a.platform->heard()->frequencyHz - 660) < 20);
            pair.a.pc->close();
            pair.b.pc->close();
            pair.a.stream->stop();
            pair.b.stream->stop();
        }
    }

    // Calls send sound in 10 ms frames, older builds in 20 ms ones: neither description holds
    // the other side to a packet time, and each side hears the other.
    void olderFrameLengthHeard() {
        Pair pair;
        QCOMPARE(pair.b.platform->sources().audioFrameMs, 10);
        auto older = pair.a.platform->sources();
        older.audioFrameMs = 20;
        pair.a.platform = std::make_shared<GstPlatform>(older);
        Pair::open(pair.a, voice());
        Pair::open(pair.b, voice());
        const SessionDescription offer = QCoro::waitFor(pair.a.pc->createOffer());
        QString answer;
        pair.negotiate([&answer](QString sdp) {
            answer = sdp;
            return sdp;
        });
        for (const QString &sdp : {offer.sdp, answer})
            QVERIFY2(!sdp.contains(QStringLiteral("ptime")), qPrintable(sdp));
        QTRY_VERIFY_WITH_TIMEOUT(pair.connected(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.hears(440), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.a.hears(660), kWaitMs);
        pair.a.pc->close();
        pair.b.pc->close();
        pair.a.stream->stop();
        pair.b.stream->stop();
    }

    // Mute: a disabled track keeps its place but sends silence; enabled again, the tone
    // comes back.
    void disabledAudioFallsSilent() {
        Pair pair;
        Pair::open(pair.a, voice());
        Pair::open(pair.b, voice());
        pair.negotiate();
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.hears(440), kWaitMs);
        pair.a.localOf(TrackKind::Audio)->setEnabled(false);
        QVERIFY(!pair.a.localOf(TrackKind::Audio)->enabled());
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.silent(), kWaitMs);
        QVERIFY(pair.a.hears(660)); // the other way is untouched
        const qint64 unmuted = QDateTime::currentMSecsSinceEpoch();
        pair.a.localOf(TrackKind::Audio)->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.hears(440), kWaitMs);
        // The sound's return is marked as an onset, after the moment it was switched back on.
        const auto reading = pair.b.remoteOf(TrackKind::Audio)->audioReading();
        QVERIFY(reading->onsetMs >= unmuted);
    }

    // A microphone switched off the moment it opened, as when a call is answered muted, sends
    // nothing of what it heard before the switch, however soon a connection takes it: the
    // encoder still held a frame of it then.
    void mutedAtOnceSendsOnlySilence() {
        for (int round = 0; round < 3; ++round) {
            Pair pair;
            Pair::open(pair.b, voice());
            pair.a.stream = QCoro::waitFor(pair.a.platform->getUserMedia(voice()));
            QTest::qWait(100); // the tone is being encoded, for no connection yet
            const auto mic = pair.a.localOf(TrackKind::Audio);
            mic->setEnabled(false);
            pair.a.pc->addTrack(mic, pair.a.stream);
            pair.negotiate();
            double loudest = -100;
            qint64 last = -1;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    const auto track = pair.b.remoteOf(TrackKind::Audio);
                    const auto reading = track ? track->audioReading() : std::nullopt;
                    if (reading && reading->intervals != last) {
                        last = reading->intervals;
                        loudest = std::max(loudest, reading->levelDb);
                    }
                    return last >= 5;
                },
                kWaitMs));
            QVERIFY2(loudest < -60,
                     qPrintable(QStringLiteral("round %1: heard %2 dBFS").arg(round).arg(loudest)));
        }
    }

    // A sender that starts with silence takes a microphone later, without renegotiating: the
    // far side hears the tone on the same track, then silence again once it is swapped out.
    void silenceThenTheMicrophone() {
        Pair pair;
        Constraints quiet;
        quiet.silence = true;
        Pair::open(pair.a, quiet);
        Pair::open(pair.b, voice());
        pair.negotiate();
        QTRY_VERIFY_WITH_TIMEOUT(pair.connected(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.silent(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.a.hears(660), kWaitMs);
        const auto silence = pair.a.stream;
        const auto mic = QCoro::waitFor(pair.a.platform->getUserMedia(voice()));
        pair.a.pc->replaceTrack(mic->audioTracks().first());
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.hears(440), kWaitMs);
        QCOMPARE(pair.b.remote.size(), 1);
        pair.a.pc->replaceTrack(silence->audioTracks().first());
        mic->stop();
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.silent(), kWaitMs);
        // And back to a microphone opened anew.
        const auto again = QCoro::waitFor(pair.a.platform->getUserMedia(voice()));
        pair.a.pc->replaceTrack(again->audioTracks().first());
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.hears(440), kWaitMs);
        // Nothing of another kind or from elsewhere is taken.
        const auto picture = QCoro::waitFor(pair.a.platform->getUserMedia(video(320, 240, 15)));
        QVERIFY_THROWS_EXCEPTION(Error, pair.a.pc->replaceTrack(picture->videoTracks().first()));
        again->stop();
        QVERIFY_THROWS_EXCEPTION(Error, pair.a.pc->replaceTrack(again->audioTracks().first()));
        picture->stop();
        silence->stop();
        pair.b.stream->stop();
    }

    // A captured track tells when its media first went out to a connection: not while it is
    // captured and encoded for none, then once it is in one; after that at once, and never for
    // someone who is gone.
    void toldWhenMediaGoesOut() {
        Pair pair;
        Pair::open(pair.b, voice());
        const auto mic = QCoro::waitFor(pair.a.platform->getUserMedia(voice()));
        const auto track = mic->audioTracks().first();
        QObject context;
        int told = 0, toldGone = 0;
        track->whenSending(&context, [&] { ++told; });
        {
            QObject gone;
            track->whenSending(&gone, [&] { ++toldGone; });
        }
        // Encoded buffers come every 20 ms: a while of them, none of which goes anywhere.
        QTest::qWait(300);
        QCOMPARE(told, 0);
        pair.a.pc->addTrack(track, mic);
        QTRY_COMPARE_WITH_TIMEOUT(told, 1, kWaitMs);
        track->whenSending(&context, [&] { ++told; });
        QCOMPARE(told, 2);
        QTest::qWait(100);
        QCOMPARE(told, 2);
        QCOMPARE(toldGone, 0);
        mic->stop();
        pair.b.stream->stop();
    }

    // Video at the size each side asked for arrives at the other, and the self view shows the
    // side's own.
    void videoAtTheSizeAsked() {
        Pair pair;
        Pair::open(pair.a, video(640, 360, 15));
        Pair::open(pair.b, video(320, 240, 15));
        VideoRenderer atA, atB, selfA;
        pair.a.stream->render(&selfA);
        pair.negotiate();
        QTRY_VERIFY_WITH_TIMEOUT(pair.a.remoteOf(TrackKind::Video), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.b.remoteOf(TrackKind::Video), kWaitMs);
        QVERIFY(pair.a.remoteOf(TrackKind::Video)->hasStream());
        pair.a.remoteOf(TrackKind::Video)->render(&atA);
        pair.b.remoteOf(TrackKind::Video)->render(&atB);
        QTRY_COMPARE_WITH_TIMEOUT(atB.frameSize(), QSize(640, 360), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(atA.frameSize(), QSize(320, 240), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(selfA.frameSize(), QSize(640, 360), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.a.hears(660) && pair.b.hears(440), kWaitMs);
        // Camera off: no new pictures reach the far side.
        QTRY_VERIFY_WITH_TIMEOUT(atB.framesShown() > 3, kWaitMs);
        pair.a.localOf(TrackKind::Video)->setEnabled(false);
        QTest::qWait(1000); // what was on its way drains
        const qint64 before = atB.framesShown();
        QTest::qWait(1500);
        QCOMPARE(atB.framesShown(), before);
        pair.a.localOf(TrackKind::Video)->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(atB.framesShown() > before, kWaitMs);
    }

    // A side without a camera still sees the other's video: as caller through a receive-only
    // transceiver, as callee by answering the offered video.
    void videoWithoutCamera_data() {
        QTest::addColumn<bool>("callerHasCamera");
        QTest::newRow("caller without camera") << false;
        QTest::newRow("callee without camera") << true;
    }
    void videoWithoutCamera() {
        QFETCH(bool, callerHasCamera);
        Pair pair;
        Side &withCamera = callerHasCamera ? pair.a : pair.b;
        Side &without = callerHasCamera ? pair.b : pair.a;
        Pair::open(withCamera, video(320, 240, 15));
        Pair::open(without, voice());
        if (!callerHasCamera)
            pair.a.pc->addTransceiver(TrackKind::Video, Direction::RecvOnly);
        pair.negotiate();
        QTRY_VERIFY_WITH_TIMEOUT(without.remoteOf(TrackKind::Video), kWaitMs);
        VideoRenderer renderer;
        without.remoteOf(TrackKind::Video)->render(&renderer);
        QTRY_COMPARE_WITH_TIMEOUT(renderer.frameSize(), QSize(320, 240), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.a.hears(660) && pair.b.hears(440), kWaitMs);
        QVERIFY(!withCamera.remoteOf(TrackKind::Video));
    }

    // The answer's fingerprint is what binds the DTLS certificate to the peer: edited, the
    // connection must never count as connected on the side that was given it.
    void tamperedFingerprintNeverConnects() {
        Pair pair;
        Pair::open(pair.a, voice());
        Pair::open(pair.b, voice());
        bool edited = false;
        pair.negotiate([&edited](QString sdp) {
            static const QRegularExpression line(
                QStringLiteral("(a=fingerprint:sha-256 )([0-9A-Fa-f])"));
            const auto match = line.match(sdp);
            if (!match.hasMatch())
                return sdp;
            const QChar first = match.captured(2).at(0);
            const QString other =
                first == QLatin1Char('0') ? QStringLiteral("1") : QStringLiteral("0");
            sdp.replace(match.capturedStart(2), 1, other);
            edited = true;
            return sdp;
        });
        QVERIFY(edited);
        QTest::qWait(8000);
        QVERIFY2(!pair.a.reached(PeerConnection::State::Connected),
                 "connected with a certificate the answer did not name");
        QVERIFY(!pair.a.hears(660));
    }

    // A connected connection that receives nothing says so. The far side offers to send sound
    // and has nothing to send, as a walkie-talkie listener whose microphone could not open: a
    // capture stopped after its track was added would still send the sound it had queued before
    // the stop once connected, sooner or later depending on how busy the machine is.
    void noInboundMediaIsLogged() {
        Pair pair;
        pair.a.pc->addTransceiver(TrackKind::Audio, Direction::SendRecv);
        Pair::open(pair.b, voice());
        pair.negotiate();
        QTRY_VERIFY_WITH_TIMEOUT(pair.connected(), kWaitMs);
        const QRegularExpression expected(QStringLiteral("^no inbound RTP \\(audio\\)"));
        QTRY_VERIFY_WITH_TIMEOUT(!pair.b.log.filter(expected).isEmpty(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(pair.a.hears(660), kWaitMs);
        QTest::qWait(500);
        QVERIFY(pair.a.log.filter(expected).isEmpty());
    }

    // One capture sent on two connections is heard on both.
    void oneTrackOnTwoConnections() {
        auto platform = GstPlatform::testSources(550);
        auto stream = QCoro::waitFor(platform->getUserMedia(voice()));
        Pair first, second;
        for (Pair *pair : {&first, &second}) {
            pair->a.stream = stream;
            pair->a.platform = platform;
            pair->wire(pair->a, pair->b);
            for (const auto &track : stream->tracks())
                pair->a.pc->addTrack(track, stream);
            Pair::open(pair->b, voice());
            pair->negotiate();
        }
        QTRY_VERIFY_WITH_TIMEOUT(first.b.hears(550) && second.b.hears(550), kWaitMs);
    }

    // A connection closed or destroyed while webrtcbin works on a description still ends the
    // coroutine that waits for it, with an error and not a crash or a hang.
    void closingEndsWhatWaits() {
        for (const bool destroy : {false, true}) {
            Pair pair;
            Pair::open(pair.a, voice());
            auto offer = pair.a.pc->createOffer();
            if (destroy)
                pair.a.pc.reset();
            else
                pair.a.pc->close();
            auto outcome = [](QCoro::Task<SessionDescription> task) -> QCoro::Task<QString> {
                try {
                    co_await std::move(task);
                    co_return QStringLiteral("made");
                } catch (const Error &error) {
                    co_return error.name();
                }
            };
            QCOMPARE(QCoro::waitFor(outcome(std::move(offer))),
                     QStringLiteral("InvalidStateError"));
            if (!destroy) {
                QCOMPARE(pair.a.pc->state(), PeerConnection::State::Closed);
                QCOMPARE(failureOf(pair.a.platform, voice()), QString());
            }
        }
    }

    // A microphone or camera that has given nothing yet (a sound server that takes its time,
    // a camera still starting) holds no description back: the offer names each sender's SSRC
    // and stream from the start, and the far side takes it.
    void senderNamedBeforeItsFirstPacket_data() {
        QTest::addColumn<bool>("video");
        QTest::newRow("microphone") << false;
        QTest::newRow("camera") << true;
    }
    void senderNamedBeforeItsFirstPacket() {
        QFETCH(bool, video);
        const QString silent = QStringLiteral("%1 is-live=true ! valve drop=true");
        auto platform = std::make_shared<GstPlatform>(GstPlatform::Sources{
            silent.arg(QStringLiteral("audiotestsrc")), 440,
            video ? silent.arg(QStringLiteral("videotestsrc")) : QString(), false, 4});
        Constraints constraints = video ? ::video(320, 240, 15) : voice();
        constraints.audio = !video;
        auto stream = QCoro::waitFor(platform->getUserMedia(constraints));
        auto pc = platform->createPeerConnection();
        for (const auto &track : stream->tracks())
            pc->addTrack(track, stream);
        const SessionDescription offer = QCoro::waitFor(pc->createOffer());
        QVERIFY2(offer.sdp.contains(QStringLiteral("a=ssrc:")), qPrintable(offer.sdp));
        // The stream's name as this platform gives it, on the sender's SSRC.
        QVERIFY2(offer.sdp.contains(QRegularExpression(QStringLiteral("a=ssrc:\\d+ msid:stream"))),
                 qPrintable(offer.sdp));
        auto far = GstPlatform::testSources(660)->createPeerConnection();
        QCoro::waitFor(far->setRemoteDescription(offer));
        QCoro::waitFor(pc->setLocalDescription(offer));
        pc->close();
        far->close();
        stream->stop();
    }

    // Capture failures carry WebRTC's names.
    void captureFailures() {
        auto platform = std::make_shared<GstPlatform>(GstPlatform::Sources{
            QStringLiteral("audiotestsrc is-live=true"), 440, QString(), false, 4});
        if (!QDir(QStringLiteral("/dev"))
                 .entryList({QStringLiteral("video*")}, QDir::System)
                 .isEmpty())
            QSKIP("this machine has a camera");
        QCOMPARE(failureOf(platform, video(640, 480, 30)), QStringLiteral("NotFoundError"));
        QCOMPARE(failureOf(platform, voice()), QString());
        auto broken = std::make_shared<GstPlatform>(
            GstPlatform::Sources{QStringLiteral("nosuchsourceelement"), 440, QString(), false, 4});
        QCOMPARE(failureOf(broken, voice()), QStringLiteral("NotFoundError"));
        // The product's microphone where no sound server answers (this test's environment).
        if (qEnvironmentVariable("PULSE_SERVER") == QStringLiteral("unix:/nonexistent"))
            QCOMPARE(failureOf(GstPlatform::devices(), voice()), QStringLiteral("NotFoundError"));
    }
};

QTEST_GUILESS_MAIN(TestRtc)
#include "test_rtc.moc"
