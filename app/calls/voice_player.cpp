#include "voice_player.h"

#include "models.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cmath>

namespace {
VoicePlayer *made = nullptr;
}

namespace {
constexpr quint64 kLongestSeconds = quint64(1e12); // far beyond any recording

// One box of an MP4 file: where its content starts and ends, and its four-letter type.
struct Box {
    QByteArray type;
    qint64 content = 0;
    qint64 end = 0;
};

quint64 bigEndian(const QByteArray &bytes, qsizetype from, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | quint8(bytes[from + i]);
    return value;
}

// The box that starts at `at` within [at, limit), or none when its header does not fit there.
std::optional<Box> boxAt(QFile &file, qint64 at, qint64 limit) {
    if (at + 8 > limit || !file.seek(at))
        return std::nullopt;
    const QByteArray head = file.read(16);
    if (head.size() < 8)
        return std::nullopt;
    quint64 size = bigEndian(head, 0, 4);
    qint64 header = 8;
    if (size == 1) {
        if (head.size() < 16)
            return std::nullopt;
        size = bigEndian(head, 8, 8);
        header = 16;
    } else if (size == 0) {
        size = quint64(limit - at); // to the end of what holds it
    }
    if (size < quint64(header) || size > quint64(limit - at))
        return std::nullopt;
    return Box{head.mid(4, 4), at + header, at + qint64(size)};
}

// The first box of `type` among the boxes in [from, limit); a few hundred at most are looked at.
std::optional<Box> findBox(QFile &file, qint64 from, qint64 limit, const char *type) {
    for (int i = 0; i < 256; ++i) {
        const auto box = boxAt(file, from, limit);
        if (!box)
            return std::nullopt;
        if (box->type == type)
            return box;
        from = box->end;
    }
    return std::nullopt;
}
} // namespace

std::optional<qint64> VoicePlayer::lengthOf(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto movie = findBox(file, 0, file.size(), "moov");
    if (!movie)
        return std::nullopt;
    const auto header = findBox(file, movie->content, movie->end, "mvhd");
    if (!header || !file.seek(header->content))
        return std::nullopt;
    // Version 0: 32-bit times, time scale and duration; version 1: 64-bit times and duration.
    const QByteArray fields = file.read(std::min<qint64>(32, header->end - header->content));
    if (fields.isEmpty())
        return std::nullopt;
    const bool wide = quint8(fields[0]) == 1;
    const qsizetype scaleAt = wide ? 20 : 12;
    const int durationSize = wide ? 8 : 4;
    if (fields.size() < scaleAt + 4 + durationSize)
        return std::nullopt;
    const quint64 scale = bigEndian(fields, scaleAt, 4);
    const quint64 duration = bigEndian(fields, scaleAt + 4, durationSize);
    const quint64 unknown = wide ? ~quint64(0) : 0xffffffffu;
    if (scale == 0 || duration == unknown)
        return std::nullopt;
    // Whole milliseconds, rounded down as GStreamer reports them, in integers that cannot
    // overflow: the remainder is below the 32-bit scale.
    const quint64 seconds = duration / scale;
    if (seconds >= kLongestSeconds)
        return qint64(kLongestSeconds * 1000);
    return qint64(seconds * 1000 + (duration % scale) * 1000 / scale);
}

VoicePlayer *VoicePlayer::instance() {
    if (!made) {
        made = new VoicePlayer;
        // Owned by the application, so that its pipeline stops while the application is whole.
        made->setParent(QCoreApplication::instance());
        QObject::connect(made, &QObject::destroyed, [] { made = nullptr; });
    }
    return made;
}

VoicePlayer *VoicePlayer::existing() {
    return made;
}

VoicePlayer::VoicePlayer() {
    connect(&_audio, &AudioFilePlayer::positionChanged, this, [this](qint64 position) {
        if (!_current || position == _position)
            return;
        _position = position;
        emit changed();
    });
    connect(&_audio, &AudioFilePlayer::durationChanged, this, [this] {
        if (_current)
            emit changed();
    });
    connect(&_audio, &AudioFilePlayer::finished, this, [this] {
        if (_current)
            _reset();
    });
    // A file that cannot be played ends like one played to its end.
    connect(&_audio, &AudioFilePlayer::failed, this, [this] {
        if (_current)
            _reset();
    });
}

std::optional<qint64> VoicePlayer::duration() const {
    return _current ? _audio.duration() : std::nullopt;
}

void VoicePlayer::_reset() {
    _audio.stop();
    _current.reset();
    _playing = false;
    _position = 0;
    emit changed();
}

void VoicePlayer::_start(const Message &message, qint64 fromMs) {
    _audio.stop();
    _current = message.id;
    _position = fromMs;
    _playing = true;
    _audio.play(*message.filePath(), fromMs);
}

QCoro::Task<> VoicePlayer::toggle(Message message) {
    if (!message.filePath())
        co_return;
    if (_current == message.id) {
        if (_playing)
            _audio.pause();
        else
            _audio.resume();
        _playing = !_playing;
    } else {
        _start(message, 0);
    }
    emit changed();
}

QCoro::Task<> VoicePlayer::seek(Message message, qint64 totalMs, double fraction) {
    if (!message.filePath())
        co_return;
    const qint64 to = std::max<qint64>(0, std::llround(fraction * double(totalMs)));
    if (_current != message.id) {
        // Started right at the tapped point rather than from the beginning and moved there: the
        // file is loaded, the jump made, and only then does any sound come.
        _start(message, to);
    } else {
        _audio.seek(to);
        _position = to;
    }
    emit changed();
    co_return;
}

QCoro::Task<> VoicePlayer::stopIfPlaying(QString messageId) {
    if (_current == messageId)
        _reset();
    co_return;
}
