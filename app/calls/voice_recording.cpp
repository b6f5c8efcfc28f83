/*
 * Runs one voice recording from start() to its outcome. While the recorder writes a file, its
 * amplitude readings pile up as levels, and a timer refreshes listeners and sends once the length
 * limit is reached. send() stops the recorder, whose stopped signal leads to _onStopped(), which
 * hands the file over or drops it. `_done` shuts out later ticks, readings and repeated calls.
 * Both outcomes, sent and cancelled, go through the event loop, so start(), send() and discard()
 * return before either arrives.
 */
#include "voice_recording.h"

#include "environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

VoiceRecording::VoiceRecording(const Environment &env, QObject *parent)
    : QObject(parent), _now(env.now), _folder(folderIn(env.supportDir)),
      _recorder(std::make_unique<VoiceRecorder>(env.voiceSource)) {
    _tick.setInterval(250);
    connect(&_tick, &QTimer::timeout, this, [this] {
        if (_done)
            return;
        if (elapsed() >= kLongest)
            send();
        else
            emit changed();
    });
    connect(_recorder.get(), &VoiceRecorder::amplitude, this, [this](double peakDb) {
        if (_done)
            return;
        _levels.append(levelOf(peakDb));
        emit changed();
    });
    connect(_recorder.get(), &VoiceRecorder::stopped, this, &VoiceRecording::_onStopped);
    // A source that fails while recording leaves nothing to send.
    connect(_recorder.get(), &VoiceRecorder::failed, this, [this] {
        if (_done)
            return;
        _done = true;
        _tick.stop();
        _cancelLater();
    });
}

VoiceRecording::~VoiceRecording() {
    _tick.stop();
    // The recorder deletes an unfinished file itself; a finished one whose hand-over had not
    // reached the loop yet would be nobody's.
    _recorder->cancel();
    if (_undelivered)
        QFile::remove(*_undelivered);
}

// An empty result means the folder could not be made or restricted to its owner; start() then
// cancels instead of recording.
QString VoiceRecording::folderIn(const QString &supportDir) {
    const QString folder = supportDir + QStringLiteral("/recordings");
    if (!QDir().mkpath(folder))
        return {};
    if (!QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner))
        return {};
    return folder;
}

qint64 VoiceRecording::elapsed() const {
    if (!_started)
        return 0;
    // Once send() has set `_stoppedAt` the length stays fixed, however late the recorder reports
    // its file.
    return _stoppedAt.value_or(_now()) - _startedAt;
}

void VoiceRecording::start() {
    if (_started || _done)
        return;
    _started = true;
    _startedAt = _now();
    if (_folder.isEmpty()) {
        _done = true;
        _cancelLater();
        return;
    }
    // A name nobody else can hold: the folder is the device's own; a leftover of the same
    // millisecond is not written over.
    QString path = _folder + QStringLiteral("/voice_%1.m4a").arg(_startedAt);
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = _folder + QStringLiteral("/voice_%1_%2.m4a").arg(_startedAt).arg(n);
    if (!_recorder->start(path)) {
        _done = true;
        _cancelLater();
        return;
    }
    // Taken again so that the time the recorder needed to start does not count as recorded; the
    // file name keeps the earlier value.
    _startedAt = _now();
    _tick.start();
}

void VoiceRecording::send() {
    if (_done)
        return;
    _done = true;
    _tick.stop();
    _stoppedAt = _now();
    if (!_recorder->isRecording()) {
        _cancelLater();
        return;
    }
    _recorder->stop();
}

void VoiceRecording::discard() {
    if (_done)
        return;
    _done = true;
    _tick.stop();
    _recorder->cancel();
    _cancelLater();
}

void VoiceRecording::_onStopped(const QString &path) {
    const qint64 duration = elapsed();
    if (!path.isEmpty() && duration >= kShortest && QFileInfo::exists(path)) {
        VoiceInfo info;
        info.ms = duration;
        info.wave = downsample(_levels);
        _undelivered = path;
        QMetaObject::invokeMethod(
            this,
            [this, info, path] {
                // Cleared before the signal: from here the file is the receiver's, and the
                // destructor must not delete it.
                _undelivered.reset();
                emit sent(info, path);
            },
            Qt::QueuedConnection);
        return;
    }
    if (!path.isEmpty())
        QFile::remove(path);
    _cancelLater();
}

void VoiceRecording::_cancelLater() {
    QMetaObject::invokeMethod(this, &VoiceRecording::cancelled, Qt::QueuedConnection);
}

double VoiceRecording::levelOf(double peakDb) {
    // Caught first because std::clamp would let NaN through. Otherwise -50 dB gives the floor of
    // 0.05, -25 gives 0.5, and 0 or above gives 1.
    if (std::isnan(peakDb))
        return 0.05;
    return std::clamp((peakDb + 50.0) / 50.0, 0.05, 1.0);
}

QList<double> VoiceRecording::downsample(const QList<double> &levels) {
    const qsizetype n = levels.size();
    if (n == 0)
        return QList<double>(kBars, 0.2);
    QList<double> bars;
    bars.reserve(kBars);
    for (qsizetype i = 0; i < kBars; ++i) {
        const qsizetype from = i * n / kBars;
        // Each bar covers at least one level, so a short recording repeats them: with 10 levels
        // and 40 bars, bars 0 to 3 all show level 0. With 100 levels, bar 1 shows the loudest of
        // levels 2 to 4.
        const qsizetype to = std::max(from + 1, (i + 1) * n / kBars);
        bars.append(*std::max_element(levels.begin() + from, levels.begin() + to));
    }
    return bars;
}
