/*
 * Converts messages, contacts, groups, call records and message operations between their in-memory
 * form, database rows and JSON. One table, messageFields(), pairs each column of a message with
 * the field that holds it; toRow(), the column list and MessageReader all follow it by index. A
 * message is read by feeding its columns to a MessageReader in any order and then calling
 * finish(), which fills the gaps and refuses a bad status. JSON is assembled as text to keep the
 * order of its keys and read through Qt's parser. Malformed JSON mostly gives none, while cases
 * such as unreadable stored members throw std::runtime_error.
 */
#include "models.h"
#include "json_text.h"

#include "secure.h"
#include "store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QSet>
#include <QtNumeric>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <variant>

namespace {

// This type says nothing about the content, so kindOfFile() treats it like a missing one and looks
// at the file name.
const QString octetStream = QStringLiteral("application/octet-stream");

// Marked [[noreturn]] so that code after a check can rely on it: Group::fromRow uses memberMap
// right after the test that calls this.
[[noreturn]] void fail(const QString &text) {
    throw std::runtime_error(text.toStdString());
}

// ---- JSON helpers ----------------------------------------------------------------------------

// The compact JSON text of one value. QJsonDocument only writes arrays and objects, so the value
// is written as the single element of an array and the brackets are cut off.
QString jsonText(const QJsonValue &value) {
    // The text "hi" is written as ["hi"], and dropping the first and last byte leaves "hi" with
    // its quotes. This relies on the compact format, which puts no space or line break inside the
    // brackets. An undefined value becomes null when it enters the array.
    const QByteArray doc = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(doc.mid(1, doc.size() - 2));
}

// An object written with its keys in the given order. QJsonObject sorts its keys, and the texts we
// keep in bodies and rows are meant to read as they were built.
QString orderedObject(const QList<QPair<QString, QJsonValue>> &entries) {
    QString out = QStringLiteral("{");
    for (const auto &[key, value] : entries) {
        // A length of 1 means that only the opening brace is there, so the first entry gets no
        // comma. Keys are written as given, and a key listed twice would appear twice.
        if (out.size() > 1)
            out += QLatin1Char(',');
        out += jsonText(key) + QLatin1Char(':') + jsonText(value);
    }
    return out + QLatin1Char('}');
}

// None covers both broken JSON and valid JSON of another kind, such as an array. An empty text is
// not valid JSON, so it gives none too.
std::optional<QJsonObject> parseObject(const QByteArray &text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A member's name from a value that may not be text: numbers, flags, null and nested values
// become their JSON text.
QString asText(const QJsonValue &value) {
    // Text comes back without quotes, while the number 5 becomes "5" and true becomes "true", so
    // an odd member name still shows as something readable.
    return value.isString() ? value.toString() : jsonText(value);
}

// A JSON number that is a whole number within 64 bits. toInteger() answers its fallback both for
// a failure and for that very number, so two different fallbacks tell the cases apart.
std::optional<qint64> wholeNumber(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    // For 7 the first call settles it. For 0 both calls answer 0, so 0 is returned. For 1.5 the
    // first call answers its fallback 0 and the second its fallback 1, so the result is none.
    const qint64 number = value.toInteger(0);
    if (number == 0 && value.toInteger(1) != 0)
        return std::nullopt;
    return number;
}

// A missing key reads as undefined and an explicit null as null; the decoders below treat the two
// alike.
bool isAbsent(const QJsonValue &value) {
    return value.isUndefined() || value.isNull();
}

// An optional text member: absent or null gives none; any other non-text value is a bad form.
bool readOptionalText(const QJsonObject &object, const QString &key, std::optional<QString> &out) {
    // On an absent member `out` is left as it was, so the caller's initial value stands. False
    // asks the caller to reject the whole object.
    const QJsonValue value = object.value(key);
    if (isAbsent(value))
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// None is written as an explicit null, so the key stays in the object instead of disappearing.
QJsonValue wireValue(const std::optional<QString> &text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QJsonValue wireValue(const std::optional<qint64> &number) {
    return number ? QJsonValue(*number) : QJsonValue(QJsonValue::Null);
}

// ---- row helpers -----------------------------------------------------------------------------

// Texts are never bound as null strings, so a required column never turns into NULL by accident.
QVariant textColumn(const QString &text) {
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

// None becomes an invalid QVariant, which is stored as NULL, while a present but empty text stays
// an empty text. That keeps the two apart when the row is read again.
QVariant textColumn(const std::optional<QString> &text) {
    return text ? textColumn(*text) : QVariant();
}

QVariant intColumn(qint64 number) {
    return QVariant::fromValue<qint64>(number);
}

QVariant intColumn(const std::optional<qint64> &number) {
    return number ? intColumn(*number) : QVariant();
}

QVariant flagColumn(bool flag) {
    return intColumn(flag ? 1 : 0);
}

// Row::value() answers an invalid QVariant for a column the row lacks, so a missing column reads
// just like a NULL one in the helpers below.
bool isNull(const QVariant &value) {
    return !value.isValid() || value.isNull();
}

std::optional<QString> optionalText(const Row &row, const QString &column) {
    const QVariant value = row.value(column);
    if (isNull(value))
        return std::nullopt;
    return value.toString();
}

QString text(const Row &row, const QString &column) {
    return optionalText(row, column).value_or(QString());
}

// A whole number, or none for NULL and for a value that is not one.
std::optional<qint64> intValue(const QVariant &value) {
    if (isNull(value))
        return std::nullopt;
    // `ok` separates a real 0 from a failed conversion. Text made of digits converts as well: "42"
    // gives 42 and "abc" gives none.
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

std::optional<qint64> optionalInt(const Row &row, const QString &column) {
    return intValue(row.value(column));
}

// Flags are set exactly when the column holds 1.
bool flag(const Row &row, const QString &column) {
    // A none compares unequal to 1, so NULL reads as false, and so does a stray value such as 2.
    return optionalInt(row, column) == 1;
}

// Merges several lambdas into one callable for std::visit. The visit needs an overload for each
// alternative, so a new kind of field in MessageMember does not compile until the visits below
// handle it. The std::get_if chains have no such check; there an unlisted kind falls through to
// set().
template <typename... F> struct Overloaded : F... { using F::operator()...; };
template <typename... F> Overloaded(F...) -> Overloaded<F...>;

// A stored field of Message, by the type that decides how its column reads and writes.
using MessageMember =
    std::variant<QString Message::*, SharedText Message::*, OptionalText Message::*,
                 OptionalSharedText Message::*, CompactText Message::*, qint64 Message::*,
                 OptionalInt Message::*, bool Message::*, MessageStatus Message::*,
                 OptionalText MessageDetails::*, OptionalInt MessageDetails::*>;

// Ties a column name to a pointer to member. The pointer's type picks the conversion, and it also
// tells where the value lives: a MessageDetails pointer is read through details() and written
// through _setDetail(), not directly on the message.
struct MessageField {
    const char *column;
    MessageMember field;
};

// Table messages column by column, in the order of its rows. Texts are TEXT, numbers INTEGER,
// flags 0 or 1 and the status its name. MessageReader keeps one bit per column.
constexpr std::size_t messageColumnCount = 16;
// Column i is bit 1u << i of the reader's mask, and a shift by the full width of the type or more
// is undefined.
static_assert(messageColumnCount <= sizeof(unsigned) * 8);

// The position in this array is the index that the MessageReader setters take, so moving an entry
// changes the meaning of every index. Raise messageColumnCount together with a new entry: a count
// that is too small does not compile, and one that is too large leaves an entry whose column name
// is null.
const std::array<MessageField, messageColumnCount> &messageFields() {
    static const std::array<MessageField, messageColumnCount> fields{{
        {"id", &Message::id},
        {"peer_id", &Message::conv},
        {"outgoing", &Message::outgoing},
        {"kind", &Message::kind},
        {"ts", &Message::ts},
        {"status", &Message::status},
        {"sender_id", &Message::senderId},
        {"sender_name", &Message::senderName},
        {"body", &Message::body},
        {"file_name", &MessageDetails::fileName},
        {"file_path", &MessageDetails::filePath},
        {"file_size", &MessageDetails::fileSize},
        {"mime", &MessageDetails::mime},
        {"read", &Message::read},
        {"reply_to", &MessageDetails::replyTo},
        {"ttl", &MessageDetails::ttl},
    }};
    return fields;
}

// A status column read from `text`; a text naming no status is kept for the error.
void setStatus(MessageStatus &status, std::optional<QString> &unknown, QString text) {
    // An unknown text leaves `status` untouched and is not reported at once, because the message's
    // id, which the error names, may not have been read yet. finish() throws for it. A known text
    // given later clears the mark.
    if (const auto known = statusFromName(text)) {
        status = *known;
        unknown.reset();
    } else {
        unknown = std::move(text);
    }
}

} // namespace

// ---- WireJson --------------------------------------------------------------------------------

WireJson::WireJson(const QJsonValue &value) : _text(jsonText(value).toUtf8()) {}

// Joins texts that are already written, so a nested object keeps its own key order at any depth.
// The entries "a" with 1 and "b" with [2] become {"a":1,"b":[2]}.
WireJson WireJson::object(const QList<QPair<QString, WireJson>> &entries) {
    WireJson out;
    out._text = "{";
    for (const auto &[key, value] : entries) {
        if (out._text.size() > 1)
            out._text += ',';
        // Just the key is quoted and escaped here. The value's text goes in as it stands, so it
        // has to be complete JSON already.
        out._text += jsonText(key).toUtf8() + ':' + value._text;
    }
    out._text += '}';
    return out;
}

WireJson WireJson::array(const QList<WireJson> &items) {
    WireJson out;
    out._text = "[";
    for (const WireJson &item : items) {
        if (out._text.size() > 1)
            out._text += ',';
        out._text += item._text;
    }
    out._text += ']';
    return out;
}

QJsonValue WireJson::value() const {
    // The brackets make a document of any value, a bare number or text included. If the text does
    // not parse, the array is empty and at(0) answers an undefined value.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + _text + ']');
    return doc.array().at(0);
}

// `path` leads to the object that holds the members, not to the members themselves; it is taken by
// value so that the last step can be added. The result is meant for Group::fromWire, whose
// QJsonValue has lost this order.
QStringList memberOrderIn(const QByteArray &json, QStringList path) {
    path.append(QStringLiteral("members"));
    return keysInTextOrder(jsonTextAt(json, path));
}

// ---- Row -------------------------------------------------------------------------------------

void Row::set(const QString &column, const QVariant &value) {
    // _columns and _values are parallel lists and have to grow together. Setting a column again
    // replaces its value in place, so columns stay in the order in which they were first set.
    const qsizetype at = _columns.indexOf(column);
    if (at >= 0) {
        _values[at] = value;
        return;
    }
    _columns.append(column);
    _values.append(value);
}

// The answer is the same for a missing column and for one that holds an invalid value; has() tells
// them apart.
QVariant Row::value(const QString &column) const {
    const qsizetype at = _columns.indexOf(column);
    return at >= 0 ? _values.at(at) : QVariant();
}

bool Row::has(const QString &column) const {
    return _columns.contains(column);
}

// ---- MessageStatus ---------------------------------------------------------------------------

QString statusName(MessageStatus status) {
    // These words are stored in the status column. Changing one makes existing rows with the old
    // word unreadable, because finish() throws on a status it does not know.
    switch (status) {
    case MessageStatus::pending:
        return QStringLiteral("pending");
    case MessageStatus::delivered:
        return QStringLiteral("delivered");
    case MessageStatus::failed:
        return QStringLiteral("failed");
    case MessageStatus::received:
        return QStringLiteral("received");
    }
    // Reached just for a value outside the four enumerators, for instance one made by a cast.
    return QStringLiteral("pending");
}

std::optional<MessageStatus> statusFromName(const QString &name) {
    // Compares against statusName(), so each word is spelled in one place. A new status has to
    // join this list too, or rows stored with it are refused. The comparison is exact, including
    // case.
    for (const MessageStatus status : {MessageStatus::pending, MessageStatus::delivered,
                                       MessageStatus::failed, MessageStatus::received}) {
        if (statusName(status) == name)
            return status;
    }
    return std::nullopt;
}

// ---- MessageOp -------------------------------------------------------------------------------

QString MessageOp::encode() const {
    // The keys go out in the order op, target, emoji, text. An optional member that is none is
    // left out, while one that is present but empty is written as "".
    QList<QPair<QString, QJsonValue>> entries{{QStringLiteral("op"), op},
                                              {QStringLiteral("target"), target}};
    if (emoji)
        entries.append({QStringLiteral("emoji"), *emoji});
    if (text)
        entries.append({QStringLiteral("text"), *text});
    return orderedObject(entries);
}

// Checks the form alone: both op and target must be text, but an op of any name is accepted, so
// the caller has to deal with names it does not know.
std::optional<MessageOp> MessageOp::decode(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    const auto object = parseObject(text->toUtf8());
    if (!object)
        return std::nullopt;
    const QJsonValue op = object->value(QLatin1String("op"));
    const QJsonValue target = object->value(QLatin1String("target"));
    if (!op.isString() || !target.isString())
        return std::nullopt;
    MessageOp result{op.toString(), target.toString(), std::nullopt, std::nullopt};
    // A null emoji or text counts as absent, but a number or nested value there rejects the whole
    // operation.
    if (!readOptionalText(*object, QStringLiteral("emoji"), result.emoji) ||
        !readOptionalText(*object, QStringLiteral("text"), result.text))
        return std::nullopt;
    return result;
}

// ---- CallRecord ------------------------------------------------------------------------------

QString CallRecord::encode() const {
    // All five members are written, also when they hold their defaults; decode() in turn accepts a
    // record that lacks any of them.
    return orderedObject({{QStringLiteral("result"), result},
                          {QStringLiteral("video"), video},
                          {QStringLiteral("dropIn"), dropIn},
                          {QStringLiteral("seconds"), seconds},
                          {QStringLiteral("people"), people}});
}

std::optional<CallRecord> CallRecord::decode(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    const auto object = parseObject(text->toUtf8());
    if (!object)
        return std::nullopt;
    // Starts from the defaults of CallRecord, and a member that is absent or null leaves its
    // default in place. An empty object is therefore a valid record.
    CallRecord record;
    std::optional<QString> result;
    if (!readOptionalText(*object, QStringLiteral("result"), result))
        return std::nullopt;
    if (result)
        record.result = *result;
    for (const auto &[key, field] : {std::pair{QStringLiteral("seconds"), &record.seconds},
                                     std::pair{QStringLiteral("people"), &record.people}}) {
        const QJsonValue value = object->value(key);
        if (isAbsent(value))
            continue;
        // A fraction or a text in these members rejects the record. A negative whole number
        // passes, and duration() deals with it when the length is shown.
        const auto number = wholeNumber(value);
        if (!number)
            return std::nullopt;
        *field = *number;
    }
    // Flags are read more loosely than the numbers: anything but a JSON true, such as 1 or "true",
    // reads as false and does not reject the record.
    record.video = object->value(QLatin1String("video")) == QJsonValue(true);
    record.dropIn = object->value(QLatin1String("dropIn")) == QJsonValue(true);
    return record;
}

QString CallRecord::label(bool group, bool outgoing) const {
    // A drop-in ignores both `group` and `video`. Otherwise a group call with video gives "group
    // video call" and a plain one "voice call".
    const QString base = dropIn ? QStringLiteral("drop-in")
                                : (group ? QStringLiteral("group ") : QString()) +
                                      (video ? QStringLiteral("video") : QStringLiteral("voice")) +
                                      QStringLiteral(" call");
    QString line;
    // The same result can read differently at each end: "unanswered" is "Voice call, no answer"
    // for the caller and "Missed voice call" for the one called. "unreachable" has its own wording
    // for outgoing calls alone; on an incoming one it falls to the last branch, as does any
    // unknown result, and gives "Incoming voice call".
    if (result == QLatin1String("missed"))
        line = QStringLiteral("Missed ") + base;
    else if (result == QLatin1String("declined"))
        line = QStringLiteral("Declined ") + base;
    else if (result == QLatin1String("unanswered"))
        line = outgoing ? base + QStringLiteral(", no answer") : QStringLiteral("Missed ") + base;
    else if (result == QLatin1String("unreachable") && outgoing)
        line = base + QStringLiteral(", not reachable");
    else
        line = (outgoing ? QStringLiteral("Outgoing ") : QStringLiteral("Incoming ")) + base;
    // Needed for the lines that start with `base`, which is in lower case. Each branch above puts
    // `base` into the line, so there is a first character to change.
    line[0] = line.at(0).toUpper();
    return line;
}

QString CallRecord::duration() const {
    // A negative length can only come from a damaged record; it reads as no time at all.
    const qint64 total = std::max<qint64>(seconds, 0);
    // With 3725 seconds, h is 1, m is 62 % 60 = 2 and s is 5, which reads "1:02:05". With 65
    // seconds the hours are left out and the result is "1:05"; the leading part is not padded.
    const qint64 h = total / 3600;
    const qint64 m = (total / 60) % 60;
    const qint64 s = total % 60;
    const auto twoDigits = [](qint64 n) {
        return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    };
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(twoDigits(m), twoDigits(s));
    return QStringLiteral("%1:%2").arg(m).arg(twoDigits(s));
}

// ---- Message ---------------------------------------------------------------------------------

Message::Message(QString id, QString conv, bool outgoing, QString kind, qint64 ts,
                 MessageStatus status, std::optional<QString> senderId, std::optional<QString> body)
    : id(std::move(id)), conv(std::move(conv)), kind(std::move(kind)), ts(ts),
      senderId(std::move(senderId)), body(std::move(body)), status(status), outgoing(outgoing) {}

// None has two meanings here: the item is not a call, or it is one whose body does not decode.
std::optional<CallRecord> Message::call() const {
    return isCall() ? CallRecord::decode(body) : std::nullopt;
}

// The body holds the number as decimal text. Spaces around it are dropped, so " 30 " gives 30; a
// missing body, other text or a number beyond 64 bits gives 0. A negative number is passed on as
// it is.
qint64 Message::timerSeconds() const {
    bool ok = false;
    const qint64 seconds = body.value_or(QString()).trimmed().toLongLong(&ok, 10);
    return ok ? seconds : 0;
}

// Looks at the extension alone, so the file does not have to exist. For an extension it does not
// know, Qt answers its default type, which has the same name as the fallback.
QString mimeTypeForName(const QString &fileName) {
    const QMimeType found =
        QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    return found.isValid() ? found.name() : QStringLiteral("application/octet-stream");
}

std::optional<QString> Message::kindOfFile() const {
    // A specific declared type wins over the name: with "text/plain" declared, "a.mp4" is not a
    // video. With "application/octet-stream" declared, the same name gives "video/mp4".
    if (mime() && !mime()->isEmpty() && *mime() != octetStream)
        return mime();
    // By name only: the attachment may not be here, and its bytes came from someone else.
    const QMimeType found = QMimeDatabase().mimeTypeForFile(fileName().value_or(QString()),
                                                            QMimeDatabase::MatchExtension);
    // The default type is Qt's way of saying that it does not know the extension. Skipping it lets
    // the declared type come back unchanged, be it none, empty or the general one.
    if (found.isValid() && !found.isDefault())
        return found.name();
    return mime();
}

bool Message::isVideo() const {
    const auto type = kindOfFile();
    return type && type->startsWith(QLatin1String("video/"));
}

bool Message::isImage() const {
    const auto type = kindOfFile();
    return type && type->startsWith(QLatin1String("image/"));
}

bool Message::expired(qint64 nowMs) const {
    // No ttl, zero and a negative number all mean that the message stays.
    if (!ttl() || *ttl() <= 0)
        return false;
    // A ttl from another device can be any number; an end beyond 64 bits of milliseconds is never.
    qint64 span = 0;
    // `ts` is in milliseconds and the ttl in seconds. With ts 1000 and ttl 5, span is 5000 and end
    // 6000, and the message counts as expired from 6000 on, that moment included.
    qint64 end = 0;
    if (qMulOverflow(*ttl(), qint64(1000), &span) || qAddOverflow(ts, span, &end))
        return false;
    return nowMs >= end;
}

bool Message::expired() const {
    return expired(QDateTime::currentMSecsSinceEpoch());
}

// Goes by the stored path and does not look at the disk. A deleted or hidden item is left out,
// since its lack of a file calls for nothing.
bool Message::fileMissing() const {
    return isFile() && !filePath() && !deleted && !hidden;
}

// Turns "who chose what" into "who chose it" for each emoji, with the largest group first. If A
// chose one emoji and B and C another, the result is the second with B and C, then the first with
// A. A reaction with an empty emoji is skipped.
QList<QPair<QString, QStringList>> Message::reactionGroups() const {
    QList<QPair<QString, QStringList>> groups;
    for (const auto &[deviceId, reaction] : extras().reactions) {
        if (reaction.emoji.isEmpty())
            continue;
        // Named first: clang before 16 cannot capture a structured binding.
        const QString &emoji = reaction.emoji;
        // A linear search over a list keeps the groups in order of first use, which the stable
        // sort below then preserves among groups of equal size; a sorted map would lose it.
        const auto same = std::find_if(groups.begin(), groups.end(),
                                       [&](const auto &g) { return g.first == emoji; });
        if (same != groups.end())
            same->second.append(deviceId);
        else
            groups.append({reaction.emoji, {deviceId}});
    }
    // Stable, so emojis chosen by as many people keep the order in which they were first used.
    std::stable_sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) {
        return a.second.size() > b.second.size();
    });
    return groups;
}

// The average rate per second since the transfer began, in the unit of `progress`. Starting at
// 1000 and standing at 5000 after 2000 ms gives 4000 * 1000 / 2000 = 2000.
std::optional<double> Message::speed(qint64 nowMs) const {
    const MessageExtras &x = extras();
    if (!x.transferStartedAt || !x.progress)
        return std::nullopt;
    const double elapsed = double(nowMs) - double(*x.transferStartedAt);
    // Too short a span would give a wildly jumping figure. The test also keeps a zero or negative
    // span, as after the clock is set back, out of the division below.
    if (elapsed < 700)
        return std::nullopt;
    return (double(*x.progress) - double(x.transferStart)) * 1000.0 / elapsed;
}

// `offset` is where a resumed transfer picks up. Storing it as both the progress and the start
// keeps what was there before out of speed().
void Message::startTransfer(qint64 offset, qint64 nowMs) {
    MessageExtras &x = changeExtras();
    x.progress = offset;
    x.transferStart = offset;
    x.transferStartedAt = nowMs;
}

void Message::endTransfer() {
    // Comes before the early return, so the flag is cleared also for an item without extras.
    receiving = false;
    // An item that never had a transfer has nothing to end.
    if (!_extras.has())
        return;
    MessageExtras &x = changeExtras();
    // Copied before the reset below loses it. A second call finds no progress and so keeps the
    // value saved by the first.
    if (x.progress)
        x.lastProgress = x.progress;
    // With both values gone, speed() answers none until startTransfer() sets them again.
    x.progress.reset();
    x.transferStartedAt.reset();
}

Row Message::toRow() const {
    Row row;
    // The names come from the same table as messageFields(), so one index serves both the name and
    // the field. The row ends up with all the columns, with an invalid value where an optional
    // field is none.
    const QStringList &names = MessageReader::columns();
    for (qsizetype i = 0; i < names.size(); ++i) {
        row.set(names[i],
                std::visit(
                    Overloaded{
                        [this](QString Message::*field) { return textColumn(this->*field); },
                        [this](SharedText Message::*field) {
                            return textColumn((this->*field).text());
                        },
                        [this](OptionalSharedText Message::*field) {
                            return textColumn(std::optional<QString>(this->*field));
                        },
                        [this](OptionalText Message::*field) { return textColumn(this->*field); },
                        [this](CompactText Message::*field) {
                            return textColumn(std::optional<QString>(this->*field));
                        },
                        [this](qint64 Message::*field) { return intColumn(this->*field); },
                        [this](OptionalInt Message::*field) { return intColumn(this->*field); },
                        [this](bool Message::*field) { return flagColumn(this->*field); },
                        [this](MessageStatus Message::*field) {
                            return QVariant(statusName(this->*field));
                        },
                        [this](OptionalText MessageDetails::*field) {
                            return textColumn(details().*field);
                        },
                        [this](OptionalInt MessageDetails::*field) {
                            return intColumn(details().*field);
                        },
                    },
                    messageFields()[size_t(i)].field));
    }
    return row;
}

// Goes through MessageReader, so a row follows the same rules as columns fed one by one. A missing
// column counts as NULL, which for the status means an exception: a row needs a status that
// statusFromName() knows.
Message Message::fromRow(const Row &row) {
    Message m;
    MessageReader reader(m);
    const QStringList &names = MessageReader::columns();
    for (qsizetype i = 0; i < names.size(); ++i)
        reader.set(int(i), row.value(names[i]));
    reader.finish();
    return m;
}

WireJson Message::toWire() const {
    // Keys differ from the column names in places: the body travels as "text". Status, direction,
    // read flag and file path are not sent, as they describe this device's own copy.
    QList<QPair<QString, WireJson>> wire{
        {QStringLiteral("id"), QJsonValue(id)},
        // A one-to-one receiver files the item under its sender, so only group ids travel.
        {QStringLiteral("conv"), isGroupId(conv) ? QJsonValue(conv) : QJsonValue()},
        {QStringLiteral("kind"), QJsonValue(kind)},
        {QStringLiteral("ts"), QJsonValue(ts)},
        {QStringLiteral("senderId"), wireValue(senderId)},
        {QStringLiteral("senderName"), wireValue(senderName)},
        {QStringLiteral("text"), wireValue(body)},
        {QStringLiteral("fileName"), wireValue(fileName())},
        {QStringLiteral("fileSize"), wireValue(fileSize())},
        {QStringLiteral("mime"), wireValue(mime())},
        {QStringLiteral("replyTo"), wireValue(replyTo())}};
    // Unlike the optional members above, which are sent as null, a missing ttl leaves its key out
    // altogether.
    if (ttl())
        wire.append({QStringLiteral("ttl"), QJsonValue(*ttl())});
    return WireJson::object(wire);
}

// ---- MessageReader ---------------------------------------------------------------------------

const QStringList &MessageReader::columns() {
    // Built once from messageFields(), so the position of a name here is the index that the
    // setters expect.
    static const QStringList names = [] {
        QStringList out;
        for (const MessageField &f : messageFields())
            out.append(QLatin1String(f.column));
        return out;
    }();
    return names;
}

// Writes straight into `target`, which must outlive the reader. The message is not complete until
// finish() has run.
MessageReader::MessageReader(Message &target) : _target(target) {}

// An index outside the table is ignored. Unusable content is softened rather than refused: a
// number column holding "abc" becomes 0 or none, depending on whether the field is optional. The
// status is the exception.
void MessageReader::set(int index, const QVariant &value) {
    if (!mark(index))
        return;
    const bool null = isNull(value);
    std::visit(
        Overloaded{
            [&](QString Message::*field) { _target.*field = null ? QString() : value.toString(); },
            [&](SharedText Message::*field) {
                _target.*field = null ? SharedText() : SharedText(value.toString());
            },
            [&](OptionalSharedText Message::*field) {
                _target.*field = null ? std::nullopt : std::optional(value.toString());
            },
            [&](OptionalText Message::*field) {
                _target.*field = null ? std::nullopt : std::optional(value.toString());
            },
            [&](CompactText Message::*field) {
                _target.*field = null ? CompactText() : CompactText(value.toString());
            },
            [&](qint64 Message::*field) { _target.*field = intValue(value).value_or(0); },
            [&](OptionalInt Message::*field) { _target.*field = intValue(value); },
            // Flags are set exactly when the column holds 1.
            [&](bool Message::*field) { _target.*field = intValue(value) == 1; },
            [&](MessageStatus Message::*field) {
                // A NULL status is treated as the empty name, which matches no status, so finish()
                // will throw for it.
                setStatus(_target.*field, _unknownStatus, null ? QString() : value.toString());
            },
            [&](OptionalText MessageDetails::*field) {
                _target._setDetail(field, null ? OptionalText() : OptionalText(value.toString()));
            },
            [&](OptionalInt MessageDetails::*field) {
                _target._setDetail(field, OptionalInt(intValue(value)));
            },
        },
        messageFields()[size_t(index)].field);
}

// Has to agree with the null cases of set() field by field; a change to one of them belongs in the
// other as well.
void MessageReader::setNull(int index) {
    if (!mark(index))
        return;
    // What set() makes of an invalid QVariant, without making one for each field of each row.
    std::visit(
        Overloaded{
            [&](QString Message::*field) { _target.*field = QString(); },
            [&](SharedText Message::*field) { _target.*field = SharedText(); },
            [&](OptionalSharedText Message::*field) { (_target.*field).reset(); },
            [&](OptionalText Message::*field) { (_target.*field).reset(); },
            [&](CompactText Message::*field) { (_target.*field).reset(); },
            [&](qint64 Message::*field) { _target.*field = 0; },
            [&](OptionalInt Message::*field) { (_target.*field).reset(); },
            [&](bool Message::*field) { _target.*field = false; },
            [&](MessageStatus Message::*) { _unknownStatus = QString(); },
            [&](OptionalText MessageDetails::*field) { _target._setDetail(field, OptionalText()); },
            [&](OptionalInt MessageDetails::*field) { _target._setDetail(field, OptionalInt()); },
        },
        messageFields()[size_t(index)].field);
}

// Writes number and flag fields without going through a QVariant. For any other column set() takes
// over and converts, so 5 given to a text column is stored as "5". That marks the column a second
// time, which changes nothing.
void MessageReader::setInteger(int index, qint64 value) {
    if (!mark(index))
        return;
    const MessageMember &member = messageFields()[size_t(index)].field;
    if (const auto *field = std::get_if<qint64 Message::*>(&member))
        _target.**field = value;
    else if (const auto *optional = std::get_if<OptionalInt Message::*>(&member))
        _target.**optional = value;
    else if (const auto *flag = std::get_if<bool Message::*>(&member))
        _target.**flag = value == 1;
    else if (const auto *detail = std::get_if<OptionalInt MessageDetails::*>(&member))
        _target._setDetail(*detail, OptionalInt(value));
    else
        set(index, QVariant(value));
}

// The counterpart of setInteger() for text. A column of numbers or flags ends in set(), which
// parses the text, so "12" given to a number column becomes 12.
void MessageReader::setText(int index, QString value) {
    if (!mark(index))
        return;
    const MessageMember &member = messageFields()[size_t(index)].field;
    if (const auto *field = std::get_if<QString Message::*>(&member))
        _target.**field = std::move(value);
    else if (const auto *shared = std::get_if<SharedText Message::*>(&member))
        _target.**shared = std::move(value);
    else if (const auto *optionalShared = std::get_if<OptionalSharedText Message::*>(&member))
        _target.**optionalShared = std::move(value);
    else if (const auto *optional = std::get_if<OptionalText Message::*>(&member))
        _target.**optional = std::move(value);
    else if (const auto *compact = std::get_if<CompactText Message::*>(&member))
        _target.**compact = value;
    else if (const auto *detail = std::get_if<OptionalText MessageDetails::*>(&member))
        _target._setDetail(*detail, OptionalText(std::move(value)));
    else if (const auto *status = std::get_if<MessageStatus Message::*>(&member))
        setStatus(_target.**status, _unknownStatus, std::move(value));
    else
        set(index, QVariant(std::move(value)));
}

// Lets a caller holding raw UTF-8 ask whether the column can keep it as bytes, which CompactText
// fields do. An index outside the table answers false.
bool MessageReader::takesUtf8(int index) {
    return index >= 0 && index < int(messageFields().size()) &&
           std::holds_alternative<CompactText Message::*>(messageFields()[size_t(index)].field);
}

void MessageReader::setUtf8(int index, QByteArray bytes) {
    // Other columns get the decoded text. This is also where a bad index goes, and setText() then
    // ignores it.
    if (!takesUtf8(index)) {
        setText(index, QString::fromUtf8(bytes));
        return;
    }
    // takesUtf8() has already checked the index, so the answer of mark() is not needed. The call
    // still matters: without it finish() would take the column for missing and clear it.
    mark(index);
    _target.*std::get<CompactText Message::*>(messageFields()[size_t(index)].field) =
        CompactText::fromUtf8(std::move(bytes));
}

// True for both the plain and the optional shared fields; setShared() counts on this when it picks
// between the two.
bool MessageReader::takesShared(int index) {
    if (index < 0 || index >= int(messageFields().size()))
        return false;
    const MessageMember &member = messageFields()[size_t(index)].field;
    return std::holds_alternative<SharedText Message::*>(member) ||
           std::holds_alternative<OptionalSharedText Message::*>(member);
}

void MessageReader::setShared(int index, const SharedText &text) {
    if (!takesShared(index)) {
        setText(index, text.text());
        return;
    }
    // As in setUtf8(), the index is known to be good and the call serves to stop finish() from
    // clearing the field.
    mark(index);
    const MessageMember &member = messageFields()[size_t(index)].field;
    // Once this is ruled out, the field must be the optional kind, so the std::get calls below
    // cannot throw.
    if (const auto *field = std::get_if<SharedText Message::*>(&member))
        _target.**field = text;
    else if (text->isNull()) // a present text is never null
        _target.*std::get<OptionalSharedText Message::*>(member) = QStringLiteral("");
    else
        _target.*std::get<OptionalSharedText Message::*>(member) = OptionalSharedText(text);
}

bool MessageReader::mark(int index) {
    // Checked before the shift, since a negative or too large index would make it undefined.
    if (index < 0 || index >= int(messageFields().size()))
        return false;
    // Index 3 sets the bit with value 8. The bit says that the column was given, even if its value
    // was NULL, so finish() leaves it alone.
    _given |= 1u << index;
    return true;
}

void MessageReader::finish() {
    // Clears the columns that were not given, so values already in the target do not pass for read
    // ones. This runs before the status check so that a status that was not given is refused as
    // well.
    for (int i = 0; i < int(messageFields().size()); ++i) {
        if (!(_given & (1u << i)))
            setNull(i);
    }
    // Thrown after the fields have been written, so the target is filled by then and must not be
    // used as a valid message.
    if (_unknownStatus)
        fail(QStringLiteral("message %1 has the unknown status \"%2\"")
                 .arg(_target.id, *_unknownStatus));
}

// ---- CompactText -----------------------------------------------------------------------------

CompactText CompactText::fromUtf8(QByteArray bytes) {
    CompactText text;
    bool ascii = true;
    // Plain ASCII is valid UTF-8 by definition, so the decoding and encoding below is spent just
    // on texts with a byte of 0x80 or more.
    for (const char c : std::as_const(bytes))
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
        // Bytes that decode and encode back unchanged are UTF-8 as they are.
        QByteArray repaired = QString::fromUtf8(bytes).toUtf8();
        // Bytes that are not UTF-8 come back with the replacement character in their place, so
        // what is stored can be decoded later without loss.
        if (repaired != bytes)
            bytes = std::move(repaired);
    }
    // A text given here is a present one, even when empty. Null bytes are turned into empty ones
    // to keep it distinct from no text.
    text._bytes = bytes.isNull() ? QByteArray("", 0) : std::move(bytes);
    return text;
}

// ---- Delivery --------------------------------------------------------------------------------

QString Delivery::storedState() const {
    // An empty relay id names no device; such a copy is stored as plainly relayed.
    if (state == QLatin1String("relayed") && relayId && !relayId->isEmpty())
        return QStringLiteral("relayed:") + *relayId;
    // Any other state is stored as its own word. A relayed copy with the relay "ab12" has left
    // above as "relayed:ab12".
    return state;
}

// Undoes storedState(): "relayed:ab12" gives the state "relayed" and the relay "ab12".
Delivery Delivery::fromStored(QString messageId, QString recipientId, const QString &stored) {
    Delivery d{std::move(messageId), std::move(recipientId), stored, std::nullopt};
    if (stored.startsWith(QLatin1String("relayed:"))) {
        d.state = QStringLiteral("relayed");
        // The prefix is 8 characters long, colon included. With nothing after it the relay stays
        // none, and the state is then stored as plain "relayed" next time.
        const QString relay = stored.mid(8);
        if (!relay.isEmpty())
            d.relayId = relay;
    }
    return d;
}

// ---- Contact ---------------------------------------------------------------------------------

Row Contact::toRow() const {
    Row row;
    row.set(QStringLiteral("id"), textColumn(id));
    row.set(QStringLiteral("name"), textColumn(name));
    row.set(QStringLiteral("host"), textColumn(host));
    // A contact without a port gets NULL and not 0, and the same goes for a missing key below.
    row.set(QStringLiteral("port"), port ? intColumn(*port) : QVariant());
    row.set(QStringLiteral("last_seen"), intColumn(lastSeen));
    row.set(QStringLiteral("public_key"), publicKey ? QVariant(encodeKey(*publicKey)) : QVariant());
    row.set(QStringLiteral("allow_drop_in"), flagColumn(allowDropIn));
    row.set(QStringLiteral("can_drop_in"), flagColumn(canDropIn));
    return row;
}

Contact Contact::fromRow(const Row &row) {
    Contact c;
    c.id = text(row, QStringLiteral("id"));
    c.name = text(row, QStringLiteral("name"));
    c.host = optionalText(row, QStringLiteral("host"));
    // Only a usable TCP port; anything else in the column would be dialled as garbage.
    const auto port = optionalInt(row, QStringLiteral("port"));
    // Port 0 or 70000 is dropped without an error, and the contact keeps the port it was
    // constructed with.
    if (port && *port > 0 && *port <= 65535)
        c.port = int(*port);
    c.lastSeen = optionalInt(row, QStringLiteral("last_seen")).value_or(0);
    // The id goes into reading the key, so c.id has to be set before this line.
    if (const auto key = optionalText(row, QStringLiteral("public_key")))
        c.publicKey = keyForId(c.id, *key);
    c.allowDropIn = flag(row, QStringLiteral("allow_drop_in"));
    c.canDropIn = flag(row, QStringLiteral("can_drop_in"));
    return c;
}

// ---- Group -----------------------------------------------------------------------------------

WireJson Group::toWire() const {
    // Kept as a list because a QJsonObject would sort the members by id. The other side gets the
    // order back from the raw text through memberOrderIn().
    QList<QPair<QString, WireJson>> memberList;
    memberList.reserve(members.size());
    for (const auto &[deviceId, memberName] : members)
        memberList.append({deviceId, QJsonValue(memberName)});
    return WireJson::object({{QStringLiteral("id"), QJsonValue(id)},
                             {QStringLiteral("name"), QJsonValue(name)},
                             {QStringLiteral("members"), WireJson::object(memberList)},
                             {QStringLiteral("version"), QJsonValue(version)}});
}

// Fails in two ways, and callers need to handle both. A value that is not a group at all, such as
// one whose id does not start with "g_" or whose members are not an object, gives none. A group
// with a name that is not text or a version that is not a whole number throws.
std::optional<Group> Group::fromWire(const QJsonValue &value, const QStringList &memberOrder) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonValue memberMap = object.value(QLatin1String("members"));
    if (!id.isString() || !id.toString().startsWith(QLatin1String("g_")) || !memberMap.isObject())
        return std::nullopt;

    Group g;
    g.id = id.toString();
    const QJsonValue name = object.value(QLatin1String("name"));
    if (isAbsent(name))
        g.name = QStringLiteral("Group");
    else if (name.isString())
        g.name = name.toString();
    else
        fail(QStringLiteral("group %1: \"name\" is not text").arg(g.id));
    const QJsonValue version = object.value(QLatin1String("version"));
    // Without a version the group keeps the default one of a new Group.
    if (!isAbsent(version)) {
        const auto number = wholeNumber(version);
        if (!number)
            fail(QStringLiteral("group %1: \"version\" is not an integer").arg(g.id));
        g.version = *number;
    }
    const QJsonObject members = memberMap.toObject();
    // `memberOrder` is a hint for the order and adds nobody: ids that the group does not have are
    // skipped. With members a, b and c and the order c, x, a, this loop adds c and a, and the next
    // one adds b.
    for (const QString &deviceId : memberOrder) {
        const auto it = members.constFind(deviceId);
        if (it != members.constEnd())
            g.members.insert(deviceId, asText(it.value()));
    }
    // Makes sure that no member is lost when the order is empty or incomplete. Those left over
    // follow in the key order of QJsonObject.
    for (auto it = members.constBegin(); it != members.constEnd(); ++it)
        if (!g.members.contains(it.key()))
            g.members.insert(it.key(), asText(it.value()));
    return g;
}

Row Group::toRow() const {
    QList<QPair<QString, QJsonValue>> memberList;
    memberList.reserve(members.size());
    for (const auto &[deviceId, memberName] : members)
        memberList.append({deviceId, memberName});
    Row row;
    row.set(QStringLiteral("id"), textColumn(id));
    row.set(QStringLiteral("name"), textColumn(name));
    // Stored as one JSON text written in member order, which fromRow() reads back from the text
    // itself.
    row.set(QStringLiteral("members"), orderedObject(memberList));
    row.set(QStringLiteral("version"), intColumn(version));
    row.set(QStringLiteral("left_group"), flagColumn(left));
    return row;
}

Group Group::fromRow(const Row &row) {
    Group g;
    g.id = text(row, QStringLiteral("id"));
    g.name = text(row, QStringLiteral("name"));
    const QByteArray memberText = text(row, QStringLiteral("members")).toUtf8();
    // The same text is read twice: here for the names and below for the order. A NULL or missing
    // column arrives as an empty text, which is not an object, so it throws too; a group without
    // members has to be stored as {}.
    const auto memberMap = parseObject(memberText);
    if (!memberMap)
        fail(QStringLiteral("group %1: stored members are not a JSON object").arg(g.id));
    // The stored text keeps the members in their order; QJsonObject would sort them by id.
    QStringList order = keysInTextOrder(memberText);
    // Adds any id that the parser found but the order lacks, so a difference between the two
    // readings cannot drop a member.
    for (const QString &deviceId : memberMap->keys()) {
        if (!order.contains(deviceId))
            order.append(deviceId);
    }
    for (const QString &deviceId : order) {
        // Covers the opposite case: an id in the order that the parsed object does not have is
        // passed over, not added with an empty name.
        if (memberMap->contains(deviceId))
            g.members.insert(deviceId, asText(memberMap->value(deviceId)));
    }
    g.version = optionalInt(row, QStringLiteral("version")).value_or(0);
    g.left = flag(row, QStringLiteral("left_group"));
    return g;
}
