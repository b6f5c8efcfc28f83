#include "day_turn.h"

#include <QDateTime>
#include <QTime>

#include <algorithm>

namespace {
// A timer runs on the monotonic clock, which stands still while the machine sleeps and does not
// follow a change of the wall clock: the date is looked at again at least this often.
constexpr qint64 kLongestWait = 3600 * 1000;
} // namespace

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
    const bool changed = today != _day;
    _day = today;
    _schedule();
    if (changed)
        emit turned();
}

void DayTurn::_schedule() {
    const qint64 now = _now();
    const qint64 midnight =
        QDateTime(QDateTime::fromMSecsSinceEpoch(now).date().addDays(1), QTime(0, 0))
            .toMSecsSinceEpoch();
    _timer.start(int(std::clamp<qint64>(midnight - now, 1, kLongestWait)));
}
