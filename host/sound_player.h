#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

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
// Building a pipeline, opening its stream on the sound server and tearing it down again each
// take the thread that does them for a good part of a frame, and more while the machine is busy,
// so none of it is done on the thread of the player, which is the event loop's: each player has
// a thread of its own that owns its pipeline, changes its state and reads its bus. The player
// keeps what it reports (state, rounds, error) on its own thread, where it changes at once with
// play() and stop(), and learns from its thread only how the sound goes on: what its thread
// reports of an earlier play() has no say.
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
    // `loop`, again and again until stop(). A failure comes as failed(), always later.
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

private:
    class Worker;
    struct Shared;

    void _ended(quint64 generation);
    void _failed(quint64 generation, const QString &error);
    void _rewound(quint64 generation);

    // The pipeline of the current play(), shared with the player's thread for position().
    std::shared_ptr<Shared> _shared;
    QThread _thread;
    Worker *_worker = nullptr;
    // Which play() or stop() was asked for last: what the thread says of another has no say.
    quint64 _generation = 0;
    QString _path;
    bool _loop = false;
    int _rewinds = 0;
    State _state = State::Stopped;
    QString _error;
};
