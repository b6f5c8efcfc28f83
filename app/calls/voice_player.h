#pragma once

#include <QAudioOutput>
#include <QCoro/QCoroTask>
#include <QMediaPlayer>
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

    // Plays, pauses or resumes the message; nothing while its file has not arrived.
    QCoro::Task<> toggle(Message message);
    // Jumps to `fraction` of `totalMs`, starting the message first when it is not the current one.
    QCoro::Task<> seek(Message message, qint64 totalMs, double fraction);
    // Stops when the message is the one loaded (it was deleted or expired).
    QCoro::Task<> stopIfPlaying(QString messageId);

    const QMediaPlayer &mediaPlayer() const { return _player; }

signals:
    void changed();

private:
    VoicePlayer();
    void _reset();
    void _applySeek();

    QMediaPlayer _player;
    QAudioOutput _output;
    std::optional<QString> _current;
    bool _playing = false;
    qint64 _position = 0;
    // A jump asked for before the file was loaded; applied once it is.
    std::optional<qint64> _pendingSeek;
};
