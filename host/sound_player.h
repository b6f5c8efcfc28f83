#pragma once

#include <QObject>
#include <QString>

typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

// Plays one sound file through a GStreamer pipeline of its own: file ! decodebin ! audioconvert
// ! audioresample ! the desktop's audio sink (autoaudiosink: the sound server when there is one).
//
// Every play() builds a new pipeline, and stop() or the end of the sound tears it down, so each
// sound has a stream of its own on the sound server that lives only while it plays; nothing is
// left open between sounds. A looping sound is played as a segment that is sought back to its
// beginning each time it has been played out, without a flush, so the stream runs on at the
// same pace round after round; Qt Multimedia's looping player, which starts each round anew,
// fell silent after a few rounds with its stream still open, and stayed silent for every later
// ring.
//
// The pipeline's bus messages are carried to the object's thread through Qt's event queue, and
// the pipeline's state is only ever changed from there.
class SoundPlayer : public QObject {
    Q_OBJECT
public:
    enum class State {
        Stopped, // never played, or stopped
        Playing, // from play() until it ends, fails or is stopped
        Ended,   // a sound that does not loop was played to its end
        Failed,  // the sound could not be played; error() says why
    };
    Q_ENUM(State)

    explicit SoundPlayer(QObject *parent = nullptr);
    ~SoundPlayer() override;

    // Plays `path` from its beginning, cutting short whatever this player was playing; with
    // `loop`, again and again until stop(). A failure comes as failed(), at once when the
    // pipeline cannot even be built or started, else later.
    void play(const QString &path, bool loop);
    void stop();

    State state() const { return _state; }
    QString source() const { return _path; }
    bool loops() const { return _loop; }
    // Where the sound is in its current round, in ms; 0 while that is not known yet.
    qint64 position() const;
    // How often a looping sound has gone back to its beginning since play().
    int rewinds() const { return _rewinds; }
    QString error() const { return _error; }

signals:
    void ended();
    void failed(const QString &error);

protected:
    bool event(QEvent *event) override;

private:
    void _onMessage(GstMessage *message);
    void _rewind(bool flush);
    void _fail(const QString &error);
    void _teardown();

    GstElement *_pipeline = nullptr;
    // Which pipeline a message on its way to the loop belongs to: one of an earlier play()
    // has no say.
    quint64 _generation = 0;
    QString _path;
    bool _loop = false;
    // The first rewind, into the looping segment, is made once the pipeline has prerolled.
    bool _inSegment = false;
    int _rewinds = 0;
    State _state = State::Stopped;
    QString _error;
};
