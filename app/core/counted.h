#pragma once

#include <QString>

// A number of things as screens and the activity log say it: "1 message", "0 messages",
// "2 messages". English takes the singular for one alone, so "1 messages for 1 people" never
// reads off a screen or a log line.
inline QString counted(qint64 n, const QString &one, const QString &many) {
    return QString::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}
