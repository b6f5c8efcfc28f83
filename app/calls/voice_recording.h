#pragma once

#include "voice.h"
#include "voice_recorder.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

struct Environment;

// One voice message being recorded, as the recording bar runs it: it starts as soon as it is
// made to (start()), gathers the levels, and ends exactly once, by send() (also by itself at five
// minutes) or discard(). Either way the result comes as one signal: sent() with the description
// and the finished file, or cancelled() when there is nothing to send (no microphone, a
// recording of 599 ms or less, or one without its index). Signals come from the event loop,
// never from inside the call that causes them, so a handler may delete the recording.
//
// Recordings are made in an owner-only folder of the device's own; a name there cannot be taken
// by anybody else first.
class VoiceRecording : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kLongest = 300000; // sends itself then
    static constexpr qint64 kShortest = 600;   // anything shorter is dropped
    static constexpr int kBars = 40;

    explicit VoiceRecording(const Environment &env, QObject *parent = nullptr);
    ~VoiceRecording() override; // an unfinished recording is cancelled and its file deleted

    void start();
    void send();
    void discard();

    // Milliseconds since the start, by the environment's clock; frozen once sent.
    qint64 elapsed() const;
    const QList<double> &levels() const { return _levels; }
    bool finished() const { return _done; }
    const VoiceRecorder &recorder() const { return *_recorder; }

    // The level shown for a reading in dBFS: -50 dB and below is the floor of 0.05, 0 dB is 1.
    static double levelOf(double peakDb);
    // The 40 bars of a recording: each the loudest of its share of the readings; 40 bars of 0.2
    // when there are none.
    static QList<double> downsample(const QList<double> &levels);
    // The owner-only folder for recordings, made when missing; empty when it cannot be made.
    static QString folderIn(const QString &supportDir);

signals:
    // Levels or elapsed time moved.
    void changed();
    void sent(const VoiceInfo &info, const QString &path);
    void cancelled();

private:
    void _onStopped(const QString &path);
    void _cancelLater();

    std::function<qint64()> _now;
    QString _folder;
    std::unique_ptr<VoiceRecorder> _recorder;
    QTimer _tick;
    QList<double> _levels;
    qint64 _startedAt = 0;
    std::optional<qint64> _stoppedAt;
    std::optional<QString> _undelivered; // a finished file on its way to sent()
    bool _started = false;
    bool _done = false;
};
