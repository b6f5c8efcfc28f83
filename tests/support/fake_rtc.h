#pragma once

// A WebRTC layer for tests of the call engine: peer connections that record every call made on
// them into a shared journal, answer with descriptions of their own, emit local candidates when
// the local description is set (an empty one, the end of gathering, last) and report connected
// once both descriptions are in place. Each operation completes on a later turn of the event
// loop, as the real one does, so that messages may arrive while one is under way. Capture gives
// tracks that remember whether they are enabled and stopped; a camera may be made missing or
// blocked, and capture may be held until the test lets it go.
#include "rtc.h"

#include <QCoro/QCoroTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <memory>

namespace fake_rtc {

struct Journal {
    QStringList entries;
    void add(const QString &entry) { entries.append(entry); }
    // The entries that begin with `prefix`, in order.
    QStringList starting(const QString &prefix) const {
        QStringList out;
        for (const auto &e : entries)
            if (e.startsWith(prefix))
                out.append(e);
        return out;
    }
};

class Track : public rtc::MediaTrack {
public:
    // label: "mic", "camera" or "silence", as the journal names the track.
    explicit Track(rtc::TrackKind kind, QString label = QString())
        : label(label.isEmpty() ? (kind == rtc::TrackKind::Audio ? QStringLiteral("mic")
                                                                 : QStringLiteral("camera"))
                                : label),
          _kind(kind) {}
    QString label;
    rtc::TrackKind kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool on) override { _enabled = on; }
    void stop() override { stopped = true; }
    bool stopped = false;
    // Its media goes out at once, unless held (Platform::holdSound) until sendFirst().
    void whenSending(QObject *context, std::function<void()> then) override {
        if (sent)
            then();
        else
            waiting.append({QPointer<QObject>(context), std::move(then)});
    }
    void sendFirst() {
        sent = true;
        for (auto &[context, then] : std::exchange(waiting, {}))
            if (context)
                then();
    }
    bool sent = true;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> waiting;

private:
    rtc::TrackKind _kind;
    bool _enabled = true;
};

class Stream : public rtc::MediaStream {
public:
    QList<std::shared_ptr<rtc::MediaTrack>> list;
    QList<std::shared_ptr<rtc::MediaTrack>> tracks() const override { return list; }
    void render(rtc::VideoRenderer *) override { ++rendered; }
    int rendered = 0;
};

class Remote : public rtc::RemoteTrack {
public:
    explicit Remote(rtc::TrackKind kind) : _kind(kind) {}
    rtc::TrackKind kind() const override { return _kind; }
    bool hasStream() const override { return true; }
    void render(rtc::VideoRenderer *) override {}

private:
    rtc::TrackKind _kind;
};

inline QString kindName(rtc::TrackKind kind) {
    return kind == rtc::TrackKind::Audio ? QStringLiteral("audio") : QStringLiteral("video");
}

class Connection : public rtc::PeerConnection {
public:
    Connection(std::shared_ptr<Journal> journal, QString label, int number)
        : _journal(std::move(journal)), _label(std::move(label)), _number(number) {}

    QCoro::Task<rtc::SessionDescription> createOffer() override {
        _journal->add(QStringLiteral("createOffer"));
        const QString sdp = _sdp(QStringLiteral("offer"));
        co_await later();
        co_return rtc::SessionDescription{QStringLiteral("offer"), sdp};
    }
    QCoro::Task<rtc::SessionDescription> createAnswer() override {
        _journal->add(QStringLiteral("createAnswer"));
        const QString sdp = _sdp(QStringLiteral("answer"));
        co_await later();
        co_return rtc::SessionDescription{QStringLiteral("answer"), sdp};
    }
    QCoro::Task<> setLocalDescription(rtc::SessionDescription d) override {
        _journal->add(QStringLiteral("setLocal ") + d.type);
        QPointer<QObject> self(this);
        co_await later();
        if (!self)
            co_return;
        _local = true;
        // Host candidates, then the end of gathering.
        emit iceCandidate(
            {QStringLiteral("cand-%1-%2-1").arg(_label).arg(_number), QStringLiteral("0"), 0});
        emit iceCandidate(
            {QStringLiteral("cand-%1-%2-2").arg(_label).arg(_number), QStringLiteral("0"), 0});
        emit iceCandidate({QString(), std::nullopt, std::nullopt});
        _maybeConnect();
    }
    QCoro::Task<> setRemoteDescription(rtc::SessionDescription d) override {
        _journal->add(QStringLiteral("setRemote ") + d.type + QLatin1Char(' ') + d.sdp);
        QPointer<QObject> self(this);
        co_await later();
        if (!self)
            co_return;
        if (!_remote) {
            _remote = true;
            emit remoteTrack(std::make_shared<Remote>(rtc::TrackKind::Audio));
            if (d.sdp.contains(QLatin1String("video")))
                emit remoteTrack(std::make_shared<Remote>(rtc::TrackKind::Video));
        }
        _maybeConnect();
    }
    QCoro::Task<> addIceCandidate(rtc::IceCandidate c) override {
        _journal->add(QStringLiteral("addIce ") + c.candidate);
        co_return;
    }
    void addTrack(std::shared_ptr<rtc::MediaTrack> track,
                  std::shared_ptr<rtc::MediaStream>) override {
        const auto *ours = dynamic_cast<const Track *>(track.get());
        _journal->add(QStringLiteral("addTrack ") + kindName(track->kind()) +
                      (ours && ours->label == QLatin1String("silence") ? QStringLiteral(" silence")
                                                                       : QString()));
        if (track->kind() == rtc::TrackKind::Video)
            _video = true;
    }
    void replaceTrack(std::shared_ptr<rtc::MediaTrack> track) override {
        const auto *ours = dynamic_cast<const Track *>(track.get());
        _journal->add(QStringLiteral("replaceTrack %1 %2")
                          .arg(kindName(track->kind()), ours ? ours->label : QString()));
    }
    void addTransceiver(rtc::TrackKind kind, rtc::Direction direction) override {
        _journal->add(QStringLiteral("addTransceiver %1 %2")
                          .arg(kindName(kind), direction == rtc::Direction::RecvOnly
                                                   ? QStringLiteral("recvonly")
                                                   : QStringLiteral("sendrecv")));
        if (kind == rtc::TrackKind::Video)
            _video = true;
    }
    State state() const override { return _state; }
    void close() override {
        _journal->add(QStringLiteral("close"));
        _closed = true;
        _state = State::Closed;
    }
    // The connection fails, as when the peer went away.
    void fail() {
        _state = State::Failed;
        emit stateChanged(_state);
    }
    // Reports a state as ICE would: disconnected when it loses the peer, connected when it finds
    // the peer again.
    void report(State state) {
        _state = state;
        emit stateChanged(_state);
    }
    bool connectsByItself = true;

private:
    static QCoro::Task<> later() { co_await QCoro::sleepFor(std::chrono::milliseconds(1)); }
    QString _sdp(const QString &type) const {
        return QStringLiteral("%1-%2-%3%4")
            .arg(type, _label)
            .arg(_number)
            .arg(_video ? QStringLiteral("-video") : QString());
    }
    void _maybeConnect() {
        if (_closed || !_local || !_remote || _state == State::Connected || !connectsByItself)
            return;
        _state = State::Connected;
        emit stateChanged(_state);
    }

    std::shared_ptr<Journal> _journal;
    QString _label;
    int _number;
    bool _local = false;
    bool _remote = false;
    bool _video = false;
    bool _closed = false;
    State _state = State::New;
};

class Platform : public rtc::Platform {
public:
    explicit Platform(QString label = QStringLiteral("pc")) : label(std::move(label)) {}

    std::unique_ptr<rtc::PeerConnection> createPeerConnection() override {
        auto made = std::make_unique<Connection>(journal, label, ++made_);
        connections.append(made.get());
        made->connectsByItself = connects;
        return made;
    }
    QCoro::Task<std::shared_ptr<rtc::MediaStream>> getUserMedia(rtc::Constraints c) override {
        asked.append(c);
        if (hold) {
            held = true;
            while (hold)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        if (c.video && cameraError)
            throw rtc::Error(*cameraError, QStringLiteral("no camera here"));
        if (c.audio && !c.silence && micError)
            throw rtc::Error(*micError, QStringLiteral("no microphone here"));
        auto stream = std::make_shared<Stream>();
        if (c.audio) {
            auto track = std::make_shared<Track>(rtc::TrackKind::Audio,
                                                 c.silence ? QStringLiteral("silence") : QString());
            track->sent = c.silence || !holdSound;
            stream->list.append(track);
        }
        if (c.video)
            stream->list.append(std::make_shared<Track>(rtc::TrackKind::Video));
        streams.append(stream);
        co_return stream;
    }
    void release() { hold = false; }
    void prepare() override { ++prepared; }
    void releasePrepared() override { ++released; }

    QString label;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    QList<rtc::Constraints> asked;
    QList<std::shared_ptr<Stream>> streams;
    QList<QPointer<rtc::PeerConnection>> connections;
    // "NotFoundError" (no camera) or "NotAllowedError" (blocked) for every video request.
    std::optional<QString> cameraError;
    // The same for every microphone request.
    std::optional<QString> micError;
    bool connects = true;
    // How often a call asked for the media layer to be readied (prepare).
    int prepared = 0;
    // How often a call let what it readied go (releasePrepared).
    int released = 0;
    bool hold = false;
    bool held = false;
    // Microphones opened from now on send nothing until the test calls their sendFirst().
    bool holdSound = false;

private:
    int made_ = 0;
};

} // namespace fake_rtc
