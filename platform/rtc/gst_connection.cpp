#include "gst_media.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <coroutine>

namespace rtc {
namespace {

constexpr int kAudioPayload = 111;
constexpr int kVideoPayload = 96;
// Jitter buffer depth: two of the 10 ms frames calls send, enough for a local network's
// jitter and small enough to keep the mouth to ear delay low; the output's buffer below absorbs
// a busy machine's late turns. Each 10 ms here is 10 ms of mouth to ear delay.
constexpr guint kLatencyMs = 20;
// What the output holds of received sound. An audio sink's default, 200 ms (90 ms of it asked
// of the sound server), was most of a 213 ms mouth to ear delay; at 40 to 120 ms a machine
// with three to four times as many jobs as cores underran the server and the far end heard
// gaps. 150 ms kept a mouth to ear delay through the sound servers around 150 ms, 130 ms
// keeps it some 10 ms lower without gaps on a machine with twice as many jobs as cores.
constexpr gint64 kPlaybackBufferUs = 130000;
constexpr gint64 kPlaybackLatencyUs = 10000;
// The ICE agent checks a selected pair only every 25 s, so it would go on calling a peer that
// vanished "connected" for long. The peer's media never pauses (muted sound and silence are sent
// too): once it has flowed and then nothing arrives for this long, the connection is reported
// disconnected, and connected again when media comes back.
constexpr int kSilentMs = 2000;
constexpr int kListenMs = 500;

GstCaps *codecCaps(TrackKind kind) {
    if (kind == TrackKind::Audio)
        return gst_caps_from_string(
            "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
            "encoding-params=(string)2");
    return gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96,"
        "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
        "rtcp-fb-ccm-fir=(boolean)true");
}

// The outcome of one webrtcbin promise, carried to the loop as plain text.
struct Outcome {
    QString error;
    QString sdp;
};

// One promise in flight. The coroutine waiting on it resumes on the loop, once, with what the
// promise replied or with the connection's closing.
struct Waiting {
    std::coroutine_handle<> waiter;
    bool done = false;
    Outcome outcome;

    void finish(Outcome result) {
        if (done)
            return;
        done = true;
        outcome = std::move(result);
        if (waiter)
            std::exchange(waiter, nullptr).resume();
    }
};

struct WaitFor {
    std::shared_ptr<Waiting> waiting;
    bool await_ready() const noexcept { return waiting->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiting->waiter = handle; }
    Outcome await_resume() const { return waiting->outcome; }
};

struct PromiseData {
    std::shared_ptr<Waiting> waiting;
    const char *field; // "offer", "answer" or none
};

// Runs on whichever thread replies: copies the reply out and posts it to the loop.
void promiseReplied(GstPromise *promise, gpointer data) {
    auto *pending = static_cast<PromiseData *>(data);
    Outcome outcome;
    const GstPromiseResult result = gst_promise_wait(promise);
    const GstStructure *reply =
        result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    if (result != GST_PROMISE_RESULT_REPLIED) {
        outcome.error = QStringLiteral("the operation was abandoned");
    } else if (reply && gst_structure_has_field(reply, "error")) {
        GError *error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        outcome.error = error ? QString::fromUtf8(error->message) : QStringLiteral("failed");
        g_clear_error(&error);
    } else if (pending->field) {
        GstWebRTCSessionDescription *description = nullptr;
        if (reply)
            gst_structure_get(reply, pending->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                              &description, nullptr);
        if (description) {
            gchar *text = gst_sdp_message_as_text(description->sdp);
            outcome.sdp = QString::fromUtf8(text);
            g_free(text);
            gst_webrtc_session_description_free(description);
        } else {
            outcome.error = QStringLiteral("no %1 was made").arg(QString::fromUtf8(pending->field));
        }
    }
    auto waiting = pending->waiting;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [waiting, outcome] { waiting->finish(outcome); },
        Qt::QueuedConnection);
}

void releasePromiseData(gpointer data) {
    delete static_cast<PromiseData *>(data);
}

// The m-lines of an SDP text: each one's mid, media and whether it carries media towards the
// side that reads it, and its fingerprint.
struct MediaLine {
    QString mid;
    QString media;
    bool sends = true;   // sendrecv or sendonly, and not rejected
    bool stream = false; // its track belongs to a media stream (msid)
};

QList<MediaLine> mediaLines(const QString &sdp) {
    QList<MediaLine> lines;
    for (const QString &raw : sdp.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QStringLiteral("m="))) {
            MediaLine media;
            const QStringList parts = line.mid(2).split(QLatin1Char(' '));
            media.media = parts.value(0);
            media.sends = parts.value(1) != QStringLiteral("0");
            lines << media;
        } else if (!lines.isEmpty()) {
            if (line.startsWith(QStringLiteral("a=mid:")))
                lines.last().mid = line.mid(6);
            else if (line == QStringLiteral("a=recvonly") || line == QStringLiteral("a=inactive"))
                lines.last().sends = false;
            else if (line.startsWith(QStringLiteral("a=msid:")) ||
                     (line.startsWith(QStringLiteral("a=ssrc:")) &&
                      line.contains(QStringLiteral(" msid:"))))
                lines.last().stream = true;
        }
    }
    return lines;
}

// The SHA-256 fingerprints an SDP text gives for its DTLS certificate, in upper case.
QStringList fingerprints(const QString &sdp) {
    QStringList out;
    static const QRegularExpression pattern(QStringLiteral("^a=fingerprint:sha-256 (\\S+)"),
                                            QRegularExpression::MultilineOption |
                                                QRegularExpression::CaseInsensitiveOption);
    auto it = pattern.globalMatch(sdp);
    while (it.hasNext())
        out << it.next().captured(1).toUpper();
    return out;
}

QString certificateFingerprint(const QByteArray &pem) {
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509 *certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!certificate)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    QString out;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1) {
        QStringList bytes;
        for (unsigned int i = 0; i < length; ++i)
            bytes << QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0')).toUpper();
        out = bytes.join(QLatin1Char(':'));
    }
    X509_free(certificate);
    return out;
}

PeerConnection::State stateOf(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return PeerConnection::State::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return PeerConnection::State::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return PeerConnection::State::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return PeerConnection::State::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return PeerConnection::State::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return PeerConnection::State::Closed;
    }
    return PeerConnection::State::New;
}

// Counts what arrives from the peer, per kind; probes on the receive pads hold it.
struct Inbound {
    std::atomic<qint64> audio{0};
    std::atomic<qint64> video{0};
};

struct InboundProbe {
    std::shared_ptr<Inbound> inbound;
    TrackKind kind;
};

GstPadProbeReturn countInbound(GstPad *, GstPadProbeInfo *, gpointer data) {
    auto *probe = static_cast<InboundProbe *>(data);
    (probe->kind == TrackKind::Audio ? probe->inbound->audio : probe->inbound->video)++;
    return GST_PAD_PROBE_OK;
}

class GstRemoteTrack : public RemoteTrack {
public:
    GstRemoteTrack(TrackKind kind, bool stream, std::shared_ptr<FrameTap> frames,
                   std::shared_ptr<AudioTap> sound)
        : _kind(kind), _stream(stream), _frames(std::move(frames)), _sound(std::move(sound)) {}
    TrackKind kind() const override { return _kind; }
    bool hasStream() const override { return _stream; }
    void render(VideoRenderer *renderer) override {
        if (_frames)
            _frames->setRenderer(renderer);
    }
    std::optional<AudioReading> audioReading() const override {
        return _sound ? _sound->reading() : std::nullopt;
    }

private:
    TrackKind _kind;
    bool _stream;
    std::shared_ptr<FrameTap> _frames;
    std::shared_ptr<AudioTap> _sound;
};

// Asks the capture for a key frame when the far side lost a picture (its PLI or FIR reaches
// the payloader and from there the appsrc, which is as far as it goes by itself).
struct KeyFrameProbe {
    std::weak_ptr<CaptureTrack> track;
};

GstPadProbeReturn forwardKeyFrameRequest(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event))
        if (auto track = static_cast<KeyFrameProbe *>(data)->track.lock())
            track->requestKeyFrame();
    return GST_PAD_PROBE_OK;
}

// Calls stay on the local network: libnice would otherwise ask the router over UPnP to open
// a port for every connection.
// Whatever sink autoaudiosink picks for received sound, it holds only what kPlaybackBufferUs
// allows; it is made when the bin starts, so it is caught as it is added.
void keepPlaybackShort(GstBin *, GstBin *, GstElement *element, gpointer) {
    GObjectClass *type = G_OBJECT_GET_CLASS(element);
    if (g_object_class_find_property(type, "buffer-time") &&
        g_object_class_find_property(type, "latency-time"))
        g_object_set(element, "buffer-time", kPlaybackBufferUs, "latency-time", kPlaybackLatencyUs,
                     nullptr);
}

void keepIceOnTheLink(GstElement *webrtc) {
    GObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject *agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
            g_object_set(agent, "upnp", FALSE, nullptr);
        if (agent)
            g_object_unref(agent);
    }
    g_object_unref(ice);
}

class GstPeerConnection;

// What GStreamer's threads reach a connection through. close() clears it under the lock, so a
// callback either finishes what it does with the connection first or finds nothing; after that
// the pipeline can be taken down on the media thread while the connection is already gone.
struct Tether {
    QMutex lock;
    GstPeerConnection *self = nullptr;
};

class GstPeerConnection : public PeerConnection {
public:
    // What a connection is built on: its pipeline with the webrtcbin in it, playing, and the
    // tether its callbacks reach it through.
    struct Parts {
        GstElement *pipeline = nullptr;
        GstElement *webrtc = nullptr;
        std::shared_ptr<Tether> tether;
    };

    explicit GstPeerConnection(std::shared_ptr<GstPlatform::Shared> shared);
    ~GstPeerConnection() override;

    // Has the parts of the next connection made on the media thread, unless they are ready or
    // being made.
    static void makeSpare();
    // Lets the parts made ahead go, and any being made as soon as they are.
    static void dropSpare();

    QCoro::Task<SessionDescription> createOffer() override;
    QCoro::Task<SessionDescription> createAnswer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    void addTrack(std::shared_ptr<MediaTrack> track, std::shared_ptr<MediaStream> stream) override;
    void addTransceiver(TrackKind kind, Direction direction) override;
    void replaceTrack(std::shared_ptr<MediaTrack> track) override;
    State state() const override { return _state; }
    void close() override;

private:
    struct Sender {
        std::shared_ptr<CaptureTrack> track;
        GstElement *appsrc;
        GstElement *payloader;
    };

    // Any thread.
    static Parts _makeParts();
    // Media thread: takes down parts no connection took.
    static void _tearDown(Parts parts);
    static Parts _takeParts();
    std::shared_ptr<Waiting> _promise(const char *signal, const char *field,
                                      GstWebRTCSessionDescription *description);
    QCoro::Task<SessionDescription> _create(const char *signal, const char *field, QString type);
    QCoro::Task<> _describe(bool local, SessionDescription description);
    void _closedError() const;
    bool _sendersReady() const;

    static void _onCandidate(GstElement *, guint mline, gchar *candidate, gpointer self);
    static void _onGathering(GstElement *, GParamSpec *, gpointer self);
    static void _onConnectionState(GstElement *, GParamSpec *, gpointer self);
    static void _onPad(GstElement *, GstPad *pad, gpointer self);
    static GstBusSyncReply _onBus(GstBus *, GstMessage *message, gpointer self);

    void _stateReported(State state);
    bool _certificateMatches();
    void _checkInbound();
    void _checkHeard();
    void _setState(State state);

    std::shared_ptr<GstPlatform::Shared> _shared;
    std::shared_ptr<Tether> _tether;
    GstElement *_pipeline = nullptr;
    GstElement *_webrtc = nullptr;
    State _state = State::New;
    bool _closed = false;
    QString _remoteSdp;
    QList<Sender> _senders;
    QList<std::shared_ptr<Waiting>> _pending;
    std::shared_ptr<Inbound> _inbound = std::make_shared<Inbound>();
    QTimer _inboundCheck;
    // Watches that media keeps arriving while connected (kSilentMs).
    QTimer _listening;
    qint64 _heardCount = 0;
    QElapsedTimer _heardAt;
    bool _silent = false;
    bool _playRemoteAudio;
    bool _counted = false; // among the open connections that keep a spare (SpareNeed)
};

GstPeerConnection::Parts GstPeerConnection::_makeParts() {
    initGStreamer();
    Parts parts;
    parts.tether = std::make_shared<Tether>();
    GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc)
        return parts;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    countPipeline(pipeline);
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), gst_system_clock_obtain());
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 kLatencyMs, nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    keepIceOnTheLink(webrtc);
    // Until a connection takes these parts the tether is empty and every callback finds
    // nothing to report to.
    Tether *tether = parts.tether.get();
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(&GstPeerConnection::_onCandidate),
                     tether);
    g_signal_connect(webrtc, "notify::ice-gathering-state",
                     G_CALLBACK(&GstPeerConnection::_onGathering), tether);
    g_signal_connect(webrtc, "notify::connection-state",
                     G_CALLBACK(&GstPeerConnection::_onConnectionState), tether);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(&GstPeerConnection::_onPad), tether);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, &GstPeerConnection::_onBus, tether, nullptr);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    parts.pipeline = pipeline;
    parts.webrtc = webrtc;
    return parts;
}

namespace {
// One connection's parts made ahead on the media thread. A new webrtcbin starts its ICE
// agent's thread and waits until that thread runs, which on a busy machine held the loop for a
// third of a second just as a call was answered; a connection takes the parts kept ready and
// has the next ones made.
struct SpareParts {
    QMutex lock;
    std::optional<GstPeerConnection::Parts> ready;
    bool making = false;
    // Whether parts that are being made are still to be kept when they are done.
    bool wanted = false;
};

SpareParts &spareParts() {
    static SpareParts *spare = new SpareParts;
    return *spare;
}

// Who still needs the spare, on the loop. Kept ready, it is a pipeline with an ICE agent's
// thread of its own: while a call rings (prepared), while connections are open (the next link
// of a group call, a walkie-talkie linking again) and for a short while after a call opened
// its media to dial, until its connection takes it. Nobody else: a device between calls holds
// nothing of a call.
struct SpareNeed {
    int connections = 0;
    int holds = 0;
    bool expiring = false; // a readying that nothing holds, waiting to be taken
    quint64 asked = 0;     // tells the newest such readying's expiry from older ones
};

SpareNeed &spareNeed() {
    static SpareNeed need;
    return need;
}

// How long parts made ahead for a call that opened its media wait for its connection: well
// past a dial's time-out, so that an answered dial finds them.
constexpr int kUnusedSpareMs = 15000;

void dropUnneededSpare() {
    const SpareNeed &need = spareNeed();
    if (need.connections == 0 && need.holds == 0 && !need.expiring)
        GstPeerConnection::dropSpare();
}

// A readying that is now held (a connection took it, a call rings with it): its expiry is
// forgotten.
void spareHeld() {
    SpareNeed &need = spareNeed();
    need.expiring = false;
    ++need.asked;
}
} // namespace

void GstPeerConnection::makeSpare() {
    SpareParts &spare = spareParts();
    {
        QMutexLocker locked(&spare.lock);
        spare.wanted = true;
        if (spare.ready || spare.making)
            return;
        spare.making = true;
    }
    onMediaThread([] {
        Parts parts = _makeParts();
        SpareParts &spare = spareParts();
        std::optional<Parts> unwanted;
        {
            QMutexLocker locked(&spare.lock);
            spare.making = false;
            if (parts.pipeline && spare.wanted)
                spare.ready = std::move(parts);
            else if (parts.pipeline)
                unwanted = std::move(parts);
        }
        if (unwanted)
            _tearDown(std::move(*unwanted));
    });
}

void GstPeerConnection::dropSpare() {
    SpareParts &spare = spareParts();
    std::optional<Parts> taken;
    {
        QMutexLocker locked(&spare.lock);
        spare.wanted = false;
        taken = std::exchange(spare.ready, std::nullopt);
    }
    if (taken)
        onMediaThread([parts = std::move(*taken)] { _tearDown(parts); });
}

void GstPeerConnection::_tearDown(Parts parts) {
    g_signal_handlers_disconnect_by_data(parts.webrtc, parts.tether.get());
    gst_element_set_state(parts.pipeline, GST_STATE_NULL);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(parts.pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(parts.pipeline);
}

GstPeerConnection::Parts GstPeerConnection::_takeParts() {
    std::optional<Parts> taken;
    {
        SpareParts &spare = spareParts();
        QMutexLocker locked(&spare.lock);
        taken = std::exchange(spare.ready, std::nullopt);
    }
    makeSpare();
    // None ready (the first connection of the process, or several at once): made here.
    return taken ? std::move(*taken) : _makeParts();
}

GstPeerConnection::GstPeerConnection(std::shared_ptr<GstPlatform::Shared> shared)
    : _shared(std::move(shared)) {
    initGStreamer();
    int checkSeconds;
    {
        QMutexLocker locked(&_shared->lock);
        _playRemoteAudio = _shared->sources.playRemoteAudio;
        checkSeconds = _shared->sources.inboundCheckSeconds;
    }
    Parts parts = _takeParts();
    _tether = std::move(parts.tether);
    _pipeline = parts.pipeline;
    _webrtc = parts.webrtc;
    if (!_webrtc) {
        _closed = true;
        qWarning("webrtcbin is missing: calls cannot connect");
        return;
    }
    {
        QMutexLocker locked(&_tether->lock);
        _tether->self = this;
    }
    _counted = true;
    ++spareNeed().connections;
    spareHeld();
    _inboundCheck.setSingleShot(true);
    _inboundCheck.setInterval(checkSeconds * 1000);
    connect(&_inboundCheck, &QTimer::timeout, this, [this] { _checkInbound(); });
    _listening.setInterval(kListenMs);
    connect(&_listening, &QTimer::timeout, this, [this] { _checkHeard(); });
}

GstPeerConnection::~GstPeerConnection() {
    close();
}

void GstPeerConnection::close() {
    if (_closed && !_pipeline)
        return;
    _closed = true;
    _inboundCheck.stop();
    _listening.stop();
    {
        // From here on no callback of GStreamer's threads touches this object.
        QMutexLocker locked(&_tether->lock);
        _tether->self = nullptr;
    }
    for (const Sender &sender : std::as_const(_senders))
        sender.track->detach(sender.appsrc);
    if (_pipeline) {
        // Going to NULL joins every streaming thread of the connection and shuts the SRTP
        // library's crypto down, tens of milliseconds: it happens on the media thread. The
        // tether lives until then, as the callbacks still hold it.
        QList<GstElement *> appsrcs;
        for (const Sender &sender : std::as_const(_senders))
            appsrcs << sender.appsrc;
        GstElement *pipeline = _pipeline, *webrtc = _webrtc;
        onMediaThread([pipeline, webrtc, appsrcs, tether = _tether] {
            g_signal_handlers_disconnect_by_data(webrtc, tether.get());
            gst_element_set_state(pipeline, GST_STATE_NULL);
            GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
            gst_object_unref(bus);
            for (GstElement *appsrc : appsrcs)
                gst_object_unref(appsrc);
            gst_object_unref(pipeline);
        });
        _pipeline = nullptr;
        _webrtc = nullptr;
    } else {
        for (const Sender &sender : std::as_const(_senders))
            gst_object_unref(sender.appsrc);
    }
    _senders.clear();
    _state = State::Closed;
    if (std::exchange(_counted, false)) {
        --spareNeed().connections;
        dropUnneededSpare();
    }
    // A promise webrtcbin drops on its way down still ends its waiting coroutine.
    for (const auto &waiting : std::exchange(_pending, {}))
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [waiting] {
                waiting->finish({QStringLiteral("the connection is closed"), {}});
            },
            Qt::QueuedConnection);
}

void GstPeerConnection::_closedError() const {
    if (_closed)
        throw Error(QStringLiteral("InvalidStateError"),
                    QStringLiteral("the connection is closed"));
}

bool GstPeerConnection::_sendersReady() const {
    for (const Sender &sender : _senders) {
        if (sender.track->stopped())
            continue;
        GstPad *pad = gst_element_get_static_pad(sender.payloader, "src");
        const bool ready = gst_pad_has_current_caps(pad);
        gst_object_unref(pad);
        if (!ready)
            return false;
    }
    return true;
}

std::shared_ptr<Waiting> GstPeerConnection::_promise(const char *signal, const char *field,
                                                     GstWebRTCSessionDescription *description) {
    auto waiting = std::make_shared<Waiting>();
    _pending.removeIf([](const std::shared_ptr<Waiting> &w) { return w->done; });
    _pending << waiting;
    GstPromise *promise = gst_promise_new_with_change_func(
        promiseReplied, new PromiseData{waiting, field}, releasePromiseData);
    if (description)
        g_signal_emit_by_name(_webrtc, signal, description, promise);
    else
        g_signal_emit_by_name(_webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
    return waiting;
}

QCoro::Task<SessionDescription> GstPeerConnection::_create(const char *signal, const char *field,
                                                           QString type) {
    _closedError();
    QPointer<GstPeerConnection> self(this);
    // A description made before a sender's first packet has no SSRC and stream for it: the
    // peer could neither name the stream nor tell the sender's packets apart by SSRC. The
    // first encoded buffer is a few frames away from the start of capture.
    QElapsedTimer waited;
    waited.start();
    while (!_sendersReady() && waited.elapsed() < 2000) {
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(10);
        auto paused = qCoro(pause);
        auto resumed = paused.waitForTimeout();
        co_await resumed;
        if (!self || self->_closed)
            throw Error(QStringLiteral("InvalidStateError"),
                        QStringLiteral("the connection is closed"));
    }
    // A named awaiter: GCC 12 loses a temporary one across the suspension.
    WaitFor reply{_promise(signal, field, nullptr)};
    const Outcome outcome = co_await reply;
    if (!self || self->_closed)
        throw Error(QStringLiteral("InvalidStateError"),
                    QStringLiteral("the connection is closed"));
    if (!outcome.error.isEmpty())
        throw Error(QStringLiteral("OperationError"), outcome.error);
    co_return SessionDescription{type, outcome.sdp};
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer() {
    return _create("create-offer", "offer", QStringLiteral("offer"));
}

QCoro::Task<SessionDescription> GstPeerConnection::createAnswer() {
    return _create("create-answer", "answer", QStringLiteral("answer"));
}

QCoro::Task<> GstPeerConnection::_describe(bool local, SessionDescription description) {
    _closedError();
    GstWebRTCSDPType type;
    if (description.type == QStringLiteral("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == QStringLiteral("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else
        throw Error(
            QStringLiteral("OperationError"),
            QStringLiteral("descriptions of type \"%1\" are not supported").arg(description.type));
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new_from_text(description.sdp.toUtf8().constData(), &sdp);
    if (!sdp || gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp)
            gst_sdp_message_free(sdp);
        throw Error(QStringLiteral("OperationError"), QStringLiteral("the SDP does not parse"));
    }
    GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(type, sdp);
    if (!local)
        _remoteSdp = description.sdp;
    QPointer<GstPeerConnection> self(this);
    auto waiting =
        _promise(local ? "set-local-description" : "set-remote-description", nullptr, desc);
    gst_webrtc_session_description_free(desc);
    WaitFor reply{waiting};
    const Outcome outcome = co_await reply;
    if (!self || self->_closed)
        throw Error(QStringLiteral("InvalidStateError"),
                    QStringLiteral("the connection is closed"));
    if (!outcome.error.isEmpty())
        throw Error(QStringLiteral("OperationError"), outcome.error);
}

QCoro::Task<> GstPeerConnection::setLocalDescription(SessionDescription description) {
    return _describe(true, std::move(description));
}

QCoro::Task<> GstPeerConnection::setRemoteDescription(SessionDescription description) {
    return _describe(false, std::move(description));
}

QCoro::Task<> GstPeerConnection::addIceCandidate(IceCandidate candidate) {
    _closedError();
    if (candidate.candidate.trimmed().isEmpty())
        co_return;
    int mline = candidate.sdpMLineIndex.value_or(-1);
    if (mline < 0 && candidate.sdpMid) {
        const auto lines = mediaLines(_remoteSdp);
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].mid == *candidate.sdpMid)
                mline = int(i);
    }
    // Bundled: every candidate belongs to the first m-line's transport anyway.
    if (mline < 0)
        mline = 0;
    QString text = candidate.candidate.trimmed();
    if (text.startsWith(QStringLiteral("a=")))
        text = text.mid(2);
    g_signal_emit_by_name(_webrtc, "add-ice-candidate", guint(mline), text.toUtf8().constData());
    co_return;
}

void GstPeerConnection::addTrack(std::shared_ptr<MediaTrack> track,
                                 std::shared_ptr<MediaStream> stream) {
    _closedError();
    auto capture = std::dynamic_pointer_cast<CaptureTrack>(track);
    if (!capture)
        throw Error(QStringLiteral("InvalidStateError"),
                    QStringLiteral("the track was not captured by this platform"));
    if (capture->stopped())
        throw Error(QStringLiteral("InvalidStateError"), QStringLiteral("the track has ended"));
    const bool audio = capture->kind() == TrackKind::Audio;
    GstElement *appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement *payloader = gst_element_factory_make(audio ? "rtpopuspay" : "rtpvp8pay", nullptr);
    if (!appsrc || !payloader) {
        if (appsrc)
            gst_object_unref(gst_object_ref_sink(appsrc));
        if (payloader)
            gst_object_unref(gst_object_ref_sink(payloader));
        throw Error(QStringLiteral("OperationError"),
                    QStringLiteral("the RTP elements are missing"));
    }
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
                 "max-bytes", guint64(audio ? 64000 : 4000000), "leaky-type", 2 /* downstream */,
                 nullptr);
    // The encoder's kind of output from the start, ahead of its first packet: the payloader is
    // negotiated (and has its SSRC) at once, so a description names this sender without
    // waiting for the device, whose first sound can take a second or two to come.
    GstCaps *encoded = gst_caps_from_string(
        audio ? "audio/x-opus,rate=48000,channels=1,channel-mapping-family=0" : "video/x-vp8");
    gst_app_src_set_caps(GST_APP_SRC(appsrc), encoded);
    gst_caps_unref(encoded);
    g_object_set(payloader, "pt", audio ? kAudioPayload : kVideoPayload, nullptr);
    if (!audio)
        g_object_set(payloader, "picture-id-mode", 2 /* 15 bit */, nullptr);
    gst_bin_add_many(GST_BIN(_pipeline), GST_ELEMENT(gst_object_ref(appsrc)), payloader, nullptr);
    GstPad *sink = gst_element_request_pad_simple(_webrtc, "sink_%u");
    const auto *ours = dynamic_cast<const CaptureStream *>(stream.get());
    if (ours)
        g_object_set(sink, "msid", ours->id().toUtf8().constData(), nullptr);
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        GstCaps *caps = codecCaps(capture->kind());
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                     "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(transceiver);
    }
    gst_element_link(appsrc, payloader);
    GstPad *out = gst_element_get_static_pad(payloader, "src");
    gst_pad_link(out, sink);
    gst_object_unref(out);
    gst_object_unref(sink);
    if (!audio) {
        GstPad *src = gst_element_get_static_pad(appsrc, "src");
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, forwardKeyFrameRequest,
                          new KeyFrameProbe{capture},
                          [](gpointer data) { delete static_cast<KeyFrameProbe *>(data); });
        gst_object_unref(src);
    }
    gst_element_sync_state_with_parent(payloader);
    gst_element_sync_state_with_parent(appsrc);
    _senders << Sender{capture, appsrc, payloader};
    capture->attach(appsrc, _pipeline);
}

void GstPeerConnection::addTransceiver(TrackKind kind, Direction direction) {
    _closedError();
    GstWebRTCRTPTransceiverDirection dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    if (direction == Direction::RecvOnly)
        dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    else if (direction == Direction::SendOnly)
        dir = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    GstCaps *caps = codecCaps(kind);
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(_webrtc, "add-transceiver", dir, caps, &transceiver);
    gst_caps_unref(caps);
    if (!transceiver)
        throw Error(QStringLiteral("OperationError"), QStringLiteral("no transceiver was added"));
    gst_object_unref(transceiver);
}

void GstPeerConnection::replaceTrack(std::shared_ptr<MediaTrack> track) {
    _closedError();
    auto capture = std::dynamic_pointer_cast<CaptureTrack>(track);
    if (!capture)
        throw Error(QStringLiteral("InvalidStateError"),
                    QStringLiteral("the track was not captured by this platform"));
    if (capture->stopped())
        throw Error(QStringLiteral("InvalidStateError"), QStringLiteral("the track has ended"));
    for (Sender &sender : _senders) {
        if (sender.track->kind() != capture->kind())
            continue;
        if (sender.track == capture)
            return;
        // Both encode the same way and stamp on the one system clock: the payloader goes on
        // with the same SSRC and sequence, and the peer's decoder with the same stream.
        sender.track->detach(sender.appsrc);
        sender.track = capture;
        capture->attach(sender.appsrc, _pipeline);
        return;
    }
    throw Error(QStringLiteral("InvalidStateError"), QStringLiteral("no sender of that kind"));
}

// --- callbacks from GStreamer's threads: copy, then post to the loop -----------------------

void GstPeerConnection::_onCandidate(GstElement *, guint mline, gchar *candidate, gpointer data) {
    auto *tether = static_cast<Tether *>(data);
    QMutexLocker locked(&tether->lock);
    GstPeerConnection *self = tether->self;
    if (!self)
        return;
    IceCandidate found{QString::fromUtf8(candidate), std::nullopt, int(mline)};
    QMetaObject::invokeMethod(
        self,
        [self, found] {
            if (!self->_closed)
                emit self->iceCandidate(found);
        },
        Qt::QueuedConnection);
}

void GstPeerConnection::_onGathering(GstElement *webrtc, GParamSpec *, gpointer data) {
    auto *tether = static_cast<Tether *>(data);
    QMutexLocker locked(&tether->lock);
    GstPeerConnection *self = tether->self;
    if (!self)
        return;
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return;
    QMetaObject::invokeMethod(
        self,
        [self] {
            if (!self->_closed)
                emit self->iceCandidate(IceCandidate{QString(), std::nullopt, std::nullopt});
        },
        Qt::QueuedConnection);
}

void GstPeerConnection::_onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data) {
    auto *tether = static_cast<Tether *>(data);
    QMutexLocker locked(&tether->lock);
    GstPeerConnection *self = tether->self;
    if (!self)
        return;
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    const State mapped = stateOf(state);
    QMetaObject::invokeMethod(
        self, [self, mapped] { self->_stateReported(mapped); }, Qt::QueuedConnection);
}

void GstPeerConnection::_onPad(GstElement *, GstPad *pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    // Held to the end: the receiving branch joins the pipeline that close() hands away.
    auto *tether = static_cast<Tether *>(data);
    QMutexLocker locked(&tether->lock);
    GstPeerConnection *self = tether->self;
    if (!self)
        return;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure *structure = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    const char *media = structure ? gst_structure_get_string(structure, "media") : nullptr;
    const bool audio = !media || g_strcmp0(media, "video") != 0;
    if (caps)
        gst_caps_unref(caps);
    gchar *msid = nullptr;
    g_object_get(pad, "msid", &msid, nullptr);
    const bool advertised = msid && *msid;
    g_free(msid);
    QString mid;
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        gchar *text = nullptr;
        g_object_get(transceiver, "mid", &text, nullptr);
        mid = QString::fromUtf8(text);
        g_free(text);
        gst_object_unref(transceiver);
    }

    std::shared_ptr<FrameTap> frames;
    std::shared_ptr<AudioTap> sound;
    QString description;
    if (audio && self->_playRemoteAudio)
        description = QStringLiteral("queue ! rtpopusdepay ! opusdec plc=true ! audioconvert "
                                     "! audioresample ! autoaudiosink");
    else if (audio)
        description = QStringLiteral(
            "queue ! rtpopusdepay ! opusdec plc=true ! audioconvert ! audioresample "
            "! audio/x-raw,format=F32LE,rate=48000,channels=1 ! appsink name=heard sync=false");
    else
        description = QStringLiteral(
            "queue ! rtpvp8depay request-keyframe=true wait-for-keyframe=true ! vp8dec "
            "! videoconvert ! video/x-raw,format=I420 "
            "! appsink name=frames sync=false max-buffers=1 drop=true");
    GError *error = nullptr;
    GstElement *bin =
        gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (!bin || error) {
        qWarning("cannot receive %s: %s", audio ? "audio" : "video",
                 error ? error->message : "no decoder");
        g_clear_error(&error);
        if (bin)
            gst_object_unref(gst_object_ref_sink(bin));
        return;
    }
    if (audio && self->_playRemoteAudio)
        g_signal_connect(bin, "deep-element-added", G_CALLBACK(keepPlaybackShort), nullptr);
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "heard")) {
        sound = std::make_shared<AudioTap>();
        AudioTap::attach(sink, sound);
        gst_object_unref(sink);
        QMutexLocker locked(&self->_shared->lock);
        self->_shared->heard.removeIf([](const std::weak_ptr<AudioTap> &w) { return w.expired(); });
        self->_shared->heard << sound;
    }
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "frames")) {
        frames = std::make_shared<FrameTap>();
        FrameTap::attach(sink, frames);
        gst_object_unref(sink);
    }
    // Linked here, on the streaming thread that brings the first packet: a pad left unlinked
    // until the loop came round would fail the stream.
    gst_bin_add(GST_BIN(self->_pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad *input = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, input);
    gst_object_unref(input);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countInbound,
                      new InboundProbe{self->_inbound, audio ? TrackKind::Audio : TrackKind::Video},
                      [](gpointer d) { delete static_cast<InboundProbe *>(d); });
    QMetaObject::invokeMethod(
        self,
        [self, audio, advertised, mid, frames, sound] {
            if (self->_closed)
                return;
            // webrtcbin names the stream on the pad only when the packets' SSRC was announced
            // with it; the description says it for the m-line in any case.
            bool stream = advertised;
            for (const MediaLine &line : mediaLines(self->_remoteSdp))
                if (line.mid == mid && line.stream)
                    stream = true;
            emit self->remoteTrack(std::make_shared<GstRemoteTrack>(
                audio ? TrackKind::Audio : TrackKind::Video, stream, frames, sound));
        },
        Qt::QueuedConnection);
}

// A message this handler drops is its own to unref: one left would hold its source and through
// it the whole pipeline, with the ICE agent's sockets and thread, for good.
GstBusSyncReply GstPeerConnection::_onBus(GstBus *, GstMessage *message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        auto *tether = static_cast<Tether *>(data);
        QMutexLocker locked(&tether->lock);
        GstPeerConnection *self = tether->self;
        if (!self) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        }
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString text = QStringLiteral("media error: %1")
                                 .arg(error ? QString::fromUtf8(error->message) : QString());
        g_clear_error(&error);
        QMetaObject::invokeMethod(
            self,
            [self, text] {
                if (!self->_closed)
                    emit self->logLine(text);
            },
            Qt::QueuedConnection);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// --- on the loop ---------------------------------------------------------------------------

void GstPeerConnection::_setState(State state) {
    if (_state == state || _closed)
        return;
    _state = state;
    emit stateChanged(state);
}

void GstPeerConnection::_stateReported(State state) {
    if (_closed || _state == State::Failed)
        return;
    if (state == State::Connected && !_certificateMatches()) {
        emit logLine(QStringLiteral("the peer's DTLS certificate does not match its fingerprint"));
        // The media stops here; the connection stays for the caller to close.
        GstElement *pipeline = GST_ELEMENT(gst_object_ref(_pipeline));
        onMediaThread([pipeline] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        });
        _setState(State::Failed);
        return;
    }
    if (state == State::Connected && _state != State::Connected)
        _inboundCheck.start();
    if (state == State::Connected && !_listening.isActive()) {
        _heardAt.start();
        _listening.start();
    }
    _silent = false;
    _setState(state);
}

void GstPeerConnection::_checkHeard() {
    if (_closed || (_state != State::Connected && !_silent))
        return;
    const qint64 count = _inbound->audio.load() + _inbound->video.load();
    if (count != _heardCount) {
        _heardCount = count;
        _heardAt.start();
        if (_silent) {
            _silent = false;
            _setState(State::Connected);
        }
    } else if (count > 0 && !_silent && _heardAt.elapsed() > kSilentMs) {
        _silent = true;
        _setState(State::Disconnected);
    }
}

// DTLS proves only that the peer holds the certificate it presents; the fingerprint that came
// over the sealed signalling is what ties that certificate to the peer.
bool GstPeerConnection::_certificateMatches() {
    const QStringList expected = fingerprints(_remoteSdp);
    if (expected.isEmpty())
        return false;
    GArray *transceivers = nullptr;
    g_signal_emit_by_name(_webrtc, "get-transceivers", &transceivers);
    bool seen = false, matches = true;
    for (guint i = 0; transceivers && i < transceivers->len; ++i) {
        auto *transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver *, i);
        GstWebRTCRTPSender *sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        GstWebRTCDTLSTransport *transport = nullptr;
        if (sender)
            g_object_get(sender, "transport", &transport, nullptr);
        gchar *pem = nullptr;
        if (transport)
            g_object_get(transport, "remote-certificate", &pem, nullptr);
        if (pem) {
            seen = true;
            if (!expected.contains(certificateFingerprint(QByteArray(pem))))
                matches = false;
        }
        g_free(pem);
        if (transport)
            gst_object_unref(transport);
        if (sender)
            gst_object_unref(sender);
    }
    if (transceivers)
        g_array_unref(transceivers);
    return seen && matches;
}

void GstPeerConnection::_checkInbound() {
    if (_closed || _state != State::Connected)
        return;
    QStringList missing;
    for (const MediaLine &line : mediaLines(_remoteSdp)) {
        if (!line.sends)
            continue;
        if (line.media == QStringLiteral("audio") && _inbound->audio.load() == 0 &&
            !missing.contains(line.media))
            missing << line.media;
        if (line.media == QStringLiteral("video") && _inbound->video.load() == 0 &&
            !missing.contains(line.media))
            missing << line.media;
    }
    if (missing.isEmpty())
        return;
    const QString line = QStringLiteral("no inbound RTP (%1) %2 s after connecting")
                             .arg(missing.join(QStringLiteral(", ")))
                             .arg(_inboundCheck.interval() / 1000);
    qWarning("%s", qPrintable(line));
    emit logLine(line);
}

} // namespace

void makeSpareConnection() {
    GstPeerConnection::makeSpare();
    SpareNeed &need = spareNeed();
    if (need.connections > 0 || need.holds > 0 || !QCoreApplication::instance())
        return;
    need.expiring = true;
    const quint64 asked = ++need.asked;
    QTimer::singleShot(kUnusedSpareMs, QCoreApplication::instance(), [asked] {
        SpareNeed &need = spareNeed();
        if (need.asked != asked)
            return;
        need.expiring = false;
        dropUnneededSpare();
    });
}

void holdSpareConnection() {
    ++spareNeed().holds;
    spareHeld();
}

void releaseSpareConnection() {
    SpareNeed &need = spareNeed();
    if (need.holds > 0)
        --need.holds;
    dropUnneededSpare();
}

std::unique_ptr<PeerConnection> makeConnection(std::shared_ptr<GstPlatform::Shared> shared) {
    preloadForCalls();
    return std::make_unique<GstPeerConnection>(std::move(shared));
}

} // namespace rtc
