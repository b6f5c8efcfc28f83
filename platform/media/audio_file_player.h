#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

// Plays one local sound file at a time through GStreamer's playbin, into the sound server's
// default output. The pipeline is made ready (paused, its first sound decoded) before it plays
// or jumps: a jump asked for earlier waits for that moment, so it is never lost and the file
// always starts where it was asked to. Bus messages reach the object's thread through Qt's event
// queue, and the pipeline's state is only ever changed from there.
//
// Qt Multimedia's player on GStreamer 1.22 loses a jump made before the file is ready and, after
// a jump while playing, can go on reporting a moving position while no sound comes out; this
// player is the plain playbin, which seeks with a flush and an exact position.
class AudioFilePlayer : public QObject {
    Q_OBJECT
public:
    explicit AudioFilePlayer(QObject *parent = nullptr);
    ~AudioFilePlayer() override;

    // Stops whatever was loaded and plays `path` from `fromMs`.
    void play(const QString &path, qint64 fromMs = 0);
    void pause();
    void resume();
    // Jumps to `ms`, within the loaded file; playing goes on from there, a pause stays a pause.
    void seek(qint64 ms);
    // Unloads the file.
    void stop();

    bool loaded() const { return _pipeline != nullptr; }
    bool playing() const { return _pipeline && _wantPlaying; }
    // Milliseconds into the file, as last reported (the target of a jump at once).
    qint64 position() const { return _position; }
    // The length of the loaded file, once it is known.
    std::optional<qint64> duration() const { return _duration; }

signals:
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    // The end of the file was played.
    void finished();
    // The file could not be played; it is unloaded.
    void failed(const QString &error);

protected:
    bool event(QEvent *event) override;

private:
    void _onMessage(GstMessage *message);
    void _readDuration();
    void _seekNow(qint64 ms);
    void _reportPosition();
    void _teardown();

    GstElement *_pipeline = nullptr;
    quint64 _generation = 0;
    bool _ready = false;       // paused with its first sound decoded
    bool _wantPlaying = false; // playing, or about to as soon as it is ready
    std::optional<qint64> _pendingSeek;
    // After a jump the pipeline still answers with the old position for a moment: the reported
    // position holds at the jump's target until the pipeline is there.
    std::optional<qint64> _seekingTo;
    qint64 _position = 0;
    std::optional<qint64> _duration;
    QTimer _positionTimer;
};
