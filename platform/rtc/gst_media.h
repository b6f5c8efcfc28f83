#pragma once

// The parts of the GStreamer WebRTC layer that connections and capture share. Not for the call
// engine: it sees rtc.h and gst_platform.h only.

#include "gst_platform.h"

#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>

typedef struct _GstAppSink GstAppSink;

namespace rtc {

// Makes sure GStreamer is initialised (once per process).
void initGStreamer();
// Loads the plug-ins that calls use on the media thread, once per process, ahead of the first
// connection: loading them where the connection is made would hold up the loop. Then has the
// next connection's parts made there (makeSpareConnection).
void preloadForCalls();
// Has a connection's pipeline and webrtcbin made on the media thread, for the next connection
// to take, unless they are ready already. Unless a connection is open or a call holds them,
// they go again when no connection has taken them within some seconds.
void makeSpareConnection();
// A call that rings keeps them ready until it lets them go (releasePrepared); once no call holds
// them and no connection is open, they go.
void holdSpareConnection();
void releaseSpareConnection();

// Runs `job` on the media thread: the one thread where capture opens and pipelines are taken
// down. Both can block for tens of milliseconds (a device opening or closing, streaming threads
// joining, the SRTP library shutting its crypto down), which the loop must not wait for; one
// thread in order keeps a device's release ahead of its next opening.
void onMediaThread(std::function<void()> job);
// The pool behind it, for QtConcurrent.
QThreadPool *mediaThreadPool();
// Counts `pipeline` among the live ones (GstPlatform::livePipelines) until it is finalised.
void countPipeline(GstElement *pipeline);

// Hands decoded pictures from a streaming thread to whichever renderer is set, converting them
// only while one is.
class FrameTap {
public:
    FrameTap() = default;
    ~FrameTap();
    FrameTap(const FrameTap &) = delete;
    FrameTap &operator=(const FrameTap &) = delete;

    // Loop thread.
    void setRenderer(VideoRenderer *renderer);
    // Streaming thread: shows an I420 sample.
    void present(GstSample *sample);
    // An appsink whose samples come here; the sink keeps the tap alive.
    static void attach(GstElement *appsink, const std::shared_ptr<FrameTap> &tap);

private:
    QMutex _lock;
    VideoRenderer *_renderer = nullptr;
    QMetaObject::Connection _watch;
};

// Measures received sound in short intervals: level and dominant frequency (by zero crossings,
// which is exact enough for the steady tones the test sources send).
class AudioTap {
public:
    // Streaming thread: mono F32 samples at 48 kHz.
    void feed(const float *samples, size_t count);
    std::optional<AudioReading> reading() const;
    qint64 updatedAt() const { return _updated.load(); }
    static void attach(GstElement *appsink, const std::shared_ptr<AudioTap> &tap);

private:
    mutable QMutex _lock;
    std::optional<AudioReading> _reading;
    std::atomic<qint64> _updated{0};
    std::atomic<qint64> _onset{0};
    // Streaming thread only.
    double _sumSquares = 0;
    size_t _samples = 0;
    size_t _crossings = 0;
    int _sign = 0;
    size_t _quiet = 0; // samples of silence in a row
    qint64 _intervals = 0;
};

struct GstPlatform::Shared {
    mutable QMutex lock;
    Sources sources;
    QList<std::weak_ptr<AudioTap>> heard;
    std::atomic<qint64> sequence{0};
};

// One captured track: a pipeline of its own from the device to the encoder, whose output goes
// to every connection the track was added to.
class CaptureTrack : public MediaTrack {
public:
    CaptureTrack(TrackKind kind, GstElement *pipeline);
    ~CaptureTrack() override;

    TrackKind kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool on) override;
    void stop() override;
    void whenSending(QObject *context, std::function<void()> then) override;
    bool stopped() const { return _stopped; }

    // Encoded buffers go to `appsrc` from now on, stamped in the running time of `pipeline`.
    void attach(GstElement *appsrc, GstElement *pipeline);
    void detach(GstElement *appsrc);
    // Any thread: asks the encoder for a key frame (a new receiver, or a lost picture).
    void requestKeyFrame();
    void render(VideoRenderer *renderer);

private:
    struct Outlet {
        GstElement *appsrc;
        GstElement *pipeline;
    };
    // What the encoder's streaming thread reaches: it lives as long as the appsink that calls
    // it, so the pipeline can go down on the media thread after the track itself is gone.
    struct Outlets {
        GstElement *pipeline = nullptr; // the capture's own
        QMutex lock;
        QList<Outlet> list;
        // Nothing captured before this running time goes out (0: no such bound): what the
        // encoder still held when the track was disabled.
        std::atomic<GstClockTime> heldBefore{0};
        // Whether a buffer went to an outlet yet, and who waits for that (whenSending).
        bool sent = false;
        QList<std::pair<QPointer<QObject>, std::function<void()>>> whenSent;
        ~Outlets();
    };
    static GstFlowReturn _onEncoded(GstAppSink *sink, gpointer outlets);

    TrackKind _kind;
    GstElement *_pipeline;
    GstElement *_gate = nullptr;
    GstElement *_encoded = nullptr;
    std::shared_ptr<FrameTap> _view;
    bool _enabled = true;
    bool _stopped = false;
    std::shared_ptr<Outlets> _out = std::make_shared<Outlets>();
};

class CaptureStream : public MediaStream {
public:
    CaptureStream(QString id, QList<std::shared_ptr<MediaTrack>> tracks)
        : _id(std::move(id)), _tracks(std::move(tracks)) {}
    QList<std::shared_ptr<MediaTrack>> tracks() const override { return _tracks; }
    void render(VideoRenderer *renderer) override;
    QString id() const { return _id; }

private:
    QString _id;
    QList<std::shared_ptr<MediaTrack>> _tracks;
};

std::shared_ptr<MediaStream> openCapture(const std::shared_ptr<GstPlatform::Shared> &shared,
                                         const Constraints &constraints);
std::unique_ptr<PeerConnection> makeConnection(std::shared_ptr<GstPlatform::Shared> shared);

} // namespace rtc
