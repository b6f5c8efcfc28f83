/*
 * Reads and writes shares as JSON and works out what level of access a peer gets. The stored list
 * goes through decodeShareList, which hands each element to FolderShare::fromJson together with
 * its raw text, and back out through encodeShareList; the raw text is needed because the parsed
 * object no longer knows the order of its keys. Entries and shares in their wire form have
 * separate, more lenient readers that return nothing when an id or name is lacking. Level names
 * that are not recognised read as no access.
 */
#include "share_model.h"

#include "json_text.h"

#include <QJsonDocument>
#include <QSet>

#include <cmath>

namespace share_format {

// Being noreturn lets callers use a checked value straight after the check, as integer() does with
// *number. decodeShareList catches the exception and turns it into an error text;
// RemoteShare::fromWire lets it pass to its caller.
[[noreturn]] void wrong(const QString &what) {
    throw ShareFormatError(what.toStdString());
}

std::optional<qint64> wholeNumber(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The limit lies just below 2^53 (9007199254740992), so every whole number accepted is held
    // exactly by the double and the cast to qint64 cannot overflow. 3.0 passes as 3, while 3.5 and
    // 1e16 are refused.
    if (!std::isfinite(number) || std::floor(number) != number || std::abs(number) > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

} // namespace share_format

namespace {

using share_format::wholeNumber;
using share_format::wrong;

// A missing key and an explicit null count as the same, so the null that orNull writes for an
// unset value reads back as unset.
bool absent(const QJsonValue &value) {
    return value.isUndefined() || value.isNull();
}

QString text(const QJsonObject &map, const char *key, const QString &where) {
    const QJsonValue value = map.value(QLatin1String(key));
    if (!value.isString())
        wrong(QStringLiteral("%1: \"%2\" is not text").arg(where, QLatin1String(key)));
    return value.toString();
}

std::optional<QString> optionalText(const QJsonObject &map, const char *key, const QString &where) {
    const QJsonValue value = map.value(QLatin1String(key));
    if (absent(value))
        return std::nullopt;
    if (!value.isString())
        wrong(QStringLiteral("%1: \"%2\" is neither text nor null").arg(where, QLatin1String(key)));
    return value.toString();
}

// Absent gives 0, but a value of the wrong kind throws, so damaged data is not mistaken for a
// missing number. Negative numbers pass.
qint64 integer(const QJsonObject &map, const char *key, const QString &where) {
    const QJsonValue value = map.value(QLatin1String(key));
    if (absent(value))
        return 0;
    const auto number = wholeNumber(value);
    if (!number)
        wrong(QStringLiteral("%1: \"%2\" is not a whole number").arg(where, QLatin1String(key)));
    return *number;
}

QJsonValue orNull(const std::optional<QString> &value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

} // namespace

QString shareLevelName(ShareLevel level) {
    switch (level) {
    case ShareLevel::view:
        return QStringLiteral("view");
    case ShareLevel::add:
        return QStringLiteral("add");
    case ShareLevel::none:
        break;
    }
    return QStringLiteral("none");
}

// The match is exact, case included: "View" gives none, so an unknown name grants nothing.
ShareLevel parseShareLevel(const QString &name) {
    if (name == QLatin1String("view"))
        return ShareLevel::view;
    if (name == QLatin1String("add"))
        return ShareLevel::add;
    return ShareLevel::none;
}

ShareLevel parseShareLevel(const QJsonValue &value) {
    return value.isString() ? parseShareLevel(value.toString()) : ShareLevel::none;
}

// People can be listed with level none; they stay in the share but are left out here.
QStringList FolderShare::chosen() const {
    QStringList out;
    for (const auto &[id, level] : people) {
        if (level != ShareLevel::none)
            out.append(id);
    }
    return out;
}

// The first match wins if an id is listed twice. An id that is not listed and one listed with none
// give the same answer.
ShareLevel FolderShare::personLevel(const QString &peerId) const {
    for (const auto &[id, level] : people) {
        if (id == peerId)
            return level;
    }
    return ShareLevel::none;
}

ShareLevel FolderShare::levelFor(const QString &peerId) const {
    // Relies on the enumerators rising from none over view to add. The higher level wins, so a
    // person set to none still gets view when everyone has view. With everyone at view and the
    // person at add the result is add, which drops to view below when the share is not a folder.
    const ShareLevel level = std::max(everyone, personLevel(peerId));
    if (level == ShareLevel::add && !isFolder())
        return ShareLevel::view;
    return level;
}

// Only adding depends on missing; levelFor gives the same level whether or not the source is
// there.
bool FolderShare::canAdd(const QString &peerId) const {
    return !missing && levelFor(peerId) == ShareLevel::add;
}

QJsonObject FolderShare::toJson() const {
    QJsonArray fileList;
    for (const SharedFileRef &file : files) {
        fileList.append(QJsonObject{{QStringLiteral("name"), file.name},
                                    {QStringLiteral("location"), file.location},
                                    {QStringLiteral("size"), double(file.size)},
                                    {QStringLiteral("mtime"), double(file.mtime)},
                                    {QStringLiteral("bookmark"), orNull(file.bookmark)}});
    }
    QJsonObject peopleMap;
    for (const auto &[id, level] : people)
        peopleMap.insert(id, shareLevelName(level));
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("kind"), kind},
                       {QStringLiteral("created"), double(created)},
                       {QStringLiteral("source"), orNull(source)},
                       {QStringLiteral("bookmark"), orNull(bookmark)},
                       {QStringLiteral("files"), fileList},
                       {QStringLiteral("everyoneLevel"), shareLevelName(everyone)},
                       {QStringLiteral("people"), peopleMap}};
}

// elementText must be the JSON text of this same element. It serves only to recover the order of
// "people"; all values come from the parsed object. Throws ShareFormatError on the first field of
// a wrong type.
FolderShare FolderShare::fromJson(const QJsonValue &value, const QByteArray &elementText) {
    if (!value.isObject())
        wrong(QStringLiteral("a share is not an object"));
    const QJsonObject map = value.toObject();
    FolderShare share;
    const QString where = QStringLiteral("share");
    share.id = text(map, "id", where);
    share.name = text(map, "name", where);
    share.kind = text(map, "kind", where);
    share.created = integer(map, "created", where);
    share.source = optionalText(map, "source", where);
    share.bookmark = optionalText(map, "bookmark", where);
    const QJsonValue fileList = map.value(QStringLiteral("files"));
    if (!absent(fileList) && !fileList.isArray())
        wrong(QStringLiteral("share: \"files\" is not a list"));
    for (const QJsonValue &entry : fileList.toArray()) {
        if (!entry.isObject())
            wrong(QStringLiteral("share: a file is not an object"));
        const QJsonObject file = entry.toObject();
        const QString at = QStringLiteral("shared file");
        SharedFileRef ref;
        ref.name = text(file, "name", at);
        ref.location = text(file, "location", at);
        ref.size = integer(file, "size", at);
        ref.mtime = integer(file, "mtime", at);
        ref.bookmark = optionalText(file, "bookmark", at);
        share.files.append(ref);
    }

    // Older versions kept one flag for everyone, one for adding, and a list of chosen devices.
    const bool writable = map.value(QStringLiteral("writable")) == QJsonValue(true);
    // Stands in for both older settings below. With "everyone" false, "writable" true and
    // "allowed" holding one id, everyone gets none and that id gets add.
    const ShareLevel olderLevel = writable ? ShareLevel::add : ShareLevel::view;
    // The newer key wins by being present, even if its value is unreadable, which then gives none.
    // With neither key the older level applies to everyone.
    if (map.contains(QStringLiteral("everyoneLevel")))
        share.everyone = parseShareLevel(map.value(QStringLiteral("everyoneLevel")));
    else if (map.value(QStringLiteral("everyone")) == QJsonValue(false))
        share.everyone = ShareLevel::none;
    else
        share.everyone = olderLevel;

    const QJsonValue people = map.value(QStringLiteral("people"));
    if (people.isObject()) {
        const QJsonObject levels = people.toObject();
        QStringList order = keysInTextOrder(jsonTextAt(elementText, {QStringLiteral("people")}));
        // Ids that the text did not yield are appended in the object's own key order, so nobody is
        // lost when elementText is empty; only the order suffers.
        for (const QString &id : levels.keys()) {
            if (!order.contains(id))
                order.append(id);
        }
        for (const QString &id : order) {
            if (levels.contains(id))
                share.people.append({id, parseShareLevel(levels.value(id))});
        }
    } else {
        for (const QJsonValue &id : map.value(QStringLiteral("allowed")).toArray()) {
            // olderLevel is never none, so a level of none here means the id has not been added
            // yet, and repeated ids are skipped.
            if (id.isString() && share.personLevel(id.toString()) == ShareLevel::none)
                share.people.append({id.toString(), olderLevel});
        }
    }
    return share;
}

QByteArray encodeShareList(const QList<std::shared_ptr<FolderShare>> &shares) {
    // Written by hand, so that "people" keeps its order: QJsonObject would sort it.
    QByteArray out = "[";
    for (const auto &share : shares) {
        if (out.size() > 1)
            out += ',';
        QJsonObject map = share->toJson();
        map.remove(QStringLiteral("people"));
        QByteArray body = QJsonDocument(map).toJson(QJsonDocument::Compact);
        // The object is left open so that "people" can be appended as its last member. The comma
        // put before it is right because toJson always writes other members, so the body is never
        // empty.
        body.chop(1); // the closing brace
        QByteArray people = "{";
        for (const auto &[id, level] : share->people) {
            if (people.size() > 1)
                people += ',';
            // A one-element array lets QJsonDocument do the quoting and escaping; cutting off its
            // first and last byte, the brackets, leaves the quoted key. Level names are plain
            // ASCII and need no escaping.
            const QByteArray key = QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact);
            people += key.mid(1, key.size() - 2) + ":\"" + shareLevelName(level).toLatin1() + '"';
        }
        people += '}';
        out += body + ",\"people\":" + people + '}';
    }
    return out + ']';
}

// Stops at the first share that does not read and keeps those before it, so with an error set the
// shares may be only the start of the list.
ShareListReading decodeShareList(const QByteArray &text) {
    ShareListReading reading;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        reading.error = error.errorString();
        return reading;
    }
    if (!doc.isArray()) {
        reading.error = QStringLiteral("not a list");
        return reading;
    }
    const QJsonArray list = doc.array();
    // Matched to the parsed list by index. Should there be fewer texts than elements, the rest get
    // empty text and lose only the order of their people.
    const QList<QByteArray> texts = jsonArrayItems(text);
    try {
        for (qsizetype i = 0; i < list.size(); ++i)
            reading.shares.append(
                FolderShare::fromJson(list.at(i), i < texts.size() ? texts.at(i) : QByteArray()));
    } catch (const ShareFormatError &e) {
        reading.error = QString::fromUtf8(e.what());
    }
    return reading;
}

QJsonObject ShareEntry::toWire() const {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("dir"), dir},
                       {QStringLiteral("size"), double(size)},
                       {QStringLiteral("mtime"), double(mtime)}};
}

// Only a missing or non-text id or name rejects the entry. Other fields fall back: "dir" is true
// only for a JSON true, and a negative size becomes 0.
std::optional<ShareEntry> ShareEntry::fromWire(const QJsonValue &value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject map = value.toObject();
    const QJsonValue id = map.value(QStringLiteral("id"));
    const QJsonValue name = map.value(QStringLiteral("name"));
    if (!id.isString() || !name.isString())
        return std::nullopt;
    ShareEntry entry;
    entry.id = id.toString();
    entry.name = name.toString();
    entry.dir = map.value(QStringLiteral("dir")) == QJsonValue(true);
    // A size that is no whole number counts as none, as an absent one does.
    entry.size = std::max<qint64>(0, wholeNumber(map.value(QStringLiteral("size"))).value_or(0));
    // Unlike the size, a negative time is kept.
    entry.mtime = wholeNumber(map.value(QStringLiteral("mtime"))).value_or(0);
    return entry;
}

// Fails in two ways: a "kind" or "count" of the wrong type throws, while a non-object or a lacking
// id or name returns nothing. The throwing checks come first, so a count of 1.5 throws even when
// the id is missing too.
std::optional<RemoteShare> RemoteShare::fromWire(const QString &peerId, const QJsonValue &value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject map = value.toObject();
    const QJsonValue kind = map.value(QStringLiteral("kind"));
    if (!absent(kind) && !kind.isString())
        wrong(QStringLiteral("a share's kind is not text"));
    const QJsonValue count = map.value(QStringLiteral("count"));
    if (!absent(count) && !wholeNumber(count))
        wrong(QStringLiteral("a share's count is not a whole number"));
    const QJsonValue id = map.value(QStringLiteral("id"));
    const QJsonValue name = map.value(QStringLiteral("name"));
    if (!id.isString() || !name.isString())
        return std::nullopt;
    RemoteShare share;
    // Taken from the caller; a peer id inside the JSON would be ignored.
    share.peerId = peerId;
    share.id = id.toString();
    share.name = name.toString();
    if (kind.isString())
        share.kind = kind.toString();
    // Defaults to true, unless the value is exactly false, whereas "writable" below needs exactly
    // true. A share that sends neither is for everyone and not writable.
    share.everyone = map.value(QStringLiteral("everyone")) != QJsonValue(false);
    if (!absent(count))
        share.count = wholeNumber(count);
    share.writable = map.value(QStringLiteral("writable")) == QJsonValue(true);
    return share;
}

// Accepts 1 to 64 characters from 0-9, a-z, "_" and "-". "a_1-b" passes; "A1", "a.b" and "a/b" do
// not, so an accepted id holds no dot or path separator.
bool isPlainShareId(const QString &id) {
    if (id.isEmpty() || id.size() > 64)
        return false;
    for (const QChar c : id) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_') ||
              c == QLatin1Char('-')))
            return false;
    }
    return true;
}
