#include "voice.h"

#include "models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {
constexpr double kLongestMs = 1e15; // some 31,000 years
// The recorder writes 40 bars of whole numbers: some 200 characters. A body far beyond that is
// not one of ours, and is refused before the parser spends time and memory on it (a body of
// millions of values would hold up every view that asks whether a message is a voice message).
constexpr qsizetype kLongestBody = 4096;
// A voice message's waveform has at most this many bars; a body with more is not one.
constexpr qsizetype kBars = 40;
} // namespace

QString VoiceInfo::encode() const {
    // Written by hand: a QJsonObject sorts its keys, and readers elsewhere expect "voice" first.
    QString text = QStringLiteral("{\"voice\":true,\"ms\":%1,\"wave\":[").arg(ms);
    for (qsizetype i = 0; i < wave.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        const double level = std::isnan(wave[i]) ? 0.0 : std::clamp(wave[i], 0.0, 1.0);
        text += QString::number(std::llround(level * 100));
    }
    return text + QStringLiteral("]}");
}

std::optional<VoiceInfo> VoiceInfo::of(const Message &message) {
    if (!message.isFile() || !message.mime() ||
        !message.mime()->startsWith(QLatin1String("audio/")))
        return std::nullopt;
    if (!message.body || !message.body->startsWith(QLatin1Char('{')) ||
        message.body->size() > kLongestBody)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(message.body->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject map = doc.object();
    if (map.value(QStringLiteral("voice")) != QJsonValue(true))
        return std::nullopt;
    VoiceInfo info;
    const QJsonValue ms = map.value(QStringLiteral("ms"));
    if (ms.isDouble()) {
        // A peer's number may be anything JSON can write: the length is kept between zero and
        // a bound far beyond any recording, where the conversion to an integer is defined.
        const double value = ms.toDouble();
        if (!std::isfinite(value))
            return std::nullopt;
        info.ms = static_cast<qint64>(std::clamp(value, 0.0, kLongestMs));
    } else if (!ms.isUndefined() && !ms.isNull()) {
        return std::nullopt;
    }
    const QJsonValue wave = map.value(QStringLiteral("wave"));
    if (wave.isArray()) {
        const QJsonArray levels = wave.toArray();
        if (levels.size() > kBars)
            return std::nullopt;
        for (const QJsonValue &level : levels) {
            if (!level.isDouble())
                return std::nullopt;
            info.wave.append(std::clamp(level.toDouble() / 100.0, 0.0, 1.0));
        }
    } else if (!wave.isUndefined() && !wave.isNull()) {
        return std::nullopt;
    }
    return info;
}

QString formatDuration(qint64 ms) {
    const qint64 s = std::llround(double(ms) / 1000.0);
    const qint64 minutes = s / 60;
    const qint64 seconds = std::abs(s % 60);
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}
