#include "call.h"

#include "async.h"
#include "peer_link.h"
#include "signaling.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

QString callStateName(CallState state) {
    switch (state) {
    case CallState::ringing:
        return QStringLiteral("ringing");
    case CallState::dialing:
        return QStringLiteral("dialing");
    case CallState::connecting:
        return QStringLiteral("connecting");
    case CallState::connected:
        return QStringLiteral("connected");
    case CallState::ended:
        return QStringLiteral("ended");
    }
    return QStringLiteral("ended");
}

namespace {
constexpr int kRingMs = 45000;
constexpr int kWalkieRingMs = 12000;
constexpr int kQuietMs = 120000;
constexpr int kQuietGraceMs = 10000;
constexpr int kMicReleaseMs = 8000;
// How long a ringing call lets the ring start before the media layer is readied: loading the
// call's plug-ins takes the process's library loader, which the ring's own first pipeline
// waits for on the loop.
constexpr int kPrepareAfterMs = 400;

QTimer *singleShot(QObject *owner, int ms) {
    auto *timer = new QTimer(owner);
    // Both sides of a call ring for the same time, the caller from a moment earlier: a coarse
    // timer's slack of a twentieth could let the callee give up first.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(true);
    timer->setInterval(ms);
    return timer;
}
} // namespace

Call::Call(CallSetup setup, CallEnvironment env, QObject *parent)
    : QObject(parent), callId(std::move(setup.callId)),
      conversationId(std::move(setup.conversationId)), title(std::move(setup.title)),
      video(setup.video), incoming(setup.incoming), dropIn(setup.dropIn), walkie(setup.walkie),
      myId(std::move(setup.myId)), myName(std::move(setup.myName)),
      invitees(std::move(setup.invitees)), dial(std::move(setup.dial)), log(std::move(setup.log)),
      _env(std::move(env)) {
    state = incoming ? CallState::ringing : CallState::dialing;
    startedAt = _env.now ? _env.now() : 0;
    micOn = !walkie;
    if (!log)
        log = [](const QString &) {};
    // While it rings, not once it is answered.
    if (incoming && _env.rtc)
        QTimer::singleShot(scaled(kPrepareAfterMs), this, [this] {
            if (state == CallState::ringing && _env.rtc && !_prepared) {
                _prepared = true;
                _env.rtc->prepare();
            }
        });
}

Call::~Call() {
    _letPreparedGo();
    // Links are children: they go with the call, and nothing of theirs may reach back.
    for (PeerLink *link : findChildren<PeerLink *>(Qt::FindDirectChildrenOnly))
        link->call.clear();
}

int Call::scaled(int ms) const {
    return std::max(1, int(std::lround(ms * _env.timeScale)));
}

bool Call::isGroup() const {
    return conversationId.startsWith(QLatin1String("g_"));
}

bool Call::live() const {
    return state == CallState::dialing || state == CallState::connecting ||
           state == CallState::connected;
}

PeerLink *Call::linkTo(const QString &peerId) const {
    for (PeerLink *link : links)
        if (link->peerId == peerId)
            return link;
    return nullptr;
}

QList<PeerLink *> Call::participants() const {
    QList<PeerLink *> sorted = links;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PeerLink *a, const PeerLink *b) { return a->name < b->name; });
    return sorted;
}

QList<PeerLink *> Call::talkers() const {
    QList<PeerLink *> out;
    for (PeerLink *link : links)
        if (link->state == LinkState::connected && link->remoteMic)
            out.append(link);
    return out;
}

namespace {
QList<QObject *> objects(const QList<PeerLink *> &links) {
    QList<QObject *> out;
    out.reserve(links.size());
    for (PeerLink *link : links)
        out.append(link);
    return out;
}
} // namespace

QList<QObject *> Call::linkObjects() const {
    return objects(links);
}

QList<QObject *> Call::participantObjects() const {
    return objects(participants());
}

QList<QObject *> Call::talkerObjects() const {
    return objects(talkers());
}

void Call::_changed() {
    if (disposed)
        return;
    ++_revision;
    emit changed();
}

void Call::_setState(CallState next) {
    if (state == next || state == CallState::ended)
        return;
    state = next;
    _changed();
}

void Call::_startRingTimer() {
    if (!ringTimer) {
        ringTimer = singleShot(this, scaled(walkie ? kWalkieRingMs : kRingMs));
        connect(ringTimer, &QTimer::timeout, this, &Call::_ringTimedOut);
    }
    ringTimer->start();
}

void Call::_ringTimedOut() {
    if (ended())
        return;
    if (state == CallState::ringing) {
        for (PeerLink *link : QList<PeerLink *>(links))
            link->close();
        _end(QStringLiteral("Missed call"));
        return;
    }
    // As a hang-up, but ended with its own reason at once: nobody sees the call end twice.
    for (PeerLink *link : QList<PeerLink *>(links)) {
        link->send({{QStringLiteral("type"), QStringLiteral("bye")}});
        link->close();
    }
    _end(walkie ? QStringLiteral("Nobody could be reached") : QStringLiteral("No answer"));
}

void Call::_touch() {
    if (!walkie || ended())
        return;
    if (!idleTimer) {
        idleTimer = singleShot(this, scaled(kQuietMs));
        connect(idleTimer, &QTimer::timeout, this, &Call::_quietSpell);
    }
    idleTimer->start();
}

void Call::_quietSpell() {
    if (ended())
        return;
    if (micOn || !talkers().isEmpty()) {
        idleTimer->start();
        return;
    }
    for (PeerLink *link : QList<PeerLink *>(links)) {
        link->send({{QStringLiteral("type"), QStringLiteral("bye")}});
        link->close();
    }
    _end(QStringLiteral("Walkie-talkie closed after a quiet spell"));
}

bool Call::_quietSpellDue() const {
    // Every device restarts its quiet spell on the same talk changes, apart only by the time a
    // message takes (and, at the start, a dial): a goodbye in the last moments of this side's
    // own spell is another device's spell running out, and closes this one for the same reason.
    return walkie && idleTimer && idleTimer->isActive() && !micOn && talkers().isEmpty() &&
           idleTimer->remainingTime() <= scaled(kQuietGraceMs);
}

QCoro::Task<> Call::start() {
    QPointer<Call> self(this);
    _startRingTimer();
    _touch();
    QString failure;
    try {
        co_await _openMedia();
        if (!self || disposed)
            co_return;
        // All at once: one invitee that takes long to reach holds nobody else up.
        for (const Invitee &invitee : invitees())
            spawn(_ring(invitee.id, invitee.name), QStringLiteral("Call"));
        co_return;
    } catch (...) {
        failure = describeCurrentException();
    }
    if (self)
        self->_end(QStringLiteral("Could not start: ") + failure);
}

QCoro::Task<> Call::_ring(QString id, QString name) {
    if (linkTo(id) || !live())
        co_return;
    QPointer<Call> self(this);
    ++_dialing;
    SignalChannel *channel = co_await dial(id);
    if (!self) {
        if (channel)
            channel->deleteLater();
        co_return;
    }
    --_dialing;
    if (!channel) {
        log(QStringLiteral("%1 is not reachable for the call").arg(name));
        if (!isGroup() && !ended()) {
            unreachable = true;
            _end(QStringLiteral("%1 is not reachable right now").arg(name));
        }
        _checkAlone();
        co_return;
    }
    if (!live() || linkTo(id)) {
        spawn([](QPointer<SignalChannel> c) -> QCoro::Task<> {
            if (c)
                co_await c->close();
            if (c)
                c->deleteLater();
        }(channel));
        co_return;
    }
    auto *link = new PeerLink(this, channel, true, id, name);
    links.append(link);
    _changed();
    co_await link->sendOffer();
}

QCoro::Task<> Call::accept() {
    if (state != CallState::ringing)
        co_return;
    QPointer<Call> self(this);
    if (ringTimer)
        ringTimer->stop();
    _setState(CallState::connecting);
    _touch();
    QString failure;
    try {
        co_await _openMedia();
        if (!self || disposed)
            co_return;
        _answerHeld();
        if (isGroup()) {
            for (const Invitee &invitee : invitees())
                if (!linkTo(invitee.id))
                    spawn(_ring(invitee.id, invitee.name), QStringLiteral("Call"));
        }
        co_return;
    } catch (...) {
        failure = describeCurrentException();
    }
    if (self)
        self->_end(QStringLiteral("Could not answer: ") + failure);
}

void Call::acceptCall() {
    spawn(accept(), QStringLiteral("Call"));
}

void Call::_answerHeld() {
    for (PeerLink *link : QList<PeerLink *>(links))
        if (link->offer)
            spawn(link->answer(), QStringLiteral("Call"));
}

void Call::addIncoming(PeerLink *link) {
    if (PeerLink *old = linkTo(link->peerId)) {
        if (myId < link->peerId) {
            link->close(QStringLiteral("dup"));
            return;
        }
        links.removeOne(old);
        old->close(QStringLiteral("dup"));
    }
    links.append(link);
    // A walkie-talkie's links send silence from the start: a link answered before it is open
    // would have no sender to swap the microphone into; accept answers it then.
    const bool ready = walkie ? _silence != nullptr : localStream != nullptr;
    if (live() && ready)
        spawn(link->answer(), QStringLiteral("Call"));
    _changed();
}

void Call::hangUp() {
    declined = state == CallState::ringing;
    for (PeerLink *link : QList<PeerLink *>(links)) {
        link->send({{QStringLiteral("type"), QStringLiteral("bye")}});
        link->close();
    }
    _end(declined ? QStringLiteral("Declined") : QStringLiteral("Call ended"));
}

void Call::_end(const QString &reason) {
    if (ended())
        return;
    state = CallState::ended;
    endReason = reason;
    endedAt = _env.now ? _env.now() : 0;
    if (ringTimer)
        ringTimer->stop();
    if (idleTimer)
        idleTimer->stop();
    log(QStringLiteral("Call \"%1\" ended: %2").arg(title, reason));
    for (PeerLink *link : QList<PeerLink *>(links))
        link->_closed(QStringLiteral("Closed"), true);
    _changed();
    _releaseMedia();
    _letPreparedGo();
}

void Call::_letPreparedGo() {
    if (std::exchange(_prepared, false) && _env.rtc)
        _env.rtc->releasePrepared();
}

void Call::_linkConnected(PeerLink *link) {
    if (ended())
        return;
    if (!connectedAt)
        connectedAt = _env.now ? _env.now() : 0;
    _shareState(link);
    const qint64 connectedLinks = std::count_if(
        links.begin(), links.end(), [](PeerLink *l) { return l->state == LinkState::connected; });
    peakLinks = std::max(peakLinks, connectedLinks);
    if (ringTimer)
        ringTimer->stop();
    state = CallState::connected;
    _changed();
}

void Call::_linkClosed(PeerLink *link, const QString &reason, bool quiet) {
    if (!links.contains(link))
        return;
    links.removeOne(link);
    if (ended() || quiet) {
        _changed();
        return;
    }
    log(QStringLiteral("%1 left the call: %2").arg(link->name, reason));
    if (state != CallState::ringing) {
        if (_quietSpellDue())
            _quietSpell();
        else if (isGroup())
            _checkAlone();
        else
            _end(reason);
    } else if (links.isEmpty()) {
        _end(QStringLiteral("Missed call"));
    }
    _changed();
}

void Call::_checkAlone() {
    // An invitee still being dialled may yet answer: the call is not alone until every dial
    // has come back.
    if (!isGroup() || state == CallState::ringing || ended() || !links.isEmpty() || _dialing > 0)
        return;
    _end(connectedAt ? QStringLiteral("Everyone left") : QStringLiteral("No one answered"));
}

QCoro::Task<> Call::_openMedia() {
    QPointer<Call> self(this);
    localRenderer.clear();
    if (walkie) {
        // The microphone opens on the first talk; until then every link sends silence.
        if (!_env.rtc)
            throw rtc::Error(QStringLiteral("NotSupportedError"), QStringLiteral("no WebRTC"));
        rtc::Constraints quiet;
        quiet.silence = true;
        const std::shared_ptr<rtc::Platform> platform = _env.rtc;
        const auto stream = co_await platform->getUserMedia(quiet);
        if (!self) {
            if (stream)
                stream->stop();
            co_return;
        }
        if (_silence)
            _silence->stop();
        _silence = stream;
    } else {
        const auto stream = co_await _getMedia();
        if (!self) {
            if (stream)
                stream->stop();
            co_return;
        }
        localStream = stream;
        // Mute or camera-off pressed while capture was opening holds for what it opened: the
        // tracks start out open, and the peer has been told they are not.
        for (const auto &track : stream->audioTracks())
            track->setEnabled(micOn);
        for (const auto &track : stream->videoTracks())
            track->setEnabled(cameraOn);
        hasLocalVideo = !stream->videoTracks().isEmpty();
        if (hasLocalVideo)
            stream->render(&localRenderer);
        log(QStringLiteral("Local media: %1 audio, %2 video")
                .arg(stream->audioTracks().size())
                .arg(stream->videoTracks().size()));
    }
    if (ended()) {
        _releaseMedia();
        throw std::runtime_error("Call ended during setup");
    }
    _changed();
}

QCoro::Task<std::shared_ptr<rtc::MediaStream>> Call::_getMedia() {
    if (!_env.rtc)
        throw rtc::Error(QStringLiteral("NotSupportedError"), QStringLiteral("no WebRTC"));
    const std::shared_ptr<rtc::Platform> platform = _env.rtc;
    QPointer<Call> self(this);
    rtc::Constraints audioOnly;
    if (!video)
        co_return co_await platform->getUserMedia(audioOnly);
    rtc::Constraints camera;
    camera.video = true;
    camera.facingMode = QStringLiteral("user");
    camera.width = isGroup() ? 640 : 1280;
    camera.height = isGroup() ? 360 : 720;
    camera.frameRate = isGroup() ? 15 : 30;
    QString error;
    try {
        co_return co_await platform->getUserMedia(camera);
    } catch (const std::exception &e) {
        error = QString::fromStdString(e.what());
    }
    if (!self)
        throw std::runtime_error("Call ended during setup");
    log(QStringLiteral("No camera (%1), falling back to audio only").arg(error));
    // What is true here: a camera device this account may not open, one that another program
    // holds, or none at all.
    mediaNotice =
        error.contains(QLatin1String("NotAllowed"))
            ? QStringLiteral("Camera blocked. This account may not open the camera: add it to "
                             "the \"video\" group and sign in again.")
        : error.contains(QLatin1String("NotReadable"))
            ? QStringLiteral("Camera in use by another app. The other side hears you but cannot "
                             "see you.")
            : QStringLiteral("No camera available. The other side hears you but cannot see you.");
    co_return co_await platform->getUserMedia(audioOnly);
}

std::shared_ptr<rtc::MediaTrack> Call::_micTrack() const {
    if (!micStream)
        return nullptr;
    const auto tracks = micStream->audioTracks();
    return tracks.isEmpty() ? nullptr : tracks.first();
}

std::pair<std::shared_ptr<rtc::MediaTrack>, std::shared_ptr<rtc::MediaStream>>
Call::_walkieTrack() const {
    if (const auto mic = _micTrack())
        return {mic, micStream};
    if (const auto quiet = _silenceTrack())
        return {quiet, _silence};
    return {nullptr, nullptr};
}

std::shared_ptr<rtc::MediaTrack> Call::_silenceTrack() const {
    if (!_silence)
        return nullptr;
    const auto tracks = _silence->audioTracks();
    return tracks.isEmpty() ? nullptr : tracks.first();
}

QCoro::Task<std::shared_ptr<rtc::MediaStream>> Call::_openMic() {
    // Copied before co_return: g++ 12 moves a member named there, which would empty micStream.
    if (std::shared_ptr<rtc::MediaStream> open = micStream)
        co_return open;
    QPointer<Call> self(this);
    // Another press is opening it already: this one takes the same microphone.
    while (_micOpening) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (!self)
            co_return std::shared_ptr<rtc::MediaStream>();
        if (!_micOpening) {
            std::shared_ptr<rtc::MediaStream> open = micStream;
            co_return open;
        }
    }
    if (!_env.rtc || !canTalk)
        co_return std::shared_ptr<rtc::MediaStream>();
    const std::shared_ptr<rtc::Platform> platform = _env.rtc;
    _micOpening = true;
    QString error;
    try {
        rtc::Constraints audioOnly;
        auto stream = co_await platform->getUserMedia(audioOnly);
        if (!self || ended()) {
            stream->stop();
            if (self)
                _micOpening = false;
            co_return std::shared_ptr<rtc::MediaStream>();
        }
        _micOpening = false;
        micStream = stream;
        co_return stream;
    } catch (const std::exception &e) {
        error = QString::fromStdString(e.what());
    }
    if (!self)
        co_return std::shared_ptr<rtc::MediaStream>();
    _micOpening = false;
    log(QStringLiteral("Walkie-talkie cannot use the microphone: %1").arg(error));
    canTalk = false;
    micOn = false;
    _shareState();
    _changed();
    co_return std::shared_ptr<rtc::MediaStream>();
}

void Call::setTalking(bool on) {
    spawn(_setTalking(on), QStringLiteral("Call"));
}

QCoro::Task<> Call::_setTalking(bool on) {
    if (!walkie || !canTalk || on == micOn || !live())
        co_return;
    QPointer<Call> self(this);
    micOn = on;
    // Talking is told once the microphone's sound goes out (below): a microphone that is still
    // opening would have the others see "talking" while they hear nothing.
    if (!on) {
        _whenTalkLive = nullptr;
        // A press released before its sound went out is told as it ends: the others restart
        // their quiet spell on it as on any talk.
        if (!_micSounding) {
            micOn = true;
            _micSounding = true;
            _shareState();
            micOn = false;
        }
        _micSounding = false;
        _shareState();
    }
    _touch();
    _changed();
    if (on) {
        if (micReleaseTimer)
            micReleaseTimer->stop();
        const auto stream = co_await _openMic();
        if (!self || !stream || ended())
            co_return;
        // Every link's audio sender was negotiated once, with silence in it: the microphone
        // takes its place there, and its gate opens and closes with talking. "state" has told
        // the others already.
        if (const auto mic = _micTrack()) {
            mic->setEnabled(micOn);
            for (PeerLink *link : QList<PeerLink *>(links))
                link->_useMic(mic);
            if (micOn)
                mic->whenSending(this, [this, mic] {
                    if (!micOn || _micSounding || ended() || _micTrack() != mic)
                        return;
                    _micSounding = true;
                    _shareState();
                    // Only now is the user told to talk: until the microphone's sound goes
                    // out, the first words would be lost.
                    _changed();
                    if (auto then = std::exchange(_whenTalkLive, nullptr))
                        then();
                });
        }
        if (micOn)
            co_return;
    } else if (const auto mic = _micTrack()) {
        mic->setEnabled(false);
    }
    _startReleaseTimer();
}

void Call::whenTalkLive(std::function<void()> then) {
    if (isTalkLive())
        then();
    else if (walkie && micOn && !ended())
        _whenTalkLive = std::move(then);
}

void Call::_startReleaseTimer() {
    if (!micReleaseTimer) {
        micReleaseTimer = singleShot(this, scaled(kMicReleaseMs));
        connect(micReleaseTimer, &QTimer::timeout, this, &Call::_releaseMic);
    }
    micReleaseTimer->start();
}

void Call::_releaseMic() {
    if (!micStream || micOn)
        return;
    const auto stream = std::exchange(micStream, nullptr);
    for (PeerLink *link : QList<PeerLink *>(links))
        link->_useMic(nullptr);
    stream->stop();
    _changed();
}

void Call::_releaseMedia() {
    try {
        if (micReleaseTimer)
            micReleaseTimer->stop();
        // A walkie-talkie's microphone is its talking, which ends with it; a call's is the mute
        // switch, which the end leaves as the user set it.
        if (walkie)
            micOn = false;
        _whenTalkLive = nullptr;
        _releaseMic();
        if (const auto stream = std::exchange(localStream, nullptr))
            stream->stop();
        if (const auto stream = std::exchange(_silence, nullptr))
            stream->stop();
        localRenderer.clear();
    } catch (...) {
    }
}

void Call::_shareState(PeerLink *link) {
    const QJsonObject map{{QStringLiteral("type"), QStringLiteral("state")},
                          {QStringLiteral("camera"), hasLocalVideo ? cameraOn : false},
                          {QStringLiteral("mic"), micOn && (!walkie || _micSounding)}};
    if (link) {
        link->send(map);
        return;
    }
    for (PeerLink *each : links)
        each->send(map);
}

void Call::toggleMic() {
    micOn = !micOn;
    if (localStream)
        for (const auto &track : localStream->audioTracks())
            track->setEnabled(micOn);
    _shareState();
    _changed();
}

void Call::toggleCam() {
    cameraOn = !cameraOn;
    if (localStream)
        for (const auto &track : localStream->videoTracks())
            track->setEnabled(cameraOn);
    _shareState();
    _changed();
}

void Call::dispose() {
    if (disposed)
        return;
    disposed = true;
    if (!ended())
        hangUp();
    localRenderer.clear();
    onTalk = nullptr;
}
