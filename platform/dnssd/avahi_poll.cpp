/*
 * Lets Avahi wait on file descriptors and deadlines through the Qt event loop. Avahi calls the
 * functions in a constant table, which create, change and free heap objects wrapping Qt notifiers
 * and timers; when one of those fires, its object calls back into Avahi with the stored userdata.
 * Two flags shared by firing and freeing, inCallback and dead, decide which of the two deletes the
 * object.
 */
#include "avahi_poll.h"

#include <avahi-common/timeval.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <limits>

// Avahi may free a watch or timeout from inside its own callback. Freeing then only marks it;
// the object is deleted once the callback has returned, so nothing touches freed memory.

struct AvahiWatch : public QObject {
    AvahiWatch(int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void *userdata)
        : fd(fd), callback(callback), userdata(userdata),
          readNotifier(new QSocketNotifier(fd, QSocketNotifier::Read, this)),
          writeNotifier(new QSocketNotifier(fd, QSocketNotifier::Write, this)) {
        connect(readNotifier, &QSocketNotifier::activated, this, [this] { fire(AVAHI_WATCH_IN); });
        connect(writeNotifier, &QSocketNotifier::activated, this,
                [this] { fire(AVAHI_WATCH_OUT); });
        // A QSocketNotifier is enabled from construction, so this also switches off the direction
        // that was not asked for.
        setEvents(events);
    }

    void setEvents(AvahiWatchEvent events) {
        // Errors and hang-ups wake the read notifier; Avahi reads and sees them itself.
        readNotifier->setEnabled(events & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP));
        writeNotifier->setEnabled(events & AVAHI_WATCH_OUT);
    }

    void fire(AvahiWatchEvent event) {
        if (dead)
            return;
        // Set before the callback so that watchGetEvents, called from inside it, reports the same
        // event; between callbacks it reads zero.
        happened = event;
        inCallback = true;
        callback(this, fd, event, userdata);
        inCallback = false;
        happened = AvahiWatchEvent(0);
        if (dead)
            delete this;
    }

    void free() {
        dead = true;
        readNotifier->setEnabled(false);
        writeNotifier->setEnabled(false);
        if (!inCallback)
            delete this;
    }

    const int fd;
    const AvahiWatchCallback callback;
    void *const userdata;
    QSocketNotifier *const readNotifier;
    QSocketNotifier *const writeNotifier;
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    bool inCallback = false;
    bool dead = false;
};

struct AvahiTimeout : public QObject {
    AvahiTimeout(const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata)
        : callback(callback), userdata(userdata), timer(new QTimer(this)) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this] { fire(); });
        update(tv);
    }

    void update(const struct timeval *tv) {
        // No time disarms the timeout but keeps the object, so a later update can start it again.
        if (!tv) {
            timer->stop();
            return;
        }
        // The time is absolute, on the wall clock Avahi reads; how far ahead it lies, rounded up
        // so that the callback never runs early.
        const AvahiUsec ahead = -avahi_age(tv);
        // avahi_age is positive for times gone by, hence the minus above. 1500 microseconds ahead
        // gives (1500 + 999) / 1000 = 2 ms; a time already past gives 0 and fires on a coming turn
        // of the event loop.
        qint64 ms = ahead <= 0 ? 0 : (ahead + 999) / 1000;
        // QTimer takes an int, so a very distant time is capped before the cast can overflow.
        ms = std::min<qint64>(ms, std::numeric_limits<int>::max());
        timer->start(static_cast<int>(ms));
    }

    void fire() {
        if (dead)
            return;
        inCallback = true;
        callback(this, userdata);
        inCallback = false;
        if (dead)
            delete this;
    }

    void free() {
        dead = true;
        timer->stop();
        if (!inCallback)
            delete this;
    }

    const AvahiTimeoutCallback callback;
    void *const userdata;
    QTimer *const timer;
    bool inCallback = false;
    bool dead = false;
};

namespace {
AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void *userdata) {
    return new AvahiWatch(fd, event, callback, userdata);
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent event) {
    // A watch freed inside its own callback still exists until that returns; setting events on it
    // would switch its notifiers back on.
    if (!w->dead)
        w->setEvents(event);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w) {
    return w->happened;
}

void watchFree(AvahiWatch *w) {
    w->free();
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback,
                         void *userdata) {
    return new AvahiTimeout(tv, callback, userdata);
}

void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv) {
    // Likewise, a freed timeout must not have its timer started again.
    if (!t->dead)
        t->update(tv);
}

void timeoutFree(AvahiTimeout *t) {
    t->free();
}

// Entries are matched to AvahiPoll's fields by position. The leading null is the table's own
// userdata, which the hooks here do not use.
const AvahiPoll kPoll = {
    nullptr,   watchNew,   watchUpdate,   watchGetEvents,
    watchFree, timeoutNew, timeoutUpdate, timeoutFree,
};
} // namespace

const AvahiPoll *qtAvahiPoll() {
    return &kPoll;
}
