/*
 * Checks the value types of the model layer: how they read, compare, and turn into wire JSON,
 * stored text and table rows and back. Most tests are tables of cases, where an invalid QVariant
 * stands for an absent value and short strings stand for whole structures. Wire forms go through
 * real JSON text and row forms mostly through a real SQLite file, so that key order, null values
 * and number widths are tested as they occur in use. Where a type can be written back, the result
 * is often decoded again and compared with the first one.
 */
#include "models.h"
#include "secure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <limits>
#include <memory>

namespace {

using OptText = std::optional<QString>;

// Table columns as QVariant: invalid stands for "none".
OptText optText(const QVariant &v) {
    // An empty or null QString inside a QVariant is still valid, so it gives a present, empty
    // text; a default-made QVariant gives none.
    return v.isValid() ? OptText(v.toString()) : std::nullopt;
}

// Meant for columns that hold a qint64 or nothing: a text that is no number would come out as a
// present 0, not as none.
std::optional<qint64> optInt(const QVariant &v) {
    return v.isValid() ? std::optional<qint64>(v.toLongLong()) : std::nullopt;
}

// A fresh X25519 public key made by OpenSSL, and its device id computed here from the digest
// definition, independently of the code under test.
QByteArray newPublicKey() {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    QByteArray raw(32, '\0');
    // Goes in as the room in the buffer and comes out as the number of bytes written; a raw X25519
    // key fills exactly 32.
    size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &length);
    EVP_PKEY_free(key);
    return raw;
}

// Hashes the protocol label, " id " and the raw key. SHA-256 gives 32 bytes, which are 64 hex
// digits; the first 32 digits, that is the first 16 bytes, are the id.
QString deviceIdOf(const QByteArray &key) {
    const QByteArray input = QByteArray(kProtocolLabel) + " id " + key;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The length is passed along because a raw key may contain zero bytes, at which a C string
    // would end.
    SHA256(reinterpret_cast<const unsigned char *>(input.constData()), input.size(), digest);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex().left(32));
}

// A real SQLite file with the tables of schema version 6 (columns in the table's own order,
// which differs from the order of the row forms), so rows cross the same boundary as in the app.
class Database {
public:
    // Expects a path with no database yet: CREATE TABLE fails if the table is already there. A
    // failing QVERIFY here ends just the constructor.
    explicit Database(const QString &path) {
        QVERIFY2(sqlite3_open(path.toUtf8().constData(), &_db) == SQLITE_OK, "open");
        exec("CREATE TABLE contacts (id TEXT PRIMARY KEY, name TEXT NOT NULL, host TEXT, "
             "port INTEGER, last_seen INTEGER NOT NULL DEFAULT 0, public_key TEXT, "
             "allow_drop_in INTEGER NOT NULL DEFAULT 0, can_drop_in INTEGER NOT NULL DEFAULT 0)");
        // Here body comes before sender_id, while Message::toRow() puts sender_id first. A reader
        // that went by position instead of by column name would mix the two up.
        exec("CREATE TABLE messages (id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, "
             "outgoing INTEGER NOT NULL, kind TEXT NOT NULL, ts INTEGER NOT NULL, "
             "status TEXT NOT NULL, body TEXT, file_name TEXT, file_path TEXT, "
             "file_size INTEGER, mime TEXT, read INTEGER NOT NULL DEFAULT 1, sender_id TEXT, "
             "sender_name TEXT, reply_to TEXT, ttl INTEGER)");
        exec("CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, members TEXT NOT NULL, "
             "version INTEGER NOT NULL, left_group INTEGER NOT NULL DEFAULT 0)");
    }
    ~Database() { sqlite3_close(_db); }

    // Runs a statement that needs no values and returns none, and fails the test with SQLite's own
    // message.
    void exec(const char *sql) {
        char *error = nullptr;
        if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // Copied first, because the message belongs to SQLite and must be freed before QFAIL
            // returns from the function.
            const QByteArray text = error;
            sqlite3_free(error);
            QFAIL(text.constData());
        }
    }

    // Names the row's columns in the statement, so their order need not be the table's. Three
    // columns a, b and c give "(a,b,c) VALUES (?,?,?)". Table and column names are pasted in as
    // text because SQLite binds values, not names.
    void insert(const QString &table, const Row &row) {
        QStringList marks;
        for (int i = 0; i < row.size(); ++i)
            marks << QStringLiteral("?");
        const QByteArray sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                   .arg(table, row.columns().join(','), marks.join(','))
                                   .toUtf8();
        sqlite3_stmt *stmt = nullptr;
        QCOMPARE(sqlite3_prepare_v2(_db, sql.constData(), -1, &stmt, nullptr), SQLITE_OK);
        // The row counts its values from 0 and SQLite its parameters from 1, hence i + 1 in the
        // bind calls.
        for (int i = 0; i < row.size(); ++i) {
            const QVariant &v = row.values().at(i);
            if (!v.isValid()) {
                sqlite3_bind_null(stmt, i + 1);
            } else if (v.typeId() == QMetaType::LongLong) {
                sqlite3_bind_int64(stmt, i + 1, v.toLongLong());
            } else {
                // A row value may be nothing, a qint64 or a QString. A toRow() that put a bool or
                // an int into the row would fail here.
                QCOMPARE(v.typeId(), int(QMetaType::QString));
                const QByteArray text = v.toString().toUtf8();
                // SQLITE_TRANSIENT makes SQLite take its own copy. It needs one, since text is
                // gone at the end of this block and the statement runs after the loop.
                sqlite3_bind_text(stmt, i + 1, text.constData(), text.size(), SQLITE_TRANSIENT);
            }
        }
        const int stepped = sqlite3_step(stmt);
        // Finalized before the result is checked: a failing QCOMPARE returns at once, and
        // sqlite3_close() refuses to close while a statement is still open.
        sqlite3_finalize(stmt);
        QCOMPARE(stepped, SQLITE_DONE);
    }

    // Reads one row in the table's own column order. An empty table gives a Row without columns.
    Row first(const QString &table) {
        Row row;
        sqlite3_stmt *stmt = nullptr;
        const QByteArray sql = QStringLiteral("SELECT * FROM %1").arg(table).toUtf8();
        sqlite3_prepare_v2(_db, sql.constData(), -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const QString name = QString::fromUtf8(sqlite3_column_name(stmt, i));
                // Goes by the type of the stored value, not by the declared type of the column, so
                // what comes back is what was really written.
                switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_NULL:
                    // A NULL column is set as an invalid value and not left out, so the row keeps
                    // all its columns.
                    row.set(name, QVariant());
                    break;
                case SQLITE_INTEGER:
                    row.set(name, QVariant::fromValue<qint64>(sqlite3_column_int64(stmt, i)));
                    break;
                default:
                    row.set(name, QString::fromUtf8(reinterpret_cast<const char *>(
                                      sqlite3_column_text(stmt, i))));
                }
            }
        }
        sqlite3_finalize(stmt);
        return row;
    }

private:
    sqlite3 *_db = nullptr;
};

// A message with every stored field set to something that is easily lost: a size above 32 bits,
// quotes and an accent in the body, a read flag of false, and a ttl of 0, which is present and
// must not turn into none.
Message fullMessage() {
    Message m(QStringLiteral("0123456789abcdef"), QStringLiteral("g_feedbeef00112233"), true,
              QStringLiteral("file"), 1700000000123, MessageStatus::failed,
              QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90"), QStringLiteral("caption \"é\""));
    m.senderName = QStringLiteral("Ana");
    m.setFileName(QStringLiteral("photo.png"));
    m.setFilePath(QStringLiteral("/tmp/files/0123456789abcdef_photo.png"));
    m.setFileSize(5'000'000'000);
    m.setMime(QStringLiteral("image/png"));
    m.read = false;
    m.setReplyTo(QStringLiteral("fedcba9876543210"));
    m.setTtl(0);
    return m;
}

// Only the stored fields, which are what a row carries.
void compareStored(const Message &actual, const Message &expected) {
    // Fields such as deleted and deliveredCount are not compared. A failing QCOMPARE leaves this
    // helper alone, so the calling test runs on, though it is marked as failed.
    QCOMPARE(actual.id, expected.id);
    QCOMPARE(actual.conv, expected.conv);
    QCOMPARE(actual.outgoing, expected.outgoing);
    QCOMPARE(actual.kind, expected.kind);
    QCOMPARE(actual.ts, expected.ts);
    QCOMPARE(actual.status, expected.status);
    QCOMPARE(actual.senderId, expected.senderId);
    QCOMPARE(actual.body, expected.body);
    QCOMPARE(actual.senderName, expected.senderName);
    QCOMPARE(actual.fileName(), expected.fileName());
    QCOMPARE(actual.filePath(), expected.filePath());
    QCOMPARE(actual.fileSize(), expected.fileSize());
    QCOMPARE(actual.mime(), expected.mime());
    QCOMPARE(actual.read, expected.read);
    QCOMPARE(actual.replyTo(), expected.replyTo());
    QCOMPARE(actual.ttl(), expected.ttl());
}

// Writes the members in map order, as in "a=Al;b=Bo", so that comparing the strings also compares
// the order.
QString membersText(const OrderedMap<QString, QString> &members) {
    QStringList parts;
    for (const auto &[id, name] : members)
        parts << id + '=' + name;
    return parts.join(';');
}

} // namespace

class TestModels : public QObject {
    Q_OBJECT

private slots:
    // The compact optionals of a message read and compare as std::optional does, and a present
    // text stays apart from an absent one even when it is empty or was given as a null QString.
    void compactOptionalsActAsStdOptional() {
        // The empty and the null QString are both here because QString itself treats them as
        // equal; neither may be taken for an absent value.
        const std::optional<QString> cases[] = {std::nullopt, QString(""), QString(), QString("x")};
        for (const auto &a : cases) {
            const OptionalText text(a);
            QCOMPARE(text.has_value(), a.has_value());
            QCOMPARE(std::optional<QString>(text), a);
            // A null QString put in comes out as an empty one that is not null, so a present text
            // cannot be mistaken for a missing one by isNull().
            QVERIFY(!text.has_value() || !text->isNull());
            // Tries each pair in both orders: "" equals QString() since both are present and
            // empty, but neither equals nullopt.
            for (const auto &b : cases)
                QCOMPARE(text == OptionalText(b), a == b);
        }
        OptionalText text;
        // Assigning a null QString stores an empty text, while assigning nullopt takes the text
        // away.
        text = QString();
        QVERIFY(text.has_value() && text->isEmpty());
        text = std::nullopt;
        QVERIFY(!text);
        QCOMPARE(text.value_or("none"), QString("none"));
        QVERIFY_THROWS_EXCEPTION(std::bad_optional_access, text.value());

        // The UTF-8 form reads and compares the same, whatever the text holds.
        const std::optional<QString> texts[] = {std::nullopt, QString(""), QString(), QString("x"),
                                                QString("Grüße 👋, İ")};
        for (const auto &a : texts) {
            const CompactText compact(a);
            QCOMPARE(compact.has_value(), a.has_value());
            QCOMPARE(std::optional<QString>(compact), a);
            // Going from the UTF-8 form to the other one must keep both the text and whether there
            // is one.
            QCOMPARE(OptionalText(compact), OptionalText(a));
            QVERIFY(!compact.has_value() || !(*compact).isNull());
            // The size is QString's count of UTF-16 units, not of stored bytes: the last text has
            // 11 units, two of them for the emoji, but takes 16 bytes in UTF-8.
            QVERIFY(!compact.has_value() || compact->size() == a->size());
            for (const auto &b : texts) {
                QCOMPARE(compact == CompactText(b), a == b);
                QCOMPARE(compact == OptionalText(b), a == b);
                // A plain QString cannot stand for an absent value, so this comparison is left out
                // when b is none.
                if (b)
                    QCOMPARE(compact == *b, a == b);
            }
        }
        // Bytes from a file are read as QString::fromUtf8() reads them, and held repaired, so
        // that the same text compares equal however it came.
        const QByteArray bytes[] = {"", "plain", "Gr\xc3\xbc\xc3\x9f", "bad \xff\xc3 end",
                                    "\xef\xbb\xbfwith a mark"};
        for (const QByteArray &b : bytes) {
            const CompactText read = CompactText::fromUtf8(b);
            QVERIFY(read.has_value());
            // The fourth text holds bytes that are not valid UTF-8 and the fifth starts with a
            // byte order mark. Whatever QString::fromUtf8() makes of them, the compact form must
            // read the same.
            QCOMPARE(*read, QString::fromUtf8(b));
            QCOMPARE(read, CompactText(QString::fromUtf8(b)));
        }
        // Null bytes still count as a present, empty text; absence has to be stated with nullopt.
        QVERIFY(CompactText::fromUtf8(QByteArray()).has_value());
        CompactText compact = "é";
        // One character, but two bytes in UTF-8: utf8() hands out the encoded form and not the
        // characters.
        QCOMPARE(compact.utf8(), QByteArray("\xc3\xa9"));
        QVERIFY(compact == "é");
        compact = std::nullopt;
        // An absent text gives null bytes, which is how a caller of utf8() can tell it from an
        // empty one.
        QVERIFY(!compact && compact.utf8().isNull());
        QCOMPARE(compact.value_or("none"), QString("none"));
        QVERIFY_THROWS_EXCEPTION(std::bad_optional_access, compact.value());

        // 0 and -1 are here because they are the values a number type would most easily confuse
        // with "none"; both must stay present.
        const std::optional<qint64> numbers[] = {std::nullopt, 0, -1,
                                                 std::numeric_limits<qint64>::max()};
        for (const auto &a : numbers) {
            const OptionalInt number(a);
            QCOMPARE(std::optional<qint64>(number), a);
            for (const auto &b : numbers)
                QCOMPARE(number == OptionalInt(b), a == b);
        }
        // The one value it cannot hold reads as absent.
        QVERIFY(!OptionalInt(std::numeric_limits<qint64>::min()));
        // A default-made number is absent, so the fallback 7 is returned and not 0.
        QCOMPARE(OptionalInt().value_or(7), 7);
    }

    // QtTest pairs these by name: wireMap_data() fills the table, then wireMap() runs once for
    // each row. Both have to be private slots, as QtTest looks them up through the meta-object.
    void wireMap_data();
    void wireMap();
    void expired_data();
    void expired();
    void reactionGroups_data();
    void reactionGroups();
    void speed_data();
    void speed();
    void endTransferKeepsLastProgress();
    void extrasGoWithTheirMessage();
    void detailsAreMadeOnlyForItemsThatHaveThem();
    void kindOfFile_data();
    void kindOfFile();
    void fileMissing_data();
    void fileMissing();
    void timerSeconds_data();
    void timerSeconds();
    void duration_data();
    void duration();
    void callDecode_data();
    void callDecode();
    void callLabel_data();
    void callLabel();
    void messageOpDecode_data();
    void messageOpDecode();
    void messageOpEncodeKeepsOrder();
    void groupFromWire_data();
    void groupFromWire();
    void groupRowKeepsMemberOrder();
    void groupRowWithDamagedMembersFails();
    void deliveryState_data();
    void deliveryState();
    void contactRow_data();
    void contactRow();
    void messageRowRoundTrip_data();
    void messageRowRoundTrip();
    void messageRowWithUnknownStatusFails();
    void messageReaderTypedFormsMatchVariants_data();
    void messageReaderTypedFormsMatchVariants();
    void messageReaderUnsetColumnsReadAsNull();
    void orderedMapKeepsInsertionOrder();
};

void TestModels::wireMap_data() {
    QTest::addColumn<QString>("conv");
    QTest::addColumn<QVariant>("ttl");
    QTest::addColumn<QJsonValue>("wireConv");

    const QString peer = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90");
    // For a one-to-one chat conv holds the peer's id, and null goes out in its place. A group's id
    // means the same to all members and is sent as it is.
    QTest::newRow("one-to-one") << peer << QVariant() << QJsonValue(QJsonValue::Null);
    QTest::newRow("group") << QStringLiteral("g_0011223344556677") << QVariant()
                           << QJsonValue(QStringLiteral("g_0011223344556677"));
    // A ttl of 0 is a value of its own, so the key has to be written; a check for "not zero" would
    // drop it.
    QTest::newRow("ttl 0 is sent") << peer << QVariant(qint64(0)) << QJsonValue(QJsonValue::Null);
    QTest::newRow("ttl 30") << peer << QVariant(qint64(30)) << QJsonValue(QJsonValue::Null);
}

void TestModels::wireMap() {
    QFETCH(QString, conv);
    QFETCH(QVariant, ttl);
    QFETCH(QJsonValue, wireConv);

    Message m(QStringLiteral("id1"), conv, true, QStringLiteral("text"), 1700000000123,
              MessageStatus::pending, QStringLiteral("me"), QStringLiteral("hi"));
    m.setTtl(optInt(ttl));
    // The path and the read flag concern this device alone. They are set here so that the key list
    // below would show them if toWire() sent them.
    m.setFilePath(QStringLiteral("/secret/local/path"));
    m.read = false;

    // Through JSON text and back, as it travels.
    const QByteArray sent = m.toWire().text();
    const QJsonObject wire = QJsonDocument::fromJson(sent).object();

    // Written in this order, whatever order Qt would give them.
    QStringList expectedKeys{"id",   "conv",     "kind",     "ts",   "senderId", "senderName",
                             "text", "fileName", "fileSize", "mime", "replyTo"};
    // An absent ttl leaves its key out, unlike the other absent fields, which are written as null.
    if (ttl.isValid())
        expectedKeys << "ttl";
    QStringList keys;
    // Finds each word in quotes that follows "{" or "," and stands before a colon, so
    // {"id":"id1","conv":null gives id and conv. It reads the raw text because a QJsonObject sorts
    // its keys.
    static const QRegularExpression key(QStringLiteral("[{,]\"(\\w+)\":"));
    for (auto it = key.globalMatch(QString::fromUtf8(sent)); it.hasNext();)
        keys << it.next().captured(1);
    QCOMPARE(keys, expectedKeys);

    QCOMPARE(wire.value("conv"), wireConv);
    QCOMPARE(wire.value("id").toString(), QStringLiteral("id1"));
    QCOMPARE(wire.value("kind").toString(), QStringLiteral("text"));
    QCOMPARE(wire.value("ts").toInteger(), qint64(1700000000123));
    QCOMPARE(wire.value("text").toString(), QStringLiteral("hi"));
    QCOMPARE(wire.value("senderId").toString(), QStringLiteral("me"));
    // A missing key reads as undefined, for which isNull() is false, so this passes just for keys
    // that were really written as null.
    for (const char *none : {"senderName", "fileName", "fileSize", "mime", "replyTo"})
        QVERIFY2(wire.value(none).isNull(), none);
    // With -1 as the fallback, a ttl that is missing or no integer fails here, where a fallback of
    // 0 would pass in the "ttl 0" row.
    if (ttl.isValid())
        QCOMPARE(wire.value("ttl").toInteger(-1), ttl.toLongLong());
}

void TestModels::expired_data() {
    QTest::addColumn<QVariant>("ttl");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<bool>("expected");

    // Must be the same instant as the message's timestamp in expired(), since the rows give their
    // times relative to it.
    const qint64 t = 1700000000000;
    QTest::newRow("no ttl") << QVariant() << t + 1'000'000'000 << false;
    QTest::newRow("ttl 0") << QVariant(qint64(0)) << t + 1'000'000'000 << false;
    QTest::newRow("negative ttl") << QVariant(qint64(-5)) << t + 1'000'000'000 << false;
    // The ttl is in seconds and the times are in milliseconds: 30 gives t + 30,000. One
    // millisecond earlier the item is still there, and at the instant itself it has expired.
    QTest::newRow("1 ms before") << QVariant(qint64(30)) << t + 29'999 << false;
    QTest::newRow("at the instant") << QVariant(qint64(30)) << t + 30'000 << true;
    QTest::newRow("after") << QVariant(qint64(30)) << t + 30'001 << true;
    // This ttl times 1000 does not fit into 64 bits. A product that wrapped around could land in
    // the past and expire the item at once, so the answer must be false even for the latest
    // possible time.
    QTest::newRow("ttl beyond 64 bits") << QVariant(std::numeric_limits<qint64>::max())
                                        << std::numeric_limits<qint64>::max() << false;
}

void TestModels::expired() {
    QFETCH(QVariant, ttl);
    QFETCH(qint64, now);
    QFETCH(bool, expected);

    Message m(QStringLiteral("x"), QStringLiteral("peer"), false, QStringLiteral("text"),
              1700000000000, MessageStatus::received, QStringLiteral("peer"), QStringLiteral("b"));
    m.setTtl(optInt(ttl));
    QCOMPARE(m.expired(now), expected);
}

void TestModels::reactionGroups_data() {
    // Reactions in map order as "device:emoji"; groups as "emoji=ids" joined by ";".
    QTest::addColumn<QStringList>("reactions");
    QTest::addColumn<QString>("expected");

    QTest::newRow("none") << QStringList{} << QString();
    // An empty emoji means that the device took its reaction back. Its entry stays in the map but
    // belongs to no group.
    QTest::newRow("taken back left out") << QStringList{"a:", "b:👍"} << QStringLiteral("👍=b");
    // The thumb is chosen by b, c and f and the heart by a and e, so three goes before two
    // although the heart was used first.
    QTest::newRow("most chosen first")
        << QStringList{"a:❤", "b:👍", "c:👍", "d:", "e:❤", "f:👍"} << QStringLiteral("👍=b,c,f;❤=a,e");
    // Two against two: the group whose emoji comes first in the map wins, here by the entry of a.
    QTest::newRow("ties keep first use")
        << QStringList{"a:😂", "b:👍", "c:👍", "d:😂"} << QStringLiteral("😂=a,d;👍=b,c");
    // Inserting a again replaces its emoji but leaves a in front of b, so with one vote each the
    // heart comes first.
    QTest::newRow("replaced reaction keeps device place")
        << QStringList{"a:👍", "b:👍", "a:❤"} << QStringLiteral("❤=a;👍=b");
}

void TestModels::reactionGroups() {
    QFETCH(QStringList, reactions);
    QFETCH(QString, expected);

    Message m(QStringLiteral("x"), QStringLiteral("g_1"), false, QStringLiteral("text"), 1,
              MessageStatus::received, QStringLiteral("a"), QStringLiteral("b"));
    qint64 ts = 0;
    for (const QString &entry : reactions) {
        const qsizetype colon = entry.indexOf(':');
        // Splits at the colon, so "d:" becomes device d with an empty emoji. The counter gives
        // each reaction a later time than the one before.
        m.changeExtras().reactions.insert(entry.left(colon), Reaction{entry.mid(colon + 1), ++ts});
    }
    QStringList groups;
    for (const auto &[emoji, ids] : m.reactionGroups())
        groups << emoji + '=' + ids.join(',');
    QCOMPARE(groups.join(';'), expected);
}

void TestModels::speed_data() {
    QTest::addColumn<bool>("started");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QVariant>("progress");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("not started") << false << qint64(0) << QVariant(qint64(1000)) << qint64(5000)
                                 << QVariant();
    QTest::newRow("699 ms") << true << qint64(0) << QVariant(qint64(70'000)) << qint64(699)
                            << QVariant();
    // 70,000 bytes in 0.7 seconds are 100,000 bytes a second. 700 ms is the first moment with an
    // answer; at 699 ms there is still none.
    QTest::newRow("700 ms") << true << qint64(0) << QVariant(qint64(70'000)) << qint64(700)
                            << QVariant(100'000.0);
    // Progress counts from the start of the file, so the offset has to come off: 4,000,000 new
    // bytes in 2 seconds are 2,000,000 a second. Without that, the bytes from before the break
    // would raise the speed.
    QTest::newRow("resumed counts only this transfer")
        << true << qint64(65'536) << QVariant(qint64(65'536 + 4'000'000)) << qint64(2000)
        << QVariant(2'000'000.0);
    QTest::newRow("no progress") << true << qint64(0) << QVariant() << qint64(2000) << QVariant();
}

void TestModels::speed() {
    QFETCH(bool, started);
    QFETCH(qint64, offset);
    QFETCH(QVariant, progress);
    QFETCH(qint64, elapsed);
    QFETCH(QVariant, expected);

    Message m(QStringLiteral("x"), QStringLiteral("peer"), true, QStringLiteral("file"), 1,
              MessageStatus::pending, QStringLiteral("me"), std::nullopt);
    const qint64 start = 5'000'000;
    // Has to come before progress is set, because startTransfer() sets progress to the offset and
    // would overwrite the row's value.
    if (started)
        m.startTransfer(offset, start);
    m.changeExtras().progress = optInt(progress);
    const auto speed = m.speed(start + elapsed);
    QCOMPARE(speed.has_value(), expected.isValid());
    // For doubles QCOMPARE allows a tiny relative difference, so rounding in the division does not
    // matter.
    if (speed)
        QCOMPARE(*speed, expected.toDouble());
}

void TestModels::endTransferKeepsLastProgress() {
    Message m(QStringLiteral("x"), QStringLiteral("peer"), true, QStringLiteral("file"), 1,
              MessageStatus::pending, QStringLiteral("me"), std::nullopt);
    m.startTransfer(131'072, 100);
    // A resumed transfer starts with its offset as progress, not with 0 or none.
    QCOMPARE(m.extras().progress, std::optional<qint64>(131'072));
    m.changeExtras().progress = 200'000;
    m.receiving = true;
    // Moves progress over to lastProgress and clears the running state: progress, start time and
    // the receiving flag. Without a start time there is no speed any more, as checked below.
    m.endTransfer();
    QCOMPARE(m.extras().lastProgress, std::optional<qint64>(200'000));
    QVERIFY(!m.extras().progress);
    QVERIFY(!m.extras().transferStartedAt);
    QVERIFY(!m.receiving);
    QVERIFY(!m.speed(1'000'000));
    // Ending again (no transfer running) must not wipe what a paused item shows.
    m.endTransfer();
    QCOMPARE(m.extras().lastProgress, std::optional<qint64>(200'000));
}

// The stored fields of attachments, replies and timers are kept apart and made only for an item
// that has one: an item without, as set or as read from its row, carries no details, and the
// details are part of the message's value as the fields were.
void TestModels::detailsAreMadeOnlyForItemsThatHaveThem() {
    Message plain(QStringLiteral("x"), QStringLiteral("peer"), true, QStringLiteral("text"), 1,
                  MessageStatus::pending, QStringLiteral("me"), QStringLiteral("hi"));
    // Setting a field to none on an item without details must not create them. The two calls below
    // check the same for the number fields.
    plain.setFilePath(std::nullopt);
    plain.setFileSize(std::nullopt);
    plain.setTtl(std::optional<qint64>());
    QVERIFY(!plain.hasDetails());
    // A row carries these columns as NULL, and reading those must not create details either.
    QVERIFY(!Message::fromRow(plain.toRow()).hasDetails());
    QCOMPARE(Message::fromRow(plain.toRow()), plain);

    Message file = plain;
    file.kind = QStringLiteral("file");
    file.setFileName(QStringLiteral("notes.txt"));
    // A size of 0 and, below, a null QString as the reply id are present values. They need details
    // just as a file name does and must not be dropped as empty.
    file.setFileSize(0);
    file.setReplyTo(QString());
    QVERIFY(file.hasDetails());
    // Message file began as a copy of plain, so giving it details must not have reached back into
    // plain.
    QVERIFY(!plain.hasDetails());
    QCOMPARE(file.fileSize(), OptionalInt(0));
    QCOMPARE(file.replyTo(), OptionalText(QString()));
    QVERIFY(file.replyTo() && file.replyTo()->isEmpty());
    const Message read = Message::fromRow(file.toRow());
    QCOMPARE(read, file);
    QCOMPARE(read.fileName(), OptionalText(QStringLiteral("notes.txt")));
    // Having details does not make each of their fields present: the path was not set, so it still
    // reads as none.
    QVERIFY(!read.filePath());

    Message copy = file;
    // Changes the copy alone. If two messages shared their details, the name in file would change
    // with it.
    copy.setFileName(QStringLiteral("other.txt"));
    QCOMPARE(file.fileName(), OptionalText(QStringLiteral("notes.txt")));
    // Emptied again, the item is one without details.
    copy.kind = plain.kind;
    // All three fields set on file have to go: one left over would still make copy differ from
    // plain.
    copy.setFileName(std::nullopt);
    copy.setFileSize(std::nullopt);
    copy.setReplyTo(std::nullopt);
    QCOMPARE(copy, plain);
}

// The live state kept apart is still part of the message's value: copied with it, compared with
// it, and an item that never had any reads and compares as one with empty extras.
void TestModels::extrasGoWithTheirMessage() {
    Message plain(QStringLiteral("x"), QStringLiteral("peer"), true, QStringLiteral("text"), 1,
                  MessageStatus::pending, QStringLiteral("me"), QStringLiteral("hi"));
    Message touched = plain;
    // Asks for changeable extras but changes nothing. A message with untouched extras must equal
    // one that had none made.
    touched.changeExtras();
    QCOMPARE(touched, plain);
    // Reading extras of an item that has none is allowed and gives the empty values.
    QVERIFY(!plain.extras().editedText);
    QVERIFY(plain.extras().reactions.isEmpty());

    Message edited = plain;
    edited.changeExtras().editedText = QStringLiteral("hello");
    edited.changeExtras().reactions.insert(QStringLiteral("peer"), Reaction{"👍", 2});
    QVERIFY(!(edited == plain));
    Message copy = edited;
    QCOMPARE(copy, edited);
    // Edits and removes in the copy; the two checks below show that edited keeps its own text and
    // reaction.
    copy.changeExtras().editedText = QStringLiteral("changed");
    copy.changeExtras().reactions.remove(QStringLiteral("peer"));
    QCOMPARE(edited.extras().editedText, std::optional<QString>("hello"));
    QCOMPARE(edited.extras().reactions.value(QStringLiteral("peer")).emoji, QString("👍"));

    // Assignment is tried both ways: onto a message without extras, which must take them over, and
    // then from one without, which must drop them again.
    Message assigned = plain;
    assigned = edited;
    QCOMPARE(assigned, edited);
    assigned = plain;
    QCOMPARE(assigned, plain);
    QCOMPARE(edited.extras().editedText, std::optional<QString>("hello"));
    // After this line edited has been moved from and is not used again.
    const Message moved = std::move(edited);
    QCOMPARE(moved.extras().editedText, std::optional<QString>("hello"));

    // Ending a transfer that never ran only clears the flag.
    Message receiving = plain;
    receiving.receiving = true;
    receiving.endTransfer();
    QVERIFY(!receiving.receiving);
    QCOMPARE(receiving, plain);
}

void TestModels::kindOfFile_data() {
    QTest::addColumn<QVariant>("mime");
    QTest::addColumn<QVariant>("fileName");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("video");

    const QVariant octet(QStringLiteral("application/octet-stream"));
    // The generic type says nothing about the content, so the name decides. The image flag is true
    // here, which shows that isImage() goes by the result and not by the given type.
    QTest::newRow("generic type gives way to name")
        << octet << QVariant("a.png") << QVariant("image/png") << true << false;
    // The name does not help either, so the given type stays and does not turn into none.
    QTest::newRow("unknown name keeps generic type")
        << octet << QVariant("a.zzqqxx") << octet << false << false;
    // A type that does say something is kept even where the name contradicts it, and the flags
    // follow the type.
    QTest::newRow("specific type wins")
        << QVariant("video/mp4") << QVariant("a.png") << QVariant("video/mp4") << false << true;
    QTest::newRow("no type, by name")
        << QVariant() << QVariant("clip.mp4") << QVariant("video/mp4") << false << true;
    QTest::newRow("nothing known") << QVariant() << QVariant() << QVariant() << false << false;
    // With no type given and a name nobody knows, the result is none; no generic type is made up.
    QTest::newRow("unknown name, no type")
        << QVariant() << QVariant("blob.qqzz") << QVariant() << false << false;
}

void TestModels::kindOfFile() {
    QFETCH(QVariant, mime);
    QFETCH(QVariant, fileName);
    QFETCH(QVariant, expected);
    QFETCH(bool, image);
    QFETCH(bool, video);

    Message m(QStringLiteral("x"), QStringLiteral("peer"), false, QStringLiteral("file"), 1,
              MessageStatus::received, QStringLiteral("peer"), std::nullopt);
    m.setMime(optText(mime));
    m.setFileName(optText(fileName));
    QCOMPARE(m.kindOfFile(), optText(expected));
    QCOMPARE(m.isImage(), image);
    QCOMPARE(m.isVideo(), video);
}

void TestModels::fileMissing_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("hasPath");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("expected");

    // The one row that is missing: a file without a path that is neither deleted nor hidden. Each
    // row below changes one of these four conditions and turns the answer to false.
    QTest::newRow("file not here") << "file" << false << false << false << true;
    QTest::newRow("file here") << "file" << true << false << false << false;
    QTest::newRow("deleted") << "file" << false << true << false << false;
    QTest::newRow("hidden") << "file" << false << false << true << false;
    QTest::newRow("text") << "text" << false << false << false << false;
}

void TestModels::fileMissing() {
    QFETCH(QString, kind);
    QFETCH(bool, hasPath);
    QFETCH(bool, deleted);
    QFETCH(bool, hidden);
    QFETCH(bool, expected);

    Message m(QStringLiteral("x"), QStringLiteral("peer"), false, kind, 1, MessageStatus::received,
              QStringLiteral("peer"), std::nullopt);
    if (hasPath)
        m.setFilePath(QStringLiteral("/files/x_a.png"));
    m.deleted = deleted;
    m.hidden = hidden;
    QCOMPARE(m.fileMissing(), expected);
}

void TestModels::timerSeconds_data() {
    QTest::addColumn<QVariant>("body");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("off") << QVariant("0") << qint64(0);
    QTest::newRow("a day") << QVariant("86400") << qint64(86400);
    // A body that is not a whole number, or is absent, counts as 0, the same value as in the "off"
    // row.
    QTest::newRow("no body") << QVariant() << qint64(0);
    QTest::newRow("words") << QVariant("soon") << qint64(0);
    QTest::newRow("fraction") << QVariant("1.5") << qint64(0);
    // Twenty digits, above the largest 64-bit number 9,223,372,036,854,775,807. It must give 0 and
    // not a wrapped or capped value.
    QTest::newRow("too large") << QVariant("99999999999999999999") << qint64(0);
}

void TestModels::timerSeconds() {
    QFETCH(QVariant, body);
    QFETCH(qint64, expected);

    Message m(QStringLiteral("x"), QStringLiteral("peer"), false, QStringLiteral("timer"), 1,
              MessageStatus::received, QStringLiteral("peer"), optText(body));
    QCOMPARE(m.timerSeconds(), expected);
}

void TestModels::duration_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("expected");

    QTest::newRow("0") << qint64(0) << "0:00";
    QTest::newRow("59") << qint64(59) << "0:59";
    QTest::newRow("60") << qint64(60) << "1:00";
    // Below an hour the minutes are not padded and no hours are shown; one second more brings the
    // hour in and gives the minutes two digits.
    QTest::newRow("3599") << qint64(3599) << "59:59";
    QTest::newRow("3600") << qint64(3600) << "1:00:00";
    // 3725 is 3600 + 2 * 60 + 5, so 1 hour, 2 minutes and 5 seconds; minutes and seconds are both
    // padded.
    QTest::newRow("3725") << qint64(3725) << "1:02:05";
    QTest::newRow("36061") << qint64(36061) << "10:01:01";
    // A negative length, such as one a changed clock could produce, shows as zero and without a
    // sign.
    QTest::newRow("negative") << qint64(-5) << "0:00";
}

void TestModels::duration() {
    QFETCH(qint64, seconds);
    QFETCH(QString, expected);

    CallRecord record;
    record.seconds = seconds;
    QCOMPARE(record.duration(), expected);
}

void TestModels::callDecode_data() {
    // expected: the decoded record written back, or empty for none.
    QTest::addColumn<QVariant>("text");
    QTest::addColumn<QString>("expected");

    // The record that an empty object gives, and also the fixed order in which encode() writes its
    // keys.
    const QString answered0 = QStringLiteral(
        R"({"result":"answered","video":false,"dropIn":false,"seconds":0,"people":0})");
    QTest::newRow("empty object") << QVariant("{}") << answered0;
    QTest::newRow("nulls take defaults")
        << QVariant(R"({"result":null,"seconds":null,"people":null})") << answered0;
    // The keys come in another order than they are written back in, so reading must go by name.
    QTest::newRow("full")
        << QVariant(R"({"people":3,"seconds":125,"dropIn":true,"video":true,"result":"missed"})")
        << QStringLiteral(
               R"({"result":"missed","video":true,"dropIn":true,"seconds":125,"people":3})");
    // A flag counts as set just for a JSON true. Other types read as false and do not spoil the
    // record, unlike a wrong type in result, seconds or people in the rows below.
    QTest::newRow("flags only when true")
        << QVariant(R"({"video":1,"dropIn":"true"})") << answered0;
    QTest::newRow("no text") << QVariant() << QString();
    QTest::newRow("not JSON") << QVariant("call ended") << QString();
    QTest::newRow("array") << QVariant("[]") << QString();
    QTest::newRow("result not text") << QVariant(R"({"result":5})") << QString();
    QTest::newRow("seconds as text") << QVariant(R"({"seconds":"12"})") << QString();
    // A number alone is not enough: 1.5 is refused as a whole record and not cut down to 1.
    QTest::newRow("seconds fraction") << QVariant(R"({"seconds":1.5})") << QString();
    QTest::newRow("people not integer") << QVariant(R"({"people":true})") << QString();
}

void TestModels::callDecode() {
    QFETCH(QVariant, text);
    QFETCH(QString, expected);

    const auto record = CallRecord::decode(optText(text));
    QCOMPARE(record.has_value(), !expected.isEmpty());
    if (record) {
        QCOMPARE(record->encode(), expected);
        // Decoding what was encoded must give the same record again, so nothing is lost in the
        // stored text.
        QCOMPARE(CallRecord::decode(record->encode()), record);
    }
    // A call item reads its record from the body; other kinds have none.
    Message m(QStringLiteral("x"), QStringLiteral("peer"), false, QStringLiteral("call"), 1,
              MessageStatus::received, QStringLiteral("peer"), optText(text));
    QCOMPARE(m.call(), record);
    // The body is unchanged, so it is the kind alone that makes call() give none now.
    m.kind = QStringLiteral("text");
    QVERIFY(!m.call());
}

void TestModels::callLabel_data() {
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("dropIn");
    QTest::addColumn<bool>("group");
    QTest::addColumn<bool>("outgoing");
    QTest::addColumn<QString>("expected");

    // The same result reads differently on the two sides: the caller gets "no answer", and the
    // device that was called gets a missed call in the next row.
    QTest::newRow("unanswered out")
        << "unanswered" << false << false << false << true << "Voice call, no answer";
    QTest::newRow("unanswered in")
        << "unanswered" << false << false << false << false << "Missed voice call";
    QTest::newRow("answered group video in")
        << "answered" << true << false << true << false << "Incoming group video call";
    QTest::newRow("answered out") << "answered" << false << false << false << true
                                  << "Outgoing voice call";
    QTest::newRow("declined drop-in")
        << "declined" << false << true << false << false << "Declined drop-in";
    // A drop-in is named as such whatever the group and video flags say; the direction still
    // shows.
    QTest::newRow("drop-in ignores group and video")
        << "answered" << true << true << true << true << "Outgoing drop-in";
    QTest::newRow("unanswered drop-in out")
        << "unanswered" << false << true << false << true << "Drop-in, no answer";
    // Declined names no direction: this outgoing call reads the same way an incoming one would, as
    // the drop-in above does.
    QTest::newRow("declined out") << "declined" << false << false << false << true
                                  << "Declined voice call";
    QTest::newRow("unreachable video out")
        << "unreachable" << true << false << false << true << "Video call, not reachable";
    QTest::newRow("unreachable drop-in out")
        << "unreachable" << false << true << false << true << "Drop-in, not reachable";
    // Marked outgoing and still "missed": this result, too, is worded without regard to the
    // direction.
    QTest::newRow("missed group voice")
        << "missed" << false << false << true << true << "Missed group voice call";
    // A result nobody knows falls back to the wording of an answered call, so an item with a new
    // kind of result still gets a label.
    QTest::newRow("unknown result")
        << "exploded" << true << false << false << false << "Incoming video call";
}

void TestModels::callLabel() {
    QFETCH(QString, result);
    QFETCH(bool, video);
    QFETCH(bool, dropIn);
    QFETCH(bool, group);
    QFETCH(bool, outgoing);
    QFETCH(QString, expected);

    CallRecord record;
    record.result = result;
    record.video = video;
    record.dropIn = dropIn;
    QCOMPARE(record.label(group, outgoing), expected);
}

void TestModels::messageOpDecode_data() {
    // expected: "op|target|emoji|text" with "-" for none, or empty when the text is no op.
    QTest::addColumn<QVariant>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("react") << QVariant(R"({"op":"react","target":"m1","emoji":"👍"})")
                           << "react|m1|👍|-";
    // An empty emoji is present and means "taken back". It shows as nothing between the bars,
    // where an absent one would show as "-".
    QTest::newRow("reaction taken back")
        << QVariant(R"({"op":"react","target":"m1","emoji":""})") << "react|m1||-";
    QTest::newRow("edit") << QVariant(R"({"target":"m2","text":"fixed","op":"edit"})")
                          << "edit|m2|-|fixed";
    // Null in an optional field counts as absent. A wrong type there, as in the two rows below,
    // makes the whole text no op.
    QTest::newRow("null fields are absent")
        << QVariant(R"({"op":"read","target":"m3","emoji":null,"text":null})") << "read|m3|-|-";
    QTest::newRow("emoji not text")
        << QVariant(R"({"op":"react","target":"x","emoji":5})") << QString();
    QTest::newRow("text not text")
        << QVariant(R"({"op":"edit","target":"x","text":[1]})") << QString();
    // Both op and target are required; without either there would be nothing to do or nothing to
    // do it to.
    QTest::newRow("no target") << QVariant(R"({"op":"delete"})") << QString();
    QTest::newRow("op not text") << QVariant(R"({"op":1,"target":"x"})") << QString();
    QTest::newRow("not an object") << QVariant(R"(["op","target"])") << QString();
    QTest::newRow("not JSON") << QVariant("{op: delete}") << QString();
    QTest::newRow("none") << QVariant() << QString();
}

void TestModels::messageOpDecode() {
    QFETCH(QVariant, text);
    QFETCH(QString, expected);

    const auto op = MessageOp::decode(optText(text));
    QCOMPARE(op.has_value(), !expected.isEmpty());
    if (!op)
        return;
    const QString got =
        QStringList{op->op, op->target, op->emoji.value_or("-"), op->text.value_or("-")}.join('|');
    QCOMPARE(got, expected);
    // Encoded and read again, the op must be the same, including which of its optional fields are
    // absent.
    QCOMPARE(MessageOp::decode(op->encode()), op);
}

void TestModels::messageOpEncodeKeepsOrder() {
    // An absent emoji leaves its key out and is not written as null. Quotes and the line break in
    // the text must come out escaped, or the JSON would be broken.
    const MessageOp edit{"edit", "m1", std::nullopt, QStringLiteral("say \"hi\"\n")};
    QCOMPARE(edit.encode(), QStringLiteral(R"({"op":"edit","target":"m1","text":"say \"hi\"\n"})"));
    const MessageOp react{"react", "m1", QStringLiteral("👍"), std::nullopt};
    QCOMPARE(react.encode(), QStringLiteral(R"({"op":"react","target":"m1","emoji":"👍"})"));
}

void TestModels::groupFromWire_data() {
    // outcome: "none", "error", or the group as "name|version|members".
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("outcome");

    // The members come as b, a and end up as a, b, because parsing into a QJsonObject sorts the
    // keys. Keeping the sender's order takes the text as well, as at the end of groupFromWire().
    QTest::newRow("full")
        << R"({"id":"g_1","name":"Team","members":{"b":"Bo","a":"Al"},"version":1700000000123})"
        << "Team|1700000000123|a=Al;b=Bo";
    QTest::newRow("defaults") << R"({"id":"g_1","members":{}})"
                              << "Group|0|";
    QTest::newRow("null name and version")
        << R"({"id":"g_1","name":null,"members":{"a":"Al"},"version":null})"
        << "Group|0|a=Al";
    // A member's name that is not text is turned into text, so one odd entry does not cost the
    // whole group; an object becomes its compact JSON.
    QTest::newRow("members made text")
        << R"({"id":"g_1","name":"T","members":{"a":5,"b":true,"c":null,"d":{"x":1}}})"
        << R"(T|0|a=5;b=true;c=null;d={"x":1})";
    // Without an id that starts with g_ or without a map of members, the value is no group at all,
    // and the result is none without an error.
    QTest::newRow("id without g_") << R"({"id":"x_1","members":{}})"
                                   << "none";
    QTest::newRow("id not text") << R"({"id":7,"members":{}})"
                                 << "none";
    QTest::newRow("members missing") << R"({"id":"g_1","name":"T"})"
                                     << "none";
    QTest::newRow("members a list") << R"({"id":"g_1","members":["a"]})"
                                    << "none";
    QTest::newRow("not an object") << R"(["g_1"])"
                                   << "none";
    // Here id and members are fine, so it is a group, but one with a damaged field. That is an
    // error and not "none"; a null in the same place would have taken the default.
    QTest::newRow("name a number") << R"({"id":"g_1","name":5,"members":{}})"
                                   << "error";
    QTest::newRow("version text") << R"({"id":"g_1","members":{},"version":"1"})"
                                  << "error";
    QTest::newRow("version fraction") << R"({"id":"g_1","members":{},"version":1.5})"
                                      << "error";
}

void TestModels::groupFromWire() {
    QFETCH(QString, json);
    QFETCH(QString, outcome);

    // Wrapped into a list of one so that at(0) gives the value as a QJsonValue whether the row
    // holds an object or a list.
    const QJsonValue value =
        QJsonDocument::fromJson(QByteArray('[' + json.toUtf8() + ']')).array().at(0);
    if (outcome == QLatin1String("error")) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Group::fromWire(value));
        return;
    }
    const auto group = Group::fromWire(value);
    QCOMPARE(group.has_value(), outcome != QLatin1String("none"));
    if (!group)
        return;
    QCOMPARE(QStringLiteral("%1|%2|%3")
                 .arg(group->name)
                 .arg(group->version)
                 .arg(membersText(group->members)),
             outcome);
    QVERIFY(!group->left);
    // What this device sends reads back as the same group, members in the same order.
    const WireJson sent = group->toWire();
    // The parsed value alone would give the members sorted; memberOrderIn() takes their order from
    // the text that was sent.
    QCOMPARE(Group::fromWire(sent.value(), memberOrderIn(sent.text(), {})), group);
}

void TestModels::groupRowKeepsMemberOrder() {
    QTemporaryDir dir;
    Database db(dir.filePath("c.db"));
    Group g;
    g.id = QStringLiteral("g_00ff");
    g.name = QStringLiteral("Trip \"2024\"");
    // Not in alphabetical order, and with quotes, a comma and braces in ids and names. Sorting
    // would show, and so would a scan of the stored text that took such a character for the end of
    // an entry.
    g.members.insert(QStringLiteral("zed"), QStringLiteral("Zed"));
    g.members.insert(QStringLiteral("a\"b,c"), QStringLiteral("Quote, comma"));
    g.members.insert(QStringLiteral("mia"), QStringLiteral("Mía {x}"));
    g.members.insert(QStringLiteral("bob"), QStringLiteral("Bob"));
    g.version = 1700000000999;
    g.left = true;

    db.insert(QStringLiteral("groups"), g.toRow());
    const Group back = Group::fromRow(db.first(QStringLiteral("groups")));
    QCOMPARE(back, g);
    // Compares the order by itself, so the test does not depend on whether operator== takes it
    // into account.
    QCOMPARE(back.members.keys(), g.members.keys());
}

void TestModels::groupRowWithDamagedMembersFails() {
    Row row = Group{}.toRow();
    // Valid JSON, but a list. From the wire that means "no group"; in the device's own table it is
    // damage and has to throw, not give a group without members.
    row.set(QStringLiteral("members"), QStringLiteral("[\"not a map\"]"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, Group::fromRow(row));
}

void TestModels::deliveryState_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QVariant>("relayId");
    QTest::addColumn<QString>("storedAgain");

    // The stored text is the state, a colon and the relay's id, and fromStored() takes the two
    // apart.
    QTest::newRow("relayed with relay") << "relayed:abc"
                                        << "relayed" << QVariant("abc") << "relayed:abc";
    QTest::newRow("relayed alone") << "relayed"
                                   << "relayed" << QVariant() << "relayed";
    // The split is at the first colon: "relayed:a:b" gives the id "a:b". Splitting at the last
    // would give the state "relayed:a".
    QTest::newRow("relay id with colon") << "relayed:a:b"
                                         << "relayed" << QVariant("a:b") << "relayed:a:b";
    // An empty id is no id, so the colon goes as well when the state is written back: "relayed:"
    // becomes "relayed".
    QTest::newRow("empty relay id") << "relayed:"
                                    << "relayed" << QVariant() << "relayed";
    QTest::newRow("done") << "done"
                          << "done" << QVariant() << "done";
    QTest::newRow("pending") << "pending"
                             << "pending" << QVariant() << "pending";
    QTest::newRow("failed") << "failed"
                            << "failed" << QVariant() << "failed";
}

void TestModels::deliveryState() {
    QFETCH(QString, stored);
    QFETCH(QString, state);
    QFETCH(QVariant, relayId);
    QFETCH(QString, storedAgain);

    const Delivery d = Delivery::fromStored("m1", "r1", stored);
    QCOMPARE(d.messageId, QStringLiteral("m1"));
    QCOMPARE(d.recipientId, QStringLiteral("r1"));
    QCOMPARE(d.state, state);
    QCOMPARE(d.relayId, optText(relayId));
    QCOMPARE(d.storedState(), storedAgain);
}

void TestModels::contactRow_data() {
    QTest::addColumn<QString>("keyCase");
    QTest::addColumn<bool>("keyKept");

    // A contact's id is derived from its public key, so a stored key can be checked against the id
    // in the same row.
    QTest::newRow("own key") << "own" << true;
    // A well-formed key, but its digest gives another id. It must be dropped, or the contact would
    // be tied to another device's key.
    QTest::newRow("another device's key") << "foreign" << false;
    QTest::newRow("not a key") << "garbage" << false;
    QTest::newRow("no key") << "none" << false;
}

void TestModels::contactRow() {
    QFETCH(QString, keyCase);
    QFETCH(bool, keyKept);

    const QByteArray key = newPublicKey();
    QTemporaryDir dir;
    Database db(dir.filePath("c.db"));

    Contact c;
    // Makes the id fit this key. The foreign case below uses a second fresh key, which does not
    // match it.
    c.id = deviceIdOf(key);
    c.name = QStringLiteral("Ana's laptop");
    c.host = QStringLiteral("192.168.1.20");
    c.port = 53530;
    c.lastSeen = 1700000000456;
    c.allowDropIn = true;
    c.canDropIn = false;
    if (keyCase == QLatin1String("own"))
        c.publicKey = key;
    else if (keyCase == QLatin1String("foreign"))
        c.publicKey = newPublicKey();

    Row row = c.toRow();
    if (c.publicKey) {
        const QByteArray text = row.value("public_key").toString().toLatin1();
        // 32 bytes make 44 base64 characters with one "=" at the end; the stored form leaves that
        // out, which gives 43.
        QCOMPARE(text.size(), 43);
        QCOMPARE(QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding), *c.publicKey);
    } else {
        QVERIFY(!row.value("public_key").isValid());
    }
    // Contact::toRow() cannot produce such a text from a key, so it is put straight into the row,
    // as damage in the file would leave it.
    if (keyCase == QLatin1String("garbage"))
        row.set(QStringLiteral("public_key"), QStringLiteral("not-a-key!"));
    db.insert(QStringLiteral("contacts"), row);

    const Contact back = Contact::fromRow(db.first(QStringLiteral("contacts")));
    QCOMPARE(back.publicKey.has_value(), keyKept);
    if (keyKept)
        QCOMPARE(*back.publicKey, key);
    Contact expected = c;
    // A refused key costs the contact nothing else: name, host, port and the other fields must
    // still come back.
    expected.publicKey = keyKept ? std::optional(key) : std::nullopt;
    QCOMPARE(back, expected);

    // Columns a damaged or older row leaves empty read as "never seen" and "no port".
    Row sparse;
    sparse.set("id", c.id);
    sparse.set("name", c.name);
    sparse.set("last_seen", QVariant());
    // Ports end at 65,535, so 70,000 must read as none and not be cut down to 16 bits, which would
    // give 4464.
    sparse.set("port", QVariant::fromValue<qint64>(70000));
    const Contact bare = Contact::fromRow(sparse);
    QCOMPARE(bare.lastSeen, qint64(0));
    QVERIFY(!bare.port);
    // This row has no columns for the key and the two drop-in flags at all; missing ones read as
    // no key and as false.
    QVERIFY(!bare.publicKey);
    QVERIFY(!bare.allowDropIn && !bare.canDropIn);
}

void TestModels::messageRowRoundTrip_data() {
    QTest::addColumn<Message>("message");

    QTest::newRow("every field") << fullMessage();
    QTest::newRow("only required")
        << Message(QStringLiteral("m2"), QStringLiteral("peer"), false, QStringLiteral("text"), -1,
                   MessageStatus::received, std::nullopt, std::nullopt);
    // Sender id and body are given as null QStrings. They are present, so they have to come back
    // from the database as empty texts and not as none.
    Message emptyTexts(QStringLiteral("m3"), QStringLiteral("peer"), false, QStringLiteral("text"),
                       0, MessageStatus::delivered, QString(), QString());
    emptyTexts.setTtl(30);
    QTest::newRow("empty texts stay texts") << emptyTexts;
}

void TestModels::messageRowRoundTrip() {
    QFETCH(Message, message);

    const Row row = message.toRow();
    // Checks the order as well as the names. It is the row form's own order and not that of the
    // table made in Database.
    QCOMPARE(row.columns(),
             QStringList({"id", "peer_id", "outgoing", "kind", "ts", "status", "sender_id",
                          "sender_name", "body", "file_name", "file_path", "file_size", "mime",
                          "read", "reply_to", "ttl"}));
    QCOMPARE(row.value("status").toString(), statusName(message.status));
    // Flags go into the row as the qint64 1 or 0; insert() above would refuse a bool.
    QCOMPARE(row.value("outgoing"), QVariant::fromValue<qint64>(message.outgoing ? 1 : 0));

    QTemporaryDir dir;
    Database db(dir.filePath("c.db"));
    db.insert(QStringLiteral("messages"), row);
    const Message back = Message::fromRow(db.first(QStringLiteral("messages")));
    compareStored(back, message);
}

void TestModels::messageRowWithUnknownStatusFails() {
    Row row = fullMessage().toRow();
    row.set(QStringLiteral("status"), QStringLiteral("sent"));
    // Written out with try and catch because the text of the error is checked too: it has to quote
    // the status it did not know.
    try {
        Message::fromRow(row);
        QFAIL("an unknown status was accepted");
    } catch (const std::runtime_error &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains("\"sent\""), e.what());
    }
}

void TestModels::messageReaderTypedFormsMatchVariants_data() {
    QTest::addColumn<QVariant>("value");

    QTest::newRow("null") << QVariant();
    QTest::newRow("zero") << QVariant::fromValue<qint64>(0);
    QTest::newRow("one") << QVariant::fromValue<qint64>(1);
    // A flag column may hold a number other than 0 and 1. Both ways of reading have to agree on
    // whether 2 counts as set.
    QTest::newRow("two") << QVariant::fromValue<qint64>(2);
    QTest::newRow("negative") << QVariant::fromValue<qint64>(-7);
    QTest::newRow("past 32 bits") << QVariant::fromValue<qint64>(5'000'000'000LL);
    QTest::newRow("null text") << QVariant(QString());
    QTest::newRow("empty text") << QVariant(QStringLiteral(""));
    QTest::newRow("digits") << QVariant(QStringLiteral("42"));
    // Text can stand in an integer column, and how spaces around the digits are treated depends on
    // the parser, so both ways must treat them alike.
    QTest::newRow("digits with spaces") << QVariant(QStringLiteral(" 1 "));
    // Fits the status column alone. For most other values that column makes finish() throw, and
    // then the two error texts are compared.
    QTest::newRow("status name") << QVariant(QStringLiteral("received"));
    QTest::newRow("words") << QVariant(QStringLiteral("Grüße 👋"));
}

// The store hands texts and integers to the typed forms and everything else to set(): for every
// column, each typed form must leave exactly what set() leaves for the same value.
void TestModels::messageReaderTypedFormsMatchVariants() {
    QFETCH(QVariant, value);
    const Row base = fullMessage().toRow();
    // Fills every column but one from the full message, then hands over the tested value by set()
    // or by the typed form that fits it. Returns the error of finish(), or an empty text if there
    // was none.
    const auto read = [&](int column, bool typed, Message &m) -> QString {
        MessageReader reader(m);
        for (int i = 0; i < base.size(); ++i) {
            // The tested column is skipped here so that it is set once, and an earlier value
            // cannot hide a typed form that sets nothing.
            if (i != column)
                reader.set(i, base.value(MessageReader::columns().at(i)));
        }
        if (!typed)
            reader.set(column, value);
        else if (!value.isValid())
            reader.setNull(column);
        else if (value.typeId() == QMetaType::LongLong)
            reader.setInteger(column, value.toLongLong());
        else
            reader.setText(column, value.toString());
        try {
            reader.finish();
        } catch (const std::runtime_error &e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    for (int column = 0; column < MessageReader::columns().size(); ++column) {
        // Fresh messages for each column, so that nothing is left over from the round before.
        Message generic;
        Message typed;
        const QString genericError = read(column, false, generic);
        // Both ways must fail alike, with the same text, or both succeed; the messages are
        // compared just when they succeeded.
        QCOMPARE(read(column, true, typed), genericError);
        if (genericError.isEmpty())
            compareStored(typed, generic);
    }
}

void TestModels::messageReaderUnsetColumnsReadAsNull() {
    Row row;
    // The row to compare with: every column is there but NULL, apart from the id and the status
    // that follow.
    for (const QString &column : MessageReader::columns())
        row.set(column, QVariant());
    row.set(QStringLiteral("id"), QStringLiteral("m1"));
    row.set(QStringLiteral("status"), QStringLiteral("received"));
    const Message expected = Message::fromRow(row);
    QVERIFY(!expected.read); // a NULL read column is not a 1

    Message m = fullMessage(); // every stored field set, so each must be cleared
    m.deleted = true;
    m.deliveredCount = 3;
    MessageReader reader(m);
    // Two columns are given, status before id, so the reader must not depend on the order of the
    // calls. finish() then has to clear the stored fields that were not given, or a message used
    // again would keep old values.
    reader.setText(int(MessageReader::columns().indexOf("status")), QStringLiteral("received"));
    reader.setText(int(MessageReader::columns().indexOf("id")), QStringLiteral("m1"));
    reader.finish();
    compareStored(m, expected);
    // Live fields are not the reader's.
    QVERIFY(m.deleted);
    QCOMPARE(m.deliveredCount, 3);

    // Without a status column the status is unknown.
    Message none;
    // Its status is not given at all, which must fail as an unknown name does and not leave the
    // default in place.
    MessageReader empty(none);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, empty.finish());
}

void TestModels::orderedMapKeepsInsertionOrder() {
    OrderedMap<QString, int> map;
    map.insert("c", 1);
    map.insert("a", 2);
    map.insert("b", 3);
    // The key keeps its place between c and b; removing and inserting it, as done with c below, is
    // what moves a key to the end.
    map.insert("a", 20); // replaced in place
    QCOMPARE(map.keys(), QStringList({"c", "a", "b"}));
    QCOMPARE(map.value("a"), 20);
    // The result tells whether there was anything to remove, so the second try gives false.
    QVERIFY(map.remove("c"));
    QVERIFY(!map.remove("c"));
    map.insert("c", 4); // back at the end
    QCOMPARE(map.keys(), QStringList({"a", "b", "c"}));

    // A copy has its own index: changing one leaves the other as it was.
    OrderedMap<QString, int> copy = map;
    // Removing the first key moves b and c up in map. If the copy used the same index, its lookups
    // would now point at the wrong entries.
    map.remove("a");
    map["b"] = 30;
    QCOMPARE(copy.keys(), QStringList({"a", "b", "c"}));
    QCOMPARE(copy.value("b"), 3);
    QVERIFY(copy.find("a") != copy.end());
    copy.insert("a", 7);
    // In the copy a becomes 7 in place, b is still 3 although map has 30 by now, and c is 4.
    QCOMPARE(copy.values(), QList<int>({7, 3, 4}));
    QCOMPARE(map.keys(), QStringList({"b", "c"}));
    QVERIFY(!(map == copy));
}

QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
