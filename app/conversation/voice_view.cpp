/*
 * Connects QML to the voice message player and recorder, and draws waveforms. The player view
 * holds no playback state of its own: it reads the shared player each time and passes on its
 * change notice, while toggle and seek look the message up and spawn the player's task without
 * waiting for it. The recorder view creates its recording once it has both a controller and a
 * completed element, then forwards the recording's signals. The painter redraws when a setter
 * brings in a new value.
 */
#include "voice_view.h"

#include "async.h"
#include "calls/voice_player.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

VoicePlayerView::VoicePlayerView(QObject *parent)
    : QObject(parent), _player(VoicePlayer::instance()) {
    // The revision goes up before the signal, so whoever reads it on the notice already finds the
    // new number.
    connect(_player, &VoicePlayer::changed, this, [this] {
        ++_revision;
        emit changed();
    });
}

QString VoicePlayerView::current() const {
    return _player ? _player->current().value_or(QString()) : QString();
}

bool VoicePlayerView::playing() const {
    return _player && _player->playing();
}

double VoicePlayerView::position() const {
    return _player ? double(_player->position()) : 0.0;
}

void VoicePlayerView::toggle(AppController *controller, const QString &messageId) {
    const auto message = controller ? controller->messageById(messageId) : nullptr;
    if (!message || !_player)
        return;
    spawn(_player->toggle(*message));
}

void VoicePlayerView::seek(AppController *controller, const QString &messageId, double totalMs,
                           double fraction) {
    const auto message = controller ? controller->messageById(messageId) : nullptr;
    if (!message || !_player)
        return;
    spawn(_player->seek(*message, std::llround(totalMs), std::clamp(fraction, 0.0, 1.0)));
}

double VoicePlayerView::duration() const {
    const auto length = _player ? _player->duration() : std::nullopt;
    return length ? double(*length) : 0.0;
}

double VoicePlayerView::lengthOf(const QString &path, double fallbackMs) {
    if (path.isEmpty())
        return fallbackMs;
    // An empty result is stored too, so a file that gave no length is not read again until the
    // table is cleared. Clearing comes before the insert, which keeps `found` valid.
    auto found = _lengths.constFind(path);
    if (found == _lengths.constEnd()) {
        // Bounded: a long chat of voice messages keeps the lengths of the files it showed.
        if (_lengths.size() >= 4096)
            _lengths.clear();
        found = _lengths.insert(path, VoicePlayer::lengthOf(path));
    }
    return *found ? double(**found) : fallbackMs;
}

QString VoicePlayerView::formatDuration(double ms) const {
    // The leading :: is needed: without it the name would resolve to this method, which would call
    // itself forever.
    return ::formatDuration(std::llround(ms));
}

VoiceRecorderView::VoiceRecorderView(QObject *parent) : QObject(parent) {}

VoiceRecorderView::~VoiceRecorderView() = default;

void VoiceRecorderView::setController(AppController *controller) {
    if (controller == _controller)
        return;
    _controller = controller;
    emit controllerChanged();
    _start();
}

void VoiceRecorderView::componentComplete() {
    _complete = true;
    _start();
}

// Called from both the controller setter and componentComplete, so whichever comes last starts the
// recording. `_recording` is never reset, so a later controller change starts no second one.
void VoiceRecorderView::_start() {
    if (!_complete || !_controller || _recording)
        return;
    _recording = std::make_unique<VoiceRecording>(_controller->environment());
    // Connected before start(), so that a signal emitted during the start is not missed.
    connect(_recording.get(), &VoiceRecording::changed, this, &VoiceRecorderView::changed);
    connect(_recording.get(), &VoiceRecording::cancelled, this, &VoiceRecorderView::cancelled);
    connect(_recording.get(), &VoiceRecording::sent, this,
            [this](const VoiceInfo &info, const QString &path) {
                emit recorded(path, double(info.ms),
                              QList<qreal>(info.wave.begin(), info.wave.end()));
            });
    _recording->start();
}

double VoiceRecorderView::elapsed() const {
    return _recording ? double(_recording->elapsed()) : 0.0;
}

QList<qreal> VoiceRecorderView::liveLevels() const {
    const QList<double> all = _recording ? _recording->levels() : QList<double>();
    const qsizetype shown = std::min<qsizetype>(all.size(), kLiveBars);
    // With 10 levels, 26 fillers come first and then the 10; with 50, there are no fillers and
    // mid(14) gives the last 36.
    QList<qreal> levels(kLiveBars - shown, 0.05);
    levels.append(all.mid(all.size() - shown));
    return levels;
}

void VoiceRecorderView::send() {
    if (_recording)
        _recording->send();
}

void VoiceRecorderView::discard() {
    if (_recording)
        _recording->discard();
}

WavePainter::WavePainter(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void WavePainter::setLevels(const QList<qreal> &levels) {
    if (levels == _levels)
        return;
    _levels = levels;
    emit levelsChanged();
    update();
}

void WavePainter::setProgress(qreal progress) {
    // qFuzzyCompare is relative and of no use against 0, where progress begins; adding 1 to both
    // sides avoids that.
    if (qFuzzyCompare(progress + 1, _progress + 1))
        return;
    _progress = progress;
    emit progressChanged();
    update();
}

void WavePainter::setPlayedColor(const QColor &color) {
    if (color == _playedColor)
        return;
    _playedColor = color;
    emit playedColorChanged();
    update();
}

void WavePainter::setRestColor(const QColor &color) {
    if (color == _restColor)
        return;
    _restColor = color;
    emit restColorChanged();
    update();
}

void WavePainter::paint(QPainter *painter) {
    const QList<qreal> levels = _levels.isEmpty() ? QList<qreal>(32, 0.3) : _levels;
    const qsizetype count = levels.size();
    const qreal w = width() / qreal(count);
    const qreal h = height();
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen;
    pen.setCapStyle(Qt::RoundCap);
    pen.setWidthF(std::max<qreal>(2.0, 0.55 * w));
    for (qsizetype i = 0; i < count; ++i) {
        const qreal bar = std::max<qreal>(3.0, std::clamp<qreal>(levels[i], 0, 1) * h);
        // A bar counts as played once progress reaches its middle: of 32 bars at 0.5, bar 15
        // (0.484) is played and bar 16 (0.516) is not.
        pen.setColor((qreal(i) + 0.5) / qreal(count) <= _progress ? _playedColor : _restColor);
        painter->setPen(pen);
        const qreal x = qreal(i) * w + w / 2;
        painter->drawLine(QPointF(x, (h - bar) / 2), QPointF(x, (h + bar) / 2));
    }
}
