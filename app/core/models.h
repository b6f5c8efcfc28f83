#pragma once

// The plain data of the messaging core: messages, their changes and call records, deliveries,
// contacts, groups and chat-list rows, with their row, wire and body encodings. No I/O here: the
// store turns rows into SQL, the controller sends wire maps.

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <initializer_list>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

// One database row: column names and values in column order. SQL NULL is an invalid QVariant();
// integers are qint64, texts QString.
class Row {
public:
    // Appends the column, or replaces its value when the row already has it.
    void set(const QString &column, const QVariant &value);
    // The column's value; an invalid QVariant when the column is absent or NULL.
    QVariant value(const QString &column) const;
    bool has(const QString &column) const;
    const QStringList &columns() const { return _columns; }
    const QVariantList &values() const { return _values; }
    qsizetype size() const { return _columns.size(); }

    bool operator==(const Row &other) const = default;

private:
    QStringList _columns;
    QVariantList _values;
};

// JSON text whose objects keep their keys in the order they were given. QJsonObject sorts its
// keys by name, and the order of a group's members must survive the way to other devices.
class WireJson {
public:
    // Any Qt JSON value, written as Qt writes it (so objects inside it are sorted).
    WireJson(const QJsonValue &value = QJsonValue());
    static WireJson object(const QList<QPair<QString, WireJson>> &entries);
    static WireJson array(const QList<WireJson> &items);

    // The compact JSON text.
    const QByteArray &text() const { return _text; }
    // The text read back by Qt; objects in it are sorted again.
    QJsonValue value() const;

private:
    QByteArray _text;
};

// The keys of the members object of the group copy at `path` in `json`, in the order they are
// written there; fromWire takes them as its member order.
QStringList memberOrderIn(const QByteArray &json, QStringList path);

// A map that remembers the order in which keys were first inserted. Replacing a value keeps the
// key's place; removing and inserting again moves it to the end. Lookups are hashed, so it also
// serves for large maps.
template <typename K, typename V> class OrderedMap {
    using List = std::list<std::pair<const K, V>>;

public:
    using iterator = typename List::iterator;
    using const_iterator = typename List::const_iterator;
    using value_type = typename List::value_type;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<std::pair<K, V>> entries) {
        for (const auto &entry : entries)
            insert(entry.first, entry.second);
    }
    OrderedMap(const OrderedMap &other) { *this = other; }
    OrderedMap(OrderedMap &&other) noexcept = default;
    OrderedMap &operator=(const OrderedMap &other) {
        if (this != &other) {
            clear();
            for (const auto &entry : other._entries)
                insert(entry.first, entry.second);
        }
        return *this;
    }
    OrderedMap &operator=(OrderedMap &&other) noexcept = default;

    // Sets the value of the key: in place when present, else as the last entry.
    V &insert(const K &key, const V &value) {
        const auto found = _index.constFind(key);
        if (found != _index.constEnd()) {
            found.value()->second = value;
            return found.value()->second;
        }
        _entries.emplace_back(key, value);
        const auto last = std::prev(_entries.end());
        _index.insert(key, last);
        return last->second;
    }
    // The value of the key, inserted with a default value at the end when absent.
    V &operator[](const K &key) {
        const auto found = _index.constFind(key);
        return found != _index.constEnd() ? found.value()->second : insert(key, V());
    }
    V value(const K &key, const V &fallback = V()) const {
        const auto found = _index.constFind(key);
        return found != _index.constEnd() ? found.value()->second : fallback;
    }
    bool contains(const K &key) const { return _index.contains(key); }
    iterator find(const K &key) {
        const auto found = _index.constFind(key);
        return found != _index.constEnd() ? found.value() : _entries.end();
    }
    const_iterator find(const K &key) const {
        const auto found = _index.constFind(key);
        return found != _index.constEnd() ? const_iterator(found.value()) : _entries.cend();
    }
    // Removes the key; true when it was there.
    bool remove(const K &key) {
        const auto found = _index.constFind(key);
        if (found == _index.constEnd())
            return false;
        _entries.erase(found.value());
        _index.erase(found);
        return true;
    }
    std::optional<V> take(const K &key) {
        const auto found = _index.constFind(key);
        if (found == _index.constEnd())
            return std::nullopt;
        std::optional<V> taken(std::move(found.value()->second));
        _entries.erase(found.value());
        _index.erase(found);
        return taken;
    }
    void clear() {
        _entries.clear();
        _index.clear();
    }

    QList<K> keys() const {
        QList<K> out;
        out.reserve(size());
        for (const auto &entry : _entries)
            out.append(entry.first);
        return out;
    }
    QList<V> values() const {
        QList<V> out;
        out.reserve(size());
        for (const auto &entry : _entries)
            out.append(entry.second);
        return out;
    }
    qsizetype size() const { return _index.size(); }
    bool isEmpty() const { return _index.isEmpty(); }

    iterator begin() { return _entries.begin(); }
    iterator end() { return _entries.end(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }
    const_iterator cbegin() const { return _entries.cbegin(); }
    const_iterator cend() const { return _entries.cend(); }

    // Equal when both hold the same entries in the same order.
    bool operator==(const OrderedMap &other) const { return _entries == other._entries; }

private:
    List _entries;
    QHash<K, iterator> _index;
};

// The MIME type of a file going by its name alone; "application/octet-stream" when the name says
// nothing.
QString mimeTypeForName(const QString &fileName);

// One byte, so that it packs with the flags beside it in a Message.
enum class MessageStatus : quint8 { pending, delivered, failed, received };

QString statusName(MessageStatus status);
std::optional<MessageStatus> statusFromName(const QString &name);

// One person's newest reaction to a message; an empty emoji means it was taken back.
struct Reaction {
    QString emoji;
    qint64 ts = 0;

    bool operator==(const Reaction &) const = default;
};

// The change an item of kind "op" carries: "read", "react", "edit" or "delete" of `target`.
struct MessageOp {
    QString op;
    QString target;
    std::optional<QString> emoji; // the reaction; empty takes it back
    std::optional<QString> text;  // the new text of an edit

    // {"op", "target"[, "emoji"][, "text"]} as compact JSON text.
    QString encode() const;
    // None for anything that is not such an object; never throws.
    static std::optional<MessageOp> decode(const std::optional<QString> &text);

    bool operator==(const MessageOp &) const = default;
};

// The body of a "call" item: how a call went.
struct CallRecord {
    // answered, declined, missed or unanswered; unreachable for an outgoing call that rang nobody
    QString result = QStringLiteral("answered");
    bool video = false;
    bool dropIn = false;
    qint64 seconds = 0; // length of an answered call
    qint64 people = 0;  // group calls: most other participants connected at once

    // {"result", "video", "dropIn", "seconds", "people"} as compact JSON text.
    QString encode() const;
    // None for no text and for text of another form; never throws.
    static std::optional<CallRecord> decode(const std::optional<QString> &text);
    // The line shown for the call, e.g. "Incoming group video call" or "Voice call, no answer".
    QString label(bool group, bool outgoing) const;
    // "m:ss" below one hour, "h:mm:ss" from one hour.
    QString duration() const;

    bool operator==(const CallRecord &) const = default;
};

// A text that many items repeat, in the room of one pointer: a message's conversation and kind,
// which the same few values take across thousands of messages. The text is one QString, held
// once with a count of its holders, and never changed; copies share it. A null QString is held
// as no holder at all. It converts to const QString& wherever one is asked for, and compares
// with texts of any form.
class SharedText {
public:
    SharedText() = default;
    SharedText(const QString &text) : _node(make(text)) {}
    SharedText(QString &&text) : _node(make(std::move(text))) {}
    SharedText(const char *text) : SharedText(QString::fromUtf8(text)) {}
    SharedText(const SharedText &other) : _node(other._node) {
        if (_node)
            _node->holders.ref();
    }
    SharedText(SharedText &&other) noexcept : _node(std::exchange(other._node, nullptr)) {}
    ~SharedText() { release(); }
    SharedText &operator=(const SharedText &other) {
        SharedText copy(other);
        std::swap(_node, copy._node);
        return *this;
    }
    SharedText &operator=(SharedText &&other) noexcept {
        std::swap(_node, other._node);
        return *this;
    }
    SharedText &operator=(const QString &text) { return *this = SharedText(text); }
    SharedText &operator=(QString &&text) { return *this = SharedText(std::move(text)); }
    SharedText &operator=(const char *text) { return *this = SharedText(text); }

    const QString &text() const { return _node ? _node->text : nullText(); }
    operator const QString &() const { return text(); }
    const QString *operator->() const { return &text(); }

    friend bool operator==(const SharedText &a, const SharedText &b) {
        return a._node == b._node || a.text() == b.text();
    }
    friend bool operator==(const SharedText &a, const QString &b) { return a.text() == b; }
    friend bool operator==(const SharedText &a, QLatin1String b) { return a.text() == b; }
    friend bool operator==(const SharedText &a, QStringView b) { return a.text() == b; }
    friend bool operator==(const SharedText &a, const char *b) {
        return a.text() == QString::fromUtf8(b);
    }

private:
    struct Node {
        QAtomicInt holders{1};
        const QString text;
    };

    static Node *make(QString text) {
        return text.isNull() ? nullptr : new Node{1, std::move(text)};
    }
    static const QString &nullText() {
        static const QString none;
        return none;
    }
    void release() {
        if (_node && !_node->holders.deref())
            delete _node;
        _node = nullptr;
    }

    Node *_node = nullptr;
};

inline size_t qHash(const SharedText &text, size_t seed = 0) noexcept {
    return qHash(text.text(), seed);
}

// `text` as a present text: a null one becomes the empty text.
inline QString presentText(QString text) {
    return text.isNull() ? QStringLiteral("") : std::move(text);
}

// A text that may be absent, in the room of one QString: std::optional<QString> takes 32 bytes,
// this 24, and start-up holds four of them for each message with details. Absent is a null
// QString inside; a present text is never null (a null one given is kept as the empty text), so
// the two cannot be confused. It reads and compares like std::optional<QString> and converts to
// and from it.
class OptionalText {
public:
    OptionalText() = default;
    OptionalText(std::nullopt_t) {}
    OptionalText(const QString &text) : _text(present(text)) {}
    OptionalText(QString &&text) : _text(present(std::move(text))) {}
    OptionalText(const char *text) : OptionalText(QString::fromUtf8(text)) {}
    OptionalText(const std::optional<QString> &text) : _text(text ? present(*text) : QString()) {}
    OptionalText(std::optional<QString> &&text)
        : _text(text ? present(std::move(*text)) : QString()) {}

    OptionalText &operator=(std::nullopt_t) {
        _text = QString();
        return *this;
    }
    OptionalText &operator=(const QString &text) {
        _text = present(text);
        return *this;
    }
    OptionalText &operator=(QString &&text) {
        _text = present(std::move(text));
        return *this;
    }
    OptionalText &operator=(const char *text) { return *this = QString::fromUtf8(text); }
    OptionalText &operator=(const std::optional<QString> &text) {
        _text = text ? present(*text) : QString();
        return *this;
    }
    OptionalText &operator=(std::optional<QString> &&text) {
        _text = text ? present(std::move(*text)) : QString();
        return *this;
    }

    operator std::optional<QString>() const {
        return has_value() ? std::optional<QString>(_text) : std::nullopt;
    }

    bool has_value() const { return !_text.isNull(); }
    explicit operator bool() const { return has_value(); }
    // Only for a present text, as with std::optional.
    const QString &operator*() const { return _text; }
    const QString *operator->() const { return &_text; }
    const QString &value() const {
        if (!has_value())
            throw std::bad_optional_access();
        return _text;
    }
    QString value_or(const QString &fallback) const { return has_value() ? _text : fallback; }
    void reset() { _text = QString(); }
    template <typename... Args> const QString &emplace(Args &&...args) {
        _text = present(QString(std::forward<Args>(args)...));
        return _text;
    }

    friend bool operator==(const OptionalText &a, const OptionalText &b) {
        return a.has_value() == b.has_value() && a._text == b._text;
    }
    friend bool operator==(const OptionalText &a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const OptionalText &a, const QString &b) {
        return a.has_value() && a._text == b;
    }
    friend bool operator==(const OptionalText &a, const std::optional<QString> &b) {
        return a.has_value() == b.has_value() && (!b || a._text == *b);
    }

private:
    static QString present(QString text) { return presentText(std::move(text)); }

    QString _text;
};

// A text that may be absent and that many items repeat, in the room of one pointer: a message's
// sender id and name, which the few people of a chat repeat across thousands of messages. Absent
// is no text at all; a present text is never null, as with OptionalText. It reads, converts and
// compares like OptionalText.
class OptionalSharedText {
public:
    OptionalSharedText() = default;
    OptionalSharedText(std::nullopt_t) {}
    OptionalSharedText(const QString &text) : _text(present(text)) {}
    OptionalSharedText(QString &&text) : _text(present(std::move(text))) {}
    OptionalSharedText(const char *text) : OptionalSharedText(QString::fromUtf8(text)) {}
    OptionalSharedText(const std::optional<QString> &text)
        : _text(text ? SharedText(present(*text)) : SharedText()) {}
    OptionalSharedText(const OptionalText &text)
        : _text(text ? SharedText(present(*text)) : SharedText()) {}
    // A present text shared with `text`; a null one is absent.
    explicit OptionalSharedText(SharedText text) : _text(std::move(text)) {}

    OptionalSharedText &operator=(std::nullopt_t) {
        _text = SharedText();
        return *this;
    }
    OptionalSharedText &operator=(const QString &text) {
        _text = present(text);
        return *this;
    }
    OptionalSharedText &operator=(QString &&text) {
        _text = present(std::move(text));
        return *this;
    }
    OptionalSharedText &operator=(const char *text) { return *this = QString::fromUtf8(text); }
    OptionalSharedText &operator=(const std::optional<QString> &text) {
        _text = text ? SharedText(present(*text)) : SharedText();
        return *this;
    }
    OptionalSharedText &operator=(const OptionalText &text) {
        _text = text ? SharedText(present(*text)) : SharedText();
        return *this;
    }

    operator std::optional<QString>() const {
        return has_value() ? std::optional<QString>(_text.text()) : std::nullopt;
    }
    operator OptionalText() const {
        return has_value() ? OptionalText(_text.text()) : OptionalText();
    }

    bool has_value() const { return !_text->isNull(); }
    explicit operator bool() const { return has_value(); }
    // Only for a present text, as with std::optional.
    const QString &operator*() const { return _text.text(); }
    const QString *operator->() const { return &_text.text(); }
    const QString &value() const {
        if (!has_value())
            throw std::bad_optional_access();
        return _text.text();
    }
    QString value_or(const QString &fallback) const {
        return has_value() ? _text.text() : fallback;
    }
    void reset() { _text = SharedText(); }

    friend bool operator==(const OptionalSharedText &a, const OptionalSharedText &b) {
        return a.has_value() == b.has_value() && a._text == b._text;
    }
    friend bool operator==(const OptionalSharedText &a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const OptionalSharedText &a, const QString &b) {
        return a.has_value() && a._text == b;
    }
    friend bool operator==(const OptionalSharedText &a, const char *b) {
        return a.has_value() && a._text == b;
    }
    friend bool operator==(const OptionalSharedText &a, const OptionalText &b) {
        return a.has_value() == b.has_value() && (!b || a._text == *b);
    }
    friend bool operator==(const OptionalSharedText &a, const std::optional<QString> &b) {
        return a.has_value() == b.has_value() && (!b || a._text == *b);
    }

private:
    static QString present(QString text) { return presentText(std::move(text)); }

    SharedText _text;
};

// A text that may be absent, held as UTF-8 in the room of one QByteArray: the form of a
// message's body, the one long text nearly every item has, where UTF-16 would take twice the
// memory of the mostly-ASCII text people write (of 100,000 loaded messages, some 4 MB). Absent
// is a null QByteArray inside, and a present text is never null, as with OptionalText. Reading
// it makes a QString: `*text`, `text->size()`, value(), value_or(). It converts to and from
// OptionalText and std::optional<QString>, and compares with them and with QString.
//
// The bytes are always valid UTF-8 (fromUtf8() repairs any that are not as QString::fromUtf8()
// does), so equal texts hold equal bytes.
class CompactText {
public:
    CompactText() = default;
    CompactText(std::nullopt_t) {}
    CompactText(const QString &text) : _bytes(encode(text)) {}
    CompactText(const char *text) : CompactText(QString::fromUtf8(text)) {}
    CompactText(const std::optional<QString> &text) : _bytes(text ? encode(*text) : QByteArray()) {}
    CompactText(const OptionalText &text) : _bytes(text ? encode(*text) : QByteArray()) {}

    // A present text of the UTF-8 `bytes`; bytes that are not UTF-8 are repaired.
    static CompactText fromUtf8(QByteArray bytes);

    CompactText &operator=(std::nullopt_t) {
        _bytes = QByteArray();
        return *this;
    }
    CompactText &operator=(const QString &text) {
        _bytes = encode(text);
        return *this;
    }
    CompactText &operator=(const char *text) { return *this = QString::fromUtf8(text); }
    CompactText &operator=(const std::optional<QString> &text) {
        _bytes = text ? encode(*text) : QByteArray();
        return *this;
    }
    CompactText &operator=(const OptionalText &text) {
        _bytes = text ? encode(*text) : QByteArray();
        return *this;
    }

    operator std::optional<QString>() const {
        return has_value() ? std::optional<QString>(decode()) : std::nullopt;
    }
    operator OptionalText() const { return has_value() ? OptionalText(decode()) : OptionalText(); }

    bool has_value() const { return !_bytes.isNull(); }
    explicit operator bool() const { return has_value(); }
    // Only for a present text, as with std::optional.
    QString operator*() const { return decode(); }
    // `text->size()` and the like, on the text made for the call.
    struct Arrow {
        QString text;
        const QString *operator->() const { return &text; }
    };
    Arrow operator->() const { return Arrow{decode()}; }
    QString value() const {
        if (!has_value())
            throw std::bad_optional_access();
        return decode();
    }
    QString value_or(const QString &fallback) const { return has_value() ? decode() : fallback; }
    void reset() { _bytes = QByteArray(); }
    // The text's UTF-8 bytes; null when it is absent.
    const QByteArray &utf8() const { return _bytes; }

    friend bool operator==(const CompactText &a, const CompactText &b) {
        return a.has_value() == b.has_value() && a._bytes == b._bytes;
    }
    friend bool operator==(const CompactText &a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const CompactText &a, const QString &b) {
        return a.has_value() && a.decode() == b;
    }
    friend bool operator==(const CompactText &a, const char *b) {
        return a.has_value() && a._bytes == QByteArrayView(b);
    }
    friend bool operator==(const CompactText &a, const OptionalText &b) {
        return a.has_value() == b.has_value() && (!b || a.decode() == *b);
    }
    friend bool operator==(const CompactText &a, const std::optional<QString> &b) {
        return a.has_value() == b.has_value() && (!b || a.decode() == *b);
    }

private:
    static QByteArray encode(const QString &text) {
        QByteArray bytes = text.toUtf8();
        return bytes.isNull() ? QByteArray("", 0) : bytes;
    }
    QString decode() const {
        QString text = QString::fromUtf8(_bytes);
        return text.isNull() && has_value() ? QStringLiteral("") : text;
    }

    QByteArray _bytes;
};

// A whole number that may be absent, in the room of one qint64 (std::optional<qint64> takes 16
// bytes). Absent is held as the lowest qint64, which neither a size nor a timer can be: given as
// a value, it reads as absent. It reads and compares like std::optional<qint64> and converts to
// and from it.
class OptionalInt {
public:
    OptionalInt() = default;
    OptionalInt(std::nullopt_t) {}
    OptionalInt(qint64 value) : _value(value) {}
    OptionalInt(const std::optional<qint64> &value) : _value(value.value_or(kNone)) {}

    OptionalInt &operator=(std::nullopt_t) {
        _value = kNone;
        return *this;
    }
    OptionalInt &operator=(qint64 value) {
        _value = value;
        return *this;
    }
    OptionalInt &operator=(const std::optional<qint64> &value) {
        _value = value.value_or(kNone);
        return *this;
    }

    operator std::optional<qint64>() const {
        return has_value() ? std::optional<qint64>(_value) : std::nullopt;
    }

    bool has_value() const { return _value != kNone; }
    explicit operator bool() const { return has_value(); }
    // Only for a present value, as with std::optional.
    const qint64 &operator*() const { return _value; }
    qint64 value() const {
        if (!has_value())
            throw std::bad_optional_access();
        return _value;
    }
    qint64 value_or(qint64 fallback) const { return has_value() ? _value : fallback; }
    void reset() { _value = kNone; }

    friend bool operator==(const OptionalInt &a, const OptionalInt &b) = default;
    friend bool operator==(const OptionalInt &a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const OptionalInt &a, qint64 b) {
        return a.has_value() && a._value == b;
    }
    friend bool operator==(const OptionalInt &a, const std::optional<qint64> &b) {
        return a == OptionalInt(b);
    }

private:
    static constexpr qint64 kNone = std::numeric_limits<qint64>::min();
    qint64 _value = kNone;
};

// Holds a value on the heap only once it is asked for a change, so that the many holders that
// never need it carry one pointer. Copies copy the value; no value reads, and compares, as a
// default one.
template <typename T> class OnDemand {
public:
    OnDemand() = default;
    OnDemand(const OnDemand &other) : _value(other._value ? new T(*other._value) : nullptr) {}
    OnDemand(OnDemand &&) noexcept = default;
    OnDemand &operator=(const OnDemand &other) {
        if (this != &other)
            _value.reset(other._value ? new T(*other._value) : nullptr);
        return *this;
    }
    OnDemand &operator=(OnDemand &&) noexcept = default;

    const T &get() const { return _value ? *_value : empty(); }
    T &make() {
        if (!_value)
            _value = std::make_unique<T>();
        return *_value;
    }
    bool has() const { return bool(_value); }

    bool operator==(const OnDemand &other) const { return get() == other.get(); }

private:
    static const T &empty() {
        static const T value;
        return value;
    }

    std::unique_ptr<T> _value;
};

// The live state of an item that few items ever have: an edit, reactions, a transfer under way,
// the relay holding a copy. Never stored or sent.
struct MessageExtras {
    OptionalText editedText;
    std::optional<qint64> editedAt;
    OrderedMap<QString, Reaction> reactions; // device id -> newest reaction
    std::optional<qint64> progress;          // bytes from the start of the file, while transferring
    qint64 transferStart = 0;
    std::optional<qint64> transferStartedAt; // ms of the caller's clock
    std::optional<qint64> lastProgress;
    OptionalText relayName;

    bool operator==(const MessageExtras &) const = default;
};

// The stored fields that few items have: an attachment's, a reply's, a timer's.
struct MessageDetails {
    OptionalText fileName;
    OptionalText filePath; // none until the attachment is on this device
    OptionalText mime;
    OptionalText replyTo;
    OptionalInt fileSize;
    OptionalInt ttl; // seconds; none or 0: never disappears

    bool operator==(const MessageDetails &) const = default;
};

// One item of a conversation.
//
// Start-up holds every message at once, and each byte of a message is a byte per message of
// memory made and touched: the flags, the status and the counters share words instead of each
// padding one, and what few items have is kept apart: the stored fields of attachments, replies
// and timers (details()) and the live state (extras()). Of 100,000 items each of those fields
// kept in place cost some 10 MB. The texts that repeat (conversation, kind, sender) are a pointer
// each (SharedText, OptionalSharedText), and the body is UTF-8 (CompactText).
struct Message {
    // Stored fields (columns of table messages, keys of the wire map).
    QString id;
    SharedText conv; // the peer's device id for a one-to-one conversation, else the group id
    SharedText kind;
    qint64 ts = 0; // ms since the epoch
    OptionalSharedText senderId;
    CompactText body;
    OptionalSharedText senderName;
    MessageStatus status = MessageStatus::pending;
    bool outgoing = false;
    bool read = true;

    // Live fields: never stored or sent.
    bool deleted = false;
    bool hidden = false;
    bool receiving = false;
    bool paused = false;
    int deliveredCount = 0;
    int recipientCount = 0;

    Message() = default;
    // The optional stored fields are set afterwards by the caller.
    Message(QString id, QString conv, bool outgoing, QString kind, qint64 ts, MessageStatus status,
            std::optional<QString> senderId, std::optional<QString> body);

    bool isFile() const { return kind == QLatin1String("file"); }
    bool isCall() const { return kind == QLatin1String("call"); }
    bool isHide() const { return kind == QLatin1String("hide"); }
    bool isOp() const { return kind == QLatin1String("op"); }
    bool isMeta() const { return kind == QLatin1String("meta"); }
    bool isEvent() const { return kind == QLatin1String("event"); }
    bool isTimer() const { return kind == QLatin1String("timer"); }
    // Items that never leave this device.
    bool isLocal() const { return isCall() || isHide(); }

    // The call record of a "call" item, else none.
    std::optional<CallRecord> call() const;
    // The body as a decimal number of seconds; 0 when it is not one.
    qint64 timerSeconds() const;
    // The MIME type used to show the attachment (a generic `mime` gives way to the file name's).
    std::optional<QString> kindOfFile() const;
    bool isVideo() const;
    bool isImage() const;
    // True from ts + ttl seconds on, when ttl is above 0.
    bool expired(qint64 nowMs) const;
    bool expired() const;
    // A file item whose attachment is not here (and that was not deleted or hidden).
    bool fileMissing() const;
    // (emoji, device ids) for each reaction in use, most chosen first.
    QList<QPair<QString, QStringList>> reactionGroups() const;
    // Bytes per second of the running transfer; none during its first 700 ms.
    std::optional<double> speed(qint64 nowMs) const;
    void startTransfer(qint64 offset, qint64 nowMs);
    void endTransfer();

    // The 16 columns of table messages, in the order of MessageReader::columns().
    Row toRow() const;
    // Throws std::runtime_error when the status column names no status. A column the row does
    // not have reads as NULL.
    static Message fromRow(const Row &row);
    // The map sent to other devices, its keys in the order of the fields above.
    WireJson toWire() const;

    // The stored fields few items have, each none when the item has no details.
    const OptionalText &fileName() const { return details().fileName; }
    const OptionalText &filePath() const { return details().filePath; }
    const OptionalText &mime() const { return details().mime; }
    const OptionalText &replyTo() const { return details().replyTo; }
    const OptionalInt &fileSize() const { return details().fileSize; }
    const OptionalInt &ttl() const { return details().ttl; }
    // Setting none makes no details for an item without them.
    void setFileName(OptionalText value) {
        _setDetail(&MessageDetails::fileName, std::move(value));
    }
    void setFilePath(OptionalText value) {
        _setDetail(&MessageDetails::filePath, std::move(value));
    }
    void setMime(OptionalText value) { _setDetail(&MessageDetails::mime, std::move(value)); }
    void setReplyTo(OptionalText value) { _setDetail(&MessageDetails::replyTo, std::move(value)); }
    void setFileSize(OptionalInt value) { _setDetail(&MessageDetails::fileSize, value); }
    void setTtl(OptionalInt value) { _setDetail(&MessageDetails::ttl, value); }
    const MessageDetails &details() const { return _details.get(); }
    // Whether the item carries a details part, which costs a block of its own.
    bool hasDetails() const { return _details.has(); }

    // The live state few items have; an item without any reads as empty extras.
    const MessageExtras &extras() const { return _extras.get(); }
    // The same, to change: made on first use.
    MessageExtras &changeExtras() { return _extras.make(); }

    bool operator==(const Message &) const = default;

private:
    friend class MessageReader;

    template <typename T> void _setDetail(T MessageDetails::*field, T value) {
        if (value.has_value() || _details.has())
            _details.make().*field = std::move(value);
    }

    OnDemand<MessageDetails> _details;
    OnDemand<MessageExtras> _extras;
};

// Fills the stored fields of a Message column by column of table messages. fromRow() is written
// with it, and the store reads query results into messages through it directly, without a Row
// and its QVariants in between: one mapping of columns to fields, so the two ways of loading
// cannot come apart.
class MessageReader {
public:
    // The column names by index: "id", "peer_id", "outgoing", "kind", "ts", "status",
    // "sender_id", "sender_name", "body", "file_name", "file_path", "file_size", "mime", "read",
    // "reply_to", "ttl".
    static const QStringList &columns();

    // Starts reading into `target`. Live fields are left as they are.
    explicit MessageReader(Message &target);

    // The value of the column at `index` (of columns(); any other index is ignored).
    void set(int index, const QVariant &value);
    // The same as set() with QVariant(), QVariant(value) and QVariant(value) respectively; they
    // only spare making and unpacking the QVariant when the column's field has that type.
    void setNull(int index);
    void setInteger(int index, qint64 value);
    void setText(int index, QString value);
    // Whether the column at `index` is held as UTF-8 (the body), so that setUtf8() takes its
    // bytes without making a QString.
    static bool takesUtf8(int index);
    // The text column at `index` from its UTF-8 bytes.
    void setUtf8(int index, QByteArray bytes);
    // Whether the column at `index` is a text that repeats across rows, which setShared() sets
    // from one shared text.
    static bool takesShared(int index);
    void setShared(int index, const SharedText &text);

    // Completes the message: each column that was not set reads as NULL (no text, 0, flags
    // off, no status). Throws std::runtime_error when the status column named no status.
    void finish();

private:
    // Marks the column as set; false for an index that names none.
    bool mark(int index);

    Message &_target;
    std::optional<QString> _unknownStatus = QString(); // the text when it names no status
    unsigned _given = 0;                               // bit i: column i was set
};

// One outgoing item for one recipient.
struct Delivery {
    QString messageId;
    QString recipientId;
    QString state = QStringLiteral("pending"); // pending, done, failed or relayed
    OptionalText relayId;                      // the relay holding the copy; only with "relayed"

    // The state column: "relayed:<relay id>" for a relayed copy with its relay, else the state.
    QString storedState() const;
    static Delivery fromStored(QString messageId, QString recipientId, const QString &stored);

    bool operator==(const Delivery &) const = default;
};

// A known device.
struct Contact {
    QString id;
    QString name;
    std::optional<QString> host;
    std::optional<int> port;
    qint64 lastSeen = 0;                 // ms since the epoch, 0 when never
    std::optional<QByteArray> publicKey; // only a key that belongs to the id
    bool allowDropIn = false;            // this device lets the contact drop in
    bool canDropIn = false;              // the contact lets this device drop in

    Row toRow() const;
    // A stored key that does not belong to the id is dropped.
    static Contact fromRow(const Row &row);

    bool operator==(const Contact &) const = default;
};

struct Group {
    QString id; // "g_" followed by a new id
    QString name;
    OrderedMap<QString, QString> members; // device id -> name, this device included
    qint64 version = 0;                   // ms since the epoch of the last change
    bool left = false;                    // never sent

    // {"id", "name", "members", "version"}, the members in their order.
    WireJson toWire() const;
    // None unless the value is an object with a "g_" id and a members object. Throws
    // std::runtime_error for a "name" that is neither text nor null, or a "version" that is
    // neither an integer nor null. QJsonObject has sorted the members by id: `memberOrder` (the
    // keys as the sender wrote them, see memberOrderIn) puts them back in the sender's order;
    // members it does not name follow in id order.
    static std::optional<Group> fromWire(const QJsonValue &value,
                                         const QStringList &memberOrder = {});
    // Members are kept as JSON text in their order.
    Row toRow() const;
    // Throws std::runtime_error when the members column is not a JSON object.
    static Group fromRow(const Row &row);

    bool operator==(const Group &) const = default;
};

// One row of the chats list.
struct Conversation {
    QString id;
    QString title;
    bool group = false;
    std::optional<Message> last; // newest item shown in the conversation

    bool operator==(const Conversation &) const = default;
};
