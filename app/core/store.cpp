#include "store.h"

#include "heap_runway.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHash>
#include <QPointer>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/rand.h>
#include <sqlite3.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

StoreError::StoreError(const QString &message) : std::runtime_error(message.toStdString()) {}

QString StoreError::message() const {
    return QString::fromUtf8(what());
}

namespace {

constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Column lists in the order of the row forms; reads and writes name them explicitly so that a
// row never depends on the physical column order an older database was migrated into.
const char *const contactsSelect = "SELECT id, name, host, port, last_seen, public_key, "
                                   "allow_drop_in, can_drop_in FROM contacts";
const char *const contactsSave =
    "INSERT OR REPLACE INTO contacts(id, name, host, port, last_seen, public_key, allow_drop_in, "
    "can_drop_in) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

const char *const groupsSelect = "SELECT id, name, members, version, left_group FROM groups";
const char *const groupsSave = "INSERT OR REPLACE INTO groups(id, name, members, version, "
                               "left_group) VALUES(?1, ?2, ?3, ?4, ?5)";

const char *const messagesCount = "SELECT count(*) FROM messages";
const char *const messagesMarkRead = "UPDATE messages SET read = 1 WHERE peer_id = ?1 AND read = 0";
const char *const messagesDelete = "DELETE FROM messages WHERE id = ?1";

const char *const deliveriesSelect = "SELECT message_id, recipient_id, state FROM deliveries";
const char *const deliveriesCount = "SELECT count(*) FROM deliveries";
const char *const deliveriesSave =
    "INSERT OR REPLACE INTO deliveries(message_id, recipient_id, state) VALUES(?1, ?2, ?3)";
const char *const deliveriesDelete = "DELETE FROM deliveries WHERE message_id = ?1";

const char *const vacuumInto = "VACUUM INTO ?1";

// Built once and shared by every row read, so loading many rows does not allocate the names.
const QStringList &contactColumns() {
    static const QStringList names{"id",        "name",       "host",          "port",
                                   "last_seen", "public_key", "allow_drop_in", "can_drop_in"};
    return names;
}

const QStringList &groupColumns() {
    static const QStringList names{"id", "name", "members", "version", "left_group"};
    return names;
}

// The statements on table messages take their columns from MessageReader::columns(), the one
// list the row forms and the reads are made of, so parameter ?k is always its column k - 1.
const char *messagesSelect() {
    static const QByteArray sql =
        "SELECT " + MessageReader::columns().join(QStringLiteral(", ")).toUtf8() + " FROM messages";
    return sql.constData();
}

// "?1, ?2, ..." for every column, or "id = ?1, peer_id = ?2, ..." when named.
QByteArray messagesParameters(bool named) {
    QByteArray out;
    const QStringList &names = MessageReader::columns();
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        if (named)
            out += names[i].toUtf8() + " = ";
        out += '?' + QByteArray::number(i + 1);
    }
    return out;
}

const char *messagesInsert() {
    static const QByteArray sql = "INSERT OR IGNORE INTO messages(" +
                                  MessageReader::columns().join(QStringLiteral(", ")).toUtf8() +
                                  ") VALUES(" + messagesParameters(false) + ")";
    return sql.constData();
}

const char *messagesUpdate() {
    static const QByteArray sql =
        "UPDATE messages SET " + messagesParameters(true) + " WHERE id = ?" +
        QByteArray::number(MessageReader::columns().indexOf(QStringLiteral("id")) + 1);
    return sql.constData();
}

// Columns of messages whose texts repeat across many rows: conversation, kind, status, sender
// and MIME type. Loading shares one string per distinct text instead of allocating each again.
bool isSharedMessageColumn(const QString &column) {
    static const QStringList shared{"peer_id",   "kind",        "status",
                                    "sender_id", "sender_name", "mime"};
    return shared.contains(column);
}

// Makes each distinct text once. Past a bound it stops remembering, so a column that does not
// repeat after all costs a lookup and nothing more.
class TextCache {
public:
    QString text(const char *data, int size) {
        const auto found = _texts.constFind(QByteArray::fromRawData(data, size));
        if (found != _texts.constEnd())
            return found.value();
        QString made = QString::fromUtf8(data, size);
        if (_texts.size() < 4096)
            _texts.insert(QByteArray(data, size), made);
        return made;
    }
    // The same as one SharedText per distinct text.
    SharedText shared(const char *data, int size) {
        const auto found = _shared.constFind(QByteArray::fromRawData(data, size));
        if (found != _shared.constEnd())
            return found.value();
        SharedText made(QString::fromUtf8(data, size));
        if (_shared.size() < 4096)
            _shared.insert(QByteArray(data, size), made);
        return made;
    }

private:
    QHash<QByteArray, QString> _texts;
    QHash<QByteArray, SharedText> _shared;
};

// Makes the texts of a bulk read share a few large blocks instead of each taking an allocation of
// its own: a text is a QString (or QByteArray) over its part of a block, whose reference count
// keeps the block for as long as any of its texts lives. Such a part is to Qt any data it
// shares: the first change to it copies the text out. Of a 16-character id, the allocation's
// header and malloc's bookkeeping were as much memory as the characters themselves.
//
// One SharedBlocks is used by one thread at a time.
template <typename Char> class SharedBlocks {
public:
    using Pointer = QArrayDataPointer<Char>;

    // Room for `length` units and their terminator, or null when no block could be made.
    Char *take(qsizetype length) {
        if (!_header || _left < length + 1) {
            if (!open())
                return nullptr;
        }
        Char *begin = _next;
        _next += length + 1;
        _left -= length + 1;
        return begin;
    }
    // Gives back the room after the first `used` units of the last take of `length`.
    void keep(qsizetype length, qsizetype used) {
        _next -= length - used;
        _left += length - used;
    }
    // The first `length` units at `begin` (from take()), terminated, as data of the block.
    Pointer share(Char *begin, qsizetype length) {
        begin[length] = Char(0);
        _header->ref();
        return Pointer(_header, begin, length);
    }

    // 64 KB with its header: taken from the thread's malloc arena (and its runway), below the
    // size from which malloc maps each block on its own.
    static constexpr qsizetype kBlockUnits = (64 * 1024 - 32) / qsizetype(sizeof(Char));
    // Longer texts are made as usual, so that one never keeps a block alive on its own.
    static constexpr qsizetype kLongest = 1024;

private:
    bool open() {
        auto [header, data] = QTypedArrayData<Char>::allocate(kBlockUnits);
        if (!header)
            return false;
        // The holder's own reference to the block it fills; the previous block stays with the
        // texts that use it.
        _holder = Pointer(header, data, 0);
        _header = header;
        _next = data;
        _left = kBlockUnits;
        return true;
    }

    Pointer _holder;
    QTypedArrayData<Char> *_header = nullptr;
    Char *_next = nullptr;
    qsizetype _left = 0;
};

// QStrings from UTF-8, in shared blocks. An empty text is made as usual, so that it stays a
// present one.
class TextBlocks {
public:
    QString text(const char *data, int size) {
        if (size <= 0 || size > SharedBlocks<char16_t>::kLongest)
            return QString::fromUtf8(data, size);
        // UTF-8 is never shorter than its UTF-16 form, so `size` units always make room.
        char16_t *begin = _blocks.take(size);
        if (!begin)
            return QString::fromUtf8(data, size);
        qsizetype length = size;
        const auto *bytes = reinterpret_cast<const unsigned char *>(data);
        unsigned char high = 0;
        for (int i = 0; i < size; ++i) {
            begin[i] = bytes[i];
            high |= bytes[i];
        }
        if (high & 0x80) {
            // Not ASCII: decoded as any other text, with the same replacement of bad bytes.
            const QString decoded = QString::fromUtf8(data, size);
            length = decoded.size();
            std::copy_n(decoded.utf16(), length, begin);
            _blocks.keep(size, length);
        }
        return QString(_blocks.share(begin, length));
    }

private:
    SharedBlocks<char16_t> _blocks;
};

// QByteArrays, copied into shared blocks. An empty one is made as usual.
class ByteBlocks {
public:
    QByteArray bytes(const char *data, int size) {
        if (size <= 0 || size > SharedBlocks<char>::kLongest)
            return QByteArray(data ? data : "", size);
        char *begin = _blocks.take(size);
        if (!begin)
            return QByteArray(data, size);
        std::copy_n(data, size, begin);
        return QByteArray(_blocks.share(begin, size));
    }

private:
    SharedBlocks<char> _blocks;
};

// Stored delivery states repeat across rows ("done", "relayed:<relay id>"): each distinct one
// is decoded once, and the rows that have it share its state and relay id texts.
class DeliveryStates {
public:
    // Sets the state and relay id of `d` as Delivery::fromStored() does for the stored text.
    void decode(Delivery &d, const char *data, int size) {
        const auto found = _decoded.constFind(QByteArray::fromRawData(data, size));
        if (found != _decoded.constEnd()) {
            d.state = found->state;
            d.relayId = found->relayId;
            return;
        }
        const Delivery made =
            Delivery::fromStored(QString(), QString(), QString::fromUtf8(data, size));
        if (_decoded.size() < 4096)
            _decoded.insert(QByteArray(data, size), made);
        d.state = made.state;
        d.relayId = made.relayId;
    }

private:
    QHash<QByteArray, Delivery> _decoded;
};

// The schema, one entry per version step; entry k brings a database of version k - 1 to k.
const std::vector<std::vector<const char *>> &schemaSteps() {
    static const std::vector<std::vector<const char *>> steps{
        {},
        {
            "CREATE TABLE contacts (id TEXT PRIMARY KEY, name TEXT NOT NULL, host TEXT, "
            "port INTEGER, last_seen INTEGER NOT NULL DEFAULT 0)",
            "CREATE TABLE messages (id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, "
            "outgoing INTEGER NOT NULL, kind TEXT NOT NULL, ts INTEGER NOT NULL, "
            "status TEXT NOT NULL, body TEXT, file_name TEXT, file_path TEXT, "
            "file_size INTEGER, mime TEXT, read INTEGER NOT NULL DEFAULT 1)",
            "CREATE INDEX messages_peer ON messages(peer_id, ts)",
        },
        {
            "ALTER TABLE messages ADD COLUMN sender_id TEXT",
            "ALTER TABLE messages ADD COLUMN sender_name TEXT",
            "CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
            "members TEXT NOT NULL, version INTEGER NOT NULL, "
            "left_group INTEGER NOT NULL DEFAULT 0)",
            "CREATE TABLE deliveries (message_id TEXT NOT NULL, recipient_id TEXT NOT NULL, "
            "state TEXT NOT NULL, PRIMARY KEY(message_id, recipient_id))",
            // Databases before groups knew one recipient per outgoing message: its conversation.
            "INSERT INTO deliveries(message_id, recipient_id, state) SELECT id, peer_id, "
            "CASE status WHEN 'delivered' THEN 'done' WHEN 'failed' THEN 'failed' "
            "ELSE 'pending' END FROM messages WHERE outgoing = 1",
        },
        {"ALTER TABLE contacts ADD COLUMN public_key TEXT"},
        {
            "ALTER TABLE contacts ADD COLUMN allow_drop_in INTEGER NOT NULL DEFAULT 0",
            "ALTER TABLE contacts ADD COLUMN can_drop_in INTEGER NOT NULL DEFAULT 0",
        },
        {"ALTER TABLE messages ADD COLUMN reply_to TEXT"},
        {"ALTER TABLE messages ADD COLUMN ttl INTEGER"},
    };
    return steps;
}

// Creates every missing folder of `path` owner-only: the chat data and attachments are private.
void makeOwnerOnlyPath(const QString &path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    for (QString p = clean; !QFileInfo::exists(p); p = QFileInfo(p).path()) {
        missing.prepend(p);
        if (QFileInfo(p).path() == p)
            break;
    }
    for (const QString &p : missing) {
        if (!QDir().mkdir(p, ownerOnly) && !QFileInfo(p).isDir())
            throw StoreError(QStringLiteral("Could not create the folder %1").arg(p));
        QFile::setPermissions(p, ownerOnly);
    }
    if (!QFileInfo(clean).isDir())
        throw StoreError(QStringLiteral("%1 is not a folder").arg(clean));
}

// A version above ours was written by a newer release, which may rely on things this one would
// break; a negative one was never written by any release. Neither is opened.
void refuseForeign(int version) {
    if (version > Store::schemaVersion)
        throw StoreError(
            QStringLiteral("corvane.db was written by a newer version of Tolvia (schema %1)")
                .arg(version));
    if (version < 0)
        throw StoreError(
            QStringLiteral("corvane.db has an unknown schema version (%1)").arg(version));
}

} // namespace

namespace {

// Copies the write-ahead log back into the database on a thread and a connection of its own.
// SQLite would do it inside the commit that takes the log past its bound, on the store's worker,
// and that commit, with the writes queued behind it, would then wait for two flushes to the
// disk: tens of milliseconds now and then on a message that otherwise takes one or two. A
// passive copy never blocks the writer, and the log starts again from its beginning once a copy
// is complete and no reader is in it, so it stays as bounded as before.
class WalCheckpointer {
public:
    explicit WalCheckpointer(QByteArray path) : _path(std::move(path)) {
        _thread = std::thread([this] { _run(); });
    }
    WalCheckpointer(const WalCheckpointer &) = delete;
    WalCheckpointer &operator=(const WalCheckpointer &) = delete;
    ~WalCheckpointer() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_one();
        _thread.join();
    }

    // The log has grown past its bound: copy it back soon. Cheap when a copy is under way.
    void request() {
        {
            std::lock_guard lock(_mutex);
            _wanted = true;
        }
        _changed.notify_one();
    }

private:
    void _run() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "corvane-wal"); // for profilers and ps
#endif
        sqlite3 *db = nullptr;
        for (;;) {
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [this] { return _stopping || _wanted; });
                if (_stopping)
                    break;
                _wanted = false;
            }
            // A connection learns that the database keeps a log only when it first reads it;
            // until then a checkpoint on it is a no-op, and the writer's far larger bound would
            // be the only one, with its copies of the whole log inside a commit.
            if (!db && (sqlite3_open_v2(_path.constData(), &db,
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                        nullptr) != SQLITE_OK ||
                        sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) !=
                            SQLITE_OK)) {
                sqlite3_close_v2(db);
                db = nullptr;
                continue; // the writer's own bound still holds the log in check
            }
            // Passive: copies what no reader still needs and never waits for a lock.
            sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        if (db)
            sqlite3_close_v2(db);
    }

    const QByteArray _path;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _wanted = false;
    bool _stopping = false;
    std::thread _thread;
};

// Log pages after which the checkpointer is asked for a copy (SQLite's own default bound), and
// the far larger size at which the writer copies it back itself, should the checkpointer not
// keep up (a reader held on to the log, say).
constexpr int kWalCopyPages = 1000;
constexpr int kWalWriterCopyPages = 16 * kWalCopyPages;

} // namespace

// The connection and its prepared statements; used only on the worker thread.
class Store::Connection {
public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { close(); }

    void open(const QString &path);
    void close();

    [[noreturn]] void fail() const { throw StoreError(QString::fromUtf8(sqlite3_errmsg(_db))); }

    void exec(const char *sql) {
        if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail();
    }

    // Runs `work` as one transaction; a throw rolls everything back and is passed on.
    template <typename F> void transaction(F work) {
        exec("BEGIN IMMEDIATE");
        try {
            work();
            exec("COMMIT");
        } catch (...) {
            // The error that matters is the one already thrown; a failed rollback adds nothing.
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    sqlite3_stmt *prepare(const char *sql) {
        auto it = _statements.find(sql);
        if (it != _statements.end())
            return it->second;
        // Work queued behind an open that failed finds no connection.
        if (!_db)
            throw StoreError(QStringLiteral("corvane.db is not open"));
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK)
            fail();
        _statements.emplace(sql, stmt);
        return stmt;
    }

    int userVersion();
    qsizetype count(const char *sql);
    int changes() const { return sqlite3_changes(_db); }
    sqlite3 *handle() const { return _db; }

private:
    void migrate();
    static int _walCommitted(void *self, sqlite3 *db, const char *name, int pages);

    sqlite3 *_db = nullptr;
    QString _path;
    std::unique_ptr<WalCheckpointer> _checkpointer;
    std::unordered_map<std::string, sqlite3_stmt *> _statements;
};

namespace {

// One use of a cached statement: bind, step, read; reset when the scope ends so the next use
// starts clean and no read lock is held between operations.
class Query {
public:
    Query(Store::Connection &db, const char *sql) : _db(db), _stmt(db.prepare(sql)) {}
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;
    ~Query() {
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
    }

    void bind(int index, const QVariant &value) {
        int rc = SQLITE_OK;
        if (!value.isValid() || value.typeId() == QMetaType::Nullptr) {
            rc = sqlite3_bind_null(_stmt, index);
        } else {
            switch (value.typeId()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::ULong:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::SChar:
            case QMetaType::UChar:
                rc = sqlite3_bind_int64(_stmt, index, value.toLongLong());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(_stmt, index, value.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                rc = sqlite3_bind_blob64(_stmt, index, bytes.constData(), bytes.size(),
                                         SQLITE_TRANSIENT);
                break;
            }
            default: {
                if (value.typeId() != QMetaType::QString && !value.canConvert<QString>())
                    throw StoreError(QStringLiteral("Cannot store a value of type %1")
                                         .arg(QString::fromUtf8(value.typeName())));
                const QByteArray text = value.toString().toUtf8();
                rc = sqlite3_bind_text64(_stmt, index, text.constData(), text.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            }
        }
        if (rc != SQLITE_OK)
            _db.fail();
    }

    void bindText(int index, const QString &text) { bind(index, QVariant(text)); }

    void bindRow(const Row &row, const QStringList &columns) {
        for (int i = 0; i < columns.size(); ++i)
            bind(i + 1, row.value(columns.at(i)));
    }

    // True while a row is ready; throws on failure.
    bool step() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        _db.fail();
    }

    void run() {
        while (step()) {
        }
    }

    QVariant column(int index, TextCache *cache = nullptr) const {
        return valueOf(cell(index), cache);
    }

    qint64 integer(int index) const { return sqlite3_column_int64(_stmt, index); }

    QString text(int index, TextCache *cache = nullptr) const { return textOf(cell(index), cache); }
    // The column's text as `make(data, size)` makes it from its UTF-8 form.
    template <typename F> QString text(int index, F make) const {
        sqlite3_value *value = cell(index);
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
        return make(text, sqlite3_value_bytes(value));
    }

    // The column as text, decoded into the state of `d`.
    void state(int index, Delivery &d, DeliveryStates &states) const {
        sqlite3_value *value = cell(index);
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
        states.decode(d, text, sqlite3_value_bytes(value));
    }

    // The current row into `reader`, column i being column i of the query. Texts and integers go
    // in directly; anything else as the QVariant column() makes of it, which is what a Row
    // would hold, so the result is the one fromRow() gives for row(). Texts of columns without a
    // cache come from `blocks`, and those the reader holds as UTF-8 from `bytes`.
    void read(MessageReader &reader, const std::vector<TextCache *> &caches, TextBlocks &blocks,
              ByteBlocks &bytes) const {
        for (int i = 0; i < int(caches.size()); ++i) {
            sqlite3_value *value = cell(i);
            switch (sqlite3_value_type(value)) {
            case SQLITE_NULL:
                reader.setNull(i);
                break;
            case SQLITE_INTEGER:
                reader.setInteger(i, sqlite3_value_int64(value));
                break;
            case SQLITE_TEXT: {
                // Text before size, as SQLite asks: the size is then the one of the UTF-8 form.
                const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
                const int size = sqlite3_value_bytes(value);
                if (TextCache *cache = caches[size_t(i)]) {
                    if (MessageReader::takesShared(i))
                        reader.setShared(i, cache->shared(text, size));
                    else
                        reader.setText(i, cache->text(text, size));
                } else if (MessageReader::takesUtf8(i)) {
                    reader.setUtf8(i, bytes.bytes(text, size));
                } else {
                    reader.setText(i, blocks.text(text, size));
                }
                break;
            }
            default:
                reader.set(i, valueOf(value, caches[size_t(i)]));
                break;
            }
        }
    }

    Row row(const QStringList &columns) const {
        Row r;
        for (int i = 0; i < columns.size(); ++i)
            r.set(columns.at(i), column(i));
        return r;
    }

private:
    // A cell of the current row. The connection is only ever used by the worker thread, so
    // reading the cell through sqlite3_value_*() is safe; it spares the statement bookkeeping
    // that each sqlite3_column_*() call repeats, which counts when a load reads millions of
    // cells.
    sqlite3_value *cell(int index) const { return sqlite3_column_value(_stmt, index); }

    static QString textOf(sqlite3_value *value, TextCache *cache) {
        // Text before size, as SQLite asks: the size is then the one of the UTF-8 form.
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
        const int size = sqlite3_value_bytes(value);
        return cache ? cache->text(text, size) : QString::fromUtf8(text, size);
    }

    static QVariant valueOf(sqlite3_value *value, TextCache *cache) {
        switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            return QVariant(qint64(sqlite3_value_int64(value)));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_value_double(value));
        case SQLITE_TEXT:
            return QVariant(textOf(value, cache));
        case SQLITE_BLOB: {
            const auto *data = static_cast<const char *>(sqlite3_value_blob(value));
            return QVariant(QByteArray(data, sqlite3_value_bytes(value)));
        }
        default:
            return QVariant();
        }
    }

    Store::Connection &_db;
    sqlite3_stmt *_stmt;
};

// Starts bringing the object into the cache.
template <typename T> void prefetch(const T *item) {
    const auto *bytes = reinterpret_cast<const char *>(item);
    for (std::size_t line = 0; line < sizeof(T); line += 64)
        __builtin_prefetch(bytes + line);
}

// Asks for huge pages under the part of a freshly reserved list that spans whole ones. Loading
// fills such a list at once with tens of megabytes (100,000 messages are 50 MB), and every
// fresh 4 KiB page costs a fault on its first touch; on a virtual machine a fault is dear enough
// that they were the largest part of start-up. Only whole huge pages inside the list's own
// buffer are advised, so no other memory is affected, and the advice goes with the buffer.
// Where the kernel gives no huge pages this does nothing.
template <typename T> void preferHugePages(const QList<T> &list) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(list.constData());
    const std::uintptr_t end = begin + std::uintptr_t(list.capacity()) * sizeof(T);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (last > first) // advice only: a refusal changes nothing
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    Q_UNUSED(list);
#endif
}

// What a load allocates per row beyond its list, about: the id and body texts of a message in
// their blocks (and a file's name and path, a reply's id), or the list and the table entry of a
// delivery, whose id text is its message's.
constexpr std::size_t kHeapPerMessage = 104;
constexpr std::size_t kHeapPerDelivery = 192;

// The outcome of one job on the worker, handed back through the future; the error is rethrown
// on the event loop so that it reaches the coroutine that awaits the operation. The future holds
// it by pointer and the value is moved out: were the future's own copy of a loaded list to
// outlive the hand-over, the caller's first change to that list would copy it whole.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <> struct Outcome<void> { std::exception_ptr error; };

// A job's outcome, awaited on the caller's event loop. A store can go while the answer of a job
// is on its way to the loop: its owner (a controller, as a rule) is being destroyed with tasks
// still waiting on it. Those tasks belong to the owner and would go on with what is gone, so an
// answer that arrives after the store is not delivered: the task stays suspended. The store's
// worker pool lives exactly as long as the store and tells whether it is still there.
template <typename T> class Answer {
public:
    using Future = QFuture<std::shared_ptr<Outcome<T>>>;
    Answer(Future future, QThreadPool *worker) : _future(std::move(future)), _worker(worker) {}
    bool await_ready() const { return _future.isFinished(); }
    void await_suspend(std::coroutine_handle<> awaiting) {
        auto *watcher = new QFutureWatcher<std::shared_ptr<Outcome<T>>>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                         [watcher, awaiting, worker = _worker] {
                             watcher->deleteLater();
                             if (worker)
                                 awaiting.resume();
                         });
        watcher->setFuture(_future);
    }
    std::shared_ptr<Outcome<T>> await_resume() { return _future.result(); }

private:
    Future _future;
    QPointer<QThreadPool> _worker;
};

template <typename F> auto onWorker(QThreadPool *worker, F job) {
    using T = std::invoke_result_t<F>;
    auto future = QtConcurrent::run(worker, [job = std::move(job)]() mutable {
        auto out = std::make_shared<Outcome<T>>();
        try {
            if constexpr (std::is_void_v<T>)
                job();
            else
                out->value.emplace(job());
        } catch (...) {
            out->error = std::current_exception();
        }
        return out;
    });
    return Answer<T>(std::move(future), worker);
}

// Oldest first; equal times keep the table's order. Each message is moved at most once, and a
// table already in time order (the usual case) costs one pass.
void sortByTs(QList<Message> &messages) {
    const auto earlier = [](const Message &a, const Message &b) { return a.ts < b.ts; };
    if (std::is_sorted(messages.cbegin(), messages.cend(), earlier))
        return;
    Message *items = messages.data();
    std::vector<qsizetype> order(size_t(messages.size()));
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(),
                     [items](qsizetype a, qsizetype b) { return items[a].ts < items[b].ts; });
    // order[i] names the message that belongs at i; follow each cycle of the permutation once.
    // Each step lands somewhere else in a list far larger than the caches, so the message
    // moved next is fetched while this one moves.
    for (qsizetype start = 0; start < qsizetype(order.size()); ++start) {
        if (order[size_t(start)] == start)
            continue;
        Message held = std::move(items[start]);
        qsizetype at = start;
        for (;;) {
            const qsizetype from = order[size_t(at)];
            order[size_t(at)] = at;
            if (from == start) {
                items[at] = std::move(held);
                break;
            }
            prefetch(items + order[size_t(from)]);
            items[at] = std::move(items[from]);
            at = from;
        }
    }
}

template <typename T> T take(const std::shared_ptr<Outcome<T>> &out) {
    if (out->error)
        std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*out->value);
}

template <typename T> QCoro::Task<T> takeOutcome(Answer<T> job) {
    auto outcome = co_await job;
    co_return take(outcome);
}

} // namespace

int Store::Connection::userVersion() {
    Query q(*this, "PRAGMA user_version");
    if (!q.step())
        throw StoreError(QStringLiteral("Could not read the schema version of corvane.db"));
    return int(q.integer(0));
}

qsizetype Store::Connection::count(const char *sql) {
    Query q(*this, sql);
    return q.step() ? qsizetype(q.integer(0)) : 0;
}

void Store::Connection::open(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(name.constData(), &_db, flags, nullptr) != SQLITE_OK) {
        const QString message = _db ? QString::fromUtf8(sqlite3_errmsg(_db))
                                    : QStringLiteral("Out of memory opening corvane.db");
        close();
        throw StoreError(message);
    }
    try {
        // Another process holding the file (a second instance) gets a short grace period
        // instead of an immediate "database is locked".
        sqlite3_busy_timeout(_db, 2000);
        if (sqlite3_db_readonly(_db, "main") == 1)
            throw StoreError(QStringLiteral("corvane.db cannot be written (%1)").arg(path));

        // The version is checked before anything else touches the file: a database of a newer
        // release is left exactly as it is, and one with a version we never wrote is not ours.
        const int version = userVersion();
        refuseForeign(version);

        if (version != schemaVersion)
            migrate();

        // Only a database that is ours and current is switched to write-ahead logging, so a
        // refused or failed open leaves the file as it found it.
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
        // In place of SQLite's copy inside a commit; see WalCheckpointer.
        _checkpointer = std::make_unique<WalCheckpointer>(name);
        sqlite3_wal_hook(_db, &Connection::_walCommitted, this);
    } catch (...) {
        close();
        throw;
    }
    _path = path;
}

int Store::Connection::_walCommitted(void *self, sqlite3 *db, const char *name, int pages) {
    auto *connection = static_cast<Connection *>(self);
    if (pages >= kWalWriterCopyPages || !connection->_checkpointer)
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else if (pages >= kWalCopyPages)
        connection->_checkpointer->request();
    return SQLITE_OK;
}

void Store::Connection::migrate() {
    transaction([this] {
        // Read again under the write lock: another opener may have migrated in between.
        const int version = userVersion();
        refuseForeign(version);
        const auto &steps = schemaSteps();
        for (int k = 1; k <= schemaVersion; ++k) {
            if (version >= k)
                continue;
            for (const char *sql : steps.at(k))
                exec(sql);
        }
        exec("PRAGMA user_version = 6"); // schemaVersion
    });
}

void Store::Connection::close() {
    // Its connection goes first, so that the writer's close, the last one, copies the log back
    // whole and removes it, as it always did.
    _checkpointer.reset();
    for (auto &[sql, stmt] : _statements)
        sqlite3_finalize(stmt);
    _statements.clear();
    if (_db) {
        sqlite3_close_v2(_db);
        _db = nullptr;
    }
}

Store::Store(QString filesDir)
    : _worker(std::make_unique<QThreadPool>()), _db(std::make_unique<Connection>()),
      _filesDir(std::move(filesDir)) {
    // One thread, kept for the life of the store: statements run one at a time, in call order.
    _worker->setMaxThreadCount(1);
    _worker->setExpiryTimeout(-1);
}

Store::~Store() {
    Connection *db = _db.release();
    _worker->start([db] { delete db; });
    _worker->waitForDone();
}

QString Store::baseDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

void Store::initFactory() {
    if (sqlite3_initialize() != SQLITE_OK)
        throw StoreError(QStringLiteral("SQLite could not be initialised"));
}

QCoro::Task<std::shared_ptr<Store>> Store::open() {
    initFactory();
    // Named, not temporary: the compiler mishandles temporaries inside a co_await expression.
    auto opening = openAt(baseDir());
    co_return co_await opening;
}

namespace {

QCoro::Task<> completion(Answer<void> job) {
    auto outcome = co_await job;
    take(outcome);
}

} // namespace

QCoro::Task<std::shared_ptr<Store>> Store::openAt(QString folder) {
    Opening opening = beginOpenAt(std::move(folder));
    co_await std::move(opening.opened);
    co_return opening.store;
}

Store::Opening Store::beginOpenAt(QString folder) {
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString files = root + QStringLiteral("/files");
    makeOwnerOnlyPath(files);
    // Either folder may have been made earlier (by an older release, or another part of the app
    // with the default mode); they hold the chat data, so only the owner may look inside.
    QFile::setPermissions(root, ownerOnly);
    QFile::setPermissions(files, ownerOnly);

    std::shared_ptr<Store> store(new Store(files));
    Connection *db = store->_db.get();
    const QString path = root + QStringLiteral("/corvane.db");
    auto job = onWorker(store->_worker.get(), [db, path] { db->open(path); });
    return Opening{std::move(store), completion(std::move(job))};
}

std::shared_ptr<StoreLoading> Store::beginLoadAt(QString folder) {
    Opening opening = beginOpenAt(std::move(folder));
    const std::shared_ptr<Store> store = opening.store;
    // Each task is made in its own statement: GCC 12 mishandles coroutine temporaries inside
    // one braced initialiser.
    QCoro::Task<QList<Contact>> contacts = store->contacts();
    QCoro::Task<QList<Group>> groups = store->groups();
    MessagesAndDeliveries rest = store->messagesAndDeliveries();
    return std::make_shared<StoreLoading>(StoreLoading{std::move(opening), std::move(contacts),
                                                       std::move(groups), std::move(rest.messages),
                                                       std::move(rest.deliveries)});
}

namespace {

template <typename T> QCoro::Task<> settleTask(QCoro::Task<T> &task) {
    if (task.isReady())
        co_return;
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

QCoro::Task<> StoreLoading::settle() {
    co_await settleTask(opening.opened);
    co_await settleTask(contacts);
    co_await settleTask(groups);
    co_await settleTask(messages);
    co_await settleTask(deliveries);
}

QString Store::filesDir() const {
    return _filesDir;
}

QCoro::Task<QList<Contact>> Store::contacts() {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db] {
        QList<Contact> out;
        Query q(*db, contactsSelect);
        while (q.step())
            out.append(Contact::fromRow(q.row(contactColumns())));
        return out;
    });
    auto outcome = co_await job;
    co_return take(outcome);
}

QCoro::Task<QList<Group>> Store::groups() {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db] {
        std::pair<QList<Group>, QStringList> out;
        Query q(*db, groupsSelect);
        while (q.step()) {
            try {
                out.first.append(Group::fromRow(q.row(groupColumns())));
            } catch (const std::runtime_error &e) {
                out.second.append(QString::fromStdString(e.what()));
            }
        }
        return out;
    });
    auto outcome = co_await job;
    auto [groups, skipped] = take(outcome);
    _skipped += skipped;
    co_return std::move(groups);
}

QStringList Store::takeSkipped() {
    return std::exchange(_skipped, {});
}

namespace {

// Files one loaded message where start-up takes it from: by id; in its conversation's thread, or
// among the changes of other items, which are applied rather than shown ("meta" items are
// neither); and among the items with a timer. Messages come in time order, so each list stays in
// it. Threads are found by the address of their conversation's text, which the messages of one
// conversation share (the read hands out one text per value).
class LoadFiling {
public:
    explicit LoadFiling(qsizetype expected) { _filed.byId.reserve(expected); }

    void file(const std::shared_ptr<Message> &message) {
        _filed.byId.insert(message->id, message);
        if (message->ttl().value_or(0) > 0)
            _filed.expiring.append(message);
        if (message->isMeta())
            return;
        if (message->isOp() || message->isHide()) {
            _filed.changes.append(message);
            return;
        }
        const QString *conv = &message->conv.text();
        if (conv != _lastConv) {
            auto &thread = _threadOf[conv];
            if (!thread) {
                // A conversation the read did not give one text (past its cache's bound).
                auto &byText = _threadByText[*conv];
                if (!byText)
                    byText =
                        &_threads.emplace_back(*conv, QList<std::shared_ptr<Message>>()).second;
                thread = byText;
            }
            _lastConv = conv;
            _lastThread = thread;
        }
        _lastThread->append(message);
    }

    StoredMessages take() {
        _filed.threads.reserve(qsizetype(_threads.size()));
        for (auto &[conv, thread] : _threads)
            _filed.threads.insert(conv, std::move(thread));
        _threads.clear();
        _threadOf.clear();
        _threadByText.clear();
        _lastConv = nullptr;
        _lastThread = nullptr;
        return std::move(_filed);
    }

private:
    StoredMessages _filed;
    // A deque, so that a thread stays where it is while others are added.
    std::deque<std::pair<QString, QList<std::shared_ptr<Message>>>> _threads;
    QHash<const QString *, QList<std::shared_ptr<Message>> *> _threadOf;
    QHash<QString, QList<std::shared_ptr<Message>> *> _threadByText;
    const QString *_lastConv = nullptr;
    QList<std::shared_ptr<Message>> *_lastThread = nullptr;
};

// Files the messages a read has completed (LoadFiling), on a thread of its own while the read
// goes on. The reader publishes how many rows of its list are complete; the list does not move
// meanwhile (it was reserved for every row, and the reader stops the indexer before it would
// grow or be sorted).
class IdIndexer {
public:
    IdIndexer(std::shared_ptr<QList<Message>> block, qsizetype expected)
        : _block(std::move(block)), _filing(expected) {
        try {
            _thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            _gaveUp = true; // the caller files them afterwards instead
        }
    }
    IdIndexer(const IdIndexer &) = delete;
    IdIndexer &operator=(const IdIndexer &) = delete;
    ~IdIndexer() { stop(); }

    // The first `count` messages of the block, from `items` on, are complete and stay where
    // they are.
    void publish(Message *items, qsizetype count) {
        {
            const std::lock_guard lock(_mutex);
            _items = items;
            _published = count;
        }
        _wake.notify_one();
    }
    // Every published message filed, or none when the filing was given up.
    std::optional<StoredMessages> finish() {
        end(false);
        if (_gaveUp)
            return std::nullopt;
        return _filing.take();
    }
    // Gives up, before the block may move.
    void stop() { end(true); }

private:
    void end(bool giveUp) {
        {
            const std::lock_guard lock(_mutex);
            _done = true;
            _gaveUp = _gaveUp || giveUp;
        }
        _wake.notify_one();
        if (_thread.joinable())
            _thread.join();
    }

    void run() {
        qsizetype filed = 0;
        for (;;) {
            qsizetype upTo = 0;
            Message *items = nullptr;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [&] { return _done || _published > filed; });
                if (_gaveUp || (_done && _published == filed))
                    return;
                upTo = _published;
                items = _items;
            }
            for (; filed < upTo; ++filed)
                _filing.file(std::shared_ptr<Message>(_block, items + filed));
        }
    }

    const std::shared_ptr<QList<Message>> _block;
    Message *_items = nullptr;
    LoadFiling _filing;
    std::mutex _mutex;
    std::condition_variable _wake;
    qsizetype _published = 0;
    bool _done = false;
    bool _gaveUp = false;
    std::thread _thread;
};

// Every readable message of the table into `out`, by time, and a text for each row that was
// left out. With an indexer, the rows are filed by id as they come.
QStringList readMessages(Store::Connection *db, qsizetype expected, QList<Message> &out,
                         std::optional<IdIndexer> *indexer = nullptr) {
    const auto giveUpIndexer = [indexer] {
        if (indexer && *indexer) {
            (*indexer)->stop();
            indexer->reset();
        }
    };
    QStringList skipped;
    out.reserve(expected);
    preferHugePages(out);
    // Fresh pages are most of the cost of a load on a virtual machine: both the list and the
    // heap its texts come from are made present beside the read.
    const PagesPresentBeside listPages(out.constData(),
                                       std::size_t(out.capacity()) * sizeof(Message));
    const HeapRunway runway(std::size_t(out.capacity()) * kHeapPerMessage, true);
    const QStringList &columns = MessageReader::columns();
    std::vector<TextCache> caches(size_t(columns.size()));
    std::vector<TextCache *> cacheOf(size_t(columns.size()), nullptr);
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (isSharedMessageColumn(columns[i]))
            cacheOf[size_t(i)] = &caches[size_t(i)];
    }
    TextBlocks blocks;
    ByteBlocks bytes;
    bool inOrder = true;
    Query q(*db, messagesSelect());
    // Each message is made in its place in the list and filled there: no Row, no
    // temporary Message, no move of a few hundred bytes per row.
    while (q.step()) {
        if (out.size() == out.capacity())
            giveUpIndexer(); // more rows than counted: the list is about to move
        MessageReader reader(out.emplaceBack());
        q.read(reader, cacheOf, blocks, bytes);
        try {
            reader.finish();
        } catch (const std::runtime_error &e) {
            out.removeLast();
            skipped.append(QString::fromStdString(e.what()));
            continue;
        }
        const qsizetype count = out.size();
        if (count > 1 && out[count - 1].ts < out[count - 2].ts)
            inOrder = false;
        if (indexer && *indexer && count % 512 == 0)
            (*indexer)->publish(out.data(), count);
    }
    if (!inOrder) {
        // The sort moves messages within the list: what was filed would name the wrong ones.
        giveUpIndexer();
        sortByTs(out);
    }
    if (indexer && *indexer)
        (*indexer)->publish(out.data(), out.size());
    return skipped;
}

} // namespace

QCoro::Task<QList<Message>> Store::messages() {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db] {
        std::pair<QList<Message>, QStringList> result;
        result.second = readMessages(db, db->count(messagesCount), result.first);
        return result;
    });
    auto outcome = co_await job;
    auto [messages, skipped] = take(outcome);
    _skipped += skipped;
    co_return std::move(messages);
}

namespace {

// The messages of readMessages, each pointer sharing one block that holds them all: no
// allocation and no move per message. The block is never changed again, so the messages stay
// where they are. They are filed by id while they are read.
std::pair<StoredMessages, QStringList> readSharedMessages(Store::Connection *db) {
    const auto block = std::make_shared<QList<Message>>();
    const qsizetype expected = db->count(messagesCount);
    std::optional<IdIndexer> indexer;
    indexer.emplace(block, expected);
    std::pair<StoredMessages, QStringList> result;
    result.second = readMessages(db, expected, *block, &indexer);
    std::optional<StoredMessages> filed;
    if (indexer)
        filed = indexer->finish();
    if (!filed) {
        LoadFiling filing(block->size());
        for (Message &message : *block)
            filing.file(std::shared_ptr<Message>(block, &message));
        filed = filing.take();
    }
    StoredMessages &stored = result.first;
    stored = std::move(*filed);
    stored.byTime.reserve(block->size());
    for (Message &message : *block)
        stored.byTime.append(std::shared_ptr<Message>(block, &message));
    return result;
}

} // namespace

QCoro::Task<StoredMessages> Store::_sharedMessages(QCoro::Task<SharedMessages> read) {
    auto [messages, skipped] = co_await std::move(read);
    _skipped += skipped;
    co_return std::move(messages);
}

namespace {

using MessagesById = QHash<QString, std::shared_ptr<Message>>;

// The id text of `known`'s message with the id `data` (UTF-8), else a new text from `blocks`.
// Looking up takes no allocation: the key is a view of the id widened on the stack.
QString sharedId(const char *data, int size, const MessagesById *known, TextBlocks &blocks) {
    constexpr int kLongest = 64;
    if (known && size > 0 && size <= kLongest) {
        char16_t wide[kLongest];
        bool ascii = true;
        for (int i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(data[i]);
            ascii = ascii && byte < 0x80;
            wide[i] = byte;
        }
        if (ascii) {
            const auto found =
                known->constFind(QString::fromRawData(reinterpret_cast<const QChar *>(wide), size));
            if (found != known->constEnd())
                return found.key();
        }
    }
    return blocks.text(data, size);
}

// Every row of the table in the table's order, each read into the delivery that
// `place(messageId)` gives. A row whose message `known` holds shares that message's id text.
template <typename F>
void readDeliveryRows(Store::Connection *db, F place, const MessagesById *known = nullptr) {
    TextCache recipients;
    DeliveryStates states;
    TextBlocks ids;
    Query q(*db, deliveriesSelect);
    while (q.step()) {
        QString messageId =
            q.text(0, [&](const char *data, int size) { return sharedId(data, size, known, ids); });
        Delivery &d = place(messageId);
        d.messageId = std::move(messageId);
        d.recipientId = q.text(1, &recipients);
        q.state(2, d, states);
    }
}

// Every row of the table, in the table's order; `expected` rows are made room for.
QList<Delivery> readDeliveries(Store::Connection *db, qsizetype expected) {
    QList<Delivery> out;
    out.reserve(expected);
    preferHugePages(out);
    readDeliveryRows(db, [&out](const QString &) -> Delivery & { return out.emplaceBack(); });
    return out;
}

} // namespace

QCoro::Task<QList<Delivery>> Store::deliveries() {
    Connection *db = _db.get();
    auto job =
        onWorker(_worker.get(), [db] { return readDeliveries(db, db->count(deliveriesCount)); });
    auto outcome = co_await job;
    co_return take(outcome);
}

namespace {

// Every row of the table, filed by message id as it is read, with no list of every row beside
// the table. The rows of messages in `known` share their ids with them.
QHash<QString, QList<Delivery>> readDeliveriesByMessage(Store::Connection *db,
                                                        const MessagesById *known) {
    const qsizetype count = db->count(deliveriesCount);
    const HeapRunway runway(std::size_t(count) * kHeapPerDelivery);
    QHash<QString, QList<Delivery>> out;
    out.reserve(count);
    readDeliveryRows(
        db, [&out](const QString &messageId) -> Delivery & { return out[messageId].emplaceBack(); },
        known);
    return out;
}

} // namespace

Store::MessagesAndDeliveries Store::messagesAndDeliveries() {
    Connection *db = _db.get();
    using Grouped = QHash<QString, QList<Delivery>>;
    // The deliveries are read right after the messages, on the worker, so that each row shares
    // the id text of its message (some 2 MB for 50,000 rows); the worker's next job hands them
    // over, or the failure of their read: the messages are taken in either way. The two jobs are
    // queued together, so no other work runs between them.
    struct Read {
        Grouped grouped;
        std::exception_ptr failure;
    };
    auto read = std::make_shared<Read>();
    auto messagesJob = onWorker(_worker.get(), [db, read] {
        auto messages = readSharedMessages(db);
        try {
            read->grouped = readDeliveriesByMessage(db, &messages.first.byId);
        } catch (...) {
            read->failure = std::current_exception();
        }
        return messages;
    });
    auto deliveriesJob = onWorker(_worker.get(), [db, read] {
        if (read->failure)
            std::rethrow_exception(read->failure);
        Grouped grouped = std::move(read->grouped);
        // The load went through every page of the tables, and the page cache kept the last
        // megabytes of them; what comes next reads a few pages, so the cache starts again small.
        if (db->handle())
            sqlite3_db_release_memory(db->handle());
        return grouped;
    });
    // Each task is made in its own statement: GCC 12 mishandles coroutine temporaries inside
    // one braced initialiser.
    QCoro::Task<StoredMessages> messages = _sharedMessages(takeOutcome(std::move(messagesJob)));
    QCoro::Task<Grouped> deliveries = takeOutcome(std::move(deliveriesJob));
    return {std::move(messages), std::move(deliveries)};
}

QCoro::Task<> Store::saveContact(Contact c) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, row = c.toRow()] {
        Query q(*db, contactsSave);
        q.bindRow(row, contactColumns());
        q.run();
    });
    auto outcome = co_await job;
    take(outcome);
}

QCoro::Task<> Store::saveGroup(Group g) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, row = g.toRow()] {
        Query q(*db, groupsSave);
        q.bindRow(row, groupColumns());
        q.run();
    });
    auto outcome = co_await job;
    take(outcome);
}

namespace {
void writeDelivery(Store::Connection *db, const Delivery &d) {
    Query q(*db, deliveriesSave);
    q.bindText(1, d.messageId);
    q.bindText(2, d.recipientId);
    q.bindText(3, d.storedState());
    q.run();
}

void writeUpdate(Store::Connection *db, const Row &row) {
    Query q(*db, messagesUpdate());
    q.bindRow(row, MessageReader::columns());
    q.run();
}

bool writeQueued(Store::Connection *db, const Row &row, const QList<Delivery> &list,
                 const Row &after) {
    bool added = false;
    db->transaction([&] {
        {
            Query q(*db, messagesInsert());
            q.bindRow(row, MessageReader::columns());
            q.run();
            added = db->changes() > 0;
        }
        for (const Delivery &d : list)
            writeDelivery(db, d);
        writeUpdate(db, after);
    });
    return added;
}
} // namespace

QCoro::Task<> Store::saveDelivery(Delivery d) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, d = std::move(d)] { writeDelivery(db, d); });
    auto outcome = co_await job;
    take(outcome);
}

QCoro::Task<> Store::saveDeliveryOf(Delivery d, Message m) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, d = std::move(d), row = m.toRow()] {
        db->transaction([db, &d, &row] {
            writeDelivery(db, d);
            writeUpdate(db, row);
        });
    });
    auto outcome = co_await job;
    take(outcome);
}

QCoro::Task<bool> Store::insertQueued(Message m, QList<Delivery> list, Message updated) {
    Connection *db = _db.get();
    Row row = m.toRow();
    Row after = updated.toRow();
    auto job = onWorker(_worker.get(),
                        [db, row = std::move(row), list = std::move(list),
                         after = std::move(after)] { return writeQueued(db, row, list, after); });
    auto outcome = co_await job;
    co_return take(outcome);
}

QCoro::Task<bool> Store::insertMessage(Message m) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, row = m.toRow()] {
        Query q(*db, messagesInsert());
        q.bindRow(row, MessageReader::columns());
        q.run();
        return db->changes() > 0;
    });
    auto outcome = co_await job;
    co_return take(outcome);
}

QCoro::Task<> Store::updateMessage(Message m) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, row = m.toRow()] { writeUpdate(db, row); });
    auto outcome = co_await job;
    take(outcome);
}

QCoro::Task<> Store::markRead(QString conversationId) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, conversationId] {
        Query q(*db, messagesMarkRead);
        q.bindText(1, conversationId);
        q.run();
    });
    auto outcome = co_await job;
    take(outcome);
}

QCoro::Task<> Store::deleteMessage(QString id) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, id] {
        db->transaction([db, &id] {
            {
                Query q(*db, messagesDelete);
                q.bindText(1, id);
                q.run();
            }
            Query q(*db, deliveriesDelete);
            q.bindText(1, id);
            q.run();
        });
    });
    auto outcome = co_await job;
    take(outcome);
}

namespace {

// Reserved and control characters become "_", so the result is one plain file name.
QString cleanFileName(const QString &name) {
    QString out = name;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (u < 32 || u == '\\' || u == '/' || u == ':' || u == '*' || u == '?' || u == '"' ||
            u == '<' || u == '>' || u == '|')
            c = QLatin1Char('_');
    }
    return out;
}

} // namespace

QString Store::attachmentPath(const QString &messageId, const QString &name) const {
    // Message ids come from peers; cleaning the id too keeps a crafted one (with "/" or "..")
    // from naming a file outside the files folder. Our own ids are hexadecimal and unchanged.
    return _filesDir + QLatin1Char('/') + cleanFileName(messageId) + QLatin1Char('_') +
           cleanFileName(name);
}

namespace {
// Removes an earlier copy of the database at `path`. Stale journal files beside it would be
// replayed into the new copy when it is opened, so they go with it.
void removeOldCopy(const QString &path) {
    for (const QString &suffix :
         {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
        const QString file = path + suffix;
        const QFileInfo info(file);
        if ((info.exists() || info.isSymLink()) && !QFile::remove(file))
            throw StoreError(QStringLiteral("Could not replace %1").arg(file));
    }
}
} // namespace

QCoro::Task<> Store::copyDatabaseTo(QString path) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, path] {
        removeOldCopy(path);
        Query q(*db, vacuumInto);
        q.bindText(1, path);
        q.run();
    });
    auto outcome = co_await job;
    take(outcome);
}

QCoro::Task<> Store::backupDatabaseTo(QString path) {
    Connection *db = _db.get();
    auto job = onWorker(_worker.get(), [db, path] {
        removeOldCopy(path);
        if (!db->handle())
            throw StoreError(QStringLiteral("corvane.db is not open"));
        sqlite3 *target = nullptr;
        const QByteArray name = QFile::encodeName(path);
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        const auto failWith = [&](sqlite3 *handle) {
            const QString message = handle ? QString::fromUtf8(sqlite3_errmsg(handle))
                                           : QStringLiteral("Out of memory copying corvane.db");
            sqlite3_close_v2(target);
            QFile::remove(path);
            throw StoreError(message);
        };
        if (sqlite3_open_v2(name.constData(), &target, flags, nullptr) != SQLITE_OK)
            failWith(target);
        // The copy lives on its own, so it is not left in write-ahead mode.
        sqlite3_backup *backup = sqlite3_backup_init(target, "main", db->handle(), "main");
        if (!backup)
            failWith(target);
        // Every page in one step: this connection is the only writer and waits meanwhile.
        const int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE)
            failWith(target);
        if (sqlite3_exec(target, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            failWith(target);
        if (sqlite3_close(target) != SQLITE_OK)
            failWith(target);
    });
    auto outcome = co_await job;
    take(outcome);
}

QString newId(int count) {
    if (count <= 0)
        return QString();
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw std::runtime_error("The secure random source failed");
    return QString::fromLatin1(bytes.toHex());
}

bool isGroupId(const QString &id) {
    return id.startsWith(QLatin1String("g_"));
}
