#pragma once

#include <QList>
#include <QString>

#include <optional>

struct Message;

// What the body of a voice message's "file" item says about the recording.
struct VoiceInfo {
    qint64 ms = 0;      // length of the recording
    QList<double> wave; // levels from 0 to 1

    // {"voice": true, "ms", "wave": levels as whole numbers 0..100} as compact JSON text.
    QString encode() const;
    // The voice information of an audio "file" item whose body says it is a voice message.
    static std::optional<VoiceInfo> of(const Message &message);
};

// "m:ss" from milliseconds (seconds rounded, halves away from zero); 65,000 ms gives "1:05".
QString formatDuration(qint64 ms);
