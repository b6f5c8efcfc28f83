#include "voice.h"

#include "models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

QString VoiceInfo::encode() const {
    QJsonArray levels;
    for (const double level : wave)
        levels.append(static_cast<qint64>(std::llround(std::clamp(level, 0.0, 1.0) * 100)));
    const QJsonObject map{{QStringLiteral("voice"), true},
                          {QStringLiteral("ms"), ms},
                          {QStringLiteral("wave"), levels}};
    return QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact));
}

std::optional<VoiceInfo> VoiceInfo::of(const Message &message) {
    if (!message.isFile() || !message.mime || !message.mime->startsWith(QLatin1String("audio/")))
        return std::nullopt;
    if (!message.body || !message.body->startsWith(QLatin1Char('{')))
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
    if (ms.isDouble())
        info.ms = static_cast<qint64>(ms.toDouble());
    else if (!ms.isUndefined() && !ms.isNull())
        return std::nullopt;
    const QJsonValue wave = map.value(QStringLiteral("wave"));
    if (wave.isArray()) {
        for (const QJsonValue &level : wave.toArray()) {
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
