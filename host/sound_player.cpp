#include "sound_player.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>

#include <gst/gst.h>

#include <utility>

namespace {
const QEvent::Type kBusEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// One message of a pipeline's bus on its way to the loop; it holds a reference of its own.
class BusEvent : public QEvent {
public:
    BusEvent(GstMessage *message, quint64 generation)
        : QEvent(kBusEvent), message(message), generation(generation) {}
    ~BusEvent() override { gst_message_unref(message); }
    BusEvent(const BusEvent &) = delete;
    BusEvent &operator=(const BusEvent &) = delete;
    GstMessage *message;
    quint64 generation;
};

// Where the messages of one pipeline go.
struct Route {
    QObject *player;
    quint64 generation;
};

// Called on whatever thread posts the message (streaming threads mostly): it only hands the
// message over to the player's thread. A message the handler drops is its own: the event takes
// the bus's reference, which an extra one would have kept (and with it the whole pipeline) alive.
GstBusSyncReply postToLoop(GstBus *, GstMessage *message, gpointer data) {
    const auto *route = static_cast<const Route *>(data);
    QCoreApplication::postEvent(route->player, new BusEvent(message, route->generation));
    return GST_BUS_DROP;
}
} // namespace

SoundPlayer::SoundPlayer(QObject *parent) : QObject(parent) {}

SoundPlayer::~SoundPlayer() {
    _teardown();
}

void SoundPlayer::play(const QString &path, bool loop) {
    _teardown();
    _path = path;
    _loop = loop;
    _inSegment = false;
    _rewinds = 0;
    _error.clear();
    _state = State::Playing;
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);

    GError *parseError = nullptr;
    // decodebin's pad appears once the file has been read; the parser links it then.
    GstElement *pipeline = gst_parse_launch(
        "filesrc name=file ! decodebin ! audioconvert ! audioresample ! autoaudiosink",
        &parseError);
    if (!pipeline || parseError) {
        const QString why = parseError ? QString::fromUtf8(parseError->message)
                                       : QStringLiteral("no pipeline for sounds");
        g_clear_error(&parseError);
        if (pipeline)
            gst_object_unref(pipeline);
        _fail(why);
        return;
    }
    GstElement *file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    g_object_set(file, "location", QFile::encodeName(path).constData(), nullptr);
    gst_object_unref(file);

    _pipeline = pipeline;
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, postToLoop, new Route{this, ++_generation},
                             [](gpointer route) { delete static_cast<Route *>(route); });
    gst_object_unref(bus);
    // A looping sound goes into its segment while paused, before any of it has been heard.
    if (gst_element_set_state(pipeline, loop ? GST_STATE_PAUSED : GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE)
        _fail(QStringLiteral("the sound could not be started"));
}

void SoundPlayer::stop() {
    _teardown();
    _state = State::Stopped;
}

qint64 SoundPlayer::position() const {
    gint64 position = 0;
    if (!_pipeline || !gst_element_query_position(_pipeline, GST_FORMAT_TIME, &position) ||
        position < 0)
        return 0;
    return position / GST_MSECOND;
}

void SoundPlayer::_rewind(bool flush) {
    // To the beginning, and only a segment-done at the end: the next rewind continues the
    // stream where this round ends. The first one also throws away what was prerolled.
    const auto flags =
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_SEGMENT | (flush ? GST_SEEK_FLAG_FLUSH : 0));
    if (!gst_element_seek(_pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, 0,
                          GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE))
        _fail(QStringLiteral("the sound could not be played again"));
}

void SoundPlayer::_fail(const QString &error) {
    _teardown();
    _state = State::Failed;
    _error = error;
    emit failed(error);
}

void SoundPlayer::_teardown() {
    if (!_pipeline)
        return;
    GstElement *pipeline = std::exchange(_pipeline, nullptr);
    // Going to NULL joins the streaming threads and closes the stream on the sound server;
    // after it nothing posts any more, and what was posted already is of an old generation.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    ++_generation;
}

bool SoundPlayer::event(QEvent *event) {
    if (event->type() != kBusEvent)
        return QObject::event(event);
    auto *bus = static_cast<BusEvent *>(event);
    if (_pipeline && bus->generation == _generation)
        _onMessage(bus->message);
    return true;
}

void SoundPlayer::_onMessage(GstMessage *message) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ASYNC_DONE:
        if (_loop && !_inSegment) {
            _inSegment = true;
            _rewind(true);
            if (_pipeline &&
                gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
                _fail(QStringLiteral("the sound could not be started"));
        }
        break;
    case GST_MESSAGE_SEGMENT_DONE:
        if (_loop) {
            ++_rewinds;
            _rewind(false);
        }
        break;
    case GST_MESSAGE_EOS:
        _teardown();
        _state = State::Ended;
        emit ended();
        break;
    case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString why =
            error ? QString::fromUtf8(error->message) : QStringLiteral("the sound failed");
        g_clear_error(&error);
        _fail(why);
        break;
    }
    default:
        break;
    }
}
