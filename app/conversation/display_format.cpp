/*
 * Builds the display texts in free functions and wraps them for QML in Format. Integer helpers do
 * the rounding, and onClockOf puts a moment on the same clock as "now" before dates are compared.
 * QML hands over numbers as doubles, so most wrappers go through wholeNumber first, which holds
 * them to the range of qint64 and singles out values that are not finite. Message texts go through
 * snippetOf or previewOf, which test the kinds of a message in a fixed order, as the first match
 * decides.
 */
#include "display_format.h"

#include "calls/voice.h"

#include <QCoreApplication>
#include <QtQml/qqml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// n / divisor to the nearest whole number, halves away from zero, for n >= 0 and divisor > 0.
// Written so that no intermediate value can overflow.
qint64 roundedDivision(qint64 n, qint64 divisor) {
    const qint64 quotient = n / divisor;
    const qint64 remainder = n % divisor;
    // Compares the remainder with what is left to the next multiple instead of doubling it, which
    // could overflow. For 1,005,000,000 / 10,000,000 the quotient is 100 and both sides are
    // 5,000,000, so the half goes up to 101.
    return remainder >= divisor - remainder ? quotient + 1 : quotient;
}

// n / unit with exactly `decimals` digits after the point, for n >= 0.
QString fixed(qint64 n, qint64 unit, int decimals) {
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    // The unit must be a multiple of the scale, or this division would lose part of it. Two
    // decimals of 1,005,000,000 in units of 1,000,000,000 give a scale of 100 and a scaled value
    // of 101.
    const qint64 scaled = roundedDivision(n, unit / scale);
    QString text = QString::number(scaled / scale);
    // The remainder is padded with zeros to the full number of decimals: 101 at scale 100 leaves
    // 1, which must read "1.01" and not "1.1".
    if (decimals > 0)
        text += QLatin1Char('.') +
                QStringLiteral("%1").arg(scaled % scale, decimals, 10, QLatin1Char('0'));
    return text;
}

// A real number to the nearest whole one, halves away from zero, held to the range of qint64;
// none for not a number and the infinities.
std::optional<qint64> wholeNumber(double value) {
    if (!std::isfinite(value))
        return std::nullopt;
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit)
        return std::numeric_limits<qint64>::max();
    // Strictly below, since -2^63 itself still fits in qint64.
    if (value < -limit)
        return std::numeric_limits<qint64>::min();
    const double rounded = std::round(value);
    if (rounded >= limit)
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(rounded);
}

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString clockText(const QTime &time) {
    return twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute());
}

// The moment `ms` on the clock that `now` is read on: the same zone, offset or local time.
QDateTime onClockOf(qint64 ms, const QDateTime &now) {
    // The date of a moment depends on the clock it is read on: 23:30 UTC is already 01:30 of the
    // next day at two hours ahead. Reading both on one clock keeps "today" and "Yesterday" true
    // for the caller's zone.
    switch (now.timeSpec()) {
    case Qt::TimeZone:
        return QDateTime::fromMSecsSinceEpoch(ms, now.timeZone());
    case Qt::OffsetFromUTC:
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, now.offsetFromUtc());
    case Qt::UTC:
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    case Qt::LocalTime:
        break;
    }
    return QDateTime::fromMSecsSinceEpoch(ms);
}

QString fullTimeText(const QDateTime &at) {
    static const std::array<const char *, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = at.date();
    // An invalid date has month 0, which would index before the start of the table.
    if (!date.isValid())
        return {};
    return QString::number(date.day()) + QLatin1Char(' ') +
           QLatin1String(months[std::size_t(date.month() - 1)]) + QLatin1Char(' ') +
           QString::number(date.year()) + QStringLiteral(", ") + clockText(at.time());
}

// A name a peer sent may be empty; that says no more than no name.
std::optional<QString> given(const std::optional<QString> &text) {
    if (text && !text->isEmpty())
        return text;
    return std::nullopt;
}

// The text of a message that is neither a file nor deleted: the newest edit wins.
QString textOf(const Message &message) {
    // The presence of an edit decides, not its content: an edit to an empty text still replaces
    // the body.
    if (message.extras().editedText)
        return *message.extras().editedText;
    return message.body.value_or(QString());
}

// Null without a controller, so callers need only test the message. The shared pointer keeps the
// message alive while its text is built.
std::shared_ptr<Message> heldBy(const AppController *controller, const QString &messageId) {
    return controller ? controller->messageById(messageId) : nullptr;
}

} // namespace

// The largest unit is tried first, with fewer decimals as the number before the point grows.
// 4,250,000 falls to the one-decimal MB case: 42 steps of 100,000 with 50,000 left over round up
// to "4.3 MB". A negative count passes every test and is written in plain bytes, so fixed never
// gets one.
QString formatBytes(qint64 n) {
    if (n >= 1'000'000'000)
        return fixed(n, 1'000'000'000, 2) + QStringLiteral(" GB");
    if (n >= 100'000'000)
        return fixed(n, 1'000'000, 0) + QStringLiteral(" MB");
    if (n >= 1'000'000)
        return fixed(n, 1'000'000, 1) + QStringLiteral(" MB");
    if (n >= 1000)
        return fixed(n, 1000, 0) + QStringLiteral(" KB");
    return QString::number(n) + QStringLiteral(" bytes");
}

QString formatBytes(double bytes) {
    const auto whole = wholeNumber(bytes);
    // The dereferenced value is a qint64, which selects the integer overload and not this function
    // again.
    return whole ? formatBytes(*whole) : QString();
}

QString formatFullTime(qint64 ms) {
    return fullTimeText(QDateTime::fromMSecsSinceEpoch(ms));
}

QString formatFullTime(qint64 ms, const QTimeZone &zone) {
    return fullTimeText(QDateTime::fromMSecsSinceEpoch(ms, zone));
}

QString formatTime(qint64 ms) {
    return formatTime(ms, QDateTime::currentDateTime());
}

QString formatTime(qint64 ms, const QDateTime &now) {
    const QDateTime at = onClockOf(ms, now);
    const QDate date = at.date();
    const QDate today = now.date();
    if (date == today)
        return clockText(at.time());
    if (date == today.addDays(-1))
        return QStringLiteral("Yesterday");
    // Also taken by a moment on a later date than today, such as one from a sender whose clock
    // runs ahead.
    return QString::number(date.day()) + QLatin1Char('/') + QString::number(date.month());
}

QString formatFileTime(qint64 ms, const QDateTime &now) {
    const QString text = formatTime(ms, now);
    const QDate date = onClockOf(ms, now).date();
    // Today and yesterday need no year; "Yesterday" on the first of January is last year's.
    if (date.year() == now.date().year() || date == now.date().addDays(-1))
        return text;
    // Only the day and month form gets this far. On 5 January 2025 a moment of 31 December 2024
    // came back as "31/12" and becomes "31/12/2024".
    return text + QLatin1Char('/') + QString::number(date.year());
}

std::optional<QString> typingLabel(const QStringList &names, bool group) {
    if (names.isEmpty())
        return std::nullopt;
    // A one-to-one chat has only one other person, so the name would add nothing.
    if (!group)
        return QStringLiteral("typing…");
    if (names.size() == 1)
        return shownName(names.first()) + QStringLiteral(" is typing…");
    if (names.size() == 2)
        return shownName(names.at(0)) + QStringLiteral(" and ") + shownName(names.at(1)) +
               QStringLiteral(" are typing…");
    // From three on only the number is given, which keeps the line short however many type.
    return QString::number(names.size()) + QStringLiteral(" people are typing…");
}

QString timerLabel(qint64 seconds) {
    constexpr qint64 week = 604800;
    constexpr qint64 day = 86400;
    // Weeks are tested before days because every whole week is also a number of whole days:
    // 1,209,600 reads "2 weeks" and not "14 days". 691,200 is no whole week and goes on to read "8
    // days".
    if (seconds % week == 0) {
        const qint64 weeks = seconds / week;
        return weeks == 1 ? QStringLiteral("1 week") : QString::number(weeks) + " weeks";
    }
    if (seconds % day != 0) {
        // Rounds to the nearest hour: 5,400 leaves a remainder of 1,800, exactly half, and becomes
        // 2 hours, while 90,000 gives 25. The sign is taken off first because roundedDivision
        // works only from 0 up. Whatever rounds below 2, such as 600 seconds, reads "1 hour".
        const qint64 hours =
            seconds < 0 ? -roundedDivision(-seconds, 3600) : roundedDivision(seconds, 3600);
        return hours > 1 ? QString::number(hours) + " hours" : QStringLiteral("1 hour");
    }
    const qint64 days = seconds / day;
    return days == 1 ? QStringLiteral("1 day") : QString::number(days) + " days";
}

QString timerSentence(qint64 seconds) {
    if (seconds < 1)
        return QStringLiteral("turned off disappearing messages");
    return QStringLiteral("turned on disappearing messages · ") + timerLabel(seconds);
}

// Deletion is tested first, so that neither the text nor the kind of a deleted message shows.
// Voice comes before the file test: where both hold, the length is shown instead of the file name.
QString snippetOf(const Message &message) {
    if (message.deleted)
        return QStringLiteral("Deleted message");
    if (const auto voice = VoiceInfo::of(message))
        return QStringLiteral("🎤 Voice message (") + formatDuration(voice->ms) + QLatin1Char(')');
    if (message.isFile()) {
        if (message.isImage())
            return QStringLiteral("📷 Photo");
        if (message.isVideo())
            return QStringLiteral("🎬 Video");
        return QStringLiteral("📎 ") +
               shownName(given(message.fileName()).value_or(QStringLiteral("File")));
    }
    // textOf returns a copy, so turning line breaks into spaces leaves the message itself
    // unchanged.
    return textOf(message).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

QString previewOf(const AppController &controller, const Message &message, bool group) {
    // Names the author in this order: this device, the name the message carries, then the
    // controller's name for the sender's id or, without one, for the conversation's id. It runs
    // only in the branches that need a name.
    const auto who = [&] {
        if (message.outgoing)
            return QStringLiteral("You");
        if (const auto name = given(message.senderName))
            return shownName(*name);
        return shownName(controller.nameOf(message.senderId.value_or(message.conv)));
    };
    // Events and timer changes are whole sentences with the author as subject, so they return
    // before the prefixes below: "You: " in front of "turned off disappearing messages" would not
    // read as one.
    if (message.isEvent())
        return who() + QLatin1Char(' ') + message.body.value_or(QString());
    if (message.isTimer())
        return who() + QLatin1Char(' ') + timerSentence(message.timerSeconds());
    // Must precede the content below, which would otherwise still show the text or file name of a
    // deleted message.
    if (message.deleted)
        return message.outgoing ? QStringLiteral("You deleted a message")
                                : QStringLiteral("Message deleted");
    // The call's record words its own line from the kind of chat and the direction, so no author
    // is put before it.
    if (const auto record = message.call())
        return record->label(group, message.outgoing);

    QString content;
    // The same order of kinds as in snippetOf, voice before file and image before video, but
    // without the symbols.
    if (const auto voice = VoiceInfo::of(message))
        content = QStringLiteral("Voice message (") + formatDuration(voice->ms) + QLatin1Char(')');
    else if (message.isFile())
        content = message.isImage() ? QStringLiteral("Photo")
                  : message.isVideo()
                      ? QStringLiteral("Video")
                      : shownName(given(message.fileName()).value_or(QStringLiteral("File")));
    else
        content = textOf(message);

    // An own message is marked in every chat. Another person's gets the author only in a group; in
    // a one-to-one chat the content stands alone.
    if (message.outgoing)
        return QStringLiteral("You: ") + content;
    if (group)
        return who() + QStringLiteral(": ") + content;
    return content;
}

double transferShare(qint64 progress, qint64 size) {
    if (size <= 0 || progress <= 0)
        return 0.0;
    if (progress >= size)
        return 1.0;
    // Both are above 0 here and progress is below size, so the share lies between 0 and 1 with no
    // division by zero.
    return double(progress) / double(size);
}

int transferPercent(qint64 progress, qint64 size) {
    if (size <= 0 || progress <= 0)
        return 0;
    if (progress >= size)
        return 100;
    // progress < size here, so the quotient is below 100; the product needs more than 64 bits
    // only for sizes beyond 92 petabytes, but a peer names the size.
    return int(static_cast<__int128>(progress) * 100 / size);
}

double transferSecondsLeft(qint64 progress, qint64 size, double speed) {
    if (!std::isfinite(speed) || !(speed > 0))
        return std::numeric_limits<double>::quiet_NaN();
    // Converted to double before subtracting, so no pair of 64-bit values overflows, and held at 0
    // once progress passes the size. With 500 of 2,000 bytes done at 300 bytes per second, 5
    // seconds are left.
    return std::max(0.0, double(size) - double(progress)) / speed;
}

QString transferLeft(double seconds) {
    if (!std::isfinite(seconds))
        return {};
    // More than a million years does not need to read exactly; it only must not overflow.
    constexpr double longest = 4e13;
    // The clamp must come before the cast, since converting a double outside the range of qint64
    // is undefined. A negative time becomes 0 and reads "0s".
    const qint64 s = qint64(std::ceil(std::clamp(seconds, 0.0, longest)));
    if (s < 60)
        return QString::number(s) + QLatin1Char('s');
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral(" min");
    // The remainder is taken before the division by 60: 7,500 seconds are 2 hours with 300 seconds
    // over, which gives "2 h 5 min". Seconds beyond the last full minute are dropped.
    return QString::number(s / 3600) + QStringLiteral(" h ") + QString::number(s % 3600 / 60) +
           QStringLiteral(" min");
}

Format::Format(QObject *parent) : QObject(parent) {}

QString Format::formatBytes(double bytes) const {
    // The leading :: is needed in these wrappers: the member hides the free function of the same
    // name, and without it this call would recurse without end.
    return ::formatBytes(bytes);
}

QString Format::shownName(const QString &name) const {
    return ::shownName(name);
}

QString Format::formatFullTime(double ms) const {
    const auto whole = wholeNumber(ms);
    // A date in QML may be NaN, for example from an undefined property; it gives the empty text
    // instead of a made-up moment.
    return whole ? ::formatFullTime(*whole) : QString();
}

QString Format::formatTime(double ms) const {
    const auto whole = wholeNumber(ms);
    return whole ? ::formatTime(*whole) : QString();
}

QString Format::formatTime(double ms, double nowMs) const {
    const auto whole = wholeNumber(ms);
    const auto now = wholeNumber(nowMs);
    // Now is placed in the device's time zone, so the day turns at local midnight even when the
    // caller supplies the clock. Either value not finite gives the empty text.
    return whole && now ? ::formatTime(*whole, QDateTime::fromMSecsSinceEpoch(*now)) : QString();
}

QJSValue Format::typingLabel(const QStringList &names, bool group) const {
    const auto label = ::typingLabel(names, group);
    return label ? QJSValue(*label) : QJSValue(QJSValue::NullValue);
}

QString Format::timerLabel(double seconds) const {
    const auto whole = wholeNumber(seconds);
    return whole ? ::timerLabel(*whole) : QString();
}

QString Format::timerSentence(double seconds) const {
    // A value that is not finite counts as 0 and so reads as turned off.
    return ::timerSentence(wholeNumber(seconds).value_or(0));
}

QString Format::snippetOf(AppController *controller, const QString &messageId) const {
    const auto message = heldBy(controller, messageId);
    return message ? ::snippetOf(*message) : QString();
}

QString Format::previewOf(AppController *controller, const QString &messageId, bool group) const {
    const auto message = heldBy(controller, messageId);
    // A message is found only through a controller, so the controller needs no test of its own
    // before it is dereferenced.
    return message ? ::previewOf(*controller, *message, group) : QString();
}

double Format::transferShare(double progress, double size) const {
    // Not finite counts as 0, and the free function answers a progress or size of 0 with an empty
    // bar.
    return ::transferShare(wholeNumber(progress).value_or(0), wholeNumber(size).value_or(0));
}

int Format::transferPercent(double progress, double size) const {
    return ::transferPercent(wholeNumber(progress).value_or(0), wholeNumber(size).value_or(0));
}

double Format::transferSecondsLeft(double progress, double size, double speed) const {
    // The speed stays a double: rounding would turn a rate below half a byte per second into 0,
    // and the free function handles values that are not finite itself.
    return ::transferSecondsLeft(wholeNumber(progress).value_or(0), wholeNumber(size).value_or(0),
                                 speed);
}

QString Format::transferLeft(double seconds) const {
    return ::transferLeft(seconds);
}

QString Format::counted(double n, const QString &one, const QString &many) const {
    return ::counted(qint64(n), one, many);
}
