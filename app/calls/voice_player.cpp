#include "voice_player.h"

#include "models.h"

#include <QCoreApplication>
#include <QUrl>

#include <cmath>

namespace {
VoicePlayer *made = nullptr;
}

VoicePlayer *VoicePlayer::instance() {
    if (!made) {
        made = new VoicePlayer;
        // Owned by the application, so that it goes before Qt Multimedia's own teardown.
        made->setParent(QCoreApplication::instance());
        QObject::connect(made, &QObject::destroyed, [] { made = nullptr; });
    }
    return made;
}

VoicePlayer *VoicePlayer::existing() {
    return made;
}

VoicePlayer::VoicePlayer() {
    _player.setAudioOutput(&_output);
    connect(&_player, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        if (!_current || _pendingSeek)
            return;
        _position = position;
        emit changed();
    });
    connect(&_player, &QMediaPlayer::mediaStatusChanged, this,
            [this](QMediaPlayer::MediaStatus status) {
                if (!_current)
                    return;
                if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)
                    _applySeek();
                else if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
                    _reset();
            });
    // A file that cannot be played ends like one played to its end.
    connect(&_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError && _current)
            _reset();
    });
}

void VoicePlayer::_reset() {
    _player.stop();
    _current.reset();
    _playing = false;
    _position = 0;
    _pendingSeek.reset();
    emit changed();
}

void VoicePlayer::_applySeek() {
    if (!_pendingSeek)
        return;
    const qint64 to = *std::exchange(_pendingSeek, std::nullopt);
    _player.setPosition(to);
    _position = to;
    emit changed();
}

QCoro::Task<> VoicePlayer::toggle(Message message) {
    if (!message.filePath())
        co_return;
    if (_current == message.id) {
        if (_playing)
            _player.pause();
        else
            _player.play();
        _playing = !_playing;
    } else {
        _player.stop();
        _pendingSeek.reset();
        _current = message.id;
        _position = 0;
        _player.setSource(QUrl::fromLocalFile(*message.filePath()));
        _player.play();
        _playing = true;
    }
    emit changed();
}

QCoro::Task<> VoicePlayer::seek(Message message, qint64 totalMs, double fraction) {
    if (_current != message.id)
        co_await toggle(message);
    if (_current != message.id)
        co_return;
    const qint64 to = std::llround(fraction * double(totalMs));
    const auto status = _player.mediaStatus();
    if (status == QMediaPlayer::LoadingMedia || status == QMediaPlayer::NoMedia) {
        _pendingSeek = to;
        _position = to;
        emit changed();
        co_return;
    }
    _player.setPosition(to);
    _position = to;
    emit changed();
}

QCoro::Task<> VoicePlayer::stopIfPlaying(QString messageId) {
    if (_current == messageId)
        _reset();
    co_return;
}
