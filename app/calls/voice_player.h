#pragma once

#include "audio_file_player.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

struct Message;

// The one player of voice messages in the process: starting one message stops any other. It is
// made on first use and lives as long as the process. changed() follows every change of what is
// loaded, whether it plays, and the position.
class VoicePlayer : public QObject {
    Q_OBJECT
public:
    static VoicePlayer *instance();
    // The instance when it was made, else null: nothing can be playing before it exists.
    static VoicePlayer *existing();

    std::optional<QString> current() const { return _current; }
    bool playing() const { return _playing; }
    qint64 position() const { return _position; } // milliseconds
    // The length of the current message's file, once it is loaded.
    std::optional<qint64> duration() const;

    // Plays, pauses or resumes the message; nothing while its file has not arrived.
    QCoro::Task<> toggle(Message message);
    // Jumps to `fraction` of `totalMs`, starting the message first when it is not the current one.
    QCoro::Task<> seek(Message message, qint64 totalMs, double fraction);
    // Stops when the message is the one loaded (it was deleted or expired).
    QCoro::Task<> stopIfPlaying(QString messageId);

    const AudioFilePlayer &audio() const { return _audio; }

    // The length of a voice message's file (an .m4a, or any MP4 file) as its movie header states
    // it, in whole milliseconds; none when the file cannot be read or has no such header. Only
    // box headers are read, a few small reads whatever the file's size.
    static std::optional<qint64> lengthOf(const QString &path);

signals:
    void changed();

private:
    VoicePlayer();
    void _reset();
    void _start(const Message &message, qint64 fromMs);

    AudioFilePlayer _audio;
    std::optional<QString> _current;
    bool _playing = false;
    qint64 _position = 0;
};
