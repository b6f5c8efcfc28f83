/*
 * Holds sealed messages and files for people who are away, hands them over when they are back, and
 * gives this device's own items to such holders. A stored item passes _refuse(), goes to disk
 * through a temporary file and is entered in `_held` and the index by _admit(); deliverTo() later
 * forwards it, leaves a mark in `_delivered` and drops it. On the sending side handOff() tries the
 * relays in turn, and checkHeld() asks them afterwards what became of the items. On the receiving
 * side the relay's outer seal is opened first and then the origin's inner one. load() has to run
 * before anything is stored, since it sets the folder. The maps can change at each co_await, so
 * the loops that wait work on copies.
 */
#include "relay.h"

#include "app_controller.h"
#include "async.h"
#include "sealed_file_source.h"
#include "secure.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStorageInfo>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {
constexpr qint64 kMiB = 1048576;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kMessageTimeout = std::chrono::seconds(10);
// Response timeout for the requests that carry a whole file, and idle timeout when a held file is
// forwarded; the small sealed requests use the shorter one above.
constexpr auto kFileTimeout = std::chrono::seconds(30);

const QString kMode = QStringLiteral("relay_mode");
const QString kPeople = QStringLiteral("relay_people");
const QString kCap = QStringLiteral("relay_cap_mb");
const QString kDays = QStringLiteral("relay_days");
const QString kHolds = QStringLiteral("relay_holds");
const QString kMaxFile = QStringLiteral("relay_max_file_mb");
const QString kShare = QStringLiteral("relay_share");
// Read by load() when `relay_holds` names no known value: true, or nothing stored, means
// everything, false means text only. _writeSettings() does not write it.
const QString kOlderFiles = QStringLiteral("relay_files");
const QString kIndex = QStringLiteral("index.json");

const QString kText = QStringLiteral("text");
const QString kFile = QStringLiteral("file");
// The `kind` of a held message. deliverTo() takes the file route for items of kind "file" and the
// message route for any other.
const QString kMessageKind = QStringLiteral("message");
const QString kBadRequest = QStringLiteral("bad request");

QJsonObject ok() {
    return {{QStringLiteral("ok"), true}};
}

// A missing key and a value of another type both give nullopt, so a route can refuse either with
// one check. An empty string counts as text.
std::optional<QString> textOf(const QJsonObject &map, const char *key) {
    const QJsonValue value = map.value(QLatin1String(key));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// JSON numbers arrive as doubles. The bound of 9.0e15 lies just below 2^53 (9007199254740992), so
// each whole number let through is exact and the cast to qint64 cannot overflow. 12.0 gives 12;
// 1.5, 1e16 and a text give nullopt.
std::optional<qint64> integerOf(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::abs(number) > 9.0e15 || std::floor(number) != number)
        return std::nullopt;
    return static_cast<qint64>(number);
}

std::optional<qint64> integerOf(const QJsonObject &map, const char *key) {
    return integerOf(map.value(QLatin1String(key)));
}

int settingInt(SettingsStore &settings, const QString &key, int current) {
    const auto value = settings.integer(key);
    return value ? int(std::clamp<qint64>(*value, 0, INT_MAX)) : current;
}

// Makes what was written to the file survive a crash before the caller goes on.
bool syncToDisk(QFile &file) {
    // Qt's own buffer has to reach the operating system first: the call below syncs what the
    // handle has received and knows nothing of bytes still held in the QFile.
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Writes the bytes to `path` whole or not at all: through a temporary file beside it that is
// flushed to disk and then renamed over it, so a crash leaves the old or the new content.
void writeWhole(const QString &path, const QString &temporary, const QByteArray &bytes) {
    // Truncate makes a temporary file left by an interrupted run harmless: its old content is gone
    // before the new bytes are written.
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileError(temporary,
                        QStringLiteral("cannot open %1: %2").arg(temporary, file.errorString()));
    // The sync has to come before the rename. The other way round, a crash could leave the final
    // name on a file whose bytes had not reached the disk.
    if (file.write(bytes) != bytes.size() || !syncToDisk(file)) {
        // Taken before close(), which resets the error string.
        const QString error = file.errorString();
        file.close();
        QFile::remove(temporary);
        throw FileError(temporary, QStringLiteral("cannot write %1: %2").arg(temporary, error));
    }
    file.close();
    std::error_code error;
    // std::filesystem::rename replaces an existing target, where QFile::rename would refuse. The
    // UTF-16 form of the paths keeps names outside the local code page intact.
    std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), error);
    if (error) {
        QFile::remove(temporary);
        throw FileError(path, QStringLiteral("cannot move %1 into place: %2")
                                  .arg(temporary, QString::fromStdString(error.message())));
    }
}

WireJson wireText(const QString &text) {
    return WireJson(QJsonValue(text));
}
WireJson wireInt(qint64 value) {
    return WireJson(QJsonValue(value));
}

} // namespace

// The text stored in the settings. relayModeNamed() compares against it, so changing one of these
// words makes load() read an older setting as off.
QString relayModeName(RelayMode mode) {
    switch (mode) {
    case RelayMode::everyone:
        return QStringLiteral("everyone");
    case RelayMode::chosen:
        return QStringLiteral("chosen");
    case RelayMode::off:
        // Leaves the switch for the return below, which also covers a value outside the
        // enumeration.
        break;
    }
    return QStringLiteral("off");
}

// The inverse of relayModeName(), found by trying each mode in the list; a new mode has to be
// added here too or its name is never recognised. The match is exact, so "Everyone" gives nullopt.
std::optional<RelayMode> relayModeNamed(const QString &name) {
    for (const RelayMode mode : {RelayMode::off, RelayMode::everyone, RelayMode::chosen}) {
        if (relayModeName(mode) == name)
            return mode;
    }
    return std::nullopt;
}

// The stored text for what a relay holds, read back by relayHoldsNamed(). An unknown text sends
// load() to the older yes/no setting.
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

// Searches the listed values as relayModeNamed() does; a new value of the enumeration belongs in
// this list as well.
std::optional<RelayHolds> relayHoldsNamed(const QString &name) {
    for (const RelayHolds holds : {RelayHolds::text, RelayHolds::media, RelayHolds::everything}) {
        if (relayHoldsName(holds) == name)
            return holds;
    }
    return std::nullopt;
}

// Only the file's base name is written, and a missing `meta` becomes null. _saveIndex() builds the
// same members on its own, so a field added here has to be added there and in fromJson() too.
QJsonObject RelayHeld::toJson() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("from"), from},
            {QStringLiteral("fromName"), fromName},
            {QStringLiteral("fromKey"), fromKey},
            {QStringLiteral("to"), to},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("size"), size},
            {QStringLiteral("at"), at},
            {QStringLiteral("path"), QFileInfo(path).fileName()},
            {QStringLiteral("meta"), meta ? QJsonValue(*meta) : QJsonValue()}};
}

// Builds an item from an index entry and throws std::runtime_error at the first field it cannot
// use. `folder` is where the held files lie now, which need not be where they lay when the entry
// was written.
RelayHeld RelayHeld::fromJson(const QJsonValue &value, const QString &folder) {
    if (!value.isObject())
        throw std::runtime_error("a held item is not an object");
    const QJsonObject map = value.toObject();
    const auto required = [&](const char *key) {
        const auto text = textOf(map, key);
        if (!text)
            throw std::runtime_error(std::string("a held item has no text \"") + key + "\"");
        return *text;
    };
    // Missing and null both stand for the fallback; a value of another type is an error rather
    // than a silent default.
    const auto optionalText = [&](const char *key, const QString &fallback) {
        const QJsonValue v = map.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return fallback;
        if (!v.isString())
            throw std::runtime_error(std::string("a held item's \"") + key + "\" is not text");
        return v.toString();
    };
    // Missing or null gives 0. An entry without "at" therefore counts as stored at time 0, and
    // expire() drops it once its age limit lies after that moment.
    const auto optionalInt = [&](const char *key) -> qint64 {
        const QJsonValue v = map.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return 0;
        const auto number = integerOf(v);
        if (!number)
            throw std::runtime_error(std::string("a held item's \"") + key +
                                     "\" is not an integer");
        return *number;
    };
    RelayHeld item;
    item.id = required("id");
    item.from = required("from");
    item.fromName = optionalText("fromName", QString());
    item.fromKey = required("fromKey");
    item.to = required("to");
    item.kind = optionalText("kind", kMessageKind);
    item.size = optionalInt("size");
    item.at = optionalInt("at");
    // Only the base name counts, so the folder can move and no entry points outside it.
    item.path = QDir(folder).filePath(QFileInfo(required("path")).fileName());
    // Set for files, whose sealed description it carries; a message has none and is written as
    // null, which leaves `item.meta` empty here.
    const QJsonValue meta = map.value(QStringLiteral("meta"));
    if (meta.isString())
        item.meta = meta.toString();
    else if (!meta.isUndefined() && !meta.isNull())
        throw std::runtime_error("a held item's \"meta\" is not text");
    return item;
}

// The controller is both the QObject parent and the reference, so the hub is deleted with the
// object it refers to.
RelayHub::RelayHub(AppController &controller) : QObject(&controller), _controller(controller) {}

// The revision is raised before the signal goes out, so a listener that reads it while handling
// changed() sees the new number.
void RelayHub::_notify() {
    ++_revision;
    emit changed();
}

// --- Settings and admission ---

QCoro::Task<> RelayHub::load() {
    // Reads the settings, creates the folder, then takes in the index. Until this has got as far
    // as setting `_dir`, _pathFor() throws and nothing can be stored.
    SettingsStore &settings = *_controller.environment().settings;
    // A missing or unknown mode means off, so a device does not become a relay through a setting
    // it cannot read.
    _mode = relayModeNamed(settings.string(kMode).value_or(QString())).value_or(RelayMode::off);
    // Keeps the stored order and leaves out repeats, so the size of the list is a count of people.
    for (const QString &id : settings.stringList(kPeople).value_or(QStringList())) {
        if (!_people.contains(id))
            _people.append(id);
    }
    _capMb = settingInt(settings, kCap, _capMb);
    _days = settingInt(settings, kDays, _days);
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
    // Assigned only once the folder exists: after a failed mkpath() it stays empty and _pathFor()
    // goes on refusing.
    _dir = dir;
    // The index comes before expire(), so that items that grew too old while the app was closed
    // are dropped at start.
    _readIndex();
    co_await expire();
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

// Applies the fields that are set in `change` and leaves the others as they are. Negative numbers
// become 0, and the list of people is replaced as a whole rather than added to.
QCoro::Task<> RelayHub::save(RelaySettings change) {
    // Remembered before the mode changes, as the announcement further down depends on whether the
    // relay was switched on or off.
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
    // A shorter limit takes effect at once instead of at the next tick().
    if (change.days)
        co_await expire();
    const bool isOn = _mode != RelayMode::off;
    // Discovery is told only when the relay goes on or off. A change from everyone to chosen
    // leaves what is announced as it was.
    if (isOn != wasOn && _controller.discovery)
        co_await _controller.discovery->setRelay(isOn);
    _controller.log(isOn ? QStringLiteral("Relaying for ") + _describe()
                         : QStringLiteral("Stopped relaying"));
    _notify();
}

// Meant for a relay that is on, which is when save() calls it; off would read as "everyone".
QString RelayHub::_describe() const {
    if (_mode == RelayMode::chosen)
        return QStringLiteral("%1 chosen people").arg(_people.size());
    return QStringLiteral("everyone on this network");
}

// Gives the reason to refuse an item, or nullopt to take it. It changes nothing and reserves
// nothing, so a caller has to enter or reserve the item before its next co_await, or another
// request could be admitted against the same room.
std::optional<QString> RelayHub::_refuse(const QString &from, const QString &to, qint64 size,
                                         const QString &type) const {
    if (_mode == RelayMode::off)
        return QStringLiteral("not a relay");
    // Items for this device itself are not held, nor are items addressed back to their sender.
    if (to == _controller.selfId() || to == from)
        return QStringLiteral("bad recipient");
    // One side on the list is enough: a chosen person may both leave items for others and have
    // items left for them.
    if (_mode == RelayMode::chosen && !_people.contains(from) && !_people.contains(to))
        return QStringLiteral("not relaying for you");
    // Text passes under each of the three settings, voice and photo under media and everything,
    // and the remaining types ("video", "file") under everything only. The words are those
    // relayTypeOf() produces on the sending device.
    const bool held =
        _holds == RelayHolds::everything || (_holds == RelayHolds::text && type == kText) ||
        (_holds == RelayHolds::media &&
         (type == kText || type == QLatin1String("voice") || type == QLatin1String("photo")));
    if (!held)
        return QStringLiteral("not holding %1s").arg(type);
    // The setting speaks of the plain file while `size` is that of the sealed stream, so the limit
    // is converted to its sealed size before the two are compared.
    if (type != kText && size > sealedStreamSize(qint64(_maxFileMb) * kMiB))
        return QStringLiteral("file too big");
    if (type == kText && size > kMiB)
        return QStringLiteral("too big");
    const qint64 space = qint64(_capMb) * kMiB;
    // Uploads still arriving count through `_reserved`. With a cap of 100 MB, 90 MB held and 8 MB
    // reserved, an item of 2 MB fits exactly and one of 3 MB is refused.
    if (size + heldBytes() + _reserved.bytes > space)
        return QStringLiteral("relay is full");
    qint64 fromBytes = 0;
    qint64 fromCount = 0;
    for (const auto &[key, item] : _held) {
        if (item.from == from) {
            fromBytes += item.size;
            ++fromCount;
        }
    }
    const Reservation pending = _reservedFrom.value(from);
    // The same sum for one sender, against its share of the cap: 25 percent of 100 MB is 26214400
    // bytes, held and arriving items together. The count is tested with >= because the new item is
    // not in it yet, so kMaxItemsPerSender is the most a sender can reach.
    if (size + fromBytes + pending.bytes > space * _sharePercent / 100 ||
        fromCount + pending.count >= kMaxItemsPerSender)
        return QStringLiteral("holding too much from you");
    return std::nullopt;
}

// --- The holding store ---

qint64 RelayHub::heldBytes() const {
    // Added up afresh on each call, so there is no running total to keep in step with `_held`.
    // Uploads under way are not in it; they stand in `_reserved`.
    qint64 total = 0;
    for (const auto &[key, item] : _held)
        total += item.size;
    return total;
}

// The number of different recipients, not of items: three items for one person count as 1.
int RelayHub::heldFor() const {
    QSet<QString> recipients;
    for (const auto &[key, item] : _held)
        recipients.insert(item.to);
    return int(recipients.size());
}

// Sums up the held items per sender, largest total first. The name shown is that of the sender's
// last item in the map, unless a contact gives a better one below.
QList<RelaySenderView> RelayHub::bySender() const {
    OrderedMap<QString, RelaySenderView> senders;
    for (const auto &[key, item] : _held) {
        RelaySenderView &view = senders[item.from];
        view.from = item.from;
        view.bytes += item.size;
        ++view.count;
        if (!view.to.contains(item.to))
            view.to.append(item.to);
        view.name = item.fromName;
    }
    QList<RelaySenderView> out = senders.values();
    for (RelaySenderView &view : out) {
        // A contact's own name wins over the name the sender gave when it stored the item.
        if (const auto contact = _controller.contacts.constFind(view.from);
            contact != _controller.contacts.constEnd())
            view.name = contact->name;
    }
    // Stable, so senders with equal totals keep the order they had and a list on screen does not
    // shuffle them.
    std::stable_sort(
        out.begin(), out.end(),
        [](const RelaySenderView &a, const RelaySenderView &b) { return a.bytes > b.bytes; });
    return out;
}

// Without `from` the items of all senders go. The loop runs over the list values() returns, since
// _drop() removes entries from `_held`, and the index is written once at the end. Delivered marks
// and uploads under way are left alone.
QCoro::Task<> RelayHub::clear(std::optional<QString> from) {
    for (const RelayHeld &item : _held.values()) {
        if (!from || item.from == *from)
            _drop(item);
    }
    _saveIndex();
    _notify();
    co_return;
}

// Ids are chosen by the senders, so the sender is part of the key and two senders using the same
// id do not meet. `_held`, `_delivered`, `_arriving` and the file names all build on this form.
QString RelayHub::_key(const QString &from, const QString &id) {
    return from + QLatin1Char('/') + id;
}

// The id is the sender's text and may hold anything, so the file is named by a hash of the key: 32
// hexadecimal digits, which are the first 128 bits of the SHA-256, and ".bin". The same key gives
// the same path each time.
QString RelayHub::_pathFor(const QString &key) const {
    if (_dir.isEmpty())
        throw std::logic_error("the relay folder is used before the relay was loaded");
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
    return QDir(_dir).filePath(QString::fromLatin1(digest.toHex().left(32)) +
                               QStringLiteral(".bin"));
}

// Fills `_held` and `_delivered` at start. No index is the normal state of a first run. A damaged
// one is logged and not thrown, so load() goes on with the entries taken in up to that point.
void RelayHub::_readIndex() {
    const QString path = QDir(_dir).filePath(kIndex);
    if (!QFileInfo::exists(path))
        return;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileError(path,
                            QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError)
            throw std::runtime_error(error.errorString().toStdString());
        if (!doc.isObject())
            throw std::runtime_error("the index is not an object");
        const QJsonObject index = doc.object();
        const QJsonValue held = index.value(QStringLiteral("held"));
        if (!held.isUndefined() && !held.isArray())
            throw std::runtime_error("\"held\" is not a list");
        for (const QJsonValue &entry : held.toArray()) {
            const RelayHeld item = RelayHeld::fromJson(entry, _dir);
            // An entry whose file is gone has nothing to hand over and is left out; the next
            // _saveIndex() no longer lists it.
            if (QFileInfo(item.path).isFile())
                _held.insert(_key(item.from, item.id), item);
        }
        const QJsonValue delivered = index.value(QStringLiteral("delivered"));
        if (delivered.isObject()) {
            const QJsonObject marks = delivered.toObject();
            for (auto it = marks.begin(); it != marks.end(); ++it) {
                // A mark whose time is not a whole number is passed over without ending the read,
                // unlike a damaged held item.
                if (const auto at = integerOf(it.value()))
                    _delivered.insert(it.key(), *at);
            }
        }
    } catch (...) {
        _controller.log(QStringLiteral("Could not read held messages: ") +
                        describeCurrentException());
    }
}

// Rewrites the whole index from memory: the items under "held" and, under "delivered", each key
// with the time of its hand-over. It throws FileError when the disk refuses, which _admit()
// answers by taking its entry back.
void RelayHub::_saveIndex() {
    QList<WireJson> held;
    held.reserve(_held.size());
    for (const auto &[key, item] : _held) {
        held.append(WireJson::object({
            {QStringLiteral("id"), wireText(item.id)},
            {QStringLiteral("from"), wireText(item.from)},
            {QStringLiteral("fromName"), wireText(item.fromName)},
            {QStringLiteral("fromKey"), wireText(item.fromKey)},
            {QStringLiteral("to"), wireText(item.to)},
            {QStringLiteral("kind"), wireText(item.kind)},
            {QStringLiteral("size"), wireInt(item.size)},
            {QStringLiteral("at"), wireInt(item.at)},
            {QStringLiteral("path"), wireText(QFileInfo(item.path).fileName())},
            {QStringLiteral("meta"), item.meta ? wireText(*item.meta) : WireJson()},
        }));
    }
    QList<QPair<QString, WireJson>> marks;
    marks.reserve(_delivered.size());
    for (const auto &[key, at] : _delivered)
        marks.append({key, wireInt(at)});
    const WireJson index =
        WireJson::object({{QStringLiteral("held"), WireJson::array(held)},
                          {QStringLiteral("delivered"), WireJson::object(marks)}});
    // Written in one go on the event loop, so two changes never interleave in the file.
    const QDir dir(_dir);
    writeWhole(dir.filePath(kIndex), dir.filePath(QStringLiteral("index.json.tmp")), index.text());
}

// Forgets the item and deletes its file, but does not write the index, so callers that drop
// several save once. `item` must not refer into `_held`: the first line destroys that entry and
// the second still reads the path. The callers pass elements of copied lists.
void RelayHub::_drop(const RelayHeld &item) {
    _held.remove(_key(item.from, item.id));
    QFile::remove(item.path);
}

// Enters an item whose file already lies at `item.path`. When the index cannot be written, the map
// is put back, the file is removed and the error goes on to the route, so the sender is not told
// that the item is held.
void RelayHub::_admit(const RelayHeld &item) {
    const QString key = _key(item.from, item.id);
    const std::optional<RelayHeld> before =
        _held.contains(key) ? std::optional<RelayHeld>(_held.value(key)) : std::nullopt;
    _held.insert(key, item);
    try {
        _saveIndex();
    } catch (...) {
        if (before)
            _held.insert(key, *before);
        else
            _held.remove(key);
        QFile::remove(item.path);
        throw;
    }
}

// --- The holding routes ---

QCoro::Task<> RelayHub::_serveStore(std::shared_ptr<HttpRequest> request, Sender sender) {
    // The outer envelope is sealed for this relay and names the recipient and the id. The blob
    // inside is sealed for the recipient; it is stored as it came and never opened here.
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-store"), body);
    co_await _controller._heardFrom(sender);
    const QJsonObject map = value.toObject();
    const auto to = textOf(map, "to");
    const auto id = textOf(map, "id");
    const auto blobText = textOf(map, "blob");
    const auto blob = blobText ? decodeBase64Text(*blobText) : std::nullopt;
    if (!value.isObject() || !to || !id || !blob) {
        const QJsonObject answer = errorBody(kBadRequest);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const QString key = _key(sender.id, *id);
    // A sender whose answer got lost stores the item again. It gets the same ok, and an item
    // already handed over is not taken in a second time.
    if (_held.contains(key) || _delivered.contains(key)) {
        const QJsonObject answer = ok();
        co_await peerkit::reply(request, 200, answer);
        co_return;
    }
    // From the lookup above to _admit() the path that accepts the item has no co_await, so no
    // other request on the event loop can use up the room in between.
    if (const auto refusal = _refuse(sender.id, *to, blob->size(), kText)) {
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    RelayHeld item;
    item.id = *id;
    item.from = sender.id;
    item.fromName = sender.name;
    item.fromKey = encodeKey(sender.key);
    item.to = *to;
    item.kind = kMessageKind;
    item.size = blob->size();
    // The relay's clock, not the sender's. Both the age limit and the order of the hand-over go by
    // it.
    item.at = _controller.environment().nowMs();
    item.path = _pathFor(key);
    // Through a temporary file, so the index never names a file that is only half there.
    writeWhole(item.path, item.path + QStringLiteral(".part"), *blob);
    _admit(item);
    _controller.log(QStringLiteral("Holding a message from %1 for %2")
                        .arg(sender.name, _controller.nameOf(*to)));
    _notify();
    const QJsonObject answer = ok();
    co_await peerkit::reply(request, 200, answer);
    // Started after the answer, so the sender does not wait for the hand-off. If the recipient has
    // no address yet, deliverTo() returns and a later tick() tries again.
    spawn(deliverTo(*to));
}

// Lets a sender learn of a refusal before it uploads a large body. Nothing is reserved here, so
// _serveStoreFile() puts the same question again when the file itself arrives.
QCoro::Task<> RelayHub::_serveOffer(std::shared_ptr<HttpRequest> request, Sender sender) {
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-offer"), body);
    const QJsonObject map = value.toObject();
    const auto to = textOf(map, "to");
    const auto id = textOf(map, "id");
    const auto size = integerOf(map, "size");
    const auto type = textOf(map, "type");
    if (!value.isObject() || !to || !id || !size || !type) {
        const QJsonObject answer = errorBody(kBadRequest);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    // The sender goes on to upload and is then answered ok by _serveStoreFile(), which drops the
    // body.
    if (_held.contains(_key(sender.id, *id))) {
        const QJsonObject answer = QJsonObject();
        co_await peerkit::reply(request, 200, answer);
        co_return;
    }
    // A file never counts as text, whatever it claims.
    const QString kind = *type == kText ? kFile : *type;
    if (const auto refusal = _refuse(sender.id, *to, *size, kind)) {
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    const QJsonObject answer = QJsonObject();
    co_await peerkit::reply(request, 200, answer);
}

// The sealed description comes in a header and the body is the sealed file itself, which goes to
// disk as it arrives. Checks come first, then the reservation, the part file, the rename and
// _admit().
QCoro::Task<> RelayHub::_serveStoreFile(std::shared_ptr<HttpRequest> request, Sender sender) {
    const QString header = QString::fromLatin1(request->headers().value("x-corvane-meta"));
    const auto sealed = decodeBase64Text(header);
    if (!sealed)
        throw SecurityException(QStringLiteral("bad relay header"));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-file"), *sealed);
    co_await _controller._heardFrom(sender);
    const QJsonObject map = value.toObject();
    const QJsonValue typeValue = map.value(QStringLiteral("type"));
    // A missing or null type counts as "file"; a type that is present but not text is an error.
    QString type = kFile;
    if (typeValue.isString())
        type = typeValue.toString();
    else if (value.isObject() && !typeValue.isUndefined() && !typeValue.isNull())
        throw std::runtime_error("the type of a relayed file is not text");
    const auto to = textOf(map, "to");
    const auto id = textOf(map, "id");
    const auto size = integerOf(map, "size");
    const auto meta = textOf(map, "meta");
    if (!value.isObject() || !to || !id || !size || !meta) {
        // The body is read off and dropped before the answer goes out, here and in the other early
        // answers below: a peer that is still writing might otherwise miss the answer.
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(kBadRequest);
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const QString key = _key(sender.id, *id);
    if (_held.contains(key) || _delivered.contains(key)) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = ok();
        co_await peerkit::reply(request, 200, answer);
        co_return;
    }
    // Two bodies of one item at once would write the same part file: the second waits its turn.
    if (_arriving.contains(key)) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(QStringLiteral("busy"));
        co_await peerkit::reply(request, 409, answer);
        co_return;
    }
    const QString kind = type == kText ? kFile : type;
    std::optional<QString> refusal = _refuse(sender.id, *to, *size, kind);
    // The reservation and the checks rest on the announced size, so the length of the request has
    // to agree with it before anything is written.
    if (!refusal && request->contentLength() != *size)
        refusal = QStringLiteral("wrong length");
    if (refusal) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    // The room is taken before the first byte is written and given back on every way out, so
    // uploads that arrive side by side are admitted against each other's sizes.
    const qint64 reserved = *size;
    const QString from = sender.id;
    _reserved.bytes += reserved;
    ++_reserved.count;
    // This reference is used for the next two lines only. Other uploads can change the hash once
    // the coroutine waits, which is why `release` looks the sender up again.
    Reservation &mine = _reservedFrom[from];
    mine.bytes += reserved;
    ++mine.count;
    _arriving.insert(key);
    // Undoes the reservation and has to run once per upload; a second run would subtract the size
    // twice. With uploads of 5 and 7 bytes from one sender, the first release leaves 7 bytes and a
    // count of 1, and the second erases the entry.
    const auto release = [this, reserved, from, key] {
        _reserved.bytes -= reserved;
        --_reserved.count;
        auto it = _reservedFrom.find(from);
        if (it != _reservedFrom.end()) {
            it->bytes -= reserved;
            if (--it->count <= 0)
                _reservedFrom.erase(it);
        }
        _arriving.remove(key);
    };

    const QString path = _pathFor(key);
    const QString partPath = path + QStringLiteral(".part");
    QFile part(partPath);
    std::unique_ptr<ByteSource> body = request->body();
    qint64 received = 0;
    try {
        // Another upload's reservation may already have claimed the rest of the disk.
        const qint64 free = QStorageInfo(_dir).bytesAvailable();
        // A negative value means the free space is unknown, and the check is passed over.
        // `_reserved` already includes this upload: with 300 MB free, 200 MB reserved by others
        // and 150 MB wanted here, 350 exceeds 300 and the upload ends before a byte is written.
        if (free >= 0 && free < _reserved.bytes)
            throw FileError(partPath, QStringLiteral("not enough free space for %1").arg(partPath));
        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileError(partPath,
                            QStringLiteral("cannot open %1: %2").arg(partPath, part.errorString()));
        // Written piece by piece, so the size of a file does not decide how much memory the relay
        // needs. An empty optional marks the end of the body.
        while (std::optional<QByteArray> piece = co_await body->next()) {
            if (part.write(*piece) != piece->size())
                throw FileError(
                    partPath,
                    QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString()));
            received += piece->size();
        }
        // Synced before the rename below, for the reason given in writeWhole(): the final name
        // must not appear on bytes that a crash can still take away.
        if (!syncToDisk(part))
            throw FileError(
                partPath, QStringLiteral("cannot write %1: %2").arg(partPath, part.errorString()));
        part.close();
    } catch (...) {
        body->cancel();
        part.close();
        QFile::remove(partPath);
        release();
        throw;
    }
    // A connection that ends early can look like a normal end of the body, so both the bytes
    // counted and the size on disk are held against the announcement before the part file gets its
    // final name.
    if (received != *size || QFileInfo(partPath).size() != *size) {
        QFile::remove(partPath);
        release();
        const QJsonObject answer = errorBody(QStringLiteral("cut off"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    std::error_code renameError;
    std::filesystem::rename(std::filesystem::path(partPath.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), renameError);
    if (renameError) {
        QFile::remove(partPath);
        release();
        throw FileError(path, QStringLiteral("cannot move %1 into place").arg(partPath));
    }
    RelayHeld item;
    item.id = *id;
    item.from = sender.id;
    item.fromName = sender.name;
    item.fromKey = encodeKey(sender.key);
    item.to = *to;
    // Kept as "file" whatever type was announced, since deliverTo() picks the route by it. The
    // announced type served the admission check only.
    item.kind = kFile;
    item.size = *size;
    item.at = _controller.environment().nowMs();
    item.path = path;
    // Still sealed by the origin for the recipient; the relay passes the text on unopened.
    item.meta = *meta;
    // The room passes from the reservation to the held item. With no co_await between the two
    // calls, no other request sees the size counted twice or not at all.
    release();
    _admit(item);
    _controller.log(QStringLiteral("Holding a file (%1 KB) from %2 for %3")
                        .arg(std::llround(double(*size) / 1024.0))
                        .arg(sender.name, _controller.nameOf(*to)));
    _notify();
    const QJsonObject answer = ok();
    co_await peerkit::reply(request, 200, answer);
    spawn(deliverTo(*to));
}

QCoro::Task<> RelayHub::_serveStatus(std::shared_ptr<HttpRequest> request, Sender sender) {
    // Answers which of the asked ids were handed over and which are still held. An id in neither
    // list tells the sender that this relay no longer has the item, and its checkHeld() queues it
    // again.
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relay-status"), body);
    QJsonArray delivered;
    QJsonArray held;
    for (const QJsonValue &entry : value.toObject().value(QStringLiteral("ids")).toArray()) {
        if (!entry.isString())
            continue;
        // The key is built from the id of whoever asks, so a sender learns about its own items and
        // not about those of others.
        const QString key = _key(sender.id, entry.toString());
        if (_delivered.contains(key))
            delivered.append(entry);
        if (_held.contains(key))
            held.append(entry);
    }
    const QJsonObject answer{{QStringLiteral("delivered"), delivered},
                             {QStringLiteral("held"), held}};
    const std::shared_ptr<DeviceKeys> keys = _controller.keys();
    const QString purpose = QStringLiteral("relay-status");
    co_await peerkit::replySealed(keys, request, sender, purpose, answer);
}

// --- Hand-off and expiry ---

QJsonObject RelayHub::_origin(const RelayHeld &item) const {
    // The origin as recorded when the item was stored. _originOf() on the recipient's device reads
    // the same three members, so the names have to agree.
    return {{QStringLiteral("id"), item.from},
            {QStringLiteral("name"), item.fromName},
            {QStringLiteral("key"), item.fromKey}};
}

// Hands over what is held for one recipient, oldest first. It ends quietly when there is nothing
// to send, no address is known or a run for that recipient is under way. Items stored during a run
// are not in its list and wait for a later call.
QCoro::Task<> RelayHub::deliverTo(QString to) {
    const bool any = std::any_of(_held.begin(), _held.end(),
                                 [&](const auto &entry) { return entry.second.to == to; });
    if (!any)
        co_return;
    const std::optional<PeerAddress> address = _controller._addressOf(to);
    // A second run would send the same items again while the first one waits for its answers.
    if (!address || _delivering.contains(to))
        co_return;
    _delivering.insert(to);
    // Lifts the mark on each way out, including an exception or the destruction of the waiting
    // coroutine. A mark left behind would keep that recipient from being served again.
    struct Leave {
        QSet<QString> &set;
        QString id;
        ~Leave() { set.remove(id); }
    } leave{_delivering, to};

    QByteArray key;
    // Without the recipient's key nothing can be sealed for it; the items stay held for another
    // try.
    try {
        key = co_await _controller._keyOf(to, *address);
    } catch (...) {
        co_return;
    }
    // Copies, since `_held` can change at each co_await in the loop below.
    QList<RelayHeld> items;
    for (const auto &[k, item] : _held) {
        if (item.to == to)
            items.append(item);
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const RelayHeld &a, const RelayHeld &b) { return a.at < b.at; });
    const Sender recipient{to,          _controller.nameOf(to), key, address->host, address->port,
                           std::nullopt};
    int handed = 0;
    for (const RelayHeld &item : items) {
        const QString key = _key(item.from, item.id);
        // Cleared or expired while the run waited for the ones before.
        if (!_held.contains(key))
            continue;
        // Rejected and FileError settle the item: the recipient does not want it, or its file
        // cannot be read here. It is dropped below without a delivered mark. Any other failure
        // ends the run and leaves this item and the later ones held.
        try {
            if (item.kind == kFile)
                co_await _forwardFile(*address, recipient, item);
            else
                co_await _forwardMessage(*address, recipient, item);
            // Reached only when the forward returned without throwing. The time lets expire()
            // remove the mark later.
            _delivered.insert(key, _controller.environment().nowMs());
            ++handed;
        } catch (const Rejected &e) {
            _controller.log(_controller.nameOf(to) + QStringLiteral(" refused a held message: ") +
                            e.reason);
        } catch (const FileError &) {
        } catch (...) {
            _controller.log(QStringLiteral("Could not hand held messages to ") +
                            _controller.nameOf(to) + QStringLiteral(": ") +
                            describeCurrentException());
            break;
        }
        // Written down before the next item goes out: a relay stopped later in the run (a large
        // file can take minutes) must still know what it handed over, or the origin's status
        // check would find the item neither held nor delivered and send it all over again.
        _drop(item);
        _saveIndex();
        _notify();
    }
    if (handed > 0)
        _controller.log(QStringLiteral("Handed %1 held messages to %2")
                            .arg(handed)
                            .arg(_controller.nameOf(to)));
}

// Puts the stored blob and its origin into a new envelope sealed for the recipient. deliverTo()
// takes a normal return as delivered, so each failure has to leave here as an exception.
QCoro::Task<> RelayHub::_forwardMessage(PeerAddress address, Sender recipient, RelayHeld item) {
    QFile file(item.path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(item.path,
                        QStringLiteral("cannot open %1: %2").arg(item.path, file.errorString()));
    const QByteArray blob = file.readAll();
    // readAll() returns what it got and does not report a failure itself; without this check a
    // blob cut short could go out.
    if (file.error() != QFileDevice::NoError)
        throw FileError(item.path,
                        QStringLiteral("cannot read %1: %2").arg(item.path, file.errorString()));
    file.close();
    const QJsonObject payload{{QStringLiteral("from"), _origin(item)},
                              {QStringLiteral("blob"), encodeSealedText(blob)}};
    const QByteArray sealed = _controller.keys()->sealJson(recipient.id, recipient.key,
                                                           QStringLiteral("relayed"), payload);
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kMessageTimeout);
    client.setIdleTimeout(kMessageTimeout);
    const QUrl url = peerkit::uri(address.host, address.port, QStringLiteral("/relayed"),
                                  _controller._fromParams());
    const HttpHeaders headers = peerkit::binaryHeaders();
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        co_await peerkit::checkResponse(std::move(response));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
}

// The body is the file as stored, already sealed by its origin for this recipient. What the relay
// adds, the origin and the sealed description, travels in the header, and the file is streamed
// rather than loaded.
QCoro::Task<> RelayHub::_forwardFile(PeerAddress address, Sender recipient, RelayHeld item) {
    const QJsonObject header{{QStringLiteral("from"), _origin(item)},
                             {QStringLiteral("meta"), item.meta.value_or(QString())}};
    const QByteArray sealed = _controller.keys()->sealJson(recipient.id, recipient.key,
                                                           QStringLiteral("relayed-file"), header);
    auto source = std::make_unique<FileSource>(item.path, 0);
    // Asked now, because the source is moved into post() below and `source` is empty afterwards.
    const qint64 length = source->length();
    HttpHeaders headers = peerkit::binaryHeaders();
    headers.set("x-corvane-meta", encodeSealedText(sealed).toLatin1());
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kFileTimeout);
    client.setIdleTimeout(kFileTimeout);
    const QUrl url = peerkit::uri(address.host, address.port, QStringLiteral("/relayed-file"),
                                  _controller._fromParams());
    try {
        std::unique_ptr<HttpClientResponse> response =
            co_await client.post(url, std::move(source), length, headers);
        co_await peerkit::checkResponse(std::move(response));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
}

// Expiry comes first, so that items past their limit are not sent. Then a run is started for each
// recipient that discovery sees at the moment.
QCoro::Task<> RelayHub::tick() {
    co_await expire();
    // Gathered before the first run is started, since deliverTo() can remove entries from `_held`.
    // Each recipient appears once, however many items wait for it.
    QStringList recipients;
    for (const auto &[key, item] : _held) {
        if (!recipients.contains(item.to))
            recipients.append(item.to);
    }
    for (const QString &to : recipients) {
        if (_controller.discovery && _controller.discovery->peerById(to))
            spawn(deliverTo(to));
    }
}

// Drops held items past the age limit and old delivered marks, and writes the index once if
// anything went.
QCoro::Task<> RelayHub::expire() {
    const qint64 now = _controller.environment().nowMs();
    // The days are widened before the multiplication: 30 days are 2592000000 milliseconds, more
    // than a 32-bit int holds. An item exactly at the limit stays. With 0 days the limit is the
    // present moment, and everything stored before it goes.
    const qint64 oldest = now - qint64(_days) * kDayMs;
    int dropped = 0;
    for (const RelayHeld &item : _held.values()) {
        if (item.at < oldest) {
            _drop(item);
            ++dropped;
        }
    }
    int removed = 0;
    for (const QString &key : _delivered.keys()) {
        // The marks have a term of their own, apart from `_days`. Once a mark is gone, a status
        // request no longer lists that item as delivered.
        if (_delivered.value(key) < now - kDeliveredMs) {
            _delivered.remove(key);
            ++removed;
        }
    }
    // With nothing changed the index is not rewritten and no listener is woken.
    if (dropped == 0 && removed == 0)
        co_return;
    if (dropped > 0)
        _controller.log(QStringLiteral("Dropped %1 held messages (too old)").arg(dropped));
    _saveIndex();
    _notify();
}

// --- Sending side ---

QList<Peer> RelayHub::_relaysFor(const QString &to) const {
    // Peers that announce themselves as relays, in discovery's order, without the recipient and
    // this device. Without discovery the list is empty, which handOff() relies on.
    QList<Peer> out;
    if (!_controller.discovery)
        return out;
    for (const Peer &peer : _controller.discovery->peers()) {
        if (peer.relay && peer.id != to && peer.id != _controller.selfId())
            out.append(peer);
    }
    return out;
}

// Offers the item to each relay in turn and returns the id of the first that took it, or nullopt
// when none did, the recipient's key is unknown or the transfer was paused. A FileError goes to
// the caller, because another relay would not make the file readable.
QCoro::Task<std::optional<QString>> RelayHub::handOff(std::shared_ptr<Message> message, Sender peer,
                                                      std::optional<Group> group) {
    const QList<Peer> relays = _relaysFor(peer.id);
    if (relays.isEmpty())
        co_return std::nullopt;
    // The contact's key comes first, then the one discovery has seen. `discovery` is set at this
    // point, as the list of relays would be empty without it.
    QByteArray key;
    if (const auto contact = _controller.contacts.constFind(peer.id);
        contact != _controller.contacts.constEnd() && contact->publicKey)
        key = *contact->publicKey;
    else if (const auto seen = _controller.discovery->peerById(peer.id))
        key = seen->publicKey;
    if (key.isEmpty())
        co_return std::nullopt;
    // No address is given: the item is sealed for this recipient, but the connection goes to the
    // relay.
    const Sender recipient{
        peer.id, _controller.nameOf(peer.id), key, std::nullopt, std::nullopt, std::nullopt};
    for (const Peer &relay : relays) {
        // Pausing the transfer drops the upload; no other relay is asked to take it instead.
        if (message->paused)
            co_return std::nullopt;
        try {
            if (message->isFile())
                co_await _storeFile(relay, recipient, message, group);
            else
                co_await _storeMessage(relay, recipient, message, group);
        } catch (const Rejected &e) {
            _controller.log(relay.name + QStringLiteral(" would not hold it: ") + e.reason);
            continue;
        } catch (const FileError &) {
            throw;
        } catch (...) {
            // Pausing drops the upload, which shows up here as an ordinary failure. The flag tells
            // it from a relay out of reach and keeps the next relay from being tried.
            if (message->paused)
                co_return std::nullopt;
            _controller.log(QStringLiteral("Could not reach relay ") + relay.name +
                            QStringLiteral(": ") + describeCurrentException());
            continue;
        }
        const QString what = message->isFile() ? message->fileName.value_or(QStringLiteral("file"))
                                               : QStringLiteral("a message");
        _controller.log(QStringLiteral("Gave %1 for %2 to %3 to hold")
                            .arg(what, _controller.nameOf(peer.id), relay.name));
        co_return relay.id;
    }
    co_return std::nullopt;
}

namespace {
// A message outside a group carries "group" as null instead of leaving it out.
WireJson itemPayload(const Message &message, const std::optional<Group> &group) {
    return WireJson::object({{QStringLiteral("msg"), message.toWire()},
                             {QStringLiteral("group"),
                              group ? group->toWire() : WireJson(QJsonValue(QJsonValue::Null))}});
}
} // namespace

// Sealed twice: the inner blob for the recipient, and the map around it by _post() for the relay,
// which learns the recipient and the id but not the content.
QCoro::Task<> RelayHub::_storeMessage(Peer relay, Sender recipient,
                                      std::shared_ptr<Message> message,
                                      std::optional<Group> group) {
    // The very payload a direct send carries, so the recipient opens it the same way.
    const QByteArray blob =
        _controller.keys()->seal(recipient.id, recipient.key, QStringLiteral("message"),
                                 itemPayload(*message, group).text());
    const QJsonObject map{{QStringLiteral("to"), recipient.id},
                          {QStringLiteral("id"), message->id},
                          {QStringLiteral("blob"), encodeSealedText(blob)}};
    co_await _post(relay, QStringLiteral("/relay-store"), QStringLiteral("relay-store"), map);
}

// Sends one sealed request for which success is all that matters; a failure leaves as an
// exception. `purpose` has to be the word the route opens the body with, such as "relay-offer" for
// "/relay-offer".
QCoro::Task<> RelayHub::_post(Peer relay, QString path, QString purpose, QJsonObject map) {
    const QByteArray sealed = _controller.keys()->sealJson(relay.id, relay.publicKey, purpose, map);
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kMessageTimeout);
    client.setIdleTimeout(kMessageTimeout);
    const QUrl url = peerkit::uri(relay.host, relay.port, path, _controller._fromParams());
    const HttpHeaders headers = peerkit::binaryHeaders();
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        co_await peerkit::checkResponse(std::move(response));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
}

// Asks with an offer first, then streams the file, sealed for the recipient while it is read. The
// description is sealed for the recipient too, and the header that holds it is sealed once more
// for the relay.
QCoro::Task<> RelayHub::_storeFile(Peer relay, Sender recipient, std::shared_ptr<Message> message,
                                   std::optional<Group> group) {
    const QString path = message->filePath.value_or(QString());
    const QFileInfo info(path);
    // Raised before any relay is contacted; handOff() passes it on instead of trying the next one.
    if (path.isEmpty() || !info.isFile())
        throw FileError(path, QStringLiteral("%1 is not there").arg(path));
    // The size after sealing, since the relay holds it against the length of the request and the
    // bytes it receives.
    const qint64 size = sealedStreamSize(info.size());
    const QString type = relayTypeOf(*message);
    const QJsonObject offer{{QStringLiteral("to"), recipient.id},
                            {QStringLiteral("id"), message->id},
                            {QStringLiteral("size"), size},
                            {QStringLiteral("type"), type}};
    // Throws when the relay refuses, so the upload below is not begun.
    co_await _post(relay, QStringLiteral("/relay-offer"), QStringLiteral("relay-offer"), offer);

    const QByteArray meta = _controller._sealFileMeta(recipient, *message, group);
    // The header repeats the offer and adds the description, so the relay judges the upload by the
    // same numbers.
    QJsonObject described = offer;
    described.insert(QStringLiteral("meta"), encodeSealedText(meta));
    const QByteArray header = _controller.keys()->sealJson(relay.id, relay.publicKey,
                                                           QStringLiteral("relay-file"), described);
    // Registered with the message's uploads, so pausing or cancelling it drops this one too.
    auto client = std::make_unique<HttpClient>();
    client->setConnectTimeout(kConnectTimeout);
    // Kept because the owner moves into `registered` below; the pointer stays valid as long as
    // that object lives.
    HttpClient *raw = client.get();
    // Cleans up on each way out, an exception included: ends the transfer, takes the client out of
    // the set, removes the set once it is empty, then aborts and tells the listeners. The client
    // leaves the set before it is aborted and destroyed, so the set never names a client that is
    // gone.
    struct Registered {
        QHash<QString, QSet<HttpClient *>> &sets;
        QString messageId;
        std::unique_ptr<HttpClient> client;
        std::shared_ptr<Message> message;
        AppController &controller;
        ~Registered() {
            message->endTransfer();
            if (auto it = sets.find(messageId); it != sets.end()) {
                it->remove(client.get());
                if (it->isEmpty())
                    sets.erase(it);
            }
            client->abort();
            emit controller.messageChanged(messageId, AppController::FileAspect);
            controller._notify();
        }
    } registered{_controller.uploadClients, message->id, std::move(client), message, _controller};
    // Inserted after `registered` exists, so that an entry made here is also taken out again.
    _controller.uploadClients[message->id].insert(raw);

    const QUrl url = peerkit::uri(relay.host, relay.port, QStringLiteral("/relay-file"),
                                  _controller._fromParams());
    HttpHeaders headers = peerkit::binaryHeaders();
    headers.set("x-corvane-meta", encodeSealedText(header).toLatin1());
    message->startTransfer(0, _controller.environment().nowMs());
    emit _controller.messageChanged(message->id, AppController::FileAspect);
    _controller._notify();
    // Progress lives in the message, so the source holds it; the controller outlives uploads.
    std::shared_ptr<Message> counted = message;
    AppController *controller = &_controller;
    // Reading and sealing run on worker threads, as for a direct upload.
    std::unique_ptr<ByteSource> body = std::make_unique<SealedFileSource>(
        _controller.keys()->streamSealer(recipient.id, recipient.key,
                                         QStringLiteral("file:") + message->id, 0),
        path, 0, [controller, counted](qint64 n) {
            MessageExtras &extras = counted->changeExtras();
            extras.progress = extras.progress.value_or(0) + n;
            controller->_progressSoon(counted->id);
        });
    raw->setResponseTimeout(kFileTimeout);
    std::unique_ptr<HttpClientResponse> response =
        co_await raw->post(url, std::move(body), size, headers);
    co_await peerkit::checkResponse(std::move(response));
}

// Returns the relay's answer, or nullopt for a status other than 200 or an answer that is not an
// object. A failed connection throws; checkHeld() treats both cases as no answer.
QCoro::Task<std::optional<QJsonObject>> RelayHub::_askStatus(Peer relay, QStringList ids) {
    const QJsonObject map{{QStringLiteral("ids"), QJsonArray::fromStringList(ids)}};
    const QString purpose = QStringLiteral("relay-status");
    const QByteArray sealed = _controller.keys()->sealJson(relay.id, relay.publicKey, purpose, map);
    HttpClient client;
    client.setConnectTimeout(kConnectTimeout);
    client.setResponseTimeout(kMessageTimeout);
    client.setIdleTimeout(kMessageTimeout);
    const QUrl url = peerkit::uri(relay.host, relay.port, QStringLiteral("/relay-status"),
                                  _controller._fromParams());
    const HttpHeaders headers = peerkit::binaryHeaders();
    int status = 0;
    QByteArray body;
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.post(url, sealed, headers);
        status = response->status();
        std::unique_ptr<ByteSource> stream = response->body();
        body = co_await peerkit::readBody(std::move(stream));
    } catch (...) {
        client.abort();
        throw;
    }
    client.abort();
    if (status != 200)
        co_return std::nullopt;
    const QJsonValue answer =
        _controller.keys()->openJson(relay.id, relay.publicKey, purpose, body);
    if (!answer.isObject())
        co_return std::nullopt;
    co_return answer.toObject();
}

// Settles the deliveries marked "relayed". They are grouped by relay, each relay that is in sight
// is asked once, and each delivery then becomes done, goes back to pending or stays as it is.
QCoro::Task<> RelayHub::checkHeld() {
    struct Held {
        QString messageId;
        QString recipientId;
    };
    // Ids only, not references to the deliveries: the controller's lists can change while a relay
    // is asked or a row is saved.
    OrderedMap<QString, QList<Held>> byRelay;
    for (auto it = _controller.deliveries.cbegin(); it != _controller.deliveries.cend(); ++it) {
        for (const Delivery &delivery : *it) {
            if (delivery.state == QLatin1String("relayed") && delivery.relayId)
                byRelay[*delivery.relayId].append({it.key(), delivery.recipientId});
        }
    }
    const auto seen = [this](const QString &id) -> std::optional<Peer> {
        return _controller.discovery ? _controller.discovery->peerById(id) : std::nullopt;
    };
    for (const auto &[relayId, items] : byRelay) {
        std::optional<QJsonObject> answer;
        if (const auto relay = seen(relayId)) {
            QStringList ids;
            // A message can stand here for more than one recipient; its id is asked about once.
            for (const Held &item : items) {
                if (!ids.contains(item.messageId))
                    ids.append(item.messageId);
            }
            try {
                answer = co_await _askStatus(*relay, ids);
            } catch (...) {
                // No answer is a case of its own below, so a relay that fails does not stop the
                // check of the others.
                answer.reset();
            }
        }
        // Without an answer, or with the member absent, the set is empty. A member that is there
        // but is not a list is an error.
        const auto listed = [&](const char *key) {
            QSet<QString> out;
            if (!answer)
                return out;
            const QJsonValue value = answer->value(QLatin1String(key));
            if (value.isUndefined())
                return out;
            if (!value.isArray())
                throw std::runtime_error(std::string("the relay's \"") + key + "\" is not a list");
            for (const QJsonValue &entry : value.toArray())
                out.insert(entry.toString());
            return out;
        };
        const QSet<QString> delivered = listed("delivered");
        const QSet<QString> held = listed("held");
        QStringList changedMessages;
        for (const Held &item : items) {
            // With m1, m2 and m3 given to a relay that lists m1 as delivered and m2 as held, m1
            // becomes done, m2 stays relayed and m3 goes back to pending. If the relay gives no
            // answer, an item is queued again only when its recipient is in sight itself.
            std::optional<QString> next;
            if (delivered.contains(item.messageId))
                next = QStringLiteral("done");
            else if (answer && !held.contains(item.messageId))
                next = QStringLiteral("pending");
            else if (!answer && seen(item.recipientId))
                next = QStringLiteral("pending");
            if (!next)
                continue;
            // Looked up afresh: the lists may have changed while the relay was asked.
            auto list = _controller.deliveries.find(item.messageId);
            if (list == _controller.deliveries.end())
                continue;
            for (Delivery &delivery : *list) {
                // Checked again because of the waiting in between: a delivery that was settled or
                // given to another relay meanwhile is left alone.
                if (delivery.recipientId != item.recipientId ||
                    delivery.state != QLatin1String("relayed") || delivery.relayId != relayId)
                    continue;
                delivery.state = *next;
                delivery.relayId.reset();
                // A copy, so that the row saved does not depend on the list, which can change
                // while the coroutine waits.
                const Delivery saved = delivery;
                // Back in the lane's queue, so that the flush below finds it at once.
                if (*next == QLatin1String("pending"))
                    _controller._notePending(item.messageId, item.recipientId);
                co_await _controller.store->saveDelivery(saved);
                if (!changedMessages.contains(item.messageId))
                    changedMessages.append(item.messageId);
                // Leaves the loop without another step: after the co_await the list may have
                // changed, and neither its iterator nor `delivery` may be used any more.
                break;
            }
        }
        // Once per message, after all its deliveries from this relay are settled. A message
        // deleted meanwhile is passed over.
        for (const QString &id : changedMessages) {
            const std::shared_ptr<Message> message = _controller.messages.value(id);
            if (!message)
                continue;
            _controller._recomputeStatus(*message);
            const Message row = *message;
            co_await _controller.store->updateMessage(row);
            emit _controller.messageChanged(id, AppController::StatusAspect);
            emit _controller.conversationChanged(message->conv);
        }
        if (changedMessages.isEmpty())
            continue;
        _controller._notify();
        // Recipients with something pending again, each once, so that one flush is started for
        // each of them. Deliveries that became done start none.
        QStringList again;
        for (const Held &item : items) {
            for (const Delivery &delivery : _controller.deliveries.value(item.messageId)) {
                if (delivery.recipientId == item.recipientId &&
                    delivery.state == QLatin1String("pending") && !again.contains(item.recipientId))
                    again.append(item.recipientId);
            }
        }
        for (const QString &to : again)
            spawn(_controller._flush(to));
    }
}

// --- Receiving side ---

std::optional<Sender> RelayHub::_originOf(const QJsonValue &value) const {
    // Reads the origin a relay put beside an item. It needs an id, a name and a key that
    // keyForId() accepts for that id; items that claim to come from this device have no valid
    // origin.
    const QJsonValue from = value.toObject().value(QStringLiteral("from"));
    if (!value.isObject() || !from.isObject())
        return std::nullopt;
    const QJsonObject map = from.toObject();
    const auto id = textOf(map, "id");
    const auto name = textOf(map, "name");
    const auto keyText = textOf(map, "key");
    if (!id || !name || !keyText || *id == _controller.selfId())
        return std::nullopt;
    const auto key = keyForId(*id, *keyText);
    if (!key)
        return std::nullopt;
    // The address fields stay empty: the connection comes from the relay, and nothing is known
    // here about where the origin is.
    return Sender{*id, *name, *key, std::nullopt, std::nullopt, std::nullopt};
}

QCoro::Task<> RelayHub::_receiveMessage(std::shared_ptr<HttpRequest> request, Sender sender) {
    // Two seals are opened in turn: the outer one with the key of the relay that is connected, the
    // inner one with the key of the origin it names. The message then counts as the origin's and
    // not as the relay's.
    std::unique_ptr<ByteSource> stream = request->body();
    const QByteArray body = co_await peerkit::readBody(std::move(stream));
    const QJsonValue value =
        _controller.keys()->openJson(sender.id, sender.key, QStringLiteral("relayed"), body);
    const std::optional<Sender> origin = _originOf(value);
    const auto blobText = textOf(value.toObject(), "blob");
    const auto blob = blobText ? decodeBase64Text(*blobText) : std::nullopt;
    if (!origin || !blob) {
        const QJsonObject answer = errorBody(QStringLiteral("bad relay"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    // Only what the origin itself sealed for this device opens here; a relay cannot make it up.
    QByteArray text;
    const QJsonValue payload = _controller.keys()->openJson(
        origin->id, origin->key, QStringLiteral("message"), *blob, &text);
    if (!payload.isObject()) {
        const QJsonObject answer = errorBody(QStringLiteral("bad message"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const QJsonValue msg = payload.toObject().value(QStringLiteral("msg"));
    // The origin vouches for its own items only, as it would have over "/message"; refused
    // before anything of it is kept.
    if (const auto refusal = directAuthorRefusal(msg, origin->id)) {
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    co_await _controller._learnKey(*origin);
    const QJsonValue group = payload.toObject().value(QStringLiteral("group"));
    // QJsonObject sorts its members by name, so the order in which the origin wrote them is taken
    // from the text that openJson() gave back.
    const QStringList order = memberOrderIn(text, {QStringLiteral("group")});
    const std::optional<QString> reason =
        co_await _controller._ingest(msg, group, origin->id, order);
    const QJsonObject answer = reason ? errorBody(*reason) : QJsonObject();
    // A refusal carries its reason back to the relay, whose deliverTo() logs it and lets go of the
    // item.
    co_await peerkit::reply(request, reason ? 403 : 200, answer);
}

// The header is opened and checked in full while the body is still unread. Only then does the file
// receiver take over the request, with the origin in the place of the relay as the sender.
QCoro::Task<> RelayHub::_receiveFile(std::shared_ptr<HttpRequest> request, Sender sender) {
    const QString header = QString::fromLatin1(request->headers().value("x-corvane-meta"));
    const auto sealed = decodeBase64Text(header);
    if (header.isEmpty() || !sealed)
        throw SecurityException(QStringLiteral("bad relay header"));
    const QJsonValue value = _controller.keys()->openJson(sender.id, sender.key,
                                                          QStringLiteral("relayed-file"), *sealed);
    const std::optional<Sender> origin = _originOf(value);
    const auto metaText = textOf(value.toObject(), "meta");
    if (!origin || !metaText) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(QStringLiteral("bad relay"));
        co_await peerkit::reply(request, 400, answer);
        co_return;
    }
    const auto meta = decodeBase64Text(*metaText);
    if (!meta)
        throw std::runtime_error("the description of a handed-over file is not base64url");
    // Opened here once before anything is kept, so that a file the origin did not describe, or
    // one it did not write, leaves no contact behind; the file receiver opens it again.
    const QJsonValue description =
        _controller.keys()->openJson(origin->id, origin->key, QStringLiteral("file-meta"), *meta);
    const QJsonValue msg = description.toObject().value(QStringLiteral("msg"));
    if (const auto refusal = directAuthorRefusal(msg, origin->id)) {
        std::unique_ptr<ByteSource> rest = request->body();
        co_await peerkit::discardBody(std::move(rest));
        const QJsonObject answer = errorBody(*refusal);
        co_await peerkit::reply(request, 403, answer);
        co_return;
    }
    co_await _controller._learnKey(*origin);
    // Offset 0, since _forwardFile() sends a held file from its first byte.
    co_await _controller._receiveFileFrom(request, *origin, *meta, 0);
}

// One line for the settings page. Mode everyone, a cap of 2048, 7 days and files up to 100 give
// "On · everyone · 2 GB · 7 days · files up to 100 MB". A cap of 2047 reads "1 GB", and 1023 stays
// "1023 MB".
QString relaySummary(const RelayHub &hub) {
    if (hub.mode() == RelayMode::off)
        return QStringLiteral("Off");
    // Whole gigabytes, rounded down: a summary, not a measure.
    const auto size = [](int mb) {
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

// The type announced to a relay, which _refuse() on that device compares with its own words, so
// both places have to change together. A file that is neither image nor video and has no known
// kind, or one that does not start with "audio/", is a plain "file".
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
