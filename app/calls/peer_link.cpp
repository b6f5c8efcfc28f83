/*
 * Runs the connection to one peer of a call: JSON messages on a signalling channel set up a WebRTC
 * connection, and the events of both drive the link's state and are passed on to the call. The
 * initiator starts with sendOffer, the other side with answer; both go through _setUp. Later a
 * walkie-talkie link can negotiate again with "reoffer" and "reanswer". Endings go through
 * _closed, which acts once, tells the call and releases the channel and the connection. The
 * coroutines may outlast the link, so after a wait they check self and closed before touching
 * members.
 */
#include "peer_link.h"

#include "async.h"
#include "call.h"
#include "signaling.h"

#include <QJsonValue>
#include <QTimer>

#include <vector>

// CallScreens::entries hands these strings to QML, so a changed spelling changes what the views
// receive.
QString linkStateName(LinkState state) {
    switch (state) {
    case LinkState::waiting:
        return QStringLiteral("waiting");
    case LinkState::connecting:
        return QStringLiteral("connecting");
    case LinkState::connected:
        return QStringLiteral("connected");
    }
    return QStringLiteral("waiting");
}

namespace {
// How long a connection may stay disconnected before the link gives the peer up: long enough for
// a short drop of the network, short enough that a peer whose machine went off is soon let go.
constexpr int kLostMs = 5000;

// A call rings for long: what a peer may park meanwhile is bounded, and so is the text of one
// candidate (a real one is a line of a hundred or so characters).
constexpr int kMaxHeldCandidates = 64;
// Together the two limits keep the parked candidate text of one link to 64 * 4096 = 262144
// characters.
constexpr int kMaxCandidateText = 4096;

// Writes an explicit JSON null for an unset value. The reading side tests isString, so null leaves
// its field unset too.
QJsonValue textOrNull(const std::optional<QString> &text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// Closes the channel once what it still sends has gone, then lets it go.
QCoro::Task<> closeAndDrop(QPointer<SignalChannel> channel) {
    if (!channel)
        co_return;
    // An error while closing is dropped, since the channel has to be deleted either way.
    try {
        co_await channel->close();
    } catch (...) {
    }
    // Looked at again because the channel may have been deleted elsewhere during the wait.
    if (channel)
        channel->deleteLater();
}
} // namespace

PeerLink::PeerLink(Call *call, SignalChannel *channel, bool initiator, QString peerId, QString name,
                   std::optional<QJsonObject> offer)
    : QObject(call), call(call), peerId(std::move(peerId)), name(std::move(name)), channel(channel),
      initiator(initiator), offer(std::move(offer)) {
    // On an ordinary call the peer counts as unmuted until it says otherwise. On a walkie-talkie
    // it counts as silent until a "state" message reports its microphone on.
    remoteMic = !call->walkie;
    // Without a channel the link is born closed: no handlers are set, and a later close or answer
    // returns at once.
    if (!channel) {
        closed = true;
        return;
    }
    // The channel can outlive the link while closeAndDrop waits for it, so its handlers hold a
    // guarded pointer and not a bare this.
    QPointer<PeerLink> self(this);
    channel->setOnClosed([self] {
        if (self)
            self->_closed(self->channel && self->channel->flooded()
                              ? QStringLiteral("Too many signalling messages")
                              : QStringLiteral("Connection closed"));
    });
    channel->onMessage([self](const QJsonObject &map) {
        if (self)
            self->_onMessage(map);
    });
}

// After _release the channel pointer is already empty, so this part matters for a link deleted
// without having been closed. The handlers are removed first so that the closing channel cannot
// call into an object being destroyed.
PeerLink::~PeerLink() {
    if (connection)
        connection->close();
    if (channel) {
        channel->setOnClosed({});
        channel->onMessage({});
        spawn(closeAndDrop(channel));
    }
}

bool PeerLink::_polite() const {
    // The side whose id sorts higher gives way when two renegotiations cross.
    return call && call->myId > peerId;
}

void PeerLink::send(const QJsonObject &map) {
    // A message for a channel that is gone or closed is dropped silently, so callers need no check
    // of their own.
    if (channel && !channel->isClosed())
        channel->send(map);
}

void PeerLink::_onMessage(const QJsonObject &map) {
    if (closed)
        return;
    // Each message runs in its own coroutine, so a later one can be handled while an earlier one
    // still waits. That is why flags such as _answered and remoteSet are set before the first wait
    // and not after it.
    spawn(_handle(map), QStringLiteral("Call signalling"));
}

// The message is taken by value: the coroutine keeps its copy across waits, where a reference
// could outlive the caller's object.
QCoro::Task<> PeerLink::_handle(QJsonObject map) {
    QPointer<PeerLink> self(this);
    try {
        const QString type = map.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("answer")) {
            // Only the initiator's first answer counts: a repeated one changes nothing.
            if (!initiator || !connection || _answered)
                co_return;
            co_await _applyAnswer(map.value(QStringLiteral("sdp")).toString());
        } else if (type == QLatin1String("candidate")) {
            const QJsonValue value = map.value(QStringLiteral("candidate"));
            if (!value.isObject())
                co_return;
            const QJsonObject c = value.toObject();
            rtc::IceCandidate candidate;
            candidate.candidate = c.value(QStringLiteral("candidate")).toString();
            if (c.value(QStringLiteral("sdpMid")).isString())
                candidate.sdpMid = c.value(QStringLiteral("sdpMid")).toString();
            const QJsonValue index = c.value(QStringLiteral("sdpMLineIndex"));
            // The range is tested on the double, before the conversion: -1 or 1e12 leaves the
            // index unset.
            if (index.isDouble() && index.toDouble() >= 0 && index.toDouble() < 1024)
                candidate.sdpMLineIndex = index.toInt();
            // Checked ahead of both paths below, so an overlong candidate is neither added nor
            // parked.
            if (candidate.candidate.size() > kMaxCandidateText)
                co_return;
            // WebRTC takes remote candidates only once the remote description is in place. Until
            // then they are parked, and those beyond the limit are dropped.
            if (remoteSet && connection) {
                co_await _addCandidate(candidate);
            } else if (pendingCandidates.size() < kMaxHeldCandidates) {
                pendingCandidates.append(candidate);
                // Said once: the list only grows until the description is in place.
                if (pendingCandidates.size() == kMaxHeldCandidates && call && call->log)
                    call->log(QStringLiteral("Holding no more candidates from %1: %2 wait for "
                                             "the call to be set up")
                                  .arg(name)
                                  .arg(kMaxHeldCandidates));
            }
        } else if (type == QLatin1String("state")) {
            _onState(map);
        } else if (type == QLatin1String("reoffer")) {
            co_await _onReoffer(map.value(QStringLiteral("sdp")).toString());
        } else if (type == QLatin1String("reanswer")) {
            co_await _onReanswer(map.value(QStringLiteral("sdp")).toString());
        } else if (type == QLatin1String("walkie-off")) {
            _closed(name + QStringLiteral(" has the walkie-talkie turned off"));
        } else if (type == QLatin1String("busy")) {
            _closed(name + QStringLiteral(" is on another call"));
        } else if (type == QLatin1String("dup")) {
            _closed(QStringLiteral("Duplicate connection"), true);
        } else if (type == QLatin1String("bye")) {
            // An initiator still waiting has had no answer, so a "bye" now means that the peer
            // refused. Once _applyAnswer has moved the state on, the same message is a normal
            // ending.
            const bool unanswered = initiator && state == LinkState::waiting;
            _closed(unanswered ? QStringLiteral("Declined") : QStringLiteral("Call ended"));
        }
    } catch (...) {
        // Errors from _onReoffer and _onReanswer arrive here too and close the link, whereas
        // _renegotiate catches its own and keeps the link open.
        const QString error = describeCurrentException();
        if (self)
            self->_closed(QStringLiteral("Error: ") + error);
    }
}

void PeerLink::_onState(const QJsonObject &map) {
    const bool before = remoteMic;
    // Anything but a literal false counts as on, so a message that leaves out "camera" or "mic"
    // sets that one to true.
    remoteCamera = map.value(QStringLiteral("camera")) != QJsonValue(false);
    remoteMic = map.value(QStringLiteral("mic")) != QJsonValue(false);
    // The call hears about talking only when it changes; a repeated "state" message with the same
    // microphone value does not report it again.
    if (call && call->walkie && before != remoteMic) {
        call->_touch();
        if (call->onTalk)
            call->onTalk(this, remoteMic);
    }
    emit changed();
    if (call)
        call->_changed();
}

QCoro::Task<> PeerLink::_addCandidate(rtc::IceCandidate candidate) {
    if (!connection)
        co_return;
    co_await connection->addIceCandidate(candidate);
}

QCoro::Task<> PeerLink::_flushCandidates() {
    // Set first: a candidate that comes while these are added goes straight on, after them.
    remoteSet = true;
    const QList<rtc::IceCandidate> waiting = std::exchange(pendingCandidates, {});
    // The adding starts for the whole list, in order of arrival, before the first wait, so a
    // newcomer cannot overtake a parked candidate. The waits that follow use locals only, so the
    // link may go away meanwhile.
    std::vector<QCoro::Task<>> adding;
    for (const auto &candidate : waiting)
        adding.push_back(connection->addIceCandidate(candidate));
    for (auto &task : adding)
        co_await std::move(task);
}

QCoro::Task<> PeerLink::_applyAnswer(QString sdp) {
    QPointer<PeerLink> self(this);
    // Set before the wait below, so that a second answer arriving meanwhile is turned away in
    // _handle.
    _answered = true;
    state = LinkState::connecting;
    emit changed();
    if (call)
        call->_changed();
    // Named: g++ 12 cannot keep a braced temporary alive across a suspension.
    const rtc::SessionDescription remote{QStringLiteral("answer"), sdp};
    co_await connection->setRemoteDescription(remote);
    if (!self || closed)
        co_return;
    co_await _flushCandidates();
}

// Builds the connection, its handlers and the local media before any description is made, so that
// the first offer or answer already covers the media. It throws when there is no call or no
// WebRTC; sendOffer and answer catch that and close the link with a reason of their own.
QCoro::Task<> PeerLink::_setUp() {
    QPointer<PeerLink> self(this);
    Call *owner = call;
    if (!owner || !owner->environment().rtc)
        throw rtc::Error(QStringLiteral("NotSupportedError"), QStringLiteral("no WebRTC"));
    connection = owner->environment().rtc->createPeerConnection();
    rtc::PeerConnection *pc = connection.get();
    connect(pc, &rtc::PeerConnection::iceCandidate, this, [this](const rtc::IceCandidate &c) {
        if (closed || c.candidate.isEmpty())
            return;
        QJsonObject candidate{
            {QStringLiteral("candidate"), c.candidate},
            {QStringLiteral("sdpMid"), textOrNull(c.sdpMid)},
            {QStringLiteral("sdpMLineIndex"),
             c.sdpMLineIndex ? QJsonValue(*c.sdpMLineIndex) : QJsonValue(QJsonValue::Null)}};
        const QJsonObject map{{QStringLiteral("type"), QStringLiteral("candidate")},
                              {QStringLiteral("candidate"), candidate}};
        // The peer takes the first message of a channel for the offer: candidates gathered
        // while it is made wait for it.
        if (initiator && !_offerSent)
            _earlyCandidates.append(map);
        else
            send(map);
    });
    connect(pc, &rtc::PeerConnection::remoteTrack, this,
            [this](std::shared_ptr<rtc::RemoteTrack> track) {
                if (closed || !track)
                    return;
                // Keeps the track alive and lets remoteAudioReading find it.
                _remoteTracks.append(track);
                const bool isVideo = track->kind() == rtc::TrackKind::Video;
                if (call && call->log)
                    call->log(QStringLiteral("Receiving %1 from %2")
                                  .arg(isVideo ? QStringLiteral("video") : QStringLiteral("audio"),
                                       name));
                // A video track arriving on a voice call stays in the list but is not shown.
                if (isVideo && track->hasStream() && call && call->video) {
                    hasVideo = true;
                    track->render(&renderer);
                    emit changed();
                    call->_changed();
                }
            });
    connect(pc, &rtc::PeerConnection::logLine, this, [this](const QString &line) {
        if (call && call->log)
            call->log(line);
    });
    connect(pc, &rtc::PeerConnection::stateChanged, this, [this](rtc::PeerConnection::State s) {
        if (closed)
            return;
        // A failure ends the link at once, while a mere disconnection is left to the timer below.
        // Coming back after a short drop is not announced to the call again, because the link's
        // state is still connected.
        if (s == rtc::PeerConnection::State::Failed) {
            _closed(QStringLiteral("Connection failed"));
        } else if (s == rtc::PeerConnection::State::Connected && state != LinkState::connected) {
            state = LinkState::connected;
            emit changed();
            if (call)
                call->_linkConnected(this);
        }
    });
    // A peer that vanished says no "bye": a connection that stays disconnected ends the link.
    auto *lost = new QTimer(this);
    lost->setSingleShot(true);
    lost->setInterval(owner->scaled(kLostMs));
    // The state is read again when the time is up: only a connection that is back by then saves
    // the link.
    connect(lost, &QTimer::timeout, this, [this] {
        if (!closed && connection && connection->state() != rtc::PeerConnection::State::Connected)
            _closed(QStringLiteral("Connection failed"));
    });
    // A repeated Disconnected does not restart a running timer, so it cannot put off the end.
    // States other than these two leave the timer as it is.
    connect(pc, &rtc::PeerConnection::stateChanged, lost, [lost](rtc::PeerConnection::State s) {
        if (s == rtc::PeerConnection::State::Disconnected && !lost->isActive())
            lost->start();
        else if (s == rtc::PeerConnection::State::Connected)
            lost->stop();
    });
    if (owner->walkie) {
        // Negotiated once as send-receive (the platform cannot switch a direction later):
        // silence or the open microphone goes in now, and talking swaps and gates the track.
        walkieAudio = true;
        // With no track to send, a transceiver keeps the audio negotiated in both directions all
        // the same, so that a track can be put in later without changing the direction.
        const auto [track, stream] = owner->_walkieTrack();
        if (track)
            pc->addTrack(track, stream);
        else
            pc->addTransceiver(rtc::TrackKind::Audio, rtc::Direction::SendRecv);
    }
    if (owner->localStream) {
        for (const auto &track : owner->localStream->tracks())
            pc->addTrack(track, owner->localStream);
    }
    // With no camera of its own the initiator adds no video track, and its offer would then have
    // no place for the peer's video. A receive-only entry makes that place; the answering side
    // finds it in the offer.
    if (owner->video && initiator && !owner->hasLocalVideo)
        pc->addTransceiver(rtc::TrackKind::Video, rtc::Direction::RecvOnly);
    co_return;
}

QCoro::Task<> PeerLink::sendOffer() {
    QPointer<PeerLink> self(this);
    try {
        co_await _setUp();
        if (!self || closed)
            co_return;
        const rtc::SessionDescription description = co_await connection->createOffer();
        if (!self || closed)
            co_return;
        // Setting the local description starts the gathering, so candidates can turn up before the
        // offer below has been sent.
        co_await connection->setLocalDescription(description);
        if (!self || closed || !call)
            co_return;
        const Call *c = call;
        const QJsonValue group =
            c->isGroup() ? QJsonValue(c->conversationId) : QJsonValue(QJsonValue::Null);
        // This message has to introduce the call as well as the media: which call it is, its kind
        // and who rings. A null group marks a call between two.
        send({{QStringLiteral("type"), QStringLiteral("offer")},
              {QStringLiteral("sdp"), description.sdp},
              {QStringLiteral("callId"), c->callId},
              {QStringLiteral("group"), group},
              {QStringLiteral("video"), c->video},
              {QStringLiteral("dropIn"), c->dropIn},
              {QStringLiteral("walkie"), c->walkie},
              {QStringLiteral("from"),
               QJsonObject{{QStringLiteral("id"), c->myId}, {QStringLiteral("name"), c->myName}}}});
        // No wait stands between sending the offer, setting the flag and sending the early
        // candidates, so the peer gets the offer first, then these in the order they were
        // gathered.
        _offerSent = true;
        for (const QJsonObject &map : std::exchange(_earlyCandidates, {}))
            send(map);
    } catch (...) {
        const QString error = describeCurrentException();
        if (self)
            self->_closed(QStringLiteral("Could not ring: ") + error);
    }
}

// The answering half shared by the first offer and by renegotiations, which differ in replyType.
// The steps depend on each other: the remote description allows the candidates and the answer, and
// the answer is set locally before it is sent. False means that the link closed or went away
// during a wait, so the caller must not touch members then. Errors pass through to the caller.
QCoro::Task<bool> PeerLink::_answerOffer(QString sdp, QString replyType) {
    QPointer<PeerLink> self(this);
    // Named: g++ 12 cannot keep a braced temporary alive across a suspension.
    const rtc::SessionDescription remote{QStringLiteral("offer"), sdp};
    co_await connection->setRemoteDescription(remote);
    if (!self || closed)
        co_return false;
    // Candidates that came before the offer was in place go on now, in their order (none are
    // left by a renegotiation).
    co_await _flushCandidates();
    if (!self || closed)
        co_return false;
    const rtc::SessionDescription description = co_await connection->createAnswer();
    if (!self || closed)
        co_return false;
    co_await connection->setLocalDescription(description);
    if (!self || closed)
        co_return false;
    send({{QStringLiteral("type"), replyType}, {QStringLiteral("sdp"), description.sdp}});
    co_return true;
}

QCoro::Task<> PeerLink::answer() {
    if (!offer || closed)
        co_return;
    QPointer<PeerLink> self(this);
    // Taking the offer out makes answer a one-time step: a second call finds none and returns.
    const QJsonObject held = *std::exchange(offer, std::nullopt);
    try {
        state = LinkState::connecting;
        co_await _setUp();
        if (!self || closed)
            co_return;
        const QString sdp = held.value(QStringLiteral("sdp")).toString();
        const bool sent = co_await _answerOffer(sdp, QStringLiteral("answer"));
        if (!sent)
            co_return;
        emit changed();
        if (call)
            call->_changed();
    } catch (...) {
        const QString error = describeCurrentException();
        if (self)
            self->_closed(QStringLiteral("Could not answer: ") + error);
    }
}

QCoro::Task<> PeerLink::_renegotiate() {
    if (!connection || !walkieAudio || state != LinkState::connected || closed)
        co_return;
    // One offer at a time: a request made meanwhile is remembered and run by _afterNegotiation.
    // Several such requests merge into one.
    if (offering) {
        renegotiatePending = true;
        co_return;
    }
    QPointer<PeerLink> self(this);
    offering = true;
    try {
        const rtc::SessionDescription description = co_await connection->createOffer();
        if (!self || closed)
            co_return;
        // The polite side keeps its offer unset until the answer comes, so that it can give way
        // to a crossing offer without a rollback.
        if (_polite())
            _unsetOffer = description;
        else
            co_await connection->setLocalDescription(description);
        if (!self || closed)
            co_return;
        // After this, offering stays true until the "reanswer" has been applied or a crossing
        // offer makes this side give way.
        send({{QStringLiteral("type"), QStringLiteral("reoffer")},
              {QStringLiteral("sdp"), description.sdp}});
    } catch (...) {
        const QString error = describeCurrentException();
        if (!self)
            co_return;
        // The link stays open after a failure here, and clearing both fields lets a later attempt
        // start afresh.
        offering = false;
        _unsetOffer.reset();
        if (call && call->log)
            call->log(
                QStringLiteral("Walkie-talkie could not switch with %1: %2").arg(name, error));
    }
}

QCoro::Task<> PeerLink::_onReoffer(QString sdp) {
    if (!connection || !walkieAudio)
        co_return;
    // Both sides have offered at once. With ids "a" and "b", "a" ignores the offer it gets; "b"
    // discards its own, answers that of "a" and then offers again through renegotiatePending.
    if (offering) {
        if (!_polite())
            co_return; // our own offer stands; the peer gives way
        offering = false;
        _unsetOffer.reset();
        renegotiatePending = true;
    }
    // No guarded pointer is needed here: true comes back only if the link was still there and
    // open.
    const bool sent = co_await _answerOffer(sdp, QStringLiteral("reanswer"));
    if (!sent)
        co_return;
    _afterNegotiation();
}

void PeerLink::_useMic(std::shared_ptr<rtc::MediaTrack> track) {
    if (!walkieAudio || !connection || closed || !call)
        return;
    // No track means silence: something is always sent in the negotiated place, so switching the
    // microphone needs no new offer.
    const auto next = track ? track : call->_silenceTrack();
    // Without even a silent track, the one in use stays.
    if (!next)
        return;
    try {
        connection->replaceTrack(next);
    } catch (...) {
        const QString error = describeCurrentException();
        if (call && call->log)
            call->log(
                QStringLiteral("Could not switch the microphone for %1: %2").arg(name, error));
    }
}

QCoro::Task<> PeerLink::_onReanswer(QString sdp) {
    // An answer to an offer that this side has since given up, or never made, is ignored.
    if (!offering || !connection)
        co_return;
    QPointer<PeerLink> self(this);
    // For the polite side only: its offer was held back and has to be set now, since an answer can
    // be applied only on top of a local offer.
    if (const auto unset = std::exchange(_unsetOffer, std::nullopt)) {
        co_await connection->setLocalDescription(*unset);
        if (!self || closed)
            co_return;
    }
    // Named: g++ 12 cannot keep a braced temporary alive across a suspension.
    const rtc::SessionDescription remote{QStringLiteral("answer"), sdp};
    co_await connection->setRemoteDescription(remote);
    if (!self || closed)
        co_return;
    // Cleared only once the answer is in place: a _renegotiate called during the waits above is
    // parked and picked up by the next line.
    offering = false;
    _afterNegotiation();
}

void PeerLink::_afterNegotiation() {
    if (!renegotiatePending)
        return;
    // Cleared before the new round starts, so that a request made during that round is noted anew
    // and not wiped.
    renegotiatePending = false;
    spawn(_renegotiate(), QStringLiteral("Call signalling"));
}

void PeerLink::close(const std::optional<QString> &sendType) {
    if (closed)
        return;
    // Goes out before _closed, which lets the channel go; closeAndDrop then gives the message time
    // to leave.
    if (sendType)
        send({{QStringLiteral("type"), *sendType}});
    _closed(QStringLiteral("Closed"), true);
}

void PeerLink::_closed(const QString &reason, bool quiet) {
    if (closed)
        return;
    // Set before the call is told, so that if the call closes this link in response, that second
    // request returns at once. The call hears of it while the channel and the connection are still
    // in place.
    closed = true;
    if (call)
        call->_linkClosed(this, reason, quiet);
    _release();
}

void PeerLink::_release() {
    try {
        if (channel) {
            // The handlers go first, so that closing the channel is not reported back as a lost
            // connection. Clearing the pointer afterwards keeps the destructor from closing the
            // channel a second time.
            channel->setOnClosed({});
            channel->onMessage({});
            spawn(closeAndDrop(channel));
            channel.clear();
        }
        // Closed but not destroyed: this may be running inside one of the connection's own
        // signals, so the object stays until the link is deleted.
        if (connection)
            connection->close();
        renderer.clear();
        _remoteTracks.clear();
    } catch (...) {
    }
    emit changed();
    // Out of the call by now; whatever still runs for it checks its QPointer after each wait.
    deleteLater();
}

// Returns the first reading that an audio track can give, in order of arrival. There is none
// before such a track arrives, while no track has a reading, or after _release has emptied the
// list.
std::optional<rtc::AudioReading> PeerLink::remoteAudioReading() const {
    for (const auto &track : _remoteTracks)
        if (track->kind() == rtc::TrackKind::Audio)
            if (const auto reading = track->audioReading())
                return reading;
    return std::nullopt;
}
