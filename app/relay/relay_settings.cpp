/*
 * Keeps the relay's settings and decides from them whether an item may be held. load reads the
 * stored values, prepares the folder and its index and drops what has expired; save applies a
 * partial change, writes the settings and tells discovery when relaying starts or stops. _refuse
 * weighs an item against these settings and the space already held or reserved. The remaining
 * functions turn modes, holdings and messages into the names that are stored, sent or displayed.
 */
#include "relay.h"
#include "relay_private.h"

#include "app_controller.h"
#include "async.h"
#include "counted.h"
#include "secure.h"

#include <QDir>

#include <algorithm>
#include <climits>

using namespace relaykit;

namespace {
const QString kMode = QStringLiteral("relay_mode");
const QString kPeople = QStringLiteral("relay_people");
const QString kCap = QStringLiteral("relay_cap_mb");
const QString kDays = QStringLiteral("relay_days");
const QString kHolds = QStringLiteral("relay_holds");
const QString kMaxFile = QStringLiteral("relay_max_file_mb");
const QString kShare = QStringLiteral("relay_share");
const QString kOlderFiles = QStringLiteral("relay_files");

// Brings a stored number into the range of an int before narrowing it, so it cannot wrap:
// 3000000000 becomes 2147483647 and -5 becomes 0. A missing value leaves the current one.
int settingInt(SettingsStore &settings, const QString &key, int current) {
    const auto value = settings.integer(key);
    return value ? int(std::clamp<qint64>(*value, 0, INT_MAX)) : current;
}
} // namespace

QString relayModeName(RelayMode mode) {
    switch (mode) {
    case RelayMode::everyone:
        return QStringLiteral("everyone");
    case RelayMode::chosen:
        return QStringLiteral("chosen");
    case RelayMode::off:
        break;
    }
    return QStringLiteral("off");
}

// Searches through relayModeName, so reading and writing share one set of names. A new mode has to
// be added to this list as well, or its stored name will not be recognised.
std::optional<RelayMode> relayModeNamed(const QString &name) {
    for (const RelayMode mode : {RelayMode::off, RelayMode::everyone, RelayMode::chosen}) {
        if (relayModeName(mode) == name)
            return mode;
    }
    return std::nullopt;
}

QString relayHoldsName(RelayHolds holds) {
    switch (holds) {
    case RelayHolds::text:
        return QStringLiteral("text");
    case RelayHolds::media:
        return QStringLiteral("media");
    case RelayHolds::everything:
        break;
    }
    return QStringLiteral("everything");
}

std::optional<RelayHolds> relayHoldsNamed(const QString &name) {
    for (const RelayHolds holds : {RelayHolds::text, RelayHolds::media, RelayHolds::everything}) {
        if (relayHoldsName(holds) == name)
            return holds;
    }
    return std::nullopt;
}

RelayHub::RelayHub(AppController &controller) : QObject(&controller), _controller(controller) {
    // With a single thread, the work given to this pool runs one piece at a time.
    _unlinkWorker.setMaxThreadCount(1);
}

void RelayHub::_notify() {
    // Counted up before the signal, so a listener that reads the revision in its slot sees the new
    // one.
    ++_revision;
    emit changed();
}

// --- Settings and admission ---

QCoro::Task<> RelayHub::load() {
    SettingsStore &settings = *_controller.environment().settings;
    // A missing or unknown mode means off, so the device does not relay unless a stored setting
    // says so.
    _mode = relayModeNamed(settings.string(kMode).value_or(QString())).value_or(RelayMode::off);
    for (const QString &id : settings.stringList(kPeople).value_or(QStringList())) {
        if (!_people.contains(id))
            _people.append(id);
    }
    _capMb = settingInt(settings, kCap, _capMb);
    _days = settingInt(settings, kDays, _days);
    // Without a recognised value the older yes-or-no setting decides: false becomes text only,
    // while true or no setting at all becomes everything.
    if (const auto holds = relayHoldsNamed(settings.string(kHolds).value_or(QString())))
        _holds = *holds;
    else
        _holds = settings.boolean(kOlderFiles).value_or(true) ? RelayHolds::everything
                                                              : RelayHolds::text;
    _maxFileMb = settingInt(settings, kMaxFile, _maxFileMb);
    _sharePercent = settingInt(settings, kShare, _sharePercent);
    const QString dir =
        QDir(_controller.environment().supportDir).filePath(QStringLiteral("relay"));
    if (!QDir().mkpath(dir))
        throw FileError(dir, QStringLiteral("cannot create the folder %1").arg(dir));
    // Set once the folder is known to exist, and before the index is read.
    _dir = dir;
    _readIndex();
    // Start-up need not wait for the old files to go: a new copy of an item waits for its own.
    co_await _expire();
    // A journal read at start is folded into the index now, so that the folder holds one whole
    // index again. Should that fail, the journal stays and is read again next time.
    if (_written < _changes) {
        try {
            co_await _saveIndex();
        } catch (const FileError &) {
            _controller.log(QStringLiteral("Could not write held messages: ") +
                            describeCurrentException());
        }
    }
}

void RelayHub::_writeSettings() {
    SettingsStore &settings = *_controller.environment().settings;
    settings.setString(kMode, relayModeName(_mode));
    settings.setStringList(kPeople, _people);
    settings.setInt(kCap, _capMb);
    settings.setInt(kDays, _days);
    settings.setString(kHolds, relayHoldsName(_holds));
    settings.setInt(kMaxFile, _maxFileMb);
    settings.setInt(kShare, _sharePercent);
}

// Fields left empty in the change keep their present values, and negative numbers are raised to 0.
// The settings are written before the first co_await, so they are stored even if a later step
// fails.
QCoro::Task<> RelayHub::save(RelaySettings change) {
    const bool wasOn = _mode != RelayMode::off;
    if (change.mode)
        _mode = *change.mode;
    if (change.people) {
        _people.clear();
        for (const QString &id : *change.people) {
            if (!_people.contains(id))
                _people.append(id);
        }
    }
    if (change.capMb)
        _capMb = std::max(0, *change.capMb);
    if (change.days)
        _days = std::max(0, *change.days);
    if (change.holds)
        _holds = *change.holds;
    if (change.maxFileMb)
        _maxFileMb = std::max(0, *change.maxFileMb);
    if (change.sharePercent)
        _sharePercent = std::max(0, *change.sharePercent);
    _writeSettings();
    // A new number of days can make items already held too old, so they are gone through at once.
    if (change.days)
        co_await expire();
    const bool isOn = _mode != RelayMode::off;
    // Discovery hears only of a switch between off and on; going from everyone to chosen does not
    // alter what it announces.
    if (isOn != wasOn && _controller.discovery)
        co_await _controller.discovery->setRelay(isOn);
    _controller.log(isOn ? QStringLiteral("Relaying for ") + _describe()
                         : QStringLiteral("Stopped relaying"));
    _notify();
}

QString RelayHub::_describe() const {
    if (_mode == RelayMode::chosen)
        return counted(_people.size(), QStringLiteral("chosen person"),
                       QStringLiteral("chosen people"));
    // Any mode but chosen ends here, off included, so the result is meaningful only while relaying
    // is on.
    return QStringLiteral("everyone on this network");
}

// Gives the first reason against holding an item, or nothing if it may be held. size is measured
// against the limits for a single item; kept, where given, takes its place in the sums of space.
std::optional<QString> RelayHub::_refuse(const QString &from, const QString &to, qint64 size,
                                         const QString &type, std::optional<qint64> kept) const {
    if (_mode == RelayMode::off)
        return QStringLiteral("not a relay");
    if (to == _controller.selfId() || to == from)
        return QStringLiteral("bad recipient");
    // One of the two being chosen is enough: a chosen person can both send to and receive from
    // others through this relay.
    if (_mode == RelayMode::chosen && !_people.contains(from) && !_people.contains(to))
        return QStringLiteral("not relaying for you");
    const bool held =
        _holds == RelayHolds::everything || (_holds == RelayHolds::text && type == kText) ||
        (_holds == RelayHolds::media &&
         (type == kText || type == QLatin1String("voice") || type == QLatin1String("photo")));
    if (!held)
        return QStringLiteral("not holding %1s").arg(type);
    // size is that of the sealed stream, so the limit is converted to its sealed size too. A file
    // of exactly the permitted size therefore passes.
    if (type != kText && size > sealedStreamSize(qint64(_maxFileMb) * kMiB))
        return QStringLiteral("file too big");
    if (type == kText && size > kMiB)
        return QStringLiteral("too big");
    const qint64 space = qint64(_capMb) * kMiB;
    const qint64 taken = kept.value_or(size);
    // Reservations count as taken, so that several uploads under way cannot together exceed the
    // space. An item that fills it exactly is still accepted.
    if (taken + heldBytes() + _reserved.bytes > space)
        return QStringLiteral("relay is full");
    const RelayTally mine = heldFrom(from);
    const Reservation pending = _reservedFrom.value(from);
    // Multiplied before dividing, so small shares are not lost to rounding: 20 percent of a 500 MB
    // cap is 104857600 bytes. The count uses >= because this item would be one more.
    if (taken + mine.bytes + pending.bytes > space * _sharePercent / 100 ||
        mine.count + pending.count >= kMaxItemsPerSender)
        return QStringLiteral("holding too much from you");
    return std::nullopt;
}

QString relaySummary(const RelayHub &hub) {
    if (hub.mode() == RelayMode::off)
        return QStringLiteral("Off");
    // Whole gigabytes, rounded down: a summary, not a measure.
    const auto size = [](int mb) {
        // 1023 gives "1023 MB", while 1536 gives "1 GB".
        return mb < 1024 ? QStringLiteral("%1 MB").arg(mb) : QStringLiteral("%1 GB").arg(mb / 1024);
    };
    QStringList parts{QStringLiteral("On")};
    parts.append(hub.mode() == RelayMode::everyone
                     ? QStringLiteral("everyone")
                     : QStringLiteral("%1 chosen").arg(hub.people().size()));
    parts.append(size(hub.capMb()));
    parts.append(hub.days() == 1 ? QStringLiteral("1 day")
                                 : QStringLiteral("%1 days").arg(hub.days()));
    switch (hub.holds()) {
    case RelayHolds::text:
        parts.append(QStringLiteral("text only"));
        break;
    case RelayHolds::media:
        parts.append(QStringLiteral("photos and voice"));
        break;
    case RelayHolds::everything:
        parts.append(QStringLiteral("files up to ") + size(hub.maxFileMb()));
        break;
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

// These names are what _refuse compares with, so a change here must be made there too. Audio of
// any sort counts as voice and is thus held under media, while video is not; a file of unknown
// kind is a plain "file".
QString relayTypeOf(const Message &message) {
    if (!message.isFile())
        return QStringLiteral("text");
    if (message.isImage())
        return QStringLiteral("photo");
    if (message.isVideo())
        return QStringLiteral("video");
    if (message.kindOfFile().value_or(QString()).startsWith(QLatin1String("audio/")))
        return QStringLiteral("voice");
    return QStringLiteral("file");
}
