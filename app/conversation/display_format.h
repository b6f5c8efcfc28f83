#pragma once

// The short texts that screens show for sizes, times, typing, disappearing timers, messages and
// transfers. Every screen goes through these, so a size or a time reads the same everywhere.
// None of them keeps state; all texts are English. Numbers are plain digits without grouping,
// and a value shown with k decimals is rounded to the nearest, halves away from zero, in
// integer arithmetic: a binary fraction can round a half down (1,005,000,000 bytes to "1.00 GB").

#include "app_controller.h"
#include "counted.h"
#include "models.h"
#include "shown_name.h"

#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QtQml/qqmlregistration.h>

#include <optional>

// Decimal units (1 KB = 1000 bytes): "999 bytes", "512 KB", "4.2 MB", "250 MB", "1.50 GB".
QString formatBytes(qint64 bytes);
// A real size (a speed in bytes per second) is first rounded to whole bytes; not a number or
// infinite gives the empty text.
QString formatBytes(double bytes);

// "7 Mar 2025, 09:05" in the device's time zone, or in `zone`.
QString formatFullTime(qint64 ms);
QString formatFullTime(qint64 ms, const QTimeZone &zone);

// For lists: "09:05" on today's date, "Yesterday" on the calendar day before, else "7/3". The
// moment is read in the time zone of `now`; the first form takes the device's clock and zone.
// Yesterday is a date, not 24 hours back, so a day of 23 or 25 hours (a clock change) does not
// move it.
QString formatTime(qint64 ms);
QString formatTime(qint64 ms, const QDateTime &now);
// For the dates of files and of syncs, which may lie years back: as formatTime, but a date in
// another year than that of `now` carries its year, "7/3/2023", so that it is not read as this
// year's.
QString formatFileTime(qint64 ms, const QDateTime &now);

// What the chats list and the chat header say while someone types; none when nobody does.
std::optional<QString> typingLabel(const QStringList &names, bool group);

// A disappearing time of a positive number of seconds: "1 week", "2 days", "25 hours", "1 hour".
QString timerLabel(qint64 seconds);
// Follows the name of whoever changed the timer: "turned off disappearing messages" below one
// second, else "turned on disappearing messages · 1 hour".
QString timerSentence(qint64 seconds);

// shownName (a name someone else chose, as screens show it) comes with "shown_name.h".

// One line that stands for a message in a quote or the forward sheet.
QString snippetOf(const Message &message);
// The second line of a chats-list row; `controller` names the author when the message does not.
QString previewOf(const AppController &controller, const Message &message, bool group);

// A transfer's progress as a share from 0 to 1, and as a whole percentage from 0 to 100 (rounded
// down). A peer may announce a size smaller than what it then sends: the share stays at 1 rather
// than overrunning the bar. No size (0 or less) gives 0.
double transferShare(qint64 progress, qint64 size);
int transferPercent(qint64 progress, qint64 size);
// Seconds until the transfer completes at `speed` bytes per second: never below 0, and not a
// number while no speed above 0 is known.
double transferSecondsLeft(qint64 progress, qint64 size, double speed);
// The time left of a transfer: "42s", "12 min", "2 h 5 min"; the empty text while it is not a
// number or infinite. The seconds are rounded up first, so 59.5 s reads "1 min".
QString transferLeft(double seconds);

// The helpers for QML: `Format.formatBytes(size)` and so on. Messages are named by id and found
// through the controller, since QML holds no Message of its own; an id that the controller does
// not hold gives the empty text.
class Format : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Format(QObject *parent = nullptr);

    Q_INVOKABLE QString formatBytes(double bytes) const;
    Q_INVOKABLE QString shownName(const QString &name) const;
    Q_INVOKABLE QString formatFullTime(double ms) const;
    Q_INVOKABLE QString formatTime(double ms) const;
    // On the clock of a controller that does not run on the device's (tests): its now in ms.
    Q_INVOKABLE QString formatTime(double ms, double nowMs) const;
    // null when nobody is typing.
    Q_INVOKABLE QJSValue typingLabel(const QStringList &names, bool group) const;
    Q_INVOKABLE QString timerLabel(double seconds) const;
    Q_INVOKABLE QString timerSentence(double seconds) const;
    Q_INVOKABLE QString snippetOf(AppController *controller, const QString &messageId) const;
    Q_INVOKABLE QString previewOf(AppController *controller, const QString &messageId,
                                  bool group) const;
    Q_INVOKABLE double transferShare(double progress, double size) const;
    Q_INVOKABLE int transferPercent(double progress, double size) const;
    Q_INVOKABLE double transferSecondsLeft(double progress, double size, double speed) const;
    Q_INVOKABLE QString transferLeft(double seconds) const;
    // "1 message", "2 messages": the count with the noun for one or for any other number.
    Q_INVOKABLE QString counted(double n, const QString &one, const QString &many) const;
};
