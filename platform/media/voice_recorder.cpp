#include "voice_recorder.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace {
const QEvent::Type kBusEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kCaughtUpEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// The stream has caught up with the press of the recording it names.
class CaughtUpEvent : public QEvent {
public:
    explicit CaughtUpEvent(quint64 generation) : QEvent(kCaughtUpEvent), generation(generation) {}
    quint64 generation;
};

// One message of the pipeline's bus on its way to the loop; it owns the message, and with it a
// reference to the message's source.
class BusEvent : public QEvent {
public:
    explicit BusEvent(GstMessage *message) : QEvent(kBusEvent), message(message) {}
    ~BusEvent() override { gst_message_unref(message); }
    BusEvent(const BusEvent &) = delete;
    BusEvent &operator=(const BusEvent &) = delete;
    GstMessage *message;
};

// Called on whatever thread posts the message (streaming threads mostly): it only hands the
// message over to the recorder's thread. A handler that drops a message owns it, so the event
// takes the bus's reference rather than one more, which would keep the message and its source
// (and so the whole pipeline) for ever.
GstBusSyncReply postToLoop(GstBus *, GstMessage *message, gpointer recorder) {
    QCoreApplication::postEvent(static_cast<QObject *>(recorder), new BusEvent(message));
    return GST_BUS_DROP;
}

GstElement *make(const char *factory) {
    return gst_element_factory_make(factory, nullptr);
}

// The loudest channel's peak in a "level" message; none when it carries no peak.
std::optional<double> peakOf(const GstStructure *structure) {
    const GValue *peaks = gst_structure_get_value(structure, "peak");
    if (!peaks)
        return std::nullopt;
    std::optional<double> loudest;
    // The level element still reports its channels in a GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_HOLDS(peaks, g_value_array_get_type())) {
        const auto *array = static_cast<const GValueArray *>(g_value_get_boxed(peaks));
        for (guint i = 0; array && i < array->n_values; ++i) {
            const double db =
                g_value_get_double(g_value_array_get_nth(const_cast<GValueArray *>(array), i));
            if (!std::isnan(db))
                loudest = loudest ? std::max(*loudest, db) : db;
        }
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return loudest;
}
} // namespace

// Follows the running time of the sound that passes the level element, on the streaming thread.
struct VoiceRecorderProbe {
    static GstPadProbeReturn onData(GstPad *, GstPadProbeInfo *info, gpointer data) {
        auto *recorder = static_cast<VoiceRecorder *>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
                const GstSegment *segment = nullptr;
                gst_event_parse_segment(event, &segment);
                gst_segment_copy_into(segment, recorder->_segment);
            }
            return GST_PAD_PROBE_OK;
        }
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer) ||
            recorder->_segment->format != GST_FORMAT_TIME)
            return GST_PAD_PROBE_OK;
        const GstClockTime start = gst_segment_to_running_time(recorder->_segment, GST_FORMAT_TIME,
                                                               GST_BUFFER_PTS(buffer));
        // Sound from after the press that a source behind the clock pushes in its burst of
        // catching up is not part of the message.
        const qint64 cut = recorder->_cutAt.load();
        if (cut >= 0 && GST_CLOCK_TIME_IS_VALID(start) && qint64(start) >= cut)
            return GST_PAD_PROBE_DROP;
        GstClockTime end = GST_BUFFER_PTS(buffer);
        if (GST_BUFFER_DURATION_IS_VALID(buffer))
            end += GST_BUFFER_DURATION(buffer);
        const GstClockTime running =
            gst_segment_to_running_time(recorder->_segment, GST_FORMAT_TIME, end);
        if (GST_CLOCK_TIME_IS_VALID(running))
            recorder->_passed(qint64(running));
        return GST_PAD_PROBE_OK;
    }
};

void VoiceRecorder::initGStreamer() {
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
}

VoiceRecorder::VoiceRecorder(SourceFactory source, QObject *parent)
    : QObject(parent), _source(std::move(source)) {
    initGStreamer();
    _stopTimer.setSingleShot(true);
    connect(&_stopTimer, &QTimer::timeout, this, [this] { _finish(false); });
    // A source that does not catch up in time ends where it got to.
    _catchUpTimer.setSingleShot(true);
    connect(&_catchUpTimer, &QTimer::timeout, this, [this] {
        if (_waitFor.exchange(-1) >= 0)
            _endStream();
    });
}

VoiceRecorder::~VoiceRecorder() {
    cancel();
}

bool VoiceRecorder::start(const QString &path) {
    if (_pipeline)
        return false;
    _error.clear();
    _path = path;
    _stopping = false;
    _ended = false;
    _reached = -1;
    _waitFor = -1;
    _cutAt = -1;
    ++_generation;
    GstElement *source = _source ? _source() : nullptr;
    if (!source) {
        _error = QStringLiteral("no sound source");
        return false;
    }
    GstElement *pipeline = gst_pipeline_new("voice");
    GstElement *level = make("level");
    GstElement *convert = make("audioconvert");
    GstElement *resample = make("audioresample");
    GstElement *format = make("capsfilter");
    GstElement *encoder = make("voaacenc");
    GstElement *parse = make("aacparse");
    GstElement *mux = make("mp4mux");
    GstElement *sink = make("filesink");
    GstElement *parts[] = {source, level, convert, resample, format, encoder, parse, mux, sink};
    if (std::any_of(std::begin(parts), std::end(parts), [](GstElement *e) { return !e; })) {
        for (GstElement *e : parts)
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        gst_object_unref(pipeline);
        _error = QStringLiteral("the GStreamer elements for recording are missing");
        return false;
    }
    g_object_set(level, "interval", guint64(80 * GST_MSECOND), "post-messages", TRUE, nullptr);
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 44100, "channels",
                                        G_TYPE_INT, 1, nullptr);
    g_object_set(format, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(encoder, "bitrate", 48000, nullptr);
    g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, level, convert, resample, format, encoder, parse,
                     mux, sink, nullptr);
    _pipeline = pipeline;
    _segment = gst_segment_new();
    gst_segment_init(_segment, GST_FORMAT_UNDEFINED);
    GstPad *levelIn = gst_element_get_static_pad(level, "sink");
    gst_pad_add_probe(
        levelIn, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        VoiceRecorderProbe::onData, this, nullptr);
    gst_object_unref(levelIn);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, postToLoop, this, nullptr);
    gst_object_unref(bus);
    if (!gst_element_link_many(source, level, convert, resample, format, encoder, parse, mux, sink,
                               nullptr)) {
        _error = QStringLiteral("the recording pipeline does not link");
        _teardown();
        QFile::remove(_path);
        return false;
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        _error = QStringLiteral("the sound source could not be opened");
        _teardown();
        QFile::remove(_path);
        return false;
    }
    return true;
}

void VoiceRecorder::stop(int timeoutMs) {
    if (!_pipeline || _stopping)
        return;
    _stopping = true;
    _stopTimer.start(timeoutMs);
    const qint64 press = _runningTimeNow();
    _cutAt = press;
    if (press < 0 || _reached.load() >= press) {
        _endStream();
        return;
    }
    _waitFor = press;
    // The streaming thread may have passed the press between the two reads above.
    if (_reached.load() >= press) {
        if (_waitFor.exchange(-1) >= 0)
            _endStream();
        return;
    }
    _catchUpTimer.start(std::min(kCatchUpMs, timeoutMs));
}

void VoiceRecorder::_passed(qint64 runningEnd) {
    _reached = runningEnd;
    qint64 press = _waitFor.load();
    if (press >= 0 && runningEnd >= press && _waitFor.compare_exchange_strong(press, -1))
        QCoreApplication::postEvent(this, new CaughtUpEvent(_generation.load()));
}

qint64 VoiceRecorder::_runningTimeNow() const {
    GstClock *clock = gst_element_get_clock(_pipeline);
    if (!clock)
        return -1;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(_pipeline);
    if (!GST_CLOCK_TIME_IS_VALID(now) || now < base)
        return -1;
    return qint64(now - base);
}

void VoiceRecorder::_endStream() {
    if (!_pipeline || _ended)
        return;
    _ended = true;
    _catchUpTimer.stop();
    // The pipeline hands the end of stream to its sources, which push it down in their own
    // threads; its arrival at the sink comes back as the EOS message.
    gst_element_send_event(_pipeline, gst_event_new_eos());
}

void VoiceRecorder::cancel() {
    if (!_pipeline)
        return;
    _stopTimer.stop();
    _teardown();
    QFile::remove(_path);
}

void VoiceRecorder::_teardown() {
    _catchUpTimer.stop();
    _waitFor = -1;
    if (!_pipeline)
        return;
    GstElement *pipeline = std::exchange(_pipeline, nullptr);
    // Going to NULL joins the streaming threads; after it nothing posts any more, and what was
    // posted already is dropped with this object should it go first.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    if (_segment)
        gst_segment_free(std::exchange(_segment, nullptr));
    _stopping = false;
}

void VoiceRecorder::_finish(bool complete) {
    if (!_pipeline)
        return;
    _stopTimer.stop();
    _teardown();
    QString path = _path;
    if (!complete) {
        QFile::remove(path);
        path.clear();
    }
    emit stopped(path);
}

bool VoiceRecorder::event(QEvent *event) {
    if (event->type() == kCaughtUpEvent) {
        if (static_cast<CaughtUpEvent *>(event)->generation == _generation.load() && _stopping)
            _endStream();
        return true;
    }
    if (event->type() != kBusEvent)
        return QObject::event(event);
    _onMessage(static_cast<BusEvent *>(event)->message);
    return true;
}

void VoiceRecorder::_onMessage(GstMessage *message) {
    // A message of a pipeline already torn down (or of an earlier one) has no say.
    if (!_pipeline || !GST_MESSAGE_SRC(message) ||
        !gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(_pipeline)))
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT: {
        const GstStructure *structure = gst_message_get_structure(message);
        if (structure && gst_structure_has_name(structure, "level") && !_stopping) {
            if (const auto peak = peakOf(structure))
                emit amplitude(*peak);
        }
        break;
    }
    case GST_MESSAGE_EOS:
        if (_stopping)
            _finish(true);
        break;
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        _error = error ? QString::fromUtf8(error->message) : QStringLiteral("recording failed");
        g_clear_error(&error);
        if (_stopping) {
            _finish(false);
        } else {
            _teardown();
            QFile::remove(_path);
            emit failed(_error);
        }
        break;
    }
    default:
        break;
    }
}

VoiceRecorder::SourceFactory defaultVoiceSource() {
    return [] { return gst_element_factory_make("pulsesrc", nullptr); };
}

VoiceRecorder::SourceFactory voiceSourceFrom(const QString &description) {
    return [description]() -> GstElement * {
        GError *error = nullptr;
        GstElement *bin =
            gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
        g_clear_error(&error);
        return bin;
    };
}
