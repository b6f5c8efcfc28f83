#pragma once

// What the parts of the relay share among themselves; not seen outside this folder.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace relaykit {
inline constexpr qint64 kMiB = 1048576;
inline constexpr auto kConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kMessageTimeout = std::chrono::seconds(10);
inline constexpr auto kFileTimeout = std::chrono::seconds(30);

// The relay went (its device is closing) while one of its tasks waited for the index to be
// written: that task ends without touching it again.
struct RelayClosed : std::runtime_error {
    RelayClosed() : std::runtime_error("the relay closed") {}
};

inline const QString kText = QStringLiteral("text");
inline const QString kFile = QStringLiteral("file");
inline const QString kMessageKind = QStringLiteral("message");

inline std::optional<QString> textOf(const QJsonObject &map, const char *key) {
    const QJsonValue value = map.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

inline std::optional<qint64> integerOf(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::abs(number) > 9.0e15 || std::floor(number) != number)
        return std::nullopt;
    return static_cast<qint64>(number);
}

inline std::optional<qint64> integerOf(const QJsonObject &map, const char *key) {
    return integerOf(map.value(QLatin1String(key)));
}
} // namespace relaykit
