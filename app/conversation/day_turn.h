#pragma once

// Lists say "09:05" today and "Yesterday" the day after; nothing about a row changes at midnight,
// so the lists are told when the local date turns and read their times again.

#include <QDate>
#include <QObject>
#include <QTimer>

#include <functional>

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
