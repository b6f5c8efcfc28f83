/*
 * Exercises Store against real database files in temporary folders: a test opens a store, runs its
 * coroutine operations to their end, then checks what they returned and what reached the disk.
 * Tasks go through wait() or failure(), which turn them into a plain value, a rethrown exception
 * or an error text. RawDb works beside the store on the same file, planting states and reading
 * back rows without the store's own loading code. writeFixture() and versionSixSchema hold the two
 * ends of a migration, the old file and the expected result. QtTest calls initTestCase() before
 * the other slots, so the factory is set up before a store opens.
 */
#include "models.h"
#include "secure.h"
#include "store.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <exception>
#include <optional>
#include <stdexcept>

namespace {

// QCoro::waitFor never returns when the awaited task throws, so every wait goes through a
// coroutine that catches, and the error is thrown again here.
template <typename T> struct Settled {
    // Empty when the task threw. Being optional, it also lets T be a type without a default
    // constructor.
    std::optional<T> value;
    std::exception_ptr error;
};
// std::optional<void> cannot exist, so a task without a result needs a form that carries the error
// alone.
template <> struct Settled<void> { std::exception_ptr error; };

// The task is taken by value and so lives in this coroutine's frame until it has finished.
// Catching everything means the returned task itself does not fail, which is what makes it fit for
// waitFor.
template <typename T> QCoro::Task<Settled<T>> settle(QCoro::Task<T> task) {
    Settled<T> out;
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            out.value.emplace(co_await task);
    } catch (...) {
        // Keeps the exception with its real type, so that failure() can still catch a StoreError
        // after wait() has thrown it again.
        out.error = std::current_exception();
    }
    co_return out;
}

// Blocks the test while a nested event loop runs until the task is done. Answers posted to the
// loop are therefore delivered during the wait, including those of other tasks still in flight.
template <typename T> T wait(QCoro::Task<T> task) {
    Settled<T> out = QCoro::waitFor(settle(std::move(task)));
    // Must come before the value is touched: after an exception the optional is empty and may not
    // be dereferenced.
    if (out.error)
        std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*out.value);
}

// The StoreError message of a task that must fail; empty when it did not fail.
template <typename T> QString failure(QCoro::Task<T> task) {
    // Only StoreError is turned into text. Another exception type passes through to the test, so a
    // wrong kind of failure is not mistaken for the expected one.
    try {
        wait(std::move(task));
    } catch (const StoreError &e) {
        return e.message();
    }
    return QString();
}

// Awaits the operation, then notes that it was resumed.
QCoro::Task<> noteResumed(QCoro::Task<bool> operation, bool *resumed) {
    // The flag is written after the suspension, so the caller's bool must outlive this coroutine
    // and not merely the call. If the operation throws, the flag stays false too.
    co_await std::move(operation);
    *resumed = true;
}

// A second, independent connection for building fixtures and looking at what the store wrote.
class RawDb {
public:
    // Creates the file when it is missing, which is how fixtures come to exist. It may be opened
    // while a Store has the same file open.
    explicit RawDb(const QString &path) {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(_db));
    }
    // For a database in WAL mode, the connection that closes last copies the log back and deletes
    // it. The order in which a RawDb and a Store go out of scope therefore decides which of them
    // does this.
    ~RawDb() { sqlite3_close_v2(_db); }

    // Takes several statements separated by semicolons and drops the rows they give. The exception
    // carries SQLite's message followed by the SQL, so a broken fixture names its own statement.
    void exec(const QString &sql) {
        char *error = nullptr;
        if (sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
            // Copied into a std::string first, because the next line releases SQLite's buffer. The
            // pointer can be null, hence the fallback text.
            const std::string message = error ? error : "exec failed";
            sqlite3_free(error);
            throw std::runtime_error(message + " in " + sql.toStdString());
        }
    }

    // Every row as its values joined by "|", NULL written as "NULL".
    QStringList rows(const QString &sql) {
        // Only the first statement in the text is compiled. Numbers come out in SQLite's text
        // form, so a row of 4040, NULL and 'hi' becomes "4040|NULL|hi". Separators inside values
        // are not escaped, so expected strings must use values free of "|".
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(_db));
        QStringList out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList cells;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // The type is asked for before the text: sqlite3_column_text may convert the value
                // in place, after which its type is no longer reliable.
                cells << (sqlite3_column_type(stmt, i) == SQLITE_NULL
                              ? QStringLiteral("NULL")
                              : QString::fromUtf8(
                                    reinterpret_cast<const char *>(sqlite3_column_text(stmt, i))));
            }
            out << cells.join(QLatin1Char('|'));
        }
        // An unfinished statement would keep its read transaction open and could hold up the store
        // working on the same file.
        sqlite3_finalize(stmt);
        return out;
    }

    // The first row as a Row: NULL an invalid QVariant, integers qint64, reals double, texts
    // QString and blobs QByteArray, named by the query's columns.
    Row row(const QString &sql) {
        // Gives the typed counterpart of rows(), used as the reference for what a stored message
        // should load as. A query without rows gives an empty Row.
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(_db));
        Row out;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const QString name = QString::fromUtf8(sqlite3_column_name(stmt, i));
                // Read before the value is fetched, since fetching it as text or blob may convert
                // it.
                const int type = sqlite3_column_type(stmt, i);
                // The pointer is fetched before the size in the line that follows, because the
                // fetch can convert the value and the byte count belongs to the converted form.
                // For a zero-length blob SQLite hands back a null pointer, which gives a null
                // QByteArray.
                const auto *data =
                    type == SQLITE_TEXT
                        ? reinterpret_cast<const char *>(sqlite3_column_text(stmt, i))
                        : static_cast<const char *>(sqlite3_column_blob(stmt, i));
                const int size = sqlite3_column_bytes(stmt, i);
                switch (type) {
                case SQLITE_INTEGER:
                    // The explicit qint64 keeps sizes such as 5000000000 whole, where an int would
                    // cut them off.
                    out.set(name, QVariant::fromValue<qint64>(sqlite3_column_int64(stmt, i)));
                    break;
                case SQLITE_FLOAT:
                    out.set(name, sqlite3_column_double(stmt, i));
                    break;
                case SQLITE_TEXT:
                    // With the size given, a text is not ended early by a zero byte inside it, and
                    // bytes that are not valid UTF-8 become replacement characters.
                    out.set(name, QString::fromUtf8(data, size));
                    break;
                case SQLITE_BLOB:
                    out.set(name, QByteArray(data, size));
                    break;
                default:
                    // The column is still entered under its name, so a NULL value remains
                    // different from a column the query did not have.
                    out.set(name, QVariant());
                }
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // Gives the first row, with several columns joined as in rows(). No row gives a null string,
    // while a NULL value gives the text "NULL".
    QString scalar(const QString &sql) {
        const QStringList r = rows(sql);
        return r.isEmpty() ? QString() : r.first();
    }

private:
    sqlite3 *_db = nullptr;
};

// What a version-6 database looks like: tables, every column with its type, NOT NULL, default
// and key position, and the index.
QStringList schemaOf(RawDb &db) {
    // Indexes that SQLite makes by itself for primary keys have no SQL text, so the condition
    // leaves them out and only the objects created by name are compared.
    QStringList out = db.rows("SELECT type, name FROM sqlite_master WHERE sql IS NOT NULL "
                              "ORDER BY type, name");
    // The columns come in table order, so the comparison also fixes their positions. A column that
    // a migration appends must stand where a newly created table has it.
    for (const char *table : {"contacts", "messages", "groups", "deliveries"}) {
        for (const QString &column :
             db.rows(QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk "
                                    "FROM pragma_table_info('%1')")
                         .arg(QLatin1String(table))))
            out << QLatin1String(table) + QLatin1Char('.') + column;
    }
    // Lists the indexed columns in index order, which matters: an index on peer_id then ts finds
    // one conversation sorted by time, while the reverse order would not.
    out << db.rows("SELECT 'index.' || name FROM pragma_index_info('messages_peer')");
    return out;
}

// Column entries read as name, type, NOT NULL, default, place in the primary key.
// "messages.read|INTEGER|1|1|0" is a required integer defaulting to 1 and outside the key;
// "deliveries.recipient_id" ends in 2 as the second key column. New and migrated databases are
// both held against this one list, so a schema change must reach creation and migration alike.
const QStringList versionSixSchema{
    "index|messages_peer",
    "table|contacts",
    "table|deliveries",
    "table|groups",
    "table|messages",
    "contacts.id|TEXT|0|NULL|1",
    "contacts.name|TEXT|1|NULL|0",
    "contacts.host|TEXT|0|NULL|0",
    "contacts.port|INTEGER|0|NULL|0",
    "contacts.last_seen|INTEGER|1|0|0",
    "contacts.public_key|TEXT|0|NULL|0",
    "contacts.allow_drop_in|INTEGER|1|0|0",
    "contacts.can_drop_in|INTEGER|1|0|0",
    "messages.id|TEXT|0|NULL|1",
    "messages.peer_id|TEXT|1|NULL|0",
    "messages.outgoing|INTEGER|1|NULL|0",
    "messages.kind|TEXT|1|NULL|0",
    "messages.ts|INTEGER|1|NULL|0",
    "messages.status|TEXT|1|NULL|0",
    "messages.body|TEXT|0|NULL|0",
    "messages.file_name|TEXT|0|NULL|0",
    "messages.file_path|TEXT|0|NULL|0",
    "messages.file_size|INTEGER|0|NULL|0",
    "messages.mime|TEXT|0|NULL|0",
    "messages.read|INTEGER|1|1|0",
    "messages.sender_id|TEXT|0|NULL|0",
    "messages.sender_name|TEXT|0|NULL|0",
    "messages.reply_to|TEXT|0|NULL|0",
    "messages.ttl|INTEGER|0|NULL|0",
    "groups.id|TEXT|0|NULL|1",
    "groups.name|TEXT|1|NULL|0",
    "groups.members|TEXT|1|NULL|0",
    "groups.version|INTEGER|1|NULL|0",
    "groups.left_group|INTEGER|1|0|0",
    "deliveries.message_id|TEXT|1|NULL|1",
    "deliveries.recipient_id|TEXT|1|NULL|2",
    "deliveries.state|TEXT|1|NULL|0",
    "index.peer_id",
    "index.ts",
};

// A database as an older release left it, written here step by step the way those releases
// grew it, with a few rows in every table that existed at that version.
void writeFixture(const QString &path, int version) {
    // Closes on return, so the store later opens a complete file that nobody else holds.
    RawDb db(path);
    db.exec("CREATE TABLE contacts (id TEXT PRIMARY KEY, name TEXT NOT NULL, host TEXT, "
            "port INTEGER, last_seen INTEGER NOT NULL DEFAULT 0)");
    db.exec("CREATE TABLE messages (id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, "
            "outgoing INTEGER NOT NULL, kind TEXT NOT NULL, ts INTEGER NOT NULL, "
            "status TEXT NOT NULL, body TEXT, file_name TEXT, file_path TEXT, "
            "file_size INTEGER, mime TEXT, read INTEGER NOT NULL DEFAULT 1)");
    db.exec("CREATE INDEX messages_peer ON messages(peer_id, ts)");
    db.exec("INSERT INTO contacts(id, name, host, port, last_seen) "
            "VALUES('c1', 'Ann', '10.0.0.2', 4040, 1000)");
    db.exec("INSERT INTO contacts(id, name) VALUES('c2', 'Bob')");
    // The three outgoing rows differ in status, which gives the version 1 back-fill one case for
    // each. The incoming m4 is inserted last but dated 150, between m1 and m2, so a load in
    // insertion order would be noticed. It is also the one unread row.
    db.exec("INSERT INTO messages(id, peer_id, outgoing, kind, ts, status, body, file_name, "
            "file_path, file_size, mime, read) VALUES "
            "('m1', 'c1', 1, 'text', 100, 'delivered', 'hi', NULL, NULL, NULL, NULL, 1), "
            "('m2', 'c1', 1, 'text', 200, 'pending', 'there', NULL, NULL, NULL, NULL, 1), "
            "('m3', 'c2', 1, 'file', 300, 'failed', NULL, 'a.png', '/x/a.png', 10, "
            "'image/png', 1), "
            "('m4', 'c1', 0, 'text', 150, 'received', 'yo', NULL, NULL, NULL, NULL, 0)");
    if (version >= 2) {
        db.exec("ALTER TABLE messages ADD COLUMN sender_id TEXT");
        db.exec("ALTER TABLE messages ADD COLUMN sender_name TEXT");
        db.exec("CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                "members TEXT NOT NULL, version INTEGER NOT NULL, "
                "left_group INTEGER NOT NULL DEFAULT 0)");
        db.exec("CREATE TABLE deliveries (message_id TEXT NOT NULL, recipient_id TEXT NOT NULL, "
                "state TEXT NOT NULL, PRIMARY KEY(message_id, recipient_id))");
        // The fixed name 'Ann' fits because the only incoming row, m4, came from c1.
        db.exec("UPDATE messages SET sender_id = CASE outgoing WHEN 1 THEN 'me' ELSE peer_id "
                "END, sender_name = CASE outgoing WHEN 1 THEN 'Me' ELSE 'Ann' END");
        db.exec("INSERT INTO groups VALUES('g_1', 'Team', '{\"me\":\"Me\",\"c1\":\"Ann\"}', 5, 1)");
        // These rows differ on purpose from what a back-fill would produce: m1 has a second
        // recipient and m3 has none. If the migration filled in deliveries for a database that
        // already has the table, the result would show it.
        db.exec("INSERT INTO deliveries VALUES('m1', 'c1', 'done'), ('m1', 'c3', 'relayed:r9'), "
                "('m2', 'c1', 'pending')");
    }
    if (version >= 3) {
        db.exec("ALTER TABLE contacts ADD COLUMN public_key TEXT");
        // Only c1 gets a key, so c2 shows what a contact without one looks like after the
        // migration.
        db.exec("UPDATE contacts SET public_key = 'KEY' WHERE id = 'c1'");
    }
    if (version >= 4) {
        // SQLite accepts a NOT NULL column on an existing table only with a default that is not
        // NULL, and the rows already present take that default.
        db.exec("ALTER TABLE contacts ADD COLUMN allow_drop_in INTEGER NOT NULL DEFAULT 0");
        db.exec("ALTER TABLE contacts ADD COLUMN can_drop_in INTEGER NOT NULL DEFAULT 0");
        db.exec("UPDATE contacts SET allow_drop_in = 1, can_drop_in = 1 WHERE id = 'c1'");
    }
    if (version >= 5) {
        db.exec("ALTER TABLE messages ADD COLUMN reply_to TEXT");
        db.exec("UPDATE messages SET reply_to = 'm1' WHERE id = 'm4'");
    }
    db.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

// A file that is missing or cannot be read gives an empty array, the same as an empty file.
QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keeps only the nine permission bits, so the result compares directly with 0700 or 0755. A path
// that cannot be examined gives -1, which equals no real mode.
int modeOf(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

QByteArray randomBytes(int n) {
    QByteArray out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n);
    return out;
}

// A message with every stored field set, so that a round trip proves all 16 columns.
Message fullMessage(const QString &id, const QString &conv, qint64 ts) {
    // Body and ids differ from message to message, while the file fields are constant. Tests that
    // need a field to be absent clear it afterwards.
    Message m(id, conv, true, QStringLiteral("file"), ts, MessageStatus::pending,
              QStringLiteral("me"), QStringLiteral("caption ") + id);
    m.senderName = QStringLiteral("Me");
    m.setFileName(QStringLiteral("photo.jpg"));
    m.setFilePath(QStringLiteral("/tmp/photo.jpg"));
    m.setFileSize(5'000'000'000LL); // past 32 bits
    m.setMime(QStringLiteral("image/jpeg"));
    m.setReplyTo(QStringLiteral("earlier"));
    m.setTtl(30);
    m.read = true;
    return m;
}

// The conversation doubles as the sender, as in a chat between two. The body mixes two-byte
// letters with an emoji that takes a surrogate pair in UTF-16 and four bytes in UTF-8, so a
// mistake in text conversion shows in ordinary comparisons. It starts unread, which gives
// markRead() something to change.
Message incoming(const QString &id, const QString &conv, qint64 ts) {
    Message m(id, conv, false, QStringLiteral("text"), ts, MessageStatus::received, conv,
              QStringLiteral("Grüße 👋 ") + id);
    m.read = false;
    return m;
}

} // namespace

// The private slots are the tests, and one named with the suffix _data supplies the rows for its
// namesake. Each test makes its own temporary folder, so none depends on another having run.
// QVERIFY and QCOMPARE leave the enclosing function on failure with a plain return, so they cannot
// stand in helpers that return a value.
class TestStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Store::initFactory(); }

    void freshDatabase() {
        QTemporaryDir tmp;
        // Two levels are missing here, so opening must also create the parents of the store's
        // folder.
        const QString folder = tmp.path() + "/support/deep";
        auto store = wait(Store::openAt(folder));
        QCOMPARE(store->filesDir(), folder + "/files");
        QVERIFY(QFileInfo(folder + "/files").isDir());
        // The intermediate folder is checked as well: created with the usual defaults it would be
        // open to other users even though the folders inside it were not.
        for (const QString &dir : {tmp.path() + "/support", folder, folder + "/files"})
            QCOMPARE(modeOf(dir), 0700);

        RawDb db(folder + "/corvane.db");
        QCOMPARE(db.scalar("PRAGMA user_version"), QString("6"));
        // WAL mode is recorded in the database file, so a separate connection reports it without
        // having set it.
        QCOMPARE(db.scalar("PRAGMA journal_mode"), QString("wal"));
        QCOMPARE(schemaOf(db), versionSixSchema);
        QVERIFY(wait(store->messages()).isEmpty());
        QVERIFY(wait(store->deliveries()).isEmpty());
    }

    // Writes that take the write-ahead log far past the size at which it is copied back into
    // the database: every row is there for another connection while the store is open, and once
    // it is closed the database file alone holds them all and no log is left beside it.
    void logCopiedBackIntoTheDatabase() {
        QTemporaryDir tmp;
        const QString folder = tmp.path() + "/support";
        const QString body(16 * 1024, QLatin1Char('x')); // 32 KiB a row: four pages and more
        constexpr int kRows = 400;                       // some 13 MB of log written
        {
            auto store = wait(Store::openAt(folder));
            for (int i = 0; i < kRows; ++i) {
                Message m = incoming(QStringLiteral("m%1").arg(i), "ann-device", 100 + i);
                m.body = body;
                QVERIFY(wait(store->insertMessage(m)));
            }
            // Declared after the store and therefore destroyed before it. The store is then the
            // last connection to close, and the removal of the log checked below is its doing.
            RawDb beside(folder + "/corvane.db");
            QCOMPARE(beside.scalar("SELECT count(*) FROM messages"), QString::number(kRows));
            QCOMPARE(wait(store->messages()).size(), kRows);
        }
        // Checked before the next RawDb opens, because merely reading a database in WAL mode
        // creates a log file beside it again.
        QVERIFY(!QFileInfo::exists(folder + "/corvane.db-wal"));
        // body.size() counts characters, each at least one byte on disk, so the file must exceed
        // 400 × 16384 = 6,553,600 bytes. It can do so only after the rows have moved from the log
        // into it.
        QVERIFY(QFileInfo(folder + "/corvane.db").size() > qint64(kRows) * body.size());
        RawDb db(folder + "/corvane.db");
        QCOMPARE(db.scalar("SELECT count(*) FROM messages"), QString::number(kRows));
        QCOMPARE(db.scalar("PRAGMA integrity_check"), QString("ok"));
    }

    // Once the log has passed its bound it is copied back beside the writer, and the writer
    // then starts it again from its beginning: the log file stops growing while the store is
    // open, instead of growing until the writer copies it all back inside one of its commits.
    void logStartsAgainOnceCopiedBack() {
        QTemporaryDir tmp;
        const QString folder = tmp.path() + "/support";
        const QString wal = folder + "/corvane.db-wal";
        const QString body(16 * 1024, QLatin1Char('x'));
        constexpr int kRows = 400; // far past the bound of the log
        auto store = wait(Store::openAt(folder));
        for (int i = 0; i < kRows; ++i) {
            Message m = incoming(QStringLiteral("m%1").arg(i), "ann-device", 100 + i);
            m.body = body;
            QVERIFY(wait(store->insertMessage(m)));
        }
        // Each small write after the copy goes to the start of the log; before it, each one
        // makes the file longer.
        int probe = 0;
        // Compares the log's size around one small insert: an unchanged size means the insert
        // overwrote the start of the log. Every call leaves a real row behind, so the calls are
        // counted and the final count allows for them.
        const auto anotherWriteAddsNothing = [&] {
            const qint64 before = QFileInfo(wal).size();
            // Raised before the id is built, so the first probe is "p1" and the counter always
            // equals the number of probe rows. The prefix keeps them apart from "m0" to "m399"; a
            // repeated id would write no row.
            ++probe;
            Message m = incoming(QStringLiteral("p%1").arg(probe), "ann-device", 1000 + probe);
            wait(store->insertMessage(m));
            return QFileInfo(wal).size() == before;
        };
        // The copy runs beside the writer, so the moment at which the log may restart is not
        // known. The macro calls the lambda again and again with the event loop running, which
        // also means the number of probe rows differs from run to run.
        QTRY_VERIFY_WITH_TIMEOUT(anotherWriteAddsNothing(), 30000);
        RawDb beside(folder + "/corvane.db");
        QCOMPARE(beside.scalar("SELECT count(*) FROM messages"), QString::number(kRows + probe));
    }

    void existingFoldersMadeOwnerOnly() {
        QTemporaryDir tmp;
        const QString folder = tmp.path() + "/support";
        QVERIFY(QDir().mkpath(folder + "/files"));
        // Together these bits are 0755. They are set outright, so the result does not depend on
        // the umask of the test run.
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        QFile::setPermissions(folder, open);
        QFile::setPermissions(folder + "/files", open);
        // Confirms that the folder really starts out readable by others; otherwise the later check
        // for 0700 could pass without openAt() having changed anything.
        QCOMPARE(modeOf(folder), 0755);
        auto store = wait(Store::openAt(folder));
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(folder + "/files"), 0700);
    }

    void migrates_data() {
        QTest::addColumn<int>("version");
        // One row for each schema version before the current one, so each possible starting point
        // runs its own chain of steps.
        for (int v = 1; v <= 5; ++v)
            QTest::addRow("from version %d", v) << v;
    }

    void migrates() {
        QFETCH(int, version);
        QTemporaryDir tmp;
        // Must finish before the store opens the folder, since openAt() would otherwise create a
        // new database there and nothing would be migrated.
        writeFixture(tmp.path() + "/corvane.db", version);

        auto store = wait(Store::openAt(tmp.path()));
        RawDb db(tmp.path() + "/corvane.db");
        QCOMPARE(db.scalar("PRAGMA user_version"), QString("6"));
        QCOMPARE(schemaOf(db), versionSixSchema);

        // The rows of every version survive unchanged; later columns take their defaults.
        QCOMPARE(db.rows("SELECT id, peer_id, outgoing, kind, ts, status, body, file_name, "
                         "file_path, file_size, mime, read FROM messages ORDER BY id"),
                 QStringList({"m1|c1|1|text|100|delivered|hi|NULL|NULL|NULL|NULL|1",
                              "m2|c1|1|text|200|pending|there|NULL|NULL|NULL|NULL|1",
                              "m3|c2|1|file|300|failed|NULL|a.png|/x/a.png|10|image/png|1",
                              "m4|c1|0|text|150|received|yo|NULL|NULL|NULL|NULL|0"}));
        // The sender columns arrived with version 2. Coming from version 1 they are added empty
        // and stay NULL; the migration does not work out senders from the direction of a message.
        const bool senders = version >= 2;
        QCOMPARE(db.rows("SELECT id, sender_id, sender_name, reply_to, ttl FROM messages "
                         "ORDER BY id"),
                 QStringList({senders ? "m1|me|Me|NULL|NULL" : "m1|NULL|NULL|NULL|NULL",
                              senders ? "m2|me|Me|NULL|NULL" : "m2|NULL|NULL|NULL|NULL",
                              senders ? "m3|me|Me|NULL|NULL" : "m3|NULL|NULL|NULL|NULL",
                              QString(senders ? "m4|c1|Ann|" : "m4|NULL|NULL|") +
                                  (version >= 5 ? "m1" : "NULL") + "|NULL"}));
        QCOMPARE(
            db.rows("SELECT * FROM contacts ORDER BY id"),
            QStringList({QString("c1|Ann|10.0.0.2|4040|1000|") + (version >= 3 ? "KEY" : "NULL") +
                             (version >= 4 ? "|1|1" : "|0|0"),
                         "c2|Bob|NULL|NULL|0|NULL|0|0"}));
        QCOMPARE(db.rows("SELECT * FROM groups"),
                 version >= 2 ? QStringList{"g_1|Team|{\"me\":\"Me\",\"c1\":\"Ann\"}|5|1"}
                              : QStringList{});

        // Only a database from before deliveries existed gets them back-filled: one per
        // outgoing message, to its conversation, with the state its status implies.
        const QStringList deliveries =
            db.rows("SELECT * FROM deliveries ORDER BY message_id, recipient_id");
        // From version 1, 'delivered' becomes "done" while 'pending' and 'failed' keep their
        // names, and the incoming m4 gets nothing. From later versions m3 remains without a
        // delivery and m1 keeps both of its own.
        if (version == 1)
            QCOMPARE(deliveries, QStringList({"m1|c1|done", "m2|c1|pending", "m3|c2|failed"}));
        else
            QCOMPARE(deliveries, QStringList({"m1|c1|done", "m1|c3|relayed:r9", "m2|c1|pending"}));

        // And the store reads the migrated rows into objects.
        QStringList ids;
        for (const Message &m : wait(store->messages()))
            ids << m.id;
        // Ordered by the times 100, 150, 200 and 300, not by id or by insertion.
        QCOMPARE(ids, QStringList({"m1", "m4", "m2", "m3"}));
        const QList<Contact> contacts = wait(store->contacts());
        QCOMPARE(contacts.size(), 2);
        // The first contact is c1, the one whose flag the fixture sets from version 4 on. For
        // older files the new column's default of 0 must read as false.
        QCOMPARE(contacts.at(0).allowDropIn, version >= 4);
        QCOMPARE(wait(store->groups()).size(), version >= 2 ? 1 : 0);
    }

    void failedStepRollsBackEverything() {
        // A version-4 file that already has the ttl column: step 5 succeeds, step 6 fails.
        QTemporaryDir tmp;
        const QString path = tmp.path() + "/corvane.db";
        writeFixture(path, 4);
        // The temporary connection closes at the end of this statement, so the bytes read next are
        // those of a settled file.
        RawDb(path).exec("ALTER TABLE messages ADD COLUMN ttl INTEGER");
        const QByteArray before = fileBytes(path);

        // The text is SQLite's own message, so it also tells which step failed: the one adding
        // ttl, and not an earlier one.
        QCOMPARE(failure(Store::openAt(tmp.path())), QString("duplicate column name: ttl"));
        // Comparing bytes is stricter than comparing rows. Switching to WAL mode rewrites part of
        // the file header, so this also requires that the switch has not happened by the time a
        // migration fails.
        QCOMPARE(fileBytes(path), before);
        RawDb db(path);
        QCOMPARE(db.scalar("PRAGMA user_version"), QString("4"));
        // reply_to is the column that the successful step 5 adds. Its absence shows that the steps
        // share one transaction and are undone together.
        QCOMPARE(db.scalar("SELECT count(*) FROM pragma_table_info('messages') "
                           "WHERE name = 'reply_to'"),
                 QString("0"));
    }

    void refusesFilesThatAreNotOurs_data() {
        QTest::addColumn<int>("version"); // 0: not a database at all
        QTest::addColumn<QString>("error");
        // Version 7 is the first beyond the current 6 and checks the boundary itself. SQLite
        // stores user_version as a signed number, so the negative case can really occur in a file.
        QTest::newRow("next version")
            << 7 << "corvane.db was written by a newer version of Tolvia (schema 7)";
        QTest::newRow("far newer")
            << 1000 << "corvane.db was written by a newer version of Tolvia (schema 1000)";
        QTest::newRow("negative") << -3 << "corvane.db has an unknown schema version (-3)";
        QTest::newRow("not a database") << 0 << "file is not a database";
    }

    void refusesFilesThatAreNotOurs() {
        QFETCH(int, version);
        QFETCH(QString, error);
        QTemporaryDir tmp;
        const QString path = tmp.path() + "/corvane.db";
        if (version == 0) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The 40 characters repeated 200 times make 8000 bytes, well past the length of a
            // database header, so SQLite has a header to reject. An empty file would not do,
            // because SQLite takes it for a new database.
            f.write(QByteArray("this is not a database file, only text. ").repeated(200));
        } else {
            RawDb db(path);
            db.exec("CREATE TABLE future (x TEXT)");
            db.exec("INSERT INTO future VALUES('kept')");
            db.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
        }
        // Taken after the block above has closed its file or connection, so nothing is still
        // waiting to be written.
        const QByteArray before = fileBytes(path);

        QCOMPARE(failure(Store::openAt(tmp.path())), error);
        QCOMPARE(fileBytes(path), before);
        // A refused file must not leave a journal or log beside it either. The filter lists plain
        // files only, so this says nothing about folders.
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files), QStringList{"corvane.db"});
    }

    void everyOperationAndReopen() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));

        // Ann's id is derived from her key and every optional field is filled, while Bob has a
        // free-form id and leaves each optional empty. Between them both the set and the NULL form
        // of those columns make the trip.
        const QByteArray key = randomBytes(32);
        Contact ann{idForKey(key), "Ann", "10.0.0.2", 4040, 1'700'000'000'000LL, key, true, false};
        Contact bob{"bob-device", "Bob", std::nullopt, std::nullopt, 0, std::nullopt, false, true};
        wait(store->saveContact(ann));
        wait(store->saveContact(bob));
        ann.name = "Ann B";
        ann.host = "10.0.0.9";
        wait(store->saveContact(ann)); // replaces
        // Ann was saved first, but after her second save she comes behind Bob in the loaded list.
        // Contacts compare in order here, unlike the groups below.
        QCOMPARE(wait(store->contacts()), QList<Contact>({bob, ann}));

        Group team{"g_team", "Team", {{"me", "Me"}, {ann.id, "Ann"}}, 10, false};
        Group old{"g_old", "Old", {{"me", "Me"}}, 3, true};
        wait(store->saveGroup(team));
        wait(store->saveGroup(old));
        // Both the member map and the version change, so the comparison fails if saving an
        // existing group updates only part of it.
        team.members.insert("bob-device", "Bob");
        team.version = 11;
        wait(store->saveGroup(team));
        const QList<Group> groups = wait(store->groups());
        QCOMPARE(groups.size(), 2);
        QVERIFY(groups.contains(team));
        QVERIFY(groups.contains(old));

        // The times 300, 100, 200 and 400 do not follow the order of insertion, so the expected
        // list below comes about only by sorting.
        Message first = fullMessage("m1", ann.id, 300);
        Message second = incoming("m2", ann.id, 100);
        Message third = incoming("m3", "bob-device", 200);
        Message groupItem = fullMessage("m4", "g_team", 400);
        for (const Message &m : {first, second, third, groupItem})
            QVERIFY(wait(store->insertMessage(m)));
        Message again = first;
        // Altered so that the final comparison can tell an ignored duplicate from an overwritten
        // row: the expected list still holds the first body.
        again.body = "changed";
        QVERIFY(!wait(store->insertMessage(again))); // seen before: the first row stays

        first.status = MessageStatus::delivered;
        // Clearing two optionals checks that an update writes NULL for an absent value and does
        // not leave the old one standing.
        first.setFilePath(std::nullopt);
        first.setTtl(std::nullopt);
        wait(store->updateMessage(first));
        wait(store->updateMessage(incoming("nowhere", ann.id, 1))); // no such row: nothing

        // Applies to Ann's conversation alone. The expected copy of second is changed to match,
        // while third, from Bob, must still load as unread.
        wait(store->markRead(ann.id));
        second.read = true;

        // The states include "relayed" both bare and with a suffix after the colon, so the two
        // stored forms must survive being parsed and written again.
        const QList<Delivery> deliveries{Delivery::fromStored("m1", ann.id, "done"),
                                         Delivery::fromStored("m1", "relay-less", "relayed"),
                                         Delivery::fromStored("m4", ann.id, "relayed:r9"),
                                         Delivery::fromStored("m4", "bob-device", "pending")};
        for (const Delivery &d : deliveries)
            wait(store->saveDelivery(d));
        // Message and recipient together form the key, so this changes the second of m4's rows and
        // leaves its first alone.
        Delivery moved = Delivery::fromStored("m4", "bob-device", "failed");
        wait(store->saveDelivery(moved)); // same key: replaced

        const QList<Message> expected{second, third, first, groupItem}; // by ts
        const QList<Delivery> expectedDeliveries{deliveries.at(0), deliveries.at(1),
                                                 deliveries.at(2), moved};
        const QList<Message> loaded = wait(store->messages());
        QCOMPARE(loaded, expected);
        // Nothing else holds the loaded list, so the caller's first change does not copy it.
        QVERIFY(loaded.isDetached());
        QCOMPARE(wait(store->deliveries()), expectedDeliveries);
        QCOMPARE(RawDb(tmp.path() + "/corvane.db")
                     .rows("SELECT state FROM deliveries WHERE message_id = 'm4' ORDER BY 1"),
                 QStringList({"failed", "relayed:r9"}));

        // A fresh connection finds everything again.
        const QList<Contact> contacts = wait(store->contacts());
        store.reset();
        store = wait(Store::openAt(tmp.path()));
        QCOMPARE(wait(store->contacts()), contacts);
        QCOMPARE(wait(store->groups()).size(), 2);
        QCOMPARE(wait(store->messages()), expected);
        QCOMPARE(wait(store->deliveries()), expectedDeliveries);
        // The forms start-up takes hold the same: the messages one by one, the deliveries as
        // lists by message in the order read.
        const std::shared_ptr<StoreLoading> load = Store::beginLoadAt(tmp.path());
        // The opening is awaited before the reads so that a failure to open is reported as such.
        // The earlier store is still open, which means that two stores read the same folder here.
        wait(std::move(load->opening.opened));
        const StoredMessages shared = wait(std::move(load->messages));
        QCOMPARE(shared.byTime.size(), expected.size());
        QCOMPARE(shared.byId.size(), expected.size());
        for (qsizetype i = 0; i < shared.byTime.size(); ++i) {
            QCOMPARE(*shared.byTime.at(i), expected.at(i));
            // This compares pointers, not contents: the list and the hash must refer to the same
            // message object, or a change made through one would not be seen through the other.
            QCOMPARE(shared.byId.value(expected.at(i).id), shared.byTime.at(i));
        }
        const QHash<QString, QList<Delivery>> byMessage = wait(std::move(load->deliveries));
        // Deliveries exist for m1 and m4 only; the messages without one have no entry.
        QCOMPARE(byMessage.size(), 2);
        for (const QString &id : byMessage.keys()) {
            QList<Delivery> inOrder;
            for (const Delivery &d : expectedDeliveries)
                if (d.messageId == id)
                    inOrder.append(d);
            QCOMPARE(byMessage.value(id), inOrder);
        }
        // Nothing here awaited the load's contacts and groups, so the load is settled before it is
        // let go.
        wait(load->settle());

        // Deleting takes the message's deliveries with it and nothing else.
        wait(store->deleteMessage("m1"));
        QCOMPARE(wait(store->messages()), QList<Message>({second, third, groupItem}));
        // Both deliveries of m1 are gone, and m4 keeps its two.
        QCOMPARE(wait(store->deliveries()), QList<Delivery>({deliveries.at(2), moved}));
    }

    void operationsRunInCallOrder() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        Message m = incoming("m1", "peer", 5);
        // Issued back to back without waiting: each must see the ones before it.
        auto insert = store->insertMessage(m);
        // The calls are only started here. A row that is already marked read can come back from
        // the next call only if the insert and this update ran before it.
        auto markRead = store->markRead("peer");
        auto read = store->messages();
        auto remove = store->deleteMessage("m1");
        // The same id again returns true only if the delete before it has run; otherwise the row
        // would still exist and the insert would report false.
        auto insertAgain = store->insertMessage(m);
        // Awaited ahead of the two calls issued before it, so it is the order of the calls and not
        // the order of the waits that decides what it sees.
        const QList<Message> seen = wait(std::move(read));
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen.at(0).read);
        QVERIFY(wait(std::move(insert)));
        wait(std::move(markRead));
        wait(std::move(remove));
        QVERIFY(wait(std::move(insertAgain)));
    }

    // A store that goes while its answers are on their way (its controller is being destroyed)
    // still runs their statements, but resumes nothing that awaits them: that belongs to the
    // store's owner and would go on with what is gone.
    void answersThatArriveAfterTheStoreAreNotDelivered() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        bool resumed = false;
        // The returned task is dropped at once, yet the coroutine stays suspended on the insert.
        // Were the answer delivered, it would resume and set the flag, which therefore has to stay
        // in scope until the end of the test.
        noteResumed(store->insertMessage(incoming("m1", "peer", 5)), &resumed);
        // Happens before the event loop has run again, so the insert's answer cannot have been
        // delivered yet.
        store.reset();
        // Its job is done by now and the answer posted to the loop.
        QCoreApplication::sendPostedEvents();
        // Gives a queued answer its chance to arrive. Without running the loop the flag would be
        // false whether or not the store holds answers back.
        QCoreApplication::processEvents();
        QVERIFY(!resumed);
        auto again = wait(Store::openAt(tmp.path()));
        // The row is there although nobody received the result, so destroying the store dropped
        // the answer and not the write.
        QCOMPARE(wait(again->messages()).size(), 1);
    }

    void messagesComeOldestFirst() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        // Arrival order is not time order, and many share a time: ties keep arrival order.
        QList<Message> inserted;
        for (int i = 0; i < 300; ++i) {
            unsigned char r = 0;
            RAND_bytes(&r, 1);
            // The remainder lies between 0 and 39, so 300 messages share at most 40 times and ties
            // are certain in each run.
            inserted << incoming(QString("m%1").arg(i), "peer", r % 40);
            QVERIFY(wait(store->insertMessage(inserted.last())));
        }
        QList<Message> expected = inserted;
        // A stable sort keeps equal times in insertion order, which is exactly the rule the store
        // has to follow; std::sort would leave the order of ties open.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Message &a, const Message &b) { return a.ts < b.ts; });
        QCOMPARE(wait(store->messages()), expected);
    }

    // Whatever a row holds, loading makes of it what Message::fromRow() makes of the same values
    // in a Row: the fast read and the row form cannot disagree.
    void messagesLoadAsTheirRowsRead_data() {
        QTest::addColumn<QString>("values"); // for the columns of messagesInsert below
        QTest::addColumn<QString>("error");  // empty when the row loads

        // The sixteen values follow the column list of the insert in
        // messagesLoadAsTheirRowsRead(), which is not the order of the table. A new row here has
        // to keep to that order.
        const QString columns = "'m1', 'peer', 1, 'text', 100, 'delivered', 'me', 'Me', "
                                "'hi', NULL, NULL, NULL, NULL, 1, NULL, NULL";
        QTest::newRow("typical") << columns << QString();
        QTest::newRow("every optional column")
            << "'m1', 'g_1', 0, 'file', -5, 'received', 'c1', 'Ann', 'caption', 'a.png', "
               "'/x/a.png', 5000000000, 'image/png', 0, 'm0', 30"
            << QString();
        QTest::newRow("empty texts")
            << "'', '', 0, '', 0, 'pending', '', '', '', '', '', 0, '', 0, '', 0" << QString();
        // Blobs keep their storage class in any column.
        QTest::newRow("blobs")
            << "x'6d31', x'70656572', x'01', x'74657874', x'3130', x'6661696c6564', x'', "
               "x'c3a9', x'ff00', NULL, NULL, x'3130', NULL, x'31', NULL, x''"
            << QString();
        // Text that does not look like a number stays text in a number column.
        QTest::newRow("words in number columns")
            << "'m1', 'peer', 'yes', 'text', 'later', 'pending', NULL, NULL, NULL, NULL, NULL, "
               "'big', NULL, 'no', NULL, ' 7 '"
            << QString();
        // SQLite keeps a number with a fraction as a real even in an INTEGER column. 1e300 lies
        // far outside the 64-bit range, so both ways of reading must agree on what becomes of it.
        QTest::newRow("reals") << "'m1', 'peer', 1.5, 'text', 2.5, 'pending', NULL, NULL, "
                                  "NULL, NULL, NULL, 1e300, NULL, 0.99, NULL, -1.5"
                               << QString();
        // A TEXT column turns numbers into text as they are stored, so 42 is read back as "42".
        QTest::newRow("numbers in text columns")
            << "'m1', 'peer', 1, 'text', 1, 'pending', NULL, NULL, 42, NULL, NULL, NULL, 1.5, "
               "1, 7, NULL"
            << QString();
        QTest::newRow("texts beyond ASCII")
            << "'m1', 'g_1', 0, 'file', 100, 'received', 'c1', 'Zoë', 'Grüße 👋, — ok', "
               "'naïve.png', '/x/naïve.png', 12, 'image/png', 1, 'm0', NULL"
            << QString();
        // The CAST puts raw bytes into a text value without checking that they are valid UTF-8,
        // which an ordinary literal would not achieve.
        QTest::newRow("bad UTF-8 in text columns")
            << "CAST(x'6dff31' AS TEXT), 'peer', 1, 'text', 100, 'delivered', NULL, NULL, "
               "CAST(x'41c342e2' AS TEXT), NULL, NULL, NULL, NULL, 1, NULL, NULL"
            << QString();
        // hex(zeroblob(1500)) is 3000 zeros, and replacing each pair with "ab" gives a body of
        // 3000 characters. The file name is 1200 zeros turned into as many "é", which take 2400
        // bytes, so its length in bytes and in characters differ.
        QTest::newRow("long texts")
            << "'m1', 'peer', 1, 'text', 100, 'delivered', NULL, NULL, "
               "replace(hex(zeroblob(1500)), '00', 'ab'), replace(hex(zeroblob(600)), '0', 'é'), "
               "NULL, NULL, NULL, 1, NULL, NULL"
            << QString();
        QTest::newRow("unknown status")
            << "'m1', 'peer', 1, 'text', 100, 'sent', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
               "1, NULL, NULL"
            << "message m1 has the unknown status \"sent\"";
        // Column affinity stores the number 3 as the text '3', so the row fails as an unknown
        // status and not because of its type.
        QTest::newRow("status as a number")
            << "'m1', 'peer', 1, 'text', 100, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, "
               "NULL, NULL"
            << "message m1 has the unknown status \"3\"";
    }

    void messagesLoadAsTheirRowsRead() {
        QFETCH(QString, values);
        QFETCH(QString, error);
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        // Opened after the store, which has created the tables by then.
        RawDb db(tmp.path() + "/corvane.db");
        // The schema's NOT NULL and types stand; only what SQLite itself lets in is written.
        db.exec("INSERT INTO messages(id, peer_id, outgoing, kind, ts, status, sender_id, "
                "sender_name, body, file_name, file_path, file_size, mime, read, reply_to, ttl) "
                "VALUES(" +
                values + ")");

        QString expectedError;
        std::optional<Message> expected;
        try {
            // The reference reading: the row passes through RawDb and QVariants and not through
            // the store's own load. A message that cannot be built throws, and the text is kept
            // for comparison.
            expected = Message::fromRow(db.row("SELECT * FROM messages"));
        } catch (const std::runtime_error &e) {
            expectedError = QString::fromUtf8(e.what());
        }
        // Checks the reference against the table of cases first, so that a later mismatch points
        // at the store and not at a wrong expectation.
        QCOMPARE(expectedError, error);

        // A row that does not read is left out of the load and named, and stays in the file.
        const QList<Message> loaded = wait(store->messages());
        QCOMPARE(store->takeSkipped(), error.isEmpty() ? QStringList() : QStringList{error});
        QCOMPARE(db.rows("SELECT count(*) FROM messages"), QStringList{"1"});
        QCOMPARE(loaded.size(), expected ? 1 : 0);
        if (expected) {
            QCOMPARE(loaded.size(), 1);
            // With only one row in the table, the loaded message and the reference must come from
            // the same values.
            QVERIFY(loaded.at(0) == *expected);
            // Null and empty texts are told apart too (== takes them as equal).
            const Message &m = loaded.at(0);
            QCOMPARE(m.id.isNull(), expected->id.isNull());
            for (auto field : {&Message::conv, &Message::kind})
                QCOMPARE((m.*field)->isNull(), (*expected.*field)->isNull());
            // An absent text gives false without being dereferenced; true means present but null.
            // The same pattern serves the accessors further down.
            for (auto field : {&Message::senderId, &Message::senderName})
                QCOMPARE((m.*field) && (m.*field)->isNull(),
                         (*expected.*field) && (*expected.*field)->isNull());
            QCOMPARE(m.body.has_value(), expected->body.has_value());
            // A body that is present must be a real string even when it is empty, so callers can
            // take null to mean that there is no body.
            QVERIFY(!m.body || !(*m.body).isNull());
            for (auto field :
                 {&Message::fileName, &Message::filePath, &Message::mime, &Message::replyTo})
                QCOMPARE((m.*field)() && (m.*field)()->isNull(),
                         ((*expected).*field)() && ((*expected).*field)()->isNull());
        }
    }

    // Loaded texts are values of their own, however the load lays them out: changing one
    // changes no other, and a text that outlives the rest of its load still changes and grows.
    // Ids are read as QStrings and bodies as UTF-8 bytes, each kind into blocks of its own.
    void loadedTextsChangeAlone() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        for (int i = 0; i < 300; ++i) {
            // The padding makes all ids four characters long, and the time equals the index, so
            // position i of the load is message i.
            Message m = incoming(QString("m%1").arg(i, 3, 10, QChar('0')), "peer", i);
            m.body = QString("body %1").arg(i);
            QVERIFY(wait(store->insertMessage(m)));
        }
        QList<Message> loaded = wait(store->messages());
        QCOMPARE(loaded.size(), 300);
        QString firstId = loaded[0].id;
        // Grows the copy before writing into it. If texts laid out side by side grew in place,
        // this would run into the id of the next message, which the check on loaded[1] would
        // reveal.
        firstId.append(QString(40, 'x'));
        firstId[0] = 'M';
        QByteArray firstBody = loaded[0].body.utf8();
        firstBody.append("!!");
        firstBody[0] = 'B';
        QCOMPARE(loaded[0].id, QString("m000"));
        QCOMPARE(loaded[1].id, QString("m001"));
        QCOMPARE(firstId, "M000" + QString(40, 'x'));
        QCOMPARE(*loaded[0].body, QString("body 0"));
        QCOMPARE(*loaded[1].body, QString("body 1"));
        QCOMPARE(firstBody, QByteArray("Body 0!!"));

        // Taken from the middle of the list, so texts of other messages lie before and after it in
        // the load.
        QString keptId = loaded[150].id;
        QByteArray keptBody = loaded[150].body.utf8();
        // Leaves the two copies as the last users of whatever memory the load had laid out. The
        // edits that follow work only if those copies keep it alive or have their own.
        loaded.clear();
        keptId[0] = 'M';
        keptId.append(QString(20, 'y'));
        // Large enough to force a new allocation, after the small append that may still have
        // fitted. The prepend then shifts the text at its other end.
        keptId.append(QString(100000, 'z'));
        keptId.prepend("<");
        QCOMPARE(keptId, "<M150" + QString(20, 'y') + QString(100000, 'z'));
        // Read up to its terminator, as C interfaces read it.
        QCOMPARE(QString(reinterpret_cast<const QChar *>(keptId.utf16())), keptId);
        keptBody.append(QByteArray(100000, 'z'));
        keptBody[0] = 'B';
        QCOMPARE(keptBody, "Body 150" + QByteArray(100000, 'z'));
        // qstrlen stops at the first zero byte, so equal lengths show that the terminator still
        // sits right behind the text after it has grown.
        QCOMPARE(qstrlen(keptBody.constData()), size_t(keptBody.size()));
        // The stored row is unchanged: the edits above touched copies in memory only.
        QCOMPARE(wait(store->messages()).at(150).body, OptionalText("body 150"));
    }

    void startUpLoadReadsEveryTable_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("newestFirst"); // rows stored against time order
        QTest::addColumn<QString>("damaged");  // the id of a row that does not read, or none
        QTest::newRow("a few") << 3 << false << QString();
        QTest::newRow("many, in time order") << 1500 << false << QString();
        QTest::newRow("many, against time order") << 1500 << true << QString();
        // m700 has an even number and so gets a delivery as well, which provides the case of a
        // delivery whose message does not load.
        QTest::newRow("many, one damaged") << 1500 << false << QString("m700");
        QTest::newRow("none") << 0 << false << QString();
    }

    // The load start-up asks for at once files the messages by id as they come and reads the
    // deliveries after them: it must give what the separate reads give, each id naming its own
    // message.
    void startUpLoadReadsEveryTable() {
        QFETCH(int, count);
        QFETCH(bool, newestFirst);
        QFETCH(QString, damaged);
        QTemporaryDir tmp;
        QList<Message> expected;
        QHash<QString, QList<Delivery>> expectedDeliveries;
        {
            auto store = wait(Store::openAt(tmp.path()));
            for (int i = 0; i < count; ++i) {
                // With newestFirst and a count of 3 this gives 3, 2, 1, otherwise 0, 1, 2. It
                // serves as both id and time, so the order of storing is exactly reversed.
                const int at = newestFirst ? count - i : i;
                Message m = incoming(QString("m%1").arg(at), QString("peer%1").arg(at % 7), at);
                m.outgoing = at % 2 == 0;
                QVERIFY(wait(store->insertMessage(m)));
                if (m.outgoing) {
                    // Even messages are the outgoing ones, and of those the multiples of four are
                    // "done". m4 is done, m6 is pending and m5 has no delivery at all.
                    Delivery d{m.id, QString("peer%1").arg(at % 7),
                               at % 4 == 0 ? QString("done") : QString("pending"), std::nullopt};
                    wait(store->saveDelivery(d));
                }
            }
            if (!damaged.isEmpty())
                RawDb(tmp.path() + "/corvane.db")
                    .exec("UPDATE messages SET status = 'lost' WHERE id = '" + damaged + "'");
            // The separate reads serve as the reference for the combined load. They run after the
            // damage, so the broken row is missing from both.
            expected = wait(store->messages());
            store->takeSkipped();
            for (const Delivery &d : wait(store->deliveries()))
                expectedDeliveries[d.messageId].append(d);
        }
        // Makes sure that the reference itself is right, since a comparison of two equally short
        // lists would otherwise pass.
        QCOMPARE(expected.size(), damaged.isEmpty() ? count : count - 1);

        const std::shared_ptr<StoreLoading> load = Store::beginLoadAt(tmp.path());
        wait(std::move(load->opening.opened));
        // Nothing saved a contact or a group, so both must come back empty without disturbing the
        // larger reads.
        QVERIFY(wait(std::move(load->contacts)).isEmpty());
        QVERIFY(wait(std::move(load->groups)).isEmpty());
        const StoredMessages loaded = wait(std::move(load->messages));
        const QHash<QString, QList<Delivery>> deliveries = wait(std::move(load->deliveries));
        QCOMPARE(deliveries, expectedDeliveries);
        // A delivery and its message hold one id text between them (a delivery whose message
        // did not load keeps its own).
        for (auto it = deliveries.cbegin(); it != deliveries.cend(); ++it) {
            const auto message = loaded.byId.value(it.key());
            // True on both sides only for the damaged message. In the undamaged cases the name is
            // empty and equals no key, so every delivery must then find its message.
            QCOMPARE(!message, it.key() == damaged);
            if (!message)
                continue;
            // Compares addresses, not characters: they are equal only when both strings share one
            // buffer. With many deliveries this saves a copy of the id for each.
            for (const Delivery &d : it.value())
                QCOMPARE(d.messageId.constData(), message->id.constData());
        }
        // The skipped row is reported by the store inside the load, and the message names the same
        // id and status as a separate read would.
        QCOMPARE(load->opening.store->takeSkipped(),
                 damaged.isEmpty()
                     ? QStringList()
                     : QStringList{"message " + damaged + " has the unknown status \"lost\""});
        QCOMPARE(loaded.byTime.size(), expected.size());
        QCOMPARE(loaded.byId.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(*loaded.byTime.at(i), expected.at(i));
            // Pointer equality again: looking up an id must give the very object that stands at
            // its place in the time order.
            QCOMPARE(loaded.byId.value(expected.at(i).id), loaded.byTime.at(i));
        }
    }

    // A load given up is settled before its store goes.
    void startUpLoadSettlesWhenGivenUp() {
        QTemporaryDir tmp;
        {
            auto store = wait(Store::openAt(tmp.path()));
            for (int i = 0; i < 50; ++i)
                QVERIFY(wait(store->insertMessage(incoming(QString("m%1").arg(i), "peer", i))));
        }
        std::shared_ptr<StoreLoading> load = Store::beginLoadAt(tmp.path());
        // Called right after the load has begun, without awaiting the opening or a read, so
        // settling has to cope with work that is still on its way.
        wait(load->settle());
        // After settling, neither read may still be running, because the next step destroys the
        // store that they use.
        QVERIFY(load->messages.isReady());
        QVERIFY(load->deliveries.isReady());
        load.reset();
        // The file is whole and opens again.
        auto store = wait(Store::openAt(tmp.path()));
        QCOMPARE(wait(store->messages()).size(), 50);
    }

    void aGroupWhoseMembersDoNotReadIsSkipped() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        RawDb db(tmp.path() + "/corvane.db");
        // Both texts are valid JSON, but the first is an array where the loader wants an object of
        // ids and names. The good group is inserted second, so the load has to continue past the
        // bad one.
        db.exec("INSERT INTO groups(id, name, members, version, left_group) VALUES"
                "('g_bad', 'Bad', '[\"a\"]', 1, 0), ('g_ok', 'Ok', '{\"b\":\"Bo\"}', 2, 0)");
        const QList<Group> loaded = wait(store->groups());
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.at(0).id, QString("g_ok"));
        QCOMPARE(store->takeSkipped(),
                 QStringList{"group g_bad: stored members are not a JSON object"});
        // Taking the list empties it, so the same row is not reported twice for one load.
        QVERIFY(store->takeSkipped().isEmpty());
        // Skipping leaves the stored text exactly as it was.
        QCOMPARE(db.rows("SELECT id, members FROM groups WHERE id = 'g_bad'"),
                 QStringList{"g_bad|[\"a\"]"});
    }

    void failingStatementThrowsStoreError() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        // Dropped through another connection behind the store's back, which makes both reading and
        // writing groups fail inside SQLite.
        RawDb(tmp.path() + "/corvane.db").exec("DROP TABLE groups");
        QCOMPARE(failure(store->groups()), QString("no such table: groups"));
        QCOMPARE(failure(store->saveGroup(Group{"g_x", "X", {}, 1, false})),
                 QString("no such table: groups"));
        // The connection stays usable.
        QVERIFY(wait(store->insertMessage(incoming("m1", "peer", 1))));
        QCOMPARE(wait(store->messages()).size(), 1);
    }

    void copyDatabaseReplacesTarget() {
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path() + "/live"));
        for (int i = 0; i < 20; ++i)
            wait(store->insertMessage(incoming(QString("m%1").arg(i), "peer", i)));

        // Something already at the path, and stale journal files beside it.
        const QString copy = tmp.path() + "/backup.db";
        // Random bytes are no usable database, so the copy has to replace them and cannot update
        // what is there. A leftover log or journal matters because SQLite looks for files of these
        // names when it opens the copy and may try to apply them.
        for (const QString &file : {copy, copy + "-wal", copy + "-journal"}) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(randomBytes(8192));
        }
        wait(store->copyDatabaseTo(copy));
        QVERIFY(!QFile::exists(copy + "-wal"));
        QVERIFY(!QFile::exists(copy + "-journal"));
        {
            RawDb db(copy);
            QCOMPARE(db.scalar("PRAGMA integrity_check"), QString("ok"));
            QCOMPARE(db.scalar("PRAGMA user_version"), QString("6"));
            QCOMPARE(db.scalar("SELECT count(*) FROM messages"), QString("20"));
        }

        // The second copy goes over a valid older one. The missing m0 makes the two differ, so an
        // unchanged target would show in the final comparison.
        wait(store->deleteMessage("m0"));
        wait(store->copyDatabaseTo(copy));
        auto restored = wait(Store::openAt(tmp.path() + "/restored"));
        // Opened once to create the folder, then closed before its database is exchanged. Closing
        // also removes the log, which must not remain beside a file it does not belong to.
        restored.reset();
        // QFile::copy does not overwrite an existing file, so the empty database has to go first.
        QVERIFY(QFile::remove(tmp.path() + "/restored/corvane.db"));
        QVERIFY(QFile::copy(copy, tmp.path() + "/restored/corvane.db"));
        restored = wait(Store::openAt(tmp.path() + "/restored"));
        // Both sides hold m1 to m19, which also shows that a copy is a complete store that
        // openAt() accepts.
        QCOMPARE(wait(restored->messages()), wait(store->messages()));
    }

    void killedWriterLeavesIntactDatabase() {
        // A separate program is needed because a process killed without warning cannot go on to
        // check the result.
        const QString writer = QCoreApplication::applicationDirPath() + "/store_writer";
        QVERIFY2(QFileInfo(writer).isExecutable(), qPrintable(writer));
        QTemporaryDir tmp;

        // Several rounds: each writer recovers what the killed one left and goes on.
        for (qint64 start : {0LL, 1'000'000LL, 2'000'000LL}) {
            // The starting numbers lie a million apart, so the ids of one round do not meet those
            // of the round before.
            QProcess process;
            process.start(writer, {tmp.path(), QString::number(start)});
            QVERIFY(process.waitForStarted());
            // Lies below every start value, so the loop reads at least once, and nothing counts as
            // done before a whole line has arrived.
            qint64 last = -1;
            QByteArray pending;
            // Keeps an unfinished line for the next call, since output arrives in arbitrary
            // pieces. "12\n13\n1" sets last to 13 and leaves "1" pending, so a number cut in half
            // is not taken for a smaller one.
            auto take = [&] {
                pending += process.readAllStandardOutput();
                const int end = pending.lastIndexOf('\n');
                if (end < 0)
                    return;
                // The piece ends before the final newline, so the last element is the last
                // complete number and not an empty string.
                const QList<QByteArray> lines = pending.left(end).split('\n');
                last = lines.last().trimmed().toLongLong();
                pending.remove(0, end + 1);
            };
            // Waits until the writer has reported at least the number start + 300, so the kill
            // falls into steady work and not into its start-up.
            while (last < start + 300) {
                QVERIFY2(process.waitForReadyRead(60'000), process.readAllStandardError());
                take();
            }
            // SIGKILL cannot be caught, so the writer has no chance to finish a transaction or to
            // close its database.
            process.kill(); // SIGKILL, wherever it is
            QVERIFY(process.waitForFinished());
            take(); // lines written before the kill still count as done

            // The first connection to the file after the kill, so it is here that SQLite recovers
            // from what the writer left in its log.
            RawDb db(tmp.path() + "/corvane.db");
            QCOMPARE(db.scalar("PRAGMA integrity_check"), QString("ok"));
            // Everything reported done is there; every fifth was deleted with its delivery.
            const QStringList ids = db.rows("SELECT id FROM messages");
            const QSet<QString> present(ids.begin(), ids.end());
            // Within each five, i % 5 == 4 is the deleted one: w3 must exist and w4 must not.
            // Numbers beyond last are left out, because the writer may have got further than it
            // reported.
            for (qint64 i = start; i <= last; ++i)
                QCOMPARE(present.contains(QString("w%1").arg(i)), i % 5 != 4);
            // Covers unreported work as well. Wherever the kill fell, there must be no delivery
            // whose message is gone, so the two have to disappear together.
            QCOMPARE(db.scalar("SELECT count(*) FROM deliveries WHERE message_id NOT IN "
                               "(SELECT id FROM messages)"),
                     QString("0"));
        }
        auto store = wait(Store::openAt(tmp.path()));
        // The store must load as many messages as the file holds, so no row is left half written
        // or skipped as unreadable.
        QCOMPARE(QString::number(wait(store->messages()).size()),
                 RawDb(tmp.path() + "/corvane.db").scalar("SELECT count(*) FROM messages"));
    }

    void attachmentPath_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        // Each reserved character becomes one underscore, so the name keeps its length, and the
        // dot before the extension stays.
        QTest::newRow("reserved characters") << "ab12"
                                             << "a/b:c?.txt"
                                             << "ab12_a_b_c_.txt";
        // Nine characters become nine underscores, and the one that joins id and name makes ten.
        QTest::newRow("every reserved one") << "ab12"
                                            << "\\/:*?\"<>|"
                                            << "ab12__________";
        // QChar(31) is the last control character before the space, so the case reaches the upper
        // end of that range.
        QTest::newRow("control characters")
            << "ab12" << QString("a\tb\nc") + QChar(1) + QChar(31) << "ab12_a_b_c__";
        QTest::newRow("empty name") << "ab12"
                                    << ""
                                    << "ab12_";
        QTest::newRow("others unchanged") << "ab12"
                                          << "Grüße 📷 (1).jpg"
                                          << "ab12_Grüße 📷 (1).jpg";
        // The id in front turns ".." into part of an ordinary file name, so the dots need no
        // treatment of their own.
        QTest::newRow("dots only") << "ab12"
                                   << ".."
                                   << "ab12_..";
        // The id is cleaned like the name. Without that, its slashes would lead out of the files
        // folder.
        QTest::newRow("crafted id") << "../../etc"
                                    << "passwd"
                                    << ".._.._etc_passwd";
    }

    void attachmentPath() {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, file);
        QTemporaryDir tmp;
        auto store = wait(Store::openAt(tmp.path()));
        const QString path = store->attachmentPath(id, name);
        QCOMPARE(path, store->filesDir() + "/" + file);
        // The parent folder of the result must be the files folder itself, whatever the id and
        // name contain.
        QCOMPARE(QFileInfo(path).absolutePath(), store->filesDir());
        // The call only works out a path; creating the file is left to the caller.
        QVERIFY(!QFile::exists(path));
    }

    void newIdIsRandomHex_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("length");
        // -1 stands for calling newId() without an argument. A byte gives two hex digits, so the
        // default of 16 digits corresponds to 8 bytes.
        QTest::newRow("default") << -1 << 16;
        QTest::newRow("6 bytes") << 6 << 12;
        QTest::newRow("32 bytes") << 32 << 64;
        QTest::newRow("none") << 0 << 0;
    }

    void newIdIsRandomHex() {
        QFETCH(int, count);
        QFETCH(int, length);
        const QRegularExpression hex(QStringLiteral("^[0-9a-f]*$"));
        QSet<QString> seen;
        for (int i = 0; i < 1000; ++i) {
            const QString id = count < 0 ? newId() : newId(count);
            QCOMPARE(id.size(), length);
            QVERIFY2(hex.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // A thousand random ids must all differ. With a length of 0 each one is the empty string,
        // so the set holds a single entry.
        QCOMPARE(seen.size(), length == 0 ? 1 : 1000);
    }

    void isGroupId_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("group");
        // The prefix "g_" at the very start decides, in that exact case. Nothing has to follow it,
        // and the hex digits of a device id cannot contain it.
        QTest::newRow("device id") << "0123456789abcdef0123456789abcdef" << false;
        QTest::newRow("new group") << QString("g_") + newId() << true;
        QTest::newRow("prefix only") << "g_" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("upper case") << "G_abc" << false;
        QTest::newRow("not at start") << "xg_abc" << false;
    }

    void isGroupId() {
        QFETCH(QString, id);
        QFETCH(bool, group);
        // The leading colons are needed because this slot has the same name as the function under
        // test and would hide it.
        QCOMPARE(::isGroupId(id), group);
    }
};

// Supplies a main() with a QCoreApplication and no GUI; wait() needs that application's event
// loop. The .moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
