#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>

typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;
typedef struct _GstSegment GstSegment;

// Records sound into an .m4a file: source ! level ! audioconvert ! audioresample ! AAC-LC at
// 48 kbit/s, 44.1 kHz, mono ! mp4mux ! file. Every 80 ms the level element's reading of the
// loudest channel comes out as amplitude(). The pipeline's bus messages are carried to the
// object's thread through Qt's event queue, and the pipeline's state is only ever changed from
// there, never from one of its streaming threads.
//
// mp4mux writes the file's index when the end of the stream reaches it, so stop() sends the end
// of stream through the pipeline and reports the file only once it has arrived; a recording
// that ends any other way has no index and is deleted. A source that has fallen behind the clock
// (a starved machine) still holds sound from before the press; a live source drops what it has
// not pushed yet once it takes the end of stream, so stop() first lets the stream catch up with
// the moment of the press, for at most kCatchUpMs.
class VoiceRecorder : public QObject {
    Q_OBJECT
public:
    // Makes the element that captures the sound (a new, floating reference); null when there is
    // no such element.
    using SourceFactory = std::function<GstElement *()>;

    explicit VoiceRecorder(SourceFactory source, QObject *parent = nullptr);
    ~VoiceRecorder() override; // an unfinished recording is cancelled

    // Opens the source and starts writing `path`. False when the pipeline could not be built or
    // the source could not be opened (no sound server, no microphone, access refused): that is
    // this platform's answer to "may the microphone be used". error() says why.
    bool start(const QString &path);
    static constexpr int kCatchUpMs = 2000;

    // Ends the recording; stopped() follows with the path of the complete file, or an empty path
    // when the end of stream did not come through within `timeoutMs` or the pipeline failed (the
    // partial file is deleted then). Does nothing unless recording.
    void stop(int timeoutMs = 5000);
    // Ends at once and deletes the file; no stopped() follows.
    void cancel();

    bool isRecording() const { return _pipeline && !_stopping; }
    QString path() const { return _path; }
    QString error() const { return _error; }

    // GStreamer is made ready once per process, on first use.
    static void initGStreamer();

signals:
    // Peak level of the last 80 ms in dBFS (0 is full scale, silence far below -50).
    void amplitude(double peakDb);
    void stopped(const QString &path);
    // The pipeline failed while recording (not while stopping, which reports through stopped).
    void failed(const QString &error);

protected:
    bool event(QEvent *event) override;

private:
    void _onMessage(GstMessage *message);
    void _endStream();
    qint64 _runningTimeNow() const;
    // Called on the streaming thread for each buffer past the level element.
    void _passed(qint64 runningEnd);
    friend struct VoiceRecorderProbe;
    void _finish(bool complete);
    void _teardown();

    SourceFactory _source;
    GstElement *_pipeline = nullptr;
    QString _path;
    QString _error;
    bool _stopping = false;
    bool _ended = false;
    QTimer _stopTimer;
    QTimer _catchUpTimer;
    // Shared by the loop and the streaming thread: the running time up to which sound has passed
    // the level element, the running time of the press that stop() waits for (-1 when it waits
    // for none), and the press beyond which nothing more is recorded (-1 before stop()). The
    // segment is the streaming thread's alone.
    std::atomic<qint64> _reached{-1};
    std::atomic<qint64> _waitFor{-1};
    std::atomic<qint64> _cutAt{-1};
    std::atomic<quint64> _generation{0};
    GstSegment *_segment = nullptr;
};

// The sound server's default input: PulseAudio, or PipeWire through its PulseAudio service.
VoiceRecorder::SourceFactory defaultVoiceSource();
// A source from a gst-launch description, such as "audiotestsrc is-live=true"; several elements
// become one bin with its one unlinked source pad.
VoiceRecorder::SourceFactory voiceSourceFrom(const QString &description);
