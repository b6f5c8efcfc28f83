#pragma once

// Calls driven from the test's side, for the screens' tests and pictures: a real `Call` on the
// recording peer connections of fake_rtc.h, whose peers are scripted ends of real sealed
// signalling channels over loopback. The rig dials them for an outgoing call and lets them offer
// for an incoming one; the test says what each peer sends. Pictures of the peers' cameras and of
// the own camera are painted here and shown through the call's own renderers.

#include "async.h"
#include "calls/call.h"
#include "calls/peer_link.h"
#include "fake_rtc.h"
#include "secure.h"
#include "signaling.h"
#include "test_env.h"

#include <QDateTime>
#include <QImage>
#include <QJsonObject>
#include <QLinearGradient>
#include <QObject>
#include <QPainter>
#include <QRadialGradient>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>
#include <vector>

namespace call_rig {

constexpr int kWait = 20000;

// Capture that can also lose the microphone.
class Platform : public fake_rtc::Platform {
public:
    using fake_rtc::Platform::Platform;
    std::optional<QString> micError;
    QCoro::Task<std::shared_ptr<rtc::MediaStream>> getUserMedia(rtc::Constraints c) override {
        // Silence is made, not captured: only the microphone fails.
        if (micError && c.audio && !c.silence)
            throw rtc::Error(*micError, QStringLiteral("no microphone here"));
        co_return co_await fake_rtc::Platform::getUserMedia(c);
    }
};

// One scripted participant: the far end of a sealed channel over loopback.
struct Peer {
    QString id;
    QString name;
    std::shared_ptr<DeviceKeys> ours = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    std::shared_ptr<DeviceKeys> theirs = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    std::unique_ptr<QWebSocketServer> server =
        std::make_unique<QWebSocketServer>(QStringLiteral("rig"), QWebSocketServer::NonSecureMode);
    QPointer<SignalChannel> channel; // the peer's end
    QList<QJsonObject> got;

    static SignalChannel::Seal sealer(std::shared_ptr<DeviceKeys> own,
                                      std::shared_ptr<DeviceKeys> peer) {
        return [own, peer](const QByteArray &b) {
            return own->seal(peer->id(), peer->publicKey(), "signal", b);
        };
    }
    static SignalChannel::Open opener(std::shared_ptr<DeviceKeys> own,
                                      std::shared_ptr<DeviceKeys> peer) {
        return [own, peer](const QByteArray &b) {
            return own->open(peer->id(), peer->publicKey(), "signal", b);
        };
    }
    // A new channel: {our end, the peer's end}; the peer records what reaches it.
    std::pair<SignalChannel *, SignalChannel *> open() {
        if (!server->isListening())
            server->listen(QHostAddress::LocalHost, 0);
        SignalChannel *accepted = nullptr;
        auto c = QObject::connect(server.get(), &QWebSocketServer::newConnection, [&] {
            accepted = new SignalChannel(server->nextPendingConnection(), opener(theirs, ours),
                                         sealer(theirs, ours));
        });
        SignalChannel *dialled =
            await(SignalChannel::connect("127.0.0.1", server->serverPort(), HttpQuery{},
                                         sealer(ours, theirs), opener(ours, theirs)));
        (void)QTest::qWaitFor([&] { return accepted != nullptr; }, kWait);
        QObject::disconnect(c);
        channel = accepted;
        if (accepted)
            accepted->onMessage([this](const QJsonObject &m) { got.append(m); });
        return {dialled, accepted};
    }
    void send(const QJsonObject &map) {
        if (channel)
            channel->send(map);
    }
    bool gotType(const QString &type) const {
        for (const auto &m : got)
            if (m.value("type").toString() == type)
                return true;
        return false;
    }
};

// A picture of a person in front of a coloured wall, as a camera would show them.
inline QImage cameraPicture(const QColor &wall, const QColor &shirt, const QSize &size,
                            int phase = 0) {
    QImage image(size, QImage::Format_ARGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(0, 0, size.width(), size.height());
    bg.setColorAt(0, wall.lighter(130));
    bg.setColorAt(1, wall.darker(160));
    p.fillRect(image.rect(), bg);
    // A window's light on the wall.
    QRadialGradient light(size.width() * 0.2, size.height() * 0.15, size.width() * 0.6);
    light.setColorAt(0, QColor(255, 255, 255, 70));
    light.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(image.rect(), light);
    const double s = std::min(size.width(), size.height());
    const double cx = size.width() / 2.0 + (phase % 7 - 3) * s * 0.004;
    p.setPen(Qt::NoPen);
    p.setBrush(shirt);
    p.drawEllipse(QPointF(cx, size.height() * 1.02), s * 0.42, s * 0.36);
    p.setBrush(QColor("#e0b48f"));
    p.drawRect(QRectF(cx - s * 0.06, size.height() * 0.52, s * 0.12, s * 0.16));
    p.drawEllipse(QPointF(cx, size.height() * 0.45), s * 0.15, s * 0.19);
    p.setBrush(QColor("#3b2a20"));
    p.drawChord(QRectF(cx - s * 0.16, size.height() * 0.45 - s * 0.21, s * 0.32, s * 0.26), 0,
                180 * 16);
    p.end();
    return image;
}

inline QVideoFrame frameOf(const QImage &picture) {
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    QVideoFrame frame(QVideoFrameFormat(argb.size(), QVideoFrameFormat::Format_BGRA8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int y = 0; y < argb.height(); ++y)
        memcpy(frame.bits(0) + y * frame.bytesPerLine(0), argb.constScanLine(y),
               size_t(argb.width()) * 4);
    frame.unmap();
    return frame;
}

// The call and its peers. Peer i is named by `names[i]`, with the id `ids[i]` where one is given;
// a call with more than one peer is a group call in `groupId`.
class Rig : public QObject {
public:
    std::shared_ptr<Platform> platform = std::make_shared<Platform>("me");
    std::vector<std::unique_ptr<Peer>> peers;
    std::unique_ptr<Call> call;
    QStringList logged;
    QStringList ids;
    QString myId = QStringLiteral("a-me");
    QString groupId = QStringLiteral("g_lunch");
    QTimer frames;
    int phase = 0;

    Rig() {
        frames.setInterval(100);
        connect(&frames, &QTimer::timeout, this, &Rig::paint);
    }
    ~Rig() override {
        frames.stop();
        if (call)
            call->dispose();
        call.reset();
        peers.clear();
    }

    Call *make(bool incoming, bool video, const QStringList &names, bool dropIn = false,
               bool walkie = false, const QString &title = QString()) {
        for (int i = 0; i < names.size(); ++i) {
            auto peer = std::make_unique<Peer>();
            peer->id = i < ids.size() ? ids[i] : QStringLiteral("peer%1-id").arg(i + 1);
            peer->name = names[i];
            peers.push_back(std::move(peer));
        }
        const bool group = names.size() > 1;
        CallSetup s;
        s.conversationId = group ? groupId : peers.front()->id;
        s.callId = QStringLiteral("c0ffee0000000001");
        s.incoming = incoming;
        s.video = video;
        s.dropIn = dropIn;
        s.walkie = walkie;
        s.myId = myId;
        s.myName = QStringLiteral("Ada Lovelace");
        s.title = !title.isEmpty() ? title : group ? QStringLiteral("Lunch crew") : names.first();
        s.invitees = [this] {
            QList<Invitee> out;
            for (const auto &p : peers)
                out.append({p->id, p->name});
            return out;
        };
        s.dial = [this](QString id) -> QCoro::Task<SignalChannel *> {
            SignalChannel *mine = nullptr;
            for (const auto &p : peers)
                if (p->id == id)
                    mine = p->open().first;
            return [](SignalChannel *c) -> QCoro::Task<SignalChannel *> { co_return c; }(mine);
        };
        s.log = [this](const QString &line) { logged.append(line); };
        CallEnvironment env;
        env.rtc = platform;
        env.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
        call = std::make_unique<Call>(std::move(s), std::move(env));
        return call.get();
    }

    // An outgoing call whose offers reached every peer.
    Call *dial(bool video, const QStringList &names, bool dropIn = false, bool walkie = false) {
        make(false, video, names, dropIn, walkie);
        spawn(call->start());
        for (const auto &p : peers)
            if (!QTest::qWaitFor([&] { return p->gotType("offer"); }, kWait))
                qWarning("an offer did not arrive");
        return call.get();
    }

    // An incoming call: the first `offering` peers (all when -1) offered, and it rings.
    Call *ring(bool video, const QStringList &names, int offering = -1, bool walkie = false) {
        make(true, video, names, false, walkie);
        const int n = offering < 0 ? int(peers.size()) : offering;
        for (int i = 0; i < n; ++i)
            offerFrom(i);
        call->inviterName = peers.front()->name;
        call->inviterId = peers.front()->id;
        call->_startRingTimer();
        return call.get();
    }
    void offerFrom(int i) {
        Peer &p = *peers[size_t(i)];
        auto [ours, theirs] = p.open();
        Q_UNUSED(theirs);
        auto link = std::make_shared<QPointer<PeerLink>>();
        auto made = std::make_shared<bool>(false);
        const QString id = p.id, name = p.name;
        ours->onMessage([this, ours, id, name, link, made](const QJsonObject &first) {
            if (*made || !call)
                return;
            *made = true;
            *link = new PeerLink(call.get(), ours, false, id, name, first);
            call->addIncoming(*link);
        });
        p.send({{"type", "offer"},
                {"sdp", call->video ? QStringLiteral("offer-video") : QStringLiteral("offer")},
                {"callId", call->callId},
                {"group", call->isGroup() ? QJsonValue(call->conversationId) : QJsonValue()},
                {"video", call->video},
                {"dropIn", call->dropIn},
                {"walkie", call->walkie},
                {"from", QJsonObject{{"id", id}, {"name", name}}}});
        if (!QTest::qWaitFor([&] { return *made; }, kWait))
            qWarning("no link was made");
    }

    // Peer i answers the offer it got; with `video` its answer carries video.
    void answer(int i, bool video) {
        peers[size_t(i)]->send(
            {{"type", "answer"},
             {"sdp", video ? QStringLiteral("answer-video") : QStringLiteral("answer")}});
    }
    // Every peer answers; waits until the call is connected with all of them.
    bool connectAll(bool video) {
        for (size_t i = 0; i < peers.size(); ++i)
            answer(int(i), video);
        return waitConnected(int(peers.size()));
    }
    bool waitConnected(int links) {
        return QTest::qWaitFor(
            [&] {
                if (!call || call->state != CallState::connected)
                    return false;
                int n = 0;
                for (PeerLink *l : call->links)
                    n += l->state == LinkState::connected;
                return n >= links;
            },
            kWait);
    }
    void state(int i, bool camera, bool mic) {
        peers[size_t(i)]->send({{"type", "state"}, {"camera", camera}, {"mic", mic}});
    }
    void bye(int i) { peers[size_t(i)]->send({{"type", "bye"}}); }
    PeerLink *linkOf(int i) const { return call ? call->linkTo(peers[size_t(i)]->id) : nullptr; }

    // Paints the peers' cameras (those whose links have video) and the own camera.
    void showPictures(bool on) {
        if (on) {
            paint();
            frames.start();
        } else {
            frames.stop();
        }
    }
    void paint() {
        if (!call)
            return;
        ++phase;
        static const QList<std::pair<QColor, QColor>> looks{{QColor("#2b5f7a"), QColor("#c9a66b")},
                                                            {QColor("#7a4b2b"), QColor("#2e6b4f")},
                                                            {QColor("#4b3f72"), QColor("#b5533c")},
                                                            {QColor("#356b5e"), QColor("#3c4fb5")}};
        for (size_t i = 0; i < peers.size(); ++i)
            if (PeerLink *link = linkOf(int(i)); link && link->hasVideo) {
                const auto &[wall, shirt] = looks[qsizetype(i) % looks.size()];
                link->renderer.present(frameOf(cameraPicture(wall, shirt, {640, 360}, phase)));
            }
        if (call->hasLocalVideo)
            call->localRenderer.present(
                frameOf(cameraPicture(QColor("#5a5f66"), QColor("#d8d2c4"), {640, 360}, phase)));
    }
};

} // namespace call_rig
