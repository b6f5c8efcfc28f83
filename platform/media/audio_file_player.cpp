#include "audio_file_player.h"

#include "voice_recorder.h"

#include <QCoreApplication>
#include <QEvent>
#include <QUrl>

#include <gst/gst.h>

namespace {
const QEvent::Type kPlayerBusEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// playbin's "flags": audio only, with its own volume; no video, subtitles or visualisation.
constexpr guint kPlayAudio = 0x00000002;
constexpr guint kPlaySoftVolume = 0x00000010;

// One message of a pipeline's bus on its way to the loop, with the pipeline it came from; it
// holds a reference of its own.
class PlayerBusEvent : public QEvent {
public:
    PlayerBusEvent(GstMessage *message, quint64 generation)
        : QEvent(kPlayerBusEvent), message(message), generation(generation) {}
    ~PlayerBusEvent() override { gst_message_unref(message); }
    PlayerBusEvent(const PlayerBusEvent &) = delete;
    PlayerBusEvent &operator=(const PlayerBusEvent &) = delete;
    GstMessage *message;
    quint64 generation;
};

struct BusTarget {
    QObject *player;
    quint64 generation;
};

// Called on whatever thread posts the message (streaming threads mostly): it only hands the
// message over to the player's thread. A message the handler drops is its own: the event takes
// the bus's reference, which an extra one would have kept (and with it the whole pipeline) alive.
GstBusSyncReply postToLoop(GstBus *, GstMessage *message, gpointer data) {
    const auto *target = static_cast<const BusTarget *>(data);
    QCoreApplication::postEvent(target->player, new PlayerBusEvent(message, target->generation));
    return GST_BUS_DROP;
}

void freeTarget(gpointer data) {
    delete static_cast<BusTarget *>(data);
}
} // namespace

AudioFilePlayer::AudioFilePlayer(QObject *parent) : QObject(parent) {
    VoiceRecorder::initGStreamer();
    // The position moves by itself while playing; reading it ten times a second is what a
    // moving time and waveform need.
    _positionTimer.setInterval(100);
    connect(&_positionTimer, &QTimer::timeout, this, &AudioFilePlayer::_reportPosition);
}

AudioFilePlayer::~AudioFilePlayer() {
    _teardown();
}

void AudioFilePlayer::play(const QString &path, qint64 fromMs) {
    _teardown();
    GstElement *pipeline = gst_element_factory_make("playbin", nullptr);
    if (!pipeline) {
        emit failed(QStringLiteral("GStreamer's playbin is missing"));
        return;
    }
    _pipeline = GST_ELEMENT(gst_object_ref_sink(pipeline));
    ++_generation;
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    g_object_set(_pipeline, "uri", uri.constData(), "flags", kPlayAudio | kPlaySoftVolume, nullptr);
    GstBus *bus = gst_element_get_bus(_pipeline);
    gst_bus_set_sync_handler(bus, postToLoop, new BusTarget{this, _generation}, freeTarget);
    gst_object_unref(bus);
    _ready = false;
    _wantPlaying = true;
    _position = std::max<qint64>(0, fromMs);
    _pendingSeek = fromMs > 0 ? std::optional<qint64>(fromMs) : std::nullopt;
    _seekingTo = _pendingSeek;
    // Paused first: a jump needs the file's first sound decoded, and playing starts after it.
    if (gst_element_set_state(_pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        _teardown();
        emit failed(QStringLiteral("%1 cannot be played").arg(path));
    }
}

void AudioFilePlayer::pause() {
    if (!_pipeline || !_wantPlaying)
        return;
    _wantPlaying = false;
    _positionTimer.stop();
    if (_ready)
        gst_element_set_state(_pipeline, GST_STATE_PAUSED);
    _reportPosition();
}

void AudioFilePlayer::resume() {
    if (!_pipeline || _wantPlaying)
        return;
    _wantPlaying = true;
    if (_ready) {
        gst_element_set_state(_pipeline, GST_STATE_PLAYING);
        _positionTimer.start();
    }
}

void AudioFilePlayer::seek(qint64 ms) {
    if (!_pipeline)
        return;
    ms = std::max<qint64>(0, ms);
    if (_duration)
        ms = std::min(ms, *_duration);
    _position = ms;
    _seekingTo = ms;
    if (_ready)
        _seekNow(ms);
    else
        _pendingSeek = ms;
    emit positionChanged(ms);
}

void AudioFilePlayer::stop() {
    _teardown();
}

void AudioFilePlayer::_seekNow(qint64 ms) {
    if (!gst_element_seek_simple(_pipeline, GST_FORMAT_TIME,
                                 GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                 ms * GST_MSECOND))
        _seekingTo.reset();
}

bool AudioFilePlayer::event(QEvent *event) {
    if (event->type() != kPlayerBusEvent)
        return QObject::event(event);
    const auto *bus = static_cast<PlayerBusEvent *>(event);
    if (_pipeline && bus->generation == _generation)
        _onMessage(bus->message);
    return true;
}

void AudioFilePlayer::_onMessage(GstMessage *message) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
        // Ready after loading, and again after each jump.
        if (!_ready) {
            _ready = true;
            _readDuration();
            if (const auto to = std::exchange(_pendingSeek, std::nullopt)) {
                _seekNow(*to);
                // Playing starts when the jump is done, from the sound there.
                return;
            }
        } else {
            _seekingTo.reset();
        }
        if (_wantPlaying) {
            gst_element_set_state(_pipeline, GST_STATE_PLAYING);
            _positionTimer.start();
        }
        break;
    case GST_MESSAGE_DURATION_CHANGED:
        _readDuration();
        break;
    case GST_MESSAGE_EOS:
        _teardown();
        emit finished();
        break;
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString text = QString::fromUtf8(error ? error->message : "playback failed");
        g_clear_error(&error);
        _teardown();
        emit failed(text);
        break;
    }
    default:
        break;
    }
}

void AudioFilePlayer::_readDuration() {
    gint64 length = 0;
    if (!gst_element_query_duration(_pipeline, GST_FORMAT_TIME, &length) || length < 0)
        return;
    const qint64 ms = length / GST_MSECOND;
    if (_duration == ms)
        return;
    _duration = ms;
    emit durationChanged(ms);
}

void AudioFilePlayer::_reportPosition() {
    if (!_pipeline)
        return;
    qint64 ms = _position;
    if (_seekingTo) {
        ms = *_seekingTo;
    } else {
        gint64 at = 0;
        if (gst_element_query_position(_pipeline, GST_FORMAT_TIME, &at) && at >= 0)
            ms = at / GST_MSECOND;
    }
    if (ms == _position)
        return;
    _position = ms;
    emit positionChanged(ms);
}

void AudioFilePlayer::_teardown() {
    _positionTimer.stop();
    ++_generation;
    if (_pipeline) {
        GstBus *bus = gst_element_get_bus(_pipeline);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
    }
    _ready = false;
    _wantPlaying = false;
    _pendingSeek.reset();
    _seekingTo.reset();
    _position = 0;
    _duration.reset();
}
