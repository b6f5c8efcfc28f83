#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QVideoFrame>
#include <QVideoSink>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The WebRTC layer that calls run on: peer connections, local capture and video renderers. The
// call engine sees only these types; the product's implementation is GStreamer's webrtcbin, and
// the call engine's own tests put a recording peer connection of their own in its place.
//
// Everything here is used from the app's one event loop. Callbacks of the media framework's own
// threads are carried onto that loop before any signal below is emitted.
namespace rtc {

// A failure of the platform, named as WebRTC names them ("NotFoundError", "NotAllowedError",
// "InvalidStateError", "OperationError"), so that callers can tell a blocked camera from a
// missing one. what() is "<name>: <message>".
class Error : public std::runtime_error {
public:
    Error(const QString &name, const QString &message)
        : std::runtime_error((name + QStringLiteral(": ") + message).toStdString()), _name(name) {}
    QString name() const { return _name; }

private:
    QString _name;
};

enum class TrackKind { Audio, Video };
enum class Direction { SendRecv, SendOnly, RecvOnly };

// What a call asks of capture. Sizes and rate are ideals: capture picks the nearest it can give.
struct Constraints {
    bool audio = true;
    bool video = false;
    int width = 0; // 0: capture's own
    int height = 0;
    int frameRate = 0;
    QString facingMode; // "user" asks for the camera that faces the user
    // Audio that opens no device and sends silence: it holds a sender's place in a connection
    // until a microphone is swapped in (replaceTrack).
    bool silence = false;
};

struct SessionDescription {
    QString type; // "offer", "answer"
    QString sdp;
};

struct IceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

class VideoRenderer;

// What arrived of a remote audio track over the last short interval, where the platform
// analyses what it receives (the test sources' platform does): the dominant frequency, the
// level, and how many intervals were analysed so far.
struct AudioReading {
    double frequencyHz = 0; // meaningful only above silence
    double levelDb = -100;  // RMS, dBFS; -100 for digital silence
    qint64 intervals = 0;
    // When sound last began after at least 100 ms of silence, in milliseconds since the epoch
    // as it reached the analysis (after decoding); 0 before it ever did.
    qint64 onsetMs = 0;
};

// One captured track. A disabled track stays negotiated and keeps its place in every connection;
// it sends silence (audio) or no new pictures (video) until enabled again.
class MediaTrack {
public:
    virtual ~MediaTrack() = default;
    virtual TrackKind kind() const = 0;
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool on) = 0;
    // Releases the device; the track sends nothing from then on.
    virtual void stop() = 0;
    // Runs `then` on the loop once media of this track has gone out to a connection it is in,
    // at once when some already has; never after `context` is gone or the track stopped. A
    // platform that cannot tell runs it at once. Push to talk says it talks only then: the
    // others would see it talking while its first words were still lost in an opening device.
    virtual void whenSending(QObject *context, std::function<void()> then) {
        Q_UNUSED(context);
        then();
    }
};

// The tracks of one capture request.
class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual QList<std::shared_ptr<MediaTrack>> tracks() const = 0;
    // Shows the stream's video (the self view); a stream without video shows nothing.
    virtual void render(VideoRenderer *renderer) = 0;

    QList<std::shared_ptr<MediaTrack>> audioTracks() const { return ofKind(TrackKind::Audio); }
    QList<std::shared_ptr<MediaTrack>> videoTracks() const { return ofKind(TrackKind::Video); }
    void stop() {
        for (const auto &track : tracks())
            track->stop();
    }

private:
    QList<std::shared_ptr<MediaTrack>> ofKind(TrackKind kind) const {
        QList<std::shared_ptr<MediaTrack>> out;
        for (const auto &track : tracks())
            if (track->kind() == kind)
                out << track;
        return out;
    }
};

// A track the peer sends. Remote audio plays out by itself; remote video shows in a renderer.
class RemoteTrack {
public:
    virtual ~RemoteTrack() = default;
    virtual TrackKind kind() const = 0;
    // True when the peer sent the track as part of a stream (the only video the call shows).
    virtual bool hasStream() const = 0;
    virtual void render(VideoRenderer *renderer) = 0;
    // The newest analysis of what arrives on an audio track; none where the platform plays
    // received sound out without analysing it, and before anything arrived.
    virtual std::optional<AudioReading> audioReading() const { return std::nullopt; }
};

// One peer connection: no ICE servers (host candidates on the local network), bundled.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    Q_ENUM(State)

    using QObject::QObject;

    virtual QCoro::Task<SessionDescription> createOffer() = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(IceCandidate candidate) = 0;
    // Sends the track, as part of `stream`, on a new send-receive transceiver. Throws Error.
    virtual void addTrack(std::shared_ptr<MediaTrack> track,
                          std::shared_ptr<MediaStream> stream) = 0;
    // A transceiver with nothing to send yet, fixed at `direction` (it cannot change later).
    virtual void addTransceiver(TrackKind kind, Direction direction) = 0;
    // Feeds the first sender of the track's kind (one addTrack made) from `track` instead of
    // what fed it; nothing is renegotiated, the peer hears the new track on the same stream.
    // Throws Error when there is no such sender or the track cannot be sent.
    virtual void replaceTrack(std::shared_ptr<MediaTrack> track) = 0;
    virtual State state() const = 0;
    // Stops all media; no signal follows.
    virtual void close() = 0;

signals:
    // A local candidate; an empty text marks the end of gathering.
    void iceCandidate(const rtc::IceCandidate &candidate);
    void remoteTrack(std::shared_ptr<rtc::RemoteTrack> track);
    void stateChanged(rtc::PeerConnection::State state);
    // A diagnostic for the activity log, e.g. "no inbound RTP ..." when a connected connection
    // receives no media from the peer.
    void logLine(const QString &line);
};

// Makes connections and opens capture devices.
class Platform {
public:
    virtual ~Platform() = default;
    virtual std::unique_ptr<PeerConnection> createPeerConnection() = 0;
    // Throws Error: "NotFoundError" when there is no such device, "NotAllowedError" when access
    // is refused.
    virtual QCoro::Task<std::shared_ptr<MediaStream>> getUserMedia(Constraints constraints) = 0;
    // Readies off the loop what answering a call will need (plug-ins, a connection's parts),
    // while it rings, so that Accept waits for neither. Opens no device. What it readied is
    // kept until releasePrepared().
    virtual void prepare() {}
    // The call that prepared no longer rings: what was readied for it goes once no connection
    // is open, so that a device between calls holds no call's pipeline, thread or sockets.
    virtual void releasePrepared() {}
};

// Carries frames from any thread to a QVideoSink (QML's VideoOutput.videoSink). Only the newest
// frame waits: a sink that falls behind skips pictures rather than queueing them.
class VideoRenderer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged)
public:
    using QObject::QObject;
    ~VideoRenderer() override;

    QVideoSink *videoSink() const { return _sink; }
    void setVideoSink(QVideoSink *sink);
    QSize frameSize() const { return _frameSize; }
    qint64 framesShown() const { return _shown; }

    // Thread-safe.
    void present(const QVideoFrame &frame);
    // Shows nothing until the next frame.
    void clear();

signals:
    void videoSinkChanged();
    void frameSizeChanged();
    // The renderer is being destroyed and present() still works: whatever presents from another
    // thread lets go of it here (connected directly), before it is gone.
    void aboutToBeDestroyed();

private:
    void _deliver();

    QPointer<QVideoSink> _sink;
    QSize _frameSize;
    qint64 _shown = 0;
    QMutex _lock;
    QVideoFrame _pending;
    bool _posted = false;
};

} // namespace rtc
