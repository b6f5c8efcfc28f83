#include "gst_media.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QUuid>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace rtc {

namespace {
// The microphone's buffers: the sound server hands its sound on every 10 ms; 100 ms of room
// lets the streaming thread be late without losing any (it is not a delay: it only fills while
// the thread is behind).
constexpr qint64 kCaptureBufferUs = 100000;
constexpr qint64 kCaptureLatencyUs = 10000;
// How much later than the moment a track is disabled its held-back capture ends (setEnabled).
constexpr GstClockTime kSwitchMargin = 60 * GST_MSECOND;

// Loads every plug-in a call uses and makes the DTLS certificate that the process's
// connections share, so that the first call does neither on the loop. Only loading: nothing
// here opens a device.
void preload() {
    static const char *const factories[] = {
        "webrtcbin",     "nicesrc",    "nicesink",  "dtlssrtpenc",     "dtlssrtpdec",
        "srtpenc",       "srtpdec",    "rtpbin",    "rtpjitterbuffer", "rtpopuspay",
        "rtpopusdepay",  "opusenc",    "opusdec",   "rtpvp8pay",       "rtpvp8depay",
        "vp8enc",        "vp8dec",     "appsrc",    "appsink",         "queue",
        "tee",           "valve",      "volume",    "audioconvert",    "audioresample",
        "videoconvert",  "videoscale", "videorate", "capsfilter",      "decodebin",
        "autoaudiosink", "pulsesrc",   "pulsesink", "webrtcdsp",       "webrtcechoprobe",
        "audiotestsrc",  "fakesink"};
    for (const char *name : factories) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (!factory)
            continue;
        if (GstPluginFeature *loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)))
            gst_object_unref(loaded);
        gst_object_unref(factory);
    }
    for (const char *name : {"webrtcbin", "dtlsdec"})
        if (GstElement *element = gst_element_factory_make(name, nullptr))
            gst_object_unref(gst_object_ref_sink(element));
}
} // namespace

QThreadPool *mediaThreadPool() {
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        made->setExpiryTimeout(-1);
        return made;
    }();
    return pool;
}

void onMediaThread(std::function<void()> job) {
    mediaThreadPool()->start(std::move(job));
}

namespace {
std::atomic<int> pipelinesAlive{0};
}

void countPipeline(GstElement *pipeline) {
    ++pipelinesAlive;
    g_object_weak_ref(
        G_OBJECT(pipeline), [](gpointer, GObject *) { --pipelinesAlive; }, nullptr);
}

int GstPlatform::livePipelines() {
    return pipelinesAlive.load();
}

void initGStreamer() {
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

void preloadForCalls() {
    // Not at start-up: the plug-ins take some 10 MiB, which a device that never calls keeps.
    static std::once_flag once;
    std::call_once(once, [] { onMediaThread(preload); });
    makeSpareConnection();
}

// --- pictures -----------------------------------------------------------------------------

FrameTap::~FrameTap() {
    QObject::disconnect(_watch);
}

void FrameTap::setRenderer(VideoRenderer *renderer) {
    QMutexLocker locked(&_lock);
    if (_renderer == renderer)
        return;
    QObject::disconnect(_watch);
    _renderer = renderer;
    if (renderer) {
        // Direct, and before the renderer's members go: a picture being presented on a
        // streaming thread holds the lock, so the renderer waits for it and is then forgotten.
        _watch = QObject::connect(
            renderer, &VideoRenderer::aboutToBeDestroyed, renderer,
            [this] {
                QMutexLocker inner(&_lock);
                _renderer = nullptr;
            },
            Qt::DirectConnection);
    }
}

void FrameTap::present(GstSample *sample) {
    QMutexLocker locked(&_lock);
    if (!_renderer)
        return;
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420)
        return;
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &info, buffer, GST_MAP_READ))
        return;
    const QSize size(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_YUV420P));
    if (frame.map(QVideoFrame::WriteOnly)) {
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? size.height() : (size.height() + 1) / 2;
            const int width = plane == 0 ? size.width() : (size.width() + 1) / 2;
            const auto *from =
                static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&source, plane));
            const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&source, plane);
            uchar *to = frame.bits(plane);
            const int toStride = frame.bytesPerLine(plane);
            for (int row = 0; row < rows; ++row)
                std::memcpy(to + row * toStride, from + row * fromStride, width);
        }
        frame.unmap();
        frame.setStartTime(qint64(GST_BUFFER_PTS(buffer) / 1000));
        _renderer->present(frame);
    }
    gst_video_frame_unmap(&source);
}

namespace {
template <typename Tap> void releaseTap(gpointer data) {
    delete static_cast<std::shared_ptr<Tap> *>(data);
}

GstFlowReturn framePulled(GstAppSink *sink, gpointer data) {
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    (*static_cast<std::shared_ptr<FrameTap> *>(data))->present(sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

GstFlowReturn soundPulled(GstAppSink *sink, gpointer data) {
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        (*static_cast<std::shared_ptr<AudioTap> *>(data))
            ->feed(reinterpret_cast<const float *>(map.data), map.size / sizeof(float));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}
} // namespace

void FrameTap::attach(GstElement *appsink, const std::shared_ptr<FrameTap> &tap) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = framePulled;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks,
                               new std::shared_ptr<FrameTap>(tap), releaseTap<FrameTap>);
}

// --- sound analysis -----------------------------------------------------------------------

void AudioTap::feed(const float *samples, size_t count) {
    constexpr size_t kInterval = 4800; // 100 ms at 48 kHz
    constexpr float kHysteresis = 1e-3f;
    constexpr size_t kQuietRun = 4800;
    for (size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        const float magnitude = std::abs(v);
        if (magnitude < kHysteresis) {
            ++_quiet;
        } else {
            if (_quiet >= kQuietRun && magnitude > 0.01f)
                _onset.store(QDateTime::currentMSecsSinceEpoch());
            if (magnitude > 0.01f)
                _quiet = 0;
        }
        _sumSquares += double(v) * v;
        const int sign = v > kHysteresis ? 1 : (v < -kHysteresis ? -1 : 0);
        if (sign != 0) {
            if (_sign != 0 && sign != _sign)
                ++_crossings;
            _sign = sign;
        }
        if (++_samples < kInterval)
            continue;
        const double rms = std::sqrt(_sumSquares / double(_samples));
        AudioReading reading;
        reading.levelDb = rms > 1e-5 ? 20 * std::log10(rms) : -100;
        reading.frequencyHz = double(_crossings) / 2.0 / (double(_samples) / 48000.0);
        reading.intervals = ++_intervals;
        {
            QMutexLocker locked(&_lock);
            _reading = reading;
        }
        _updated.store(QDateTime::currentMSecsSinceEpoch());
        _sumSquares = 0;
        _samples = 0;
        _crossings = 0;
    }
}

std::optional<AudioReading> AudioTap::reading() const {
    QMutexLocker locked(&_lock);
    auto reading = _reading;
    if (reading)
        reading->onsetMs = _onset.load();
    return reading;
}

void AudioTap::attach(GstElement *appsink, const std::shared_ptr<AudioTap> &tap) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = soundPulled;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks,
                               new std::shared_ptr<AudioTap>(tap), releaseTap<AudioTap>);
}

// --- capture ------------------------------------------------------------------------------

CaptureTrack::CaptureTrack(TrackKind kind, GstElement *pipeline)
    : _kind(kind), _pipeline(pipeline) {
    _out->pipeline = pipeline;
    _gate = gst_bin_get_by_name(GST_BIN(pipeline), "gate");
    _encoded = gst_bin_get_by_name(GST_BIN(pipeline), "encoded");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &CaptureTrack::_onEncoded;
    gst_app_sink_set_callbacks(GST_APP_SINK(_encoded), &callbacks,
                               new std::shared_ptr<Outlets>(_out), releaseTap<Outlets>);
    if (GstElement *view = gst_bin_get_by_name(GST_BIN(pipeline), "view")) {
        _view = std::make_shared<FrameTap>();
        FrameTap::attach(view, _view);
        gst_object_unref(view);
    }
}

CaptureTrack::~CaptureTrack() {
    stop();
    // After the stop, in order on the same thread: the pipeline is down before it is dropped,
    // and the outlets go with the appsink that calls into them.
    GstElement *pipeline = _pipeline, *gate = _gate, *encoded = _encoded;
    onMediaThread([pipeline, gate, encoded] {
        if (gate)
            gst_object_unref(gate);
        gst_object_unref(encoded);
        gst_object_unref(pipeline);
    });
}

CaptureTrack::Outlets::~Outlets() {
    for (const Outlet &outlet : std::as_const(list)) {
        gst_object_unref(outlet.appsrc);
        gst_object_unref(outlet.pipeline);
    }
}

void CaptureTrack::setEnabled(bool on) {
    if (_enabled == on)
        return;
    _enabled = on;
    // The gate closes on what reaches it from now on, but the encoder still holds a frame or
    // two of what passed it before; a connection that takes the track right away (a call
    // answered muted) would send them. Until the track has sent anything, whatever was captured
    // before the switch, with a margin for timestamps that run a little ahead, stays here. Once
    // it has been heard, the tail of what was said before a mute or a release goes out whole.
    bool sentAlready = false;
    {
        QMutexLocker locked(&_out->lock);
        sentAlready = _out->sent;
    }
    GstClockTime held = 0;
    if (!on && !sentAlready) {
        GstClock *clock = gst_system_clock_obtain();
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const GstClockTime base = gst_element_get_base_time(_pipeline);
        if (now > base)
            held = now - base + kSwitchMargin;
    }
    _out->heldBefore.store(held);
    if (_kind == TrackKind::Audio)
        g_object_set(_gate, "mute", on ? FALSE : TRUE, nullptr);
    else
        g_object_set(_gate, "drop", on ? FALSE : TRUE, nullptr);
    if (on && _kind == TrackKind::Video)
        requestKeyFrame();
}

void CaptureTrack::stop() {
    if (_stopped)
        return;
    _stopped = true;
    _enabled = false;
    if (_view)
        _view->setRenderer(nullptr);
    // Nothing goes out from here on; the device is released on the media thread.
    {
        QMutexLocker locked(&_out->lock);
        for (const Outlet &outlet : std::as_const(_out->list)) {
            gst_object_unref(outlet.appsrc);
            gst_object_unref(outlet.pipeline);
        }
        _out->list.clear();
        _out->whenSent.clear();
    }
    GstElement *pipeline = GST_ELEMENT(gst_object_ref(_pipeline));
    onMediaThread([pipeline] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    });
}

void CaptureTrack::attach(GstElement *appsrc, GstElement *pipeline) {
    {
        QMutexLocker locked(&_out->lock);
        _out->list.append(
            Outlet{GST_ELEMENT(gst_object_ref(appsrc)), GST_ELEMENT(gst_object_ref(pipeline))});
    }
    if (_kind == TrackKind::Video)
        requestKeyFrame();
}

void CaptureTrack::detach(GstElement *appsrc) {
    QMutexLocker locked(&_out->lock);
    for (qsizetype i = 0; i < _out->list.size(); ++i) {
        if (_out->list[i].appsrc != appsrc)
            continue;
        gst_object_unref(_out->list[i].appsrc);
        gst_object_unref(_out->list[i].pipeline);
        _out->list.removeAt(i);
        return;
    }
}

void CaptureTrack::whenSending(QObject *context, std::function<void()> then) {
    {
        QMutexLocker locked(&_out->lock);
        if (!_out->sent) {
            if (!_stopped)
                _out->whenSent.append({QPointer<QObject>(context), std::move(then)});
            return;
        }
    }
    then();
}

void CaptureTrack::requestKeyFrame() {
    if (_kind != TrackKind::Video)
        return;
    GstPad *pad = gst_element_get_static_pad(_encoded, "sink");
    gst_pad_push_event(pad,
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
}

void CaptureTrack::render(VideoRenderer *renderer) {
    if (_view)
        _view->setRenderer(_stopped ? nullptr : renderer);
}

GstFlowReturn CaptureTrack::_onEncoded(GstAppSink *sink, gpointer data) {
    Outlets *out = static_cast<std::shared_ptr<Outlets> *>(data)->get();
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    const GstClockTime pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(pts) && pts >= out->heldBefore.load()) {
        // Every pipeline runs on the system clock, so a capture time moves from this
        // pipeline's running time into a connection's by the difference of their base times.
        const GstClockTime captureBase = gst_element_get_base_time(out->pipeline);
        QMutexLocker locked(&out->lock);
        for (const Outlet &outlet : std::as_const(out->list)) {
            const GstClockTime base = gst_element_get_base_time(outlet.pipeline);
            const GstClockTime absolute = pts + captureBase;
            if (absolute < base)
                continue;
            GstBuffer *copy = gst_buffer_copy(buffer);
            GST_BUFFER_PTS(copy) = absolute - base;
            GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
            GstSample *restamped =
                gst_sample_new(copy, gst_sample_get_caps(sample), nullptr, nullptr);
            gst_buffer_unref(copy);
            gst_app_src_push_sample(GST_APP_SRC(outlet.appsrc), restamped);
            gst_sample_unref(restamped);
            if (!out->sent) {
                out->sent = true;
                for (auto &[context, then] : std::exchange(out->whenSent, {}))
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [context = std::move(context), then = std::move(then)] {
                            if (context)
                                then();
                        },
                        Qt::QueuedConnection);
            }
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void CaptureStream::render(VideoRenderer *renderer) {
    for (const auto &track : _tracks)
        if (track->kind() == TrackKind::Video)
            static_cast<CaptureTrack *>(track.get())->render(renderer);
}

namespace {
QString cameraPath(QString *refused) {
    const QStringList nodes = QDir(QStringLiteral("/dev"))
                                  .entryList({QStringLiteral("video*")}, QDir::System, QDir::Name);
    for (const QString &node : nodes) {
        const QString path = QStringLiteral("/dev/") + node;
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0)
            return path;
        if (errno == EACCES || errno == EPERM)
            *refused = path;
    }
    return {};
}

// What GStreamer says when a device would not open, named as WebRTC names it.
Error openError(TrackKind kind, GError *error) {
    const QString what =
        kind == TrackKind::Audio ? QStringLiteral("microphone") : QStringLiteral("camera");
    const QString message = error ? QString::fromUtf8(error->message) : QString();
    const bool refused = error && ((error->domain == GST_RESOURCE_ERROR &&
                                    error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED) ||
                                   message.contains(QStringLiteral("ermission denied")));
    if (refused)
        return Error(QStringLiteral("NotAllowedError"),
                     QStringLiteral("access to the %1 is refused: %2").arg(what, message));
    if (error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_BUSY)
        return Error(QStringLiteral("NotReadableError"),
                     QStringLiteral("the %1 is in use by another program: %2").arg(what, message));
    return Error(QStringLiteral("NotFoundError"),
                 QStringLiteral("the %1 could not be opened%2")
                     .arg(what, message.isEmpty() ? QString() : QStringLiteral(": ") + message));
}

GstBusSyncReply logCaptureError(GstBus *, GstMessage *message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        qWarning("capture: %s", error ? error->message : "error");
        g_clear_error(&error);
    }
    // Dropped messages are the handler's to unref; each holds its source and so the pipeline.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Builds one track's pipeline from the launch description and brings it to playing, or
// throws the WebRTC error for why the device would not open. `prepare` sees the pipeline
// before anything in it opens.
std::shared_ptr<CaptureTrack> startTrack(TrackKind kind, const QString &description,
                                         const std::function<void(GstElement *)> &prepare = {}) {
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline || error) {
        const QString message = error ? QString::fromUtf8(error->message) : QString();
        g_clear_error(&error);
        if (pipeline)
            gst_object_unref(pipeline);
        throw Error(QStringLiteral("NotFoundError"),
                    QStringLiteral("capture could not be built: %1").arg(message));
    }
    countPipeline(pipeline);
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), gst_system_clock_obtain());
    if (prepare)
        prepare(pipeline);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // Opening the device happens on the way to READY, on this thread.
    const bool opened =
        gst_element_set_state(pipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    GstMessage *failure = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    if (!opened || failure) {
        GError *why = nullptr;
        if (failure) {
            gst_message_parse_error(failure, &why, nullptr);
            gst_message_unref(failure);
        }
        Error thrown = openError(kind, why);
        g_clear_error(&why);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(pipeline);
        throw thrown;
    }
    gst_bus_set_sync_handler(bus, logCaptureError, nullptr, nullptr);
    gst_object_unref(bus);
    auto track = std::make_shared<CaptureTrack>(kind, pipeline);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw openError(kind, nullptr);
    return track;
}

// The microphone's capture through WebRTC's voice processing, as far as the sources have it
// on. webrtcdsp sits right after the device, on 16-bit sound at 48 kHz that it takes in 10 ms
// periods, and before the mute gate, so that it goes on adapting while the microphone is muted.
// Its echo canceller needs what the output plays: a webrtcechoprobe on `played`, the sound
// server's mix of everything played (every link of a call, the ringer, other programs), in the
// same pipeline, since the probe's and the microphone's timestamps are matched on one running
// time. A probe serves one processor and must exist before the processor starts, so each
// capture has its own, by a name unique in the process. Where the far end or the processing
// cannot be opened, capture goes on with less of it rather than not at all.
//
// The probe hands the canceller the sound played `delay` (the monitor's latency) after each
// microphone period, as it would before an output that plays later. A monitor has only what
// was played up to now, and the microphone's timestamps, slaved to the system clock, run up to
// some 20 ms ahead of it: without a shift nearly every read finds nothing yet and the canceller
// gets silence. The monitor's timestamps are moved later by kFarEndShift, which keeps the far
// end in reach and still ahead of its echo, which reaches the microphone later still (the
// output's own buffering, the air, the microphone's).
constexpr GstClockTimeDiff kFarEndShift = 60 * GST_MSECOND;

std::shared_ptr<CaptureTrack> startVoice(const GstPlatform::Sources &sources,
                                         const QString &plain) {
    static std::atomic<qint64> probes{0};
    const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    const auto processed = [&](bool echo) {
        const QString probe = QStringLiteral("echoprobe%1").arg(++probes);
        QString description =
            QStringLiteral("%1 ! audioconvert ! audioresample "
                           "! audio/x-raw,format=S16LE,rate=48000,channels=1 "
                           "! webrtcdsp probe=%2 echo-cancel=%3 noise-suppression=%4 "
                           "gain-control=%5 ! volume name=gate "
                           "! opusenc bitrate=32000 audio-type=voice frame-size=%6 "
                           "! appsink name=encoded sync=false")
                .arg(sources.audio, probe, flag(echo), flag(sources.noiseSuppression),
                     flag(sources.autoGainControl), QString::number(sources.audioFrameMs));
        if (echo)
            description +=
                QStringLiteral(" %1 ! audioconvert ! audioresample "
                               "! audio/x-raw,format=S16LE,rate=48000,channels=1 "
                               "! webrtcechoprobe name=%2 ! fakesink sync=false async=false")
                    .arg(sources.played, probe);
        return description;
    };
    QStringList attempts;
    if (sources.echoCancellation && !sources.played.isEmpty())
        attempts << processed(true);
    if (sources.noiseSuppression || sources.autoGainControl)
        attempts << processed(false);
    const auto shift = [](GstElement *pipeline) {
        GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
            auto *element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory *factory = gst_element_get_factory(element);
            if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "webrtcechoprobe") == 0) {
                GstPad *sink = gst_element_get_static_pad(element, "sink");
                gst_pad_set_offset(sink, kFarEndShift);
                gst_object_unref(sink);
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(elements);
    };
    for (const QString &description : std::as_const(attempts)) {
        try {
            return startTrack(TrackKind::Audio, description, shift);
        } catch (const Error &error) {
            qWarning("voice processing: %s; trying with less", error.what());
        }
    }
    return startTrack(TrackKind::Audio, plain);
}

QString videoCaps(const Constraints &c) {
    QString caps = QStringLiteral("video/x-raw,format=I420");
    if (c.width > 0)
        caps += QStringLiteral(",width=%1").arg(c.width);
    if (c.height > 0)
        caps += QStringLiteral(",height=%1").arg(c.height);
    if (c.frameRate > 0)
        caps += QStringLiteral(",framerate=%1/1").arg(c.frameRate);
    return caps;
}

// What the camera is asked for, best first: the size and rate asked, raw or as JPEG (most
// cameras give their larger sizes at full rate only as JPEG), else whatever it gives, which is
// then scaled. Without it a camera settles on its own first mode, often a large one at a few
// pictures a second.
QString cameraPreference(const Constraints &c) {
    QString exact;
    if (c.width > 0)
        exact += QStringLiteral(",width=%1").arg(c.width);
    if (c.height > 0)
        exact += QStringLiteral(",height=%1").arg(c.height);
    if (c.frameRate > 0)
        exact += QStringLiteral(",framerate=%1/1").arg(c.frameRate);
    if (exact.isEmpty())
        return QStringLiteral("video/x-raw;image/jpeg");
    return QStringLiteral("video/x-raw%1;image/jpeg%1;video/x-raw;image/jpeg").arg(exact);
}

int videoBitrate(const Constraints &c) {
    const int w = c.width > 0 ? c.width : 640;
    const int h = c.height > 0 ? c.height : 480;
    const int fps = c.frameRate > 0 ? c.frameRate : 30;
    return std::clamp(int(double(w) * h * fps * 0.07), 150000, 2500000);
}
} // namespace

std::shared_ptr<MediaStream> openCapture(const std::shared_ptr<GstPlatform::Shared> &shared,
                                         const Constraints &constraints) {
    initGStreamer();
    GstPlatform::Sources sources;
    {
        QMutexLocker locked(&shared->lock);
        sources = shared->sources;
    }
    QList<std::shared_ptr<MediaTrack>> tracks;
    if (constraints.video) {
        QString camera = sources.video;
        if (camera.isEmpty()) {
            QString refused;
            const QString path = cameraPath(&refused);
            if (path.isEmpty() && !refused.isEmpty())
                throw Error(QStringLiteral("NotAllowedError"),
                            QStringLiteral("access to the camera %1 is refused").arg(refused));
            if (path.isEmpty())
                throw Error(QStringLiteral("NotFoundError"), QStringLiteral("no camera"));
            camera = QStringLiteral("v4l2src device=%1").arg(path);
        }
        // The valve stops pictures for camera-off before both the encoder and the self view.
        const QString description =
            QStringLiteral(
                "%1 ! capsfilter caps=\"%4\" ! decodebin ! videoconvert ! videoscale ! videorate "
                "! %2 ! valve name=gate drop=false "
                "! tee name=t t. ! queue max-size-buffers=2 leaky=downstream "
                "! vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=%3 "
                "lag-in-frames=0 keyframe-max-dist=120 threads=2 error-resilient=default "
                "! appsink name=encoded sync=false "
                "t. ! queue max-size-buffers=1 leaky=downstream "
                "! appsink name=view sync=false max-buffers=1 drop=true")
                .arg(camera, videoCaps(constraints))
                .arg(videoBitrate(constraints))
                .arg(cameraPreference(constraints));
        tracks << startTrack(TrackKind::Video, description);
    }
    if (constraints.audio) {
        const QString microphone =
            constraints.silence ? QStringLiteral("audiotestsrc is-live=true wave=silence")
            : sources.audio.isEmpty()
                ? QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1")
                      .arg(sources.toneHz)
                : sources.audio;
        const QString description =
            QStringLiteral("%1 ! audioconvert ! audioresample "
                           "! audio/x-raw,rate=48000,channels=1 ! volume name=gate "
                           "! opusenc bitrate=32000 audio-type=voice frame-size=%2 "
                           "! appsink name=encoded sync=false")
                .arg(microphone, QString::number(sources.audioFrameMs));
        const bool voice = !constraints.silence && !sources.audio.isEmpty();
        tracks.prepend(voice ? startVoice(sources, description)
                             : startTrack(TrackKind::Audio, description));
    }
    const qint64 n = ++shared->sequence;
    return std::make_shared<CaptureStream>(
        QStringLiteral("stream%1-%2")
            .arg(n)
            .arg(QUuid::createUuid().toString(QUuid::Id128).left(8)),
        tracks);
}

// --- the platform -------------------------------------------------------------------------

GstPlatform::GstPlatform(Sources sources) : _shared(std::make_shared<Shared>()) {
    initGStreamer();
    _shared->sources = std::move(sources);
}

GstPlatform::~GstPlatform() = default;

std::shared_ptr<GstPlatform> GstPlatform::devices() {
    Sources sources;
    // Said outright rather than left to the element's defaults: what the sound server is asked
    // for is the delay a call's voice waits in it.
    sources.audio = QStringLiteral("pulsesrc buffer-time=%1 latency-time=%2")
                        .arg(kCaptureBufferUs)
                        .arg(kCaptureLatencyUs);
    // What the call plays, for the echo canceller, read the same way as the microphone.
    sources.played =
        QStringLiteral("pulsesrc device=@DEFAULT_MONITOR@ buffer-time=%1 latency-time=%2")
            .arg(kCaptureBufferUs)
            .arg(kCaptureLatencyUs);
    sources.playRemoteAudio = true;
    return std::make_shared<GstPlatform>(sources);
}

std::shared_ptr<GstPlatform> GstPlatform::testSources(double toneHz) {
    Sources sources;
    sources.toneHz = toneHz;
    sources.video = QStringLiteral("videotestsrc is-live=true");
    sources.playRemoteAudio = false;
    return std::make_shared<GstPlatform>(sources);
}

void GstPlatform::setTone(double hz) {
    QMutexLocker locked(&_shared->lock);
    _shared->sources.toneHz = hz;
}

double GstPlatform::tone() const {
    QMutexLocker locked(&_shared->lock);
    return _shared->sources.toneHz;
}

GstPlatform::Sources GstPlatform::sources() const {
    QMutexLocker locked(&_shared->lock);
    return _shared->sources;
}

std::optional<AudioReading> GstPlatform::heard() const {
    QMutexLocker locked(&_shared->lock);
    std::shared_ptr<AudioTap> newest;
    for (const auto &weak : std::as_const(_shared->heard)) {
        auto tap = weak.lock();
        if (tap && tap->reading() && (!newest || tap->updatedAt() >= newest->updatedAt()))
            newest = tap;
    }
    return newest ? newest->reading() : std::nullopt;
}

void GstPlatform::prepare() {
    holdSpareConnection();
    preloadForCalls();
}

void GstPlatform::releasePrepared() {
    releaseSpareConnection();
}

std::unique_ptr<PeerConnection> GstPlatform::createPeerConnection() {
    return makeConnection(_shared);
}

QCoro::Task<std::shared_ptr<MediaStream>> GstPlatform::getUserMedia(Constraints constraints) {
    // Opening a camera or reaching the sound server can take a good part of a second: it
    // happens on the media thread, after any release of a device before it, not on the loop.
    struct Opened {
        std::shared_ptr<MediaStream> stream;
        std::optional<Error> error;
    };
    // A call opens its media before it makes a connection: the plug-ins load first, on the
    // same thread, so the connection finds them loaded.
    preloadForCalls();
    auto shared = _shared;
    auto open = [shared, constraints]() -> Opened {
        try {
            return Opened{openCapture(shared, constraints), std::nullopt};
        } catch (const Error &error) {
            return Opened{nullptr, error};
        }
    };
    // Named, not temporaries in the co_await: GCC 12 releases a temporary's captures twice
    // across the suspension.
    QFuture<Opened> future = QtConcurrent::run(mediaThreadPool(), open);
    const Opened opened = co_await future;
    if (opened.error)
        throw *opened.error;
    co_return opened.stream;
}

} // namespace rtc
