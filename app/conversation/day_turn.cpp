/*
 * Turns two moments of a wall clock, the end of the earliest presence window and the next local
 * midnight, into signals. Both classes take the clock as a function and arm a single-shot timer
 * through startUntil. Each timeout reads the clock again before it signals, since a wake may come
 * well before the moment.
 */
#include "day_turn.h"

#include "app_controller.h"

#include <QDateTime>
#include <QTime>

#include <algorithm>

namespace {
// The clock is looked at again at least this often.
constexpr qint64 kLongestWait = 3600 * 1000;
} // namespace

void startUntil(QTimer &timer, qint64 now, qint64 at) {
    // With five hours to go this waits 3,600,000 ms and the woken caller starts it again. A moment
    // already past waits 1 ms, so it is still reported through the event loop and not inside the
    // call. The upper bound also keeps the cast to int in range.
    timer.start(int(std::clamp<qint64>(at - now, 1, kLongestWait)));
}

PresenceLapse::PresenceLapse(QObject *parent) : QObject(parent) {
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    connect(&_timer, &QTimer::timeout, this, &PresenceLapse::_check);
}

void PresenceLapse::follow(std::function<qint64()> now) {
    _now = std::move(now);
    lapseAt(_at);
}

void PresenceLapse::lapseAt(std::optional<qint64> at) {
    // Kept even without a clock, so that a later follow can arm the timer for it.
    _at = at;
    if (!_now || !_at) {
        _timer.stop();
        return;
    }
    startUntil(_timer, _now(), *_at);
}

void PresenceLapse::watch(const AppController &controller) {
    // A contact counts as here this long after it was last seen (the controller's presence).
    constexpr qint64 kSeenWindowMs = 60000;
    const auto now = controller.environment().now;
    const qint64 at = now ? now() : 0;
    std::optional<qint64> next;
    for (const Contact &contact : controller.contacts) {
        const qint64 lapse = contact.lastSeen + kSeenWindowMs;
        // Looks for the earliest window end still ahead. At 100,000, contacts last seen at 30,000,
        // 70,000 and 90,000 have ends at 90,000, 130,000 and 150,000: the first is over and
        // 130,000 is taken. A lastSeen of 0 opens no window.
        if (contact.lastSeen > 0 && lapse > at && (!next || lapse < *next))
            next = lapse;
    }
    // Set directly, since follow would first arm the timer for the old moment.
    _now = now;
    lapseAt(next);
}

void PresenceLapse::_check() {
    if (!_now || !_at)
        return;
    if (_now() < *_at) {
        startUntil(_timer, _now(), *_at);
        return;
    }
    // Cleared before the signal, so that a handler may set the next moment by watch or lapseAt
    // without losing it here.
    _at.reset();
    emit lapsed();
}

DayTurn::DayTurn(QObject *parent) : QObject(parent) {
    _timer.setSingleShot(true);
    // A coarse timer may fire minutes early on a wait of hours.
    _timer.setTimerType(Qt::PreciseTimer);
    connect(&_timer, &QTimer::timeout, this, &DayTurn::_check);
}

void DayTurn::follow(std::function<qint64()> now) {
    _now = std::move(now);
    _timer.stop();
    if (!_now)
        return;
    _day = QDateTime::fromMSecsSinceEpoch(_now()).date();
    _schedule();
}

void DayTurn::_check() {
    if (!_now)
        return;
    const QDate today = QDateTime::fromMSecsSinceEpoch(_now()).date();
    // Any other date counts, also an earlier one after the clock was set back.
    const bool changed = today != _day;
    _day = today;
    // The next wait starts before the signal, so a handler that calls follow with another clock,
    // or none, has the last word.
    _schedule();
    if (changed)
        emit turned();
}

void DayTurn::_schedule() {
    const qint64 now = _now();
    // Built from the next calendar date rather than by adding 24 hours, which would miss midnight
    // on a day of 23 or 25 hours.
    const qint64 midnight =
        QDateTime(QDateTime::fromMSecsSinceEpoch(now).date().addDays(1), QTime(0, 0))
            .toMSecsSinceEpoch();
    startUntil(_timer, now, midnight);
}
