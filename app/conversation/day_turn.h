#pragma once

// Lists say "09:05" today and "Yesterday" the day after; nothing about a row changes at midnight,
// so the lists are told when the local date turns and read their times again.

#include <QDate>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

// Starts the timer for the moment `at` of the clock `now` gives. A timer runs on the monotonic
// clock, which stands still while the machine sleeps and does not follow a change of the wall
// clock: a long wait is cut short, and whoever wakes looks at the clock again.
void startUntil(QTimer &timer, qint64 now, qint64 at);

// Presence holds for a while after a peer was last seen and then lapses with no notice: the
// views that show it are told when the earliest of those windows runs out.
class AppController;

class PresenceLapse : public QObject {
    Q_OBJECT

public:
    explicit PresenceLapse(QObject *parent = nullptr);

    // Follows this clock (ms since the epoch); none stops.
    void follow(std::function<qint64()> now);
    // The moment the earliest presence runs out; none while nothing is due to lapse.
    void lapseAt(std::optional<qint64> at);
    // Follows the controller's clock and the presence its contacts hold now.
    void watch(const AppController &controller);

signals:
    void lapsed();

private:
    void _check();

    std::function<qint64()> _now;
    std::optional<qint64> _at;
    QTimer _timer;
};

class DayTurn : public QObject {
    Q_OBJECT

public:
    explicit DayTurn(QObject *parent = nullptr);

    // Follows this clock (ms since the epoch); none stops. `turned` fires once the local date
    // that the clock gives is another than when it was last looked at.
    void follow(std::function<qint64()> now);

signals:
    void turned();

private:
    void _check();
    void _schedule();

    std::function<qint64()> _now;
    QDate _day;
    QTimer _timer;
};
