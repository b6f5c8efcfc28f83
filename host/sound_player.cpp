#include "sound_player.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <gst/gst.h>

#include <utility>

namespace {
const QEvent::Type kBusEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// One message of a pipeline's bus on its way to the player's thread; it holds a reference of
// its own.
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
    QObject *worker;
    quint64 generation;
};

// Called on whatever thread posts the message (streaming threads mostly): it only hands the
// message over to the player's thread. A message the handler drops is its own: the event takes
// the bus's reference, which an extra one would have kept (and with it the whole pipeline) alive.
GstBusSyncReply postToWorker(GstBus *, GstMessage *message, gpointer data) {
    const auto *route = static_cast<const Route *>(data);
    QCoreApplication::postEvent(route->worker, new BusEvent(message, route->generation));
    return GST_BUS_DROP;
}
} // namespace

// The pipeline that plays now, for position() on the player's own thread, which takes a
// reference to it under the lock.
struct SoundPlayer::Shared {
    QMutex lock;
    GstElement *pipeline = nullptr;
    quint64 generation = 0;
};

// Owns the pipeline on the player's thread; everything GStreamer is asked to do happens here.
class SoundPlayer::Worker : public QObject {
public:
    Worker(SoundPlayer *player, std::shared_ptr<Shared> shared)
        : _player(player), _shared(std::move(shared)) {}
    ~Worker() override { _teardown(); }

    void play(const QString &path, bool loop, quint64 generation);
    void stop() { _teardown(); }

protected:
    bool event(QEvent *event) override;

private:
    void _onMessage(GstMessage *message);
    void _rewind(bool flush);
    void _fail(const QString &error);
    void _teardown();
    // Tells the player, on its thread, about the sound of this generation.
    template <typename Report> void _tell(Report report) {
        QMetaObject::invokeMethod(
            _player,
            [player = _player, generation = _generation, report = std::move(report)] {
                report(player, generation);
            },
            Qt::QueuedConnection);
    }

    SoundPlayer *_player; // only told things through its event queue
    std::shared_ptr<Shared> _shared;
    GstElement *_pipeline = nullptr;
    quint64 _generation = 0;
    bool _loop = false;
    // The first rewind, into the looping segment, is made once the pipeline has prerolled.
    bool _inSegment = false;
};

void SoundPlayer::Worker::play(const QString &path, bool loop, quint64 generation) {
    _teardown();
    _generation = generation;
    _loop = loop;
    _inSegment = false;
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
    {
        QMutexLocker locked(&_shared->lock);
        _shared->pipeline = pipeline;
        _shared->generation = generation;
    }
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, postToWorker, new Route{this, generation},
                             [](gpointer route) { delete static_cast<Route *>(route); });
    gst_object_unref(bus);
    // A looping sound goes into its segment while paused, before any of it has been heard.
    if (gst_element_set_state(pipeline, loop ? GST_STATE_PAUSED : GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE)
        _fail(QStringLiteral("the sound could not be started"));
}

void SoundPlayer::Worker::_rewind(bool flush) {
    // To the beginning, and only a segment-done at the end: the next rewind continues the
    // stream where this round ends. The first one also throws away what was prerolled.
    const auto flags =
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_SEGMENT | (flush ? GST_SEEK_FLAG_FLUSH : 0));
    if (!gst_element_seek(_pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, 0,
                          GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE))
        _fail(QStringLiteral("the sound could not be played again"));
}

void SoundPlayer::Worker::_fail(const QString &error) {
    _teardown();
    _tell([error](SoundPlayer *player, quint64 generation) { player->_failed(generation, error); });
}

void SoundPlayer::Worker::_teardown() {
    if (!_pipeline)
        return;
    GstElement *pipeline = std::exchange(_pipeline, nullptr);
    {
        QMutexLocker locked(&_shared->lock);
        _shared->pipeline = nullptr;
    }
    // Going to NULL joins the streaming threads and closes the stream on the sound server;
    // after it nothing posts any more, and what was posted already finds no pipeline or one of
    // a later generation.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

bool SoundPlayer::Worker::event(QEvent *event) {
    if (event->type() != kBusEvent)
        return QObject::event(event);
    auto *bus = static_cast<BusEvent *>(event);
    if (_pipeline && bus->generation == _generation)
        _onMessage(bus->message);
    return true;
}

void SoundPlayer::Worker::_onMessage(GstMessage *message) {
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
            _tell([](SoundPlayer *player, quint64 generation) { player->_rewound(generation); });
            _rewind(false);
        }
        break;
    case GST_MESSAGE_EOS:
        _teardown();
        _tell([](SoundPlayer *player, quint64 generation) { player->_ended(generation); });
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

SoundPlayer::SoundPlayer(QObject *parent) : QObject(parent), _shared(std::make_shared<Shared>()) {
    _thread.setObjectName(QStringLiteral("sound player"));
    _worker = new Worker(this, _shared);
    _worker->moveToThread(&_thread);
    _thread.start();
}

SoundPlayer::~SoundPlayer() {
    // The worker tears its pipeline down and goes on its own thread, which then ends.
    Worker *worker = std::exchange(_worker, nullptr);
    QMetaObject::invokeMethod(
        worker,
        [worker] {
            delete worker;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    _thread.wait();
}

void SoundPlayer::play(const QString &path, bool loop) {
    const quint64 generation = ++_generation;
    _path = path;
    _loop = loop;
    _rewinds = 0;
    _error.clear();
    _state = State::Playing;
    QMetaObject::invokeMethod(
        _worker,
        [worker = _worker, path, loop, generation] { worker->play(path, loop, generation); },
        Qt::QueuedConnection);
}

void SoundPlayer::stop() {
    ++_generation;
    _state = State::Stopped;
    QMetaObject::invokeMethod(
        _worker, [worker = _worker] { worker->stop(); }, Qt::QueuedConnection);
}

qint64 SoundPlayer::position() const {
    GstElement *pipeline = nullptr;
    {
        QMutexLocker locked(&_shared->lock);
        if (_shared->pipeline && _shared->generation == _generation)
            pipeline = GST_ELEMENT(gst_object_ref(_shared->pipeline));
    }
    if (!pipeline)
        return 0;
    gint64 position = 0;
    const bool known = gst_element_query_position(pipeline, GST_FORMAT_TIME, &position);
    gst_object_unref(pipeline);
    return known && position >= 0 ? position / GST_MSECOND : 0;
}

void SoundPlayer::_rewound(quint64 generation) {
    if (generation == _generation && _state == State::Playing)
        ++_rewinds;
}

void SoundPlayer::_ended(quint64 generation) {
    if (generation != _generation || _state != State::Playing)
        return;
    _state = State::Ended;
    emit ended();
}

void SoundPlayer::_failed(quint64 generation, const QString &error) {
    if (generation != _generation || _state != State::Playing)
        return;
    _state = State::Failed;
    _error = error;
    emit failed(error);
}
