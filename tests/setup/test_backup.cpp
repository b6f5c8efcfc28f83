// The backup file and the restore, across the real boundaries: the settings file, the SQLite
// database, files on disk, and a reader and writer of the format in Python that shares no code
// with the app.
#include "backup_fixture.h"

#include "conversation/backup_view.h"
#include "setup/backup.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <utility>

#include <sys/mount.h>
#include <sys/stat.h>

using namespace backup_testing;

namespace {

// The default passphrase of both Source::backup and Target::stage, so a test names a passphrase
// itself just when it wants a wrong one or calls Backup directly.
const QString kPass = QStringLiteral("correct horse battery");

// The path is only recorded, and nothing here looks at the disk. That lets Source store messages
// whose file is gone or lies outside the device. The recorded size stays 3 even when photo.jpg is
// made much larger.
Message fileMessage(const QString &id, const QString &conv, const QString &path) {
    Message m(id, conv, false, QStringLiteral("file"), 1700000000000, MessageStatus::received, conv,
              QString());
    m.setFileName(QFileInfo(path).fileName());
    m.setFilePath(path);
    m.setFileSize(3);
    return m;
}

// A device with something of everything a backup takes or leaves out.
struct Source : Device {
    // `attachment` is the size in bytes of photo.jpg, the one knob for how long the backup gets.
    // The default of 3 suits tests of content; tests of chunks pass more, such as 2500000, which
    // reaches past two chunks of 1048576 bytes.
    explicit Source(qint64 attachment = 3) {
        identity->rename("Ada's laptop");
        env.settings->setString("theme", "dark");
        env.settings->setBool("receipts", false);
        env.settings->setStringList("pinned", {"p1", "p2"});
        // From here to folder_syncs come settings that belong to the device and must stay out of a
        // backup. Each has a value, so that finding it missing later shows it was left out and not
        // that it was never there.
        env.settings->setString("lock_hash", "source-lock");
        env.settings->setString("relay_mode", "everyone");
        env.settings->setBool("web_enabled", true);
        env.settings->setString("folder_shares", "[1]");
        env.settings->setString("folder_syncs", "[2]");
        writeFile(files() + "/avatars/" + id() + ".png", "avatar");
        writeFile(files() + "/thumbs/t.png", "thumb");
        writeFile(files() + "/web-outbox/w.bin", "outbox");
        // The shared and incoming folders and a name ending in .part are never taken, unlike the
        // avatars, thumbs and web-outbox files written above. All of them still count in
        // Backup::filesSize.
        writeFile(files() + "/shared/s.bin", "share");
        writeFile(files() + "/incoming/i.bin", "incoming");
        writeFile(files() + "/half.bin.part", "partial");
        writeFile(files() + "/photo.jpg", seededBytes(attachment, 7));
        await(store->insertMessage(fileMessage("m-photo", "peer", files() + "/photo.jpg")));
        // This path lies in the files folder but no such file is written, so a restore onto
        // another device has to clear it. The next message's path is outside the folder and has to
        // come through unchanged.
        await(store->insertMessage(fileMessage("m-gone", "peer", files() + "/gone.jpg")));
        await(store->insertMessage(fileMessage("m-elsewhere", "peer", "/elsewhere/x.jpg")));
        Message text("m-text", "peer", true, "text", 1700000000001, MessageStatus::delivered,
                     std::nullopt, QStringLiteral("hello"));
        await(store->insertMessage(text));
    }

    // Makes the folder first, because Backup::create fails when it does not exist. A second call
    // with the same name replaces the earlier backup. A failure in create comes out of await as an
    // exception, which tests catch with failureOf.
    QString backup(bool includeFiles = true, const QString &name = "b.tolvia") {
        const QString out = dir.path() + "/Downloads/" + name;
        QDir().mkpath(QFileInfo(out).path());
        await(Backup::create(id(), includeFiles, identity->name, out, kPass, {}, store,
                             env.settings));
        return out;
    }
};

// A device that restores: its own identity and device-only settings, a file where the backup
// has one too, and one the backup does not have.
struct Target : Device {
    // Its values differ from the source's wherever both have a key, so a test can tell which side
    // won. relay_mode, web_enabled and folder_syncs are not set here: if one turns up after a
    // restore, it came from the backup.
    Target() {
        env.settings->setString("lock_hash", "target-lock");
        env.settings->setString("relay_cap_mb", "512");
        env.settings->setString("web_sessions", "[\"mine\"]");
        env.settings->setString("folder_shares", "[\"target\"]");
        env.settings->setString("theme", "light");
        writeFile(files() + "/photo.jpg", "target's own photo");
        writeFile(files() + "/mine.txt", "kept");
        await(store->insertMessage(fileMessage("t-own", "other", files() + "/mine.txt")));
    }
    // Throws when the backup is refused. On success the restore only waits in the staging folder;
    // the device's own data changes in apply().
    void stage(const QString &file, const QString &passphrase = kPass) {
        await(Backup::stageRestore(file, passphrase, {}, env.supportDir));
    }
    // Plays the next start of the app: the device is closed before its database and settings are
    // replaced. Afterwards a test has to call open() before it uses the store again. The result is
    // true when a restore was applied.
    bool apply() {
        close();
        return await(Backup::applyPendingRestore(env.supportDir, env.settings));
    }
    QString staging() const { return env.supportDir + "/restore_pending"; }
};

// An empty result means that nothing was thrown, so a test compares with QString() for success.
// Just exceptions derived from std::exception are turned into text; others pass through and end
// the test.
QString failureOf(const std::function<void()> &run) {
    try {
        run();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// What a start finds of a device: its files, its settings, and its messages with their
// attachment paths (the device's folder written as "<device>").
QMap<QString, QByteArray> deviceState(const QString &folder) {
    // The keys are kept apart by prefix: "files/..." for contents, "settings" for the whole
    // settings file and "path ..." for one message's attachment. Two devices in different folders
    // can then be compared with a single QCOMPARE, which covers missing and surplus entries as
    // well.
    QMap<QString, QByteArray> out;
    const QString support = folder + "/support";
    for (auto [path, bytes] : tree(support + "/files").asKeyValueRange())
        out.insert("files/" + path, bytes);
    // Going through QJsonObject puts the keys in sorted order, so two settings files with equal
    // values but another order of writing give the same bytes.
    QJsonObject settings = settingsFile(folder + "/settings.json");
    out.insert("settings", QJsonDocument(settings).toJson());
    const auto paths = filePaths(support + "/corvane.db");
    for (auto [id, path] : paths.asKeyValueRange())
        out.insert("path " + id, QString(path).replace(folder, "<device>").toUtf8());
    return out;
}

// What is left of restores and backups in a device's folder.
QStringList leftovers(const QString &folder) {
    // Names what is still there instead of returning a bool, so a failing comparison shows which
    // folder stayed. An empty list is the wanted result after any start.
    QStringList out;
    for (const char *name : {"restore_pending", "backup_work"}) {
        if (QFileInfo::exists(folder + "/support/" + name))
            out << name;
    }
    return out;
}

// A run of the child that starts a device (or makes a backup of it): its exit code (-1 when it
// was killed), the steps it passed, and its "up" line when the device came up.
struct ChildRun {
    // As the tests expect them: 0 when a restore was applied, 1 when there was none to apply, 2
    // when one failed and was undone, and -1 when the process was killed.
    int code = -1;
    QStringList steps;
    QString up;
    QString errors;
};

// Killing has to happen in a process of its own, since a kill inside the test would end the test
// too. The child prints one line for each step it passes, and their order and number let a later
// run be killed at step n.
ChildRun runChild(const QStringList &arguments) {
    QProcess child;
    child.start(QStringLiteral(BACKUP_APPLY_CHILD), arguments);
    child.waitForFinished(120000);
    ChildRun run;
    // exitCode() has a meaning only after a normal exit. A killed child reports CrashExit and
    // becomes -1, which no test takes for a finished run.
    run.code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    // A line starting with "up " is the child's report that the device came up; other lines with
    // text are steps. The empty piece that split leaves after the last newline is dropped, or it
    // would count as one step too many.
    for (const QString &line : QString::fromUtf8(child.readAllStandardOutput()).split('\n')) {
        if (line.startsWith("up "))
            run.up = line;
        else if (!line.isEmpty())
            run.steps << line;
    }
    run.errors = QString::fromUtf8(child.readAllStandardError());
    return run;
}

// A tmpfs of the test's own, gone with it.
struct OtherDisk {
    QString path;
    bool mounted = false;
    // Mounting needs rights the test may not have. A refusal is not an error here: `mounted` stays
    // false and the test that wanted the disk skips itself.
    explicit OtherDisk(const QString &at) : path(at) {
        QDir().mkpath(path);
        mounted = ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0,
                          "size=16m,mode=0700") == 0;
    }
    // Unmounts just what was mounted here. MNT_DETACH takes the file system out of the tree at
    // once, even if something still holds a file on it, so that the temporary folder around it can
    // be removed.
    ~OtherDisk() {
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
};

// Reads the frame by hand: 17 bytes of magic, four bytes of length with the highest first, then
// the header from byte 21. Length bytes 00 00 01 02 mean 258. Each byte goes through quint8 first,
// because a plain char of 0x80 or more may be negative and would spoil the upper bits.
QByteArray headerText(const QString &file) {
    const QByteArray bytes = readFile(file);
    const quint32 h = quint32(quint8(bytes[17])) << 24 | quint32(quint8(bytes[18])) << 16 |
                      quint32(quint8(bytes[19])) << 8 | quint32(quint8(bytes[20]));
    return bytes.mid(21, h);
}

} // namespace

// Qt Test runs a slot once for each row of its `_data` slot. A failed QCOMPARE or QVERIFY returns
// from the slot at once, so what must be undone in any case belongs in a destructor or in
// cleanup().
class TestBackup : public QObject {
    Q_OBJECT

private slots:
    // Runs after each row, failed ones too. The hooks capture locals of the test by reference; one
    // left set would be called in the next test with references to variables that no longer exist.
    void cleanup() { Backup::stepHook() = {}; }

    // Pins the bytes of the format. A change here would pass a round trip, since writer and reader
    // change together, but backups made before it could no longer be opened.
    void labelsAndFraming() {
        QCOMPARE(QByteArray(Backup::kCheckLabel), QByteArray("corvane-backup-check"));
        // sizeof counts the closing zero byte of the literal, hence the 1 taken off. The label's
        // length is checked apart from its text, because the QByteArray above stops at the first
        // zero byte.
        QCOMPARE(qsizetype(sizeof(Backup::kCheckLabel) - 1), 20);
        QCOMPARE(QByteArray(Backup::kChunkLabel), QByteArray("corvane-bkchunk"));
        QCOMPARE(qsizetype(sizeof(Backup::kChunkLabel) - 1), 15);
        // The additional data of a chunk is the label with the digit 1 for true or 0 for false
        // after it, as text and not as a byte of value 1 or 0.
        QCOMPARE(Backup::_aad(true), QByteArray("corvane-bkchunk1"));
        QCOMPARE(Backup::_aad(false), QByteArray("corvane-bkchunk0"));
        // Traced through: 00000002 is the length of the name, 6162 is "ab", and 0000000000000102
        // is the content's length 258 in eight bytes. Both lengths have their highest byte first.
        QCOMPARE(Backup::_entryHeader("ab", 258).toHex(), QByteArray("000000026162000000000000"
                                                                     "0102"));
        QCOMPARE(Backup::_u32(0x01020304).toHex(), QByteArray("01020304"));
        for (const char *key :
             {"folder_shares", "folder_syncs", "lock_hash", "relay_mode", "web_enabled"})
            QVERIFY2(Backup::_deviceOnly(key), key);
        // These must travel. Without key_seed and self_id a restored device would not take over
        // the identity of the one that made the backup.
        for (const char *key : {"key_seed", "self_id", "theme", "onboarded", "pinned"})
            QVERIFY2(!Backup::_deviceOnly(key), key);
    }

    // What a backup holds, as the independent reader sees it.
    void entriesAsTheReaderSeesThem_data() {
        QTest::addColumn<bool>("includeFiles");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("with files")
            << true
            << QStringList{"settings.json",   "corvane.db",         "files/avatars",
                           "files/photo.jpg", "files/thumbs/t.png", "files/web-outbox/w.bin"};
        // The avatar is taken even when the user leaves the files out; thumbs, web-outbox files
        // and attachments are not.
        QTest::newRow("without files")
            << false << QStringList{"settings.json", "corvane.db", "files/avatars"};
    }
    void entriesAsTheReaderSeesThem() {
        QFETCH(bool, includeFiles);
        QFETCH(QStringList, names);
        Source a;
        const QString file = a.backup(includeFiles);
        const QString out = a.dir.path() + "/read";
        const QJsonObject read = pyRead(file, kPass, out);
        QVERIFY(!read.isEmpty());
        QStringList got = entryNames(read);
        // The avatar's file name holds the device's id, which is not known when the rows are
        // written. Its entry is cut to "files/avatars" to match them; both lists are then sorted,
        // so the order of entries is not part of this check.
        for (QString &name : got) {
            if (name.startsWith("files/avatars/"))
                name = "files/avatars";
        }
        std::sort(got.begin(), got.end());
        std::sort(names.begin(), names.end());
        QCOMPARE(got, names);
        // Contents byte for byte, the database among them.
        QCOMPARE(readFile(out + "/files/avatars/" + a.id() + ".png"), QByteArray("avatar"));
        if (includeFiles)
            QCOMPARE(readFile(out + "/files/photo.jpg"), readFile(a.files() + "/photo.jpg"));
        // Compared by the attachment paths in both databases: the copy in the backup still has the
        // source's own paths. They are adapted when a restore is applied, not when the backup is
        // made.
        QCOMPARE(filePaths(out + "/corvane.db"), filePaths(a.env.supportDir + "/corvane.db"));
        const QJsonObject settings = settingsFile(out + "/settings.json");
        QCOMPARE(settings.value("key_seed").toString(), *a.env.settings->string("key_seed"));
        QCOMPARE(settings.value("theme").toString(), QString("dark"));
        QCOMPARE(settings.value("pinned").toArray(), (QJsonArray{"p1", "p2"}));
        for (const char *key :
             {"lock_hash", "relay_mode", "web_enabled", "folder_shares", "folder_syncs"})
            QVERIFY2(!settings.contains(key), key);
        // The header, with its keys in the order they are written.
        const QJsonObject header = read.value("header").toObject();
        QCOMPARE(header.value("id").toString(), a.id());
        QCOMPARE(header.value("name").toString(), QString("Ada's laptop"));
        QCOMPARE(header.value("files").toBool(), includeFiles);
        QCOMPARE(header.value("rounds").toInt(), 210000);
        QCOMPARE(header.value("filesDir").toString(), a.store->filesDir());
        QCOMPARE(header.value("salt").toString().size(), 24);
        QCOMPARE(header.value("prefix").toString().size(), 12);
        // The order is checked on the raw text, because a parsed QJsonObject no longer knows it.
        // Each search starts where the last key was found. A key that is missing or comes too
        // early gives -1, which is below `at` and fails.
        const QByteArray text = headerText(file);
        qsizetype at = 0;
        for (const char *key :
             {"\"v\"", "\"name\"", "\"id\"", "\"created\"", "\"files\"", "\"size\"", "\"salt\"",
              "\"check\"", "\"rounds\"", "\"prefix\"", "\"filesDir\""}) {
            const qsizetype found = text.indexOf(key, at);
            QVERIFY2(found >= at, key);
            at = found;
        }
        // Nothing of the making is left beside it.
        QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"b.tolvia"});
    }

    // The reader and writer agree on where chunks end.
    void chunkBoundary_data() {
        QTest::addColumn<qint64>("plaintext");
        QTest::addColumn<QList<int>>("chunks");
        // 2097152 is exactly 2 x 1048576. The second chunk is full and also the last one, and no
        // empty third chunk may follow it. One byte more has to give a third chunk of a single
        // byte.
        QTest::newRow("two full chunks") << qint64(2097152) << QList<int>{1048576, 1048576};
        QTest::newRow("one byte more") << qint64(2097153) << QList<int>{1048576, 1048576, 1};
    }
    void chunkBoundary() {
        QFETCH(qint64, plaintext);
        QFETCH(QList<int>, chunks);
        Source a(1500000);
        // The total also holds the settings, the database and the entry headers, whose size is not
        // known here. A first backup measures it, then the photo grows or shrinks by the
        // difference. If the first total were 1600000, the photo would become 1500000 + 2097152 -
        // 1600000 = 1997152 bytes. This works because nothing else changes size between the two
        // backups.
        const qint64 first =
            pyRead(a.backup(), kPass, a.dir.path() + "/r1").value("plaintext").toInteger();
        writeFile(a.files() + "/photo.jpg", seededBytes(1500000 + plaintext - first, 7));
        const QString file = a.backup();
        const QJsonObject read = pyRead(file, kPass, a.dir.path() + "/r2");
        QCOMPARE(read.value("plaintext").toInteger(), plaintext);
        QList<int> got;
        for (const QJsonValue &n : read.value("chunks").toArray())
            got << n.toInt();
        QCOMPARE(got, chunks);
        // The app's own reader has to accept the same boundary, not just the Python one.
        Target b;
        b.stage(file);
        QVERIFY(Backup::restorePending(b.env.supportDir));
    }

    // A device that restores takes over the identity, history and files of the one that made
    // the backup, and keeps what belongs to itself.
    void restoreOntoAnotherDevice() {
        Source a;
        const QString file = a.backup();
        // Peeking takes no passphrase: the header is readable text. `_offset` is added by peek and
        // tells where the first chunk begins, after the 21 fixed bytes and the header.
        const QJsonObject peeked = await(Backup::peek(file));
        QCOMPARE(peeked.value("id").toString(), a.id());
        QCOMPARE(peeked.value("_offset").toInteger(), 21 + headerText(file).size());

        Target b;
        const QString oldPhoto = readFile(b.files() + "/photo.jpg");
        b.stage(file);
        QVERIFY(Backup::restorePending(b.env.supportDir));
        // Nothing the app uses has changed before the next start.
        QCOMPARE(*b.env.settings->string("theme"), QString("light"));
        QCOMPARE(readFile(b.files() + "/photo.jpg"), QByteArray("target's own photo"));
        QVERIFY(b.apply());

        auto &s = *b.env.settings;
        QCOMPARE(*s.string("key_seed"), *a.env.settings->string("key_seed"));
        QCOMPARE(*s.string("self_id"), a.id());
        QCOMPARE(*s.string("theme"), QString("dark"));
        QCOMPARE(*s.boolean("receipts"), false);
        QCOMPARE(*s.stringList("pinned"), (QStringList{"p1", "p2"}));
        QCOMPARE(*s.boolean("onboarded"), true);
        // These four are device-only and keep the target's values. For folder_shares and lock_hash
        // the source had values of its own, so they also show that the target's were not
        // overwritten.
        QCOMPARE(*s.string("lock_hash"), QString("target-lock"));
        QCOMPARE(*s.string("relay_cap_mb"), QString("512"));
        QCOMPARE(*s.string("web_sessions"), QString("[\"mine\"]"));
        QCOMPARE(*s.string("folder_shares"), QString("[\"target\"]"));
        // The source had these three set and the target did not. A device-only key is left out
        // altogether, not filled in from the backup where the target has none.
        QVERIFY(!s.contains("relay_mode"));
        QVERIFY(!s.contains("web_enabled"));
        QVERIFY(!s.contains("folder_syncs"));

        QCOMPARE(readFile(b.files() + "/photo.jpg"), readFile(a.files() + "/photo.jpg"));
        // Files are merged: one that the backup does not have stays, and one that both have comes
        // from the backup. The history is replaced instead, so the message t-own, which pointed at
        // this file, is gone.
        QCOMPARE(readFile(b.files() + "/mine.txt"), QByteArray("kept"));
        QVERIFY(!QFileInfo::exists(b.files() + "/shared/s.bin"));
        QVERIFY(!QFileInfo::exists(b.files() + "/half.bin.part"));
        QVERIFY(!QFileInfo::exists(b.staging()));

        // Attachment paths point into this device's folder; one whose file did not come along
        // is cleared; one outside the old folder is left as it was.
        const auto paths = filePaths(b.env.supportDir + "/corvane.db");
        QCOMPARE(paths.value("m-photo"), b.files() + "/photo.jpg");
        QCOMPARE(paths.value("m-gone"), QString("NULL"));
        QCOMPARE(paths.value("m-elsewhere"), QString("/elsewhere/x.jpg"));
        QVERIFY(!paths.contains("t-own"));
        b.open();
        QCOMPARE(b.id(), a.id());
        // The four messages of the source: m-photo, m-gone, m-elsewhere and m-text.
        QCOMPARE(await(b.store->messages()).size(), 4);
        Q_UNUSED(oldPhoto);
    }

    // Onto a device that has none of the backup's files, every attachment that came along is
    // found in its new place.
    void restoreOntoAnEmptyDevice() {
        Source a;
        const QString file = a.backup();
        // A plain Device has no photo.jpg of its own, unlike Target. The path of m-photo can thus
        // be kept only because the file that came with the backup was found, not one that lay
        // there before.
        Device c;
        await(Backup::stageRestore(file, kPass, {}, c.env.supportDir));
        c.close();
        QVERIFY(await(Backup::applyPendingRestore(c.env.supportDir, c.env.settings)));
        const auto paths = filePaths(c.env.supportDir + "/corvane.db");
        QCOMPARE(paths.value("m-photo"), c.files() + "/photo.jpg");
        QCOMPARE(paths.value("m-gone"), QString("NULL"));
        QCOMPARE(readFile(c.files() + "/photo.jpg"), readFile(a.files() + "/photo.jpg"));
    }

    // Restoring onto the same folder changes no path.
    void restoreInPlaceKeepsPaths() {
        Source a;
        const QString file = a.backup();
        // This includes the path of m-gone, whose file does not exist. On another device it would
        // be cleared, but in the same folder it has to stay as it is.
        const auto before = filePaths(a.env.supportDir + "/corvane.db");
        await(Backup::stageRestore(file, kPass, {}, a.env.supportDir));
        a.close();
        QVERIFY(await(Backup::applyPendingRestore(a.env.supportDir, a.env.settings)));
        QCOMPARE(filePaths(a.env.supportDir + "/corvane.db"), before);
    }

    // A backup written by the independent writer, without "rounds", is restored.
    void restoreWhatTheIndependentWriterMade() {
        Source a;
        const QString db = a.dir.path() + "/copy.db";
        // The store is still open, so the copy is made through it instead of copying the database
        // file from under it.
        await(a.store->backupDatabaseTo(db));
        QJsonObject settings;
        // Every key is copied, the device-only ones too, so this backup holds settings that the
        // app's own writer would have left out.
        for (const QString &key : a.env.settings->keys())
            settings.insert(key, a.env.settings->value(key));
        const QString file = a.dir.path() + "/py.tolvia";
        // With "rounds" omitted, reader and writer both have to fall back to the same number, or
        // the passphrase would not open the file. "filesDir" is given, because the last check
        // needs the path of m-photo moved from the old folder to the new one.
        QVERIFY(pyWrite(
            file, kPass,
            QJsonObject{
                {"header", QJsonObject{{"id", a.id()}, {"filesDir", a.store->filesDir()}}},
                {"omit", QJsonArray{"rounds"}},
                {"entries",
                 QJsonArray{
                     QJsonObject{{"name", "settings.json"},
                                 {"text", QString::fromUtf8(QJsonDocument(settings).toJson())}},
                     QJsonObject{{"name", "corvane.db"}, {"path", db}},
                     QJsonObject{{"name", "files/photo.jpg"}, {"text", "from python"}},
                 }}}));
        Target b;
        b.stage(file);
        QVERIFY(b.apply());
        QCOMPARE(*b.env.settings->string("self_id"), a.id());
        QCOMPARE(readFile(b.files() + "/photo.jpg"), QByteArray("from python"));
        QCOMPARE(filePaths(b.env.supportDir + "/corvane.db").value("m-photo"),
                 b.files() + "/photo.jpg");
    }

    void peekTellsTheHeader_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        const QByteArray magic = Backup::kMagic;
        const auto withHeader = [&](const QByteArray &header) {
            return magic + Backup::_u32(quint32(header.size())) + header;
        };
        // The text around the name takes 11 bytes: 9 before the value and 2 after it. With 65536 -
        // 11 letters the header is exactly 65536 bytes long, the largest that is accepted.
        QByteArray big = "{\"name\":\"" + QByteArray(65536 - 11, 'x') + "\"}";
        QTest::newRow("header of 65536") << withHeader(big) << QString();
        // insert() puts one more letter at position 9, the start of the value. The header is still
        // valid JSON, so its length of 65537 is the only reason to refuse it.
        QTest::newRow("header of 65537")
            << withHeader(big.insert(9, 'x')) << QString("Not a Tolvia backup");
        QTest::newRow("wrong magic")
            << withHeader("{}").replace(0, 1, "X") << QString("Not a Tolvia backup");
        QTest::newRow("not an object") << withHeader("[1]") << QString("Not a Tolvia backup");
        // 17 bytes of magic and 2 more make 19, so the file stops in the middle of the header's
        // length.
        QTest::newRow("under 21 bytes")
            << magic + QByteArray(2, '\0') << QString("ended before its header");
    }
    void peekTellsTheHeader() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        TestDevice dir;
        const QString file = dir.path() + "/x.tolvia";
        writeFile(file, bytes);
        const QString got = failureOf([&] { await(Backup::peek(file)); });
        if (error.isEmpty())
            QCOMPARE(got, QString());
        else
            QVERIFY2(got.contains(error), qPrintable(got));
    }

    // Files that were changed, cut, put together or made up are refused before anything is
    // staged, and most before any key is derived.
    void hostileFilesAreRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        const QString damaged = "The backup is damaged";
        // The row's name is also the `kind` that the test below picks its damage by. A new name
        // needs a branch there, or no file would be written for it.
        for (const char *kind :
             {"removed chunk", "appended byte", "chunks swapped", "../x entry", "absolute entry",
              "files/../../x entry", "shared entry", "incoming entry", "name of 4097 bytes",
              "rounds of 10^12", "rounds of 0", "zero chunks", "header id of another device",
              "settings without a key seed", "database not whole", "database of an unknown version",
              "no end marker"})
            QTest::newRow(kind) << QString(kind) << damaged;
        QTest::newRow("header of 65537") << "header of 65537"
                                         << "Not a Tolvia backup";
        QTest::newRow("file under 21 bytes") << "file under 21 bytes"
                                             << "ended before";
    }
    void hostileFilesAreRefused() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        // A photo of 2500000 bytes gives more than two chunks. The cases that cut after the second
        // chunk or swap the first two rely on that.
        Source a(2500000);
        const QString made = a.backup();
        const QString db = a.dir.path() + "/copy.db";
        await(a.store->backupDatabaseTo(db));
        QJsonObject settings;
        for (const QString &key : a.env.settings->keys())
            settings.insert(key, a.env.settings->value(key));
        const auto text = [](const QString &name, const QByteArray &content) {
            return QJsonObject{{"name", name}, {"text", QString::fromUtf8(content)}};
        };
        const QJsonObject settingsEntry = text("settings.json", QJsonDocument(settings).toJson());
        const QJsonObject dbEntry{{"name", "corvane.db"}, {"path", db}};
        const QJsonObject header{{"id", a.id()}};
        const QString file = a.dir.path() + "/hostile.tolvia";
        // Fills in what a recipe leaves open with good parts: the real settings, a whole copy of
        // the database and the right id. Each case then differs from a backup that would be
        // accepted in one point, and it is that point which gets it refused.
        const auto write = [&](QJsonObject recipe, QJsonArray extra = {}) {
            if (!recipe.contains("entries")) {
                QJsonArray entries{settingsEntry, dbEntry};
                for (const QJsonValue &e : extra)
                    entries.append(e);
                recipe.insert("entries", entries);
            }
            if (!recipe.contains("header"))
                recipe.insert("header", header);
            QVERIFY(pyWrite(file, kPass, recipe));
        };
        QByteArray bytes = readFile(made);
        const qint64 offset = 21 + headerText(made).size();
        // On disk a chunk is its plaintext plus a tag, so whole chunks lie this many bytes apart
        // from `offset` on.
        const qint64 stored = Backup::kChunk + Backup::kTag;
        if (kind == "removed chunk") {
            // The cut falls on a chunk boundary, so both chunks left are whole and unchanged. What
            // has to be noticed is that the end is missing.
            writeFile(file, bytes.left(offset + 2 * stored));
        } else if (kind == "appended byte") {
            writeFile(file, bytes + "x");
        } else if (kind == "chunks swapped") {
            // Both chunks are full ones and so equally long; nothing else in the file moves. Each
            // is unchanged in itself and only stands in the wrong place.
            const QByteArray first = bytes.mid(offset, stored);
            bytes.replace(offset, stored, bytes.mid(offset + stored, stored));
            bytes.replace(offset + stored, stored, first);
            writeFile(file, bytes);
        } else if (kind == "../x entry") {
            write({}, {text("../x", "x")});
        } else if (kind == "absolute entry") {
            write({}, {text("/tmp/x", "x")});
        } else if (kind == "files/../../x entry") {
            write({}, {text("files/../../x", "x")});
        } else if (kind == "shared entry") {
            write({}, {text("files/shared/x", "x")});
        } else if (kind == "incoming entry") {
            write({}, {text("files/incoming/x", "x")});
        } else if (kind == "name of 4097 bytes") {
            write({}, {QJsonObject{{"nameHex", QString(QByteArray(4097, 'a').toHex())},
                                   {"text", "x"}}});
        } else if (kind == "rounds of 10^12") {
            write({{"header", QJsonObject{{"id", a.id()}, {"rounds", 1e12}}}});
        } else if (kind == "rounds of 0") {
            write({{"header", QJsonObject{{"id", a.id()}, {"rounds", 0}}}});
        } else if (kind == "zero chunks") {
            write({{"noBody", true}});
        } else if (kind == "header id of another device") {
            // The settings and database are still those of `a`, so the id in the readable header
            // contradicts what the file holds.
            write({{"header", QJsonObject{{"id", QString(32, 'f')}}}});
        } else if (kind == "settings without a key seed") {
            // The key is taken from a copy of the settings, and the database stays whole, so the
            // missing seed is the only difference.
            QJsonObject noSeed = settings;
            noSeed.remove("key_seed");
            write({{"entries",
                    QJsonArray{text("settings.json", QJsonDocument(noSeed).toJson()), dbEntry}}});
        } else if (kind == "database not whole") {
            QByteArray cut = readFile(db);
            cut.truncate(cut.size() / 2);
            write({{"entries", QJsonArray{settingsEntry, text("corvane.db", cut)}}});
        } else if (kind == "database of an unknown version") {
            // Changes the copy at `db`, which dbEntry names by its path. It has to be closed
            // before write() runs, because the writer reads the file only then.
            sqlite3 *handle = nullptr;
            sqlite3_open(QFile::encodeName(db).constData(), &handle);
            sqlite3_exec(handle, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
            sqlite3_close(handle);
            write({});
        } else if (kind == "no end marker") {
            write({{"noEnd", true}});
        } else if (kind == "header of 65537") {
            const QByteArray pad = "{\"name\":\"" + QByteArray(65537 - 11, 'x') + "\"}";
            writeFile(file, QByteArray(Backup::kMagic) + Backup::_u32(65537) + pad);
        } else if (kind == "file under 21 bytes") {
            writeFile(file, QByteArray(Backup::kMagic) + QByteArray(2, '\0'));
        }
        Target b;
        const QString got = failureOf([&] { b.stage(file); });
        QVERIFY2(got.contains(error), qPrintable(got));
        // Being refused must leave no trace: neither a restore that the next start would apply nor
        // a staging folder with part of one.
        QVERIFY(!Backup::restorePending(b.env.supportDir));
        QVERIFY(!QFileInfo::exists(b.staging()));
    }

    // The passphrase is checked before anything on disk changes; a right one replaces what was
    // staged before.
    void wrongPassphraseKeepsAStagedRestore() {
        // Two sources give two identities, so the id in the staged header tells which of the
        // backups is waiting.
        Source a, c;
        const QString fromA = a.backup();
        const QString fromC = c.backup();
        Target b;
        b.stage(fromA);
        // A snapshot of names and contents of the staged files. Comparing it after the wrong
        // passphrase shows that the second attempt did not touch any of them.
        const auto staged = tree(b.staging());
        QString got = failureOf([&] { b.stage(fromC, "not the passphrase"); });
        QCOMPARE(got, QString("That passphrase does not open this backup"));
        QCOMPARE(tree(b.staging()), staged);
        QVERIFY(Backup::restorePending(b.env.supportDir));
        b.stage(fromC);
        QCOMPARE(settingsFile(b.staging() + "/header.json").value("id").toString(), c.id());
        QVERIFY(b.apply());
        QCOMPARE(*b.env.settings->string("self_id"), c.id());
    }

    // A start after a restore that was killed at any step ends as an uninterrupted one does.
    void killedApplyResumes_data() {
        QTest::addColumn<QString>("step");
        for (const char *step : {"paths", "paths:noted", "files", "files:noted", "database",
                                 "database:noted", "opened", "settings", "committed"})
            QTest::newRow(step) << QString(step);
    }
    void killedApplyResumes() {
        QFETCH(QString, step);
        Source a;
        const QString file = a.backup();
        Target b;
        b.stage(file);
        b.close();
        // The same staged device twice: once applied without a break, once killed at the step
        // and started again.
        TestDevice whole, broken;
        copyTree(b.dir.path(), whole.path());
        copyTree(b.dir.path(), broken.path());
        const auto run = [](const QString &folder, const QString &killAt) {
            QProcess child;
            child.start(QStringLiteral(BACKUP_APPLY_CHILD), {folder, killAt});
            child.waitForFinished(120000);
            return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        };
        QCOMPARE(run(whole.path(), "none"), 0);
        // The -1 also proves that the step was reached. A step name that the apply never passes
        // would let the child end normally, and this line would fail.
        QCOMPARE(run(broken.path(), step), -1);
        // Killed once the mark was gone, the restore was whole: the next start only tidies.
        QCOMPARE(run(broken.path(), "none"), step == "committed" ? 1 : 0);

        // Both device folders are written as "<device>", so a path that still points into the
        // other folder shows up as a difference.
        QCOMPARE(deviceState(broken.path()), deviceState(whole.path()));
        QCOMPARE(leftovers(broken.path()), QStringList());
        QCOMPARE(leftovers(whole.path()), QStringList());
        QCOMPARE(deviceState(whole.path()).value("path m-photo"),
                 QByteArray("<device>/support/files/photo.jpg"));
    }

    // A restore that fails on the way, for a reason that would not go away by itself, leaves the
    // device as it was, says so, and lets the backup (or another) be staged again.
    void failedApplyLeavesTheDeviceAsItWas_data() {
        QTest::addColumn<QString>("failAt");
        for (const char *step : {"paths", "moved:photo.jpg", "files", "moved:corvane.db",
                                 "database", "opened", "settings"})
            QTest::newRow(step) << QString(step);
        // An empty name matches no step, so the hook never throws in this row. The failure is a
        // real one: a rename from one file system to another is refused.
        QTest::newRow("files folder on another disk") << QString();
    }
    void failedApplyLeavesTheDeviceAsItWas() {
        QFETCH(QString, failAt);
        Source a;
        const QString file = a.backup();
        Target b;
        const QString own = b.id();
        // Declared after `b`, so it is destroyed first: the disk is unmounted before the device's
        // temporary folder around it is removed.
        std::unique_ptr<OtherDisk> disk;
        if (failAt.isEmpty()) {
            // The files folder is a link to another file system, where nothing can be renamed
            // into from the staging folder.
            disk = std::make_unique<OtherDisk>(b.dir.path() + "/other-disk");
            if (!disk->mounted)
                QSKIP("no tmpfs can be mounted here");
            copyTree(b.files(), disk->path);
            QDir(b.files()).removeRecursively();
            QVERIFY(QFile::link(disk->path, b.files()));
        }
        b.stage(file);
        b.close();
        const auto before = deviceState(b.dir.path());
        // Guards the comparison below. If the files behind the link were not listed, `before` and
        // the state afterwards would both lack them and still compare as equal.
        QVERIFY(before.contains("files/mine.txt"));
        bool failed = false;
        // Throws the first time the step is passed and not again: std::exchange sets `failed` and
        // returns its old value. Whatever passes the same step later, such as the undoing, goes
        // through undisturbed.
        Backup::stepHook() = [failAt, &failed](const QString &step) {
            if (step == failAt && !std::exchange(failed, true))
                throw std::runtime_error("No space left on device");
        };
        const QString got = failureOf(
            [&] { await(Backup::applyPendingRestore(b.env.supportDir, b.env.settings)); });
        Backup::stepHook() = {};
        QVERIFY2(got.contains("this device is as it was before"), qPrintable(got));
        QCOMPARE(deviceState(b.dir.path()), before);
        QCOMPARE(leftovers(b.dir.path()), QStringList());
        QCOMPARE(*b.env.settings->string("self_id"), own);
        b.open();
        QCOMPARE(b.id(), own);
        // The one message is the target's own t-own, so the history has come back along with the
        // settings and files.
        QCOMPARE(await(b.store->messages()).size(), 1);

        b.stage(file);
        QVERIFY(Backup::restorePending(b.env.supportDir));
        // On another disk the same rename would fail again, so that row ends once staging works.
        // For the others the cause is gone, and the second attempt has to succeed.
        if (!failAt.isEmpty()) {
            QVERIFY(b.apply());
            QCOMPARE(*b.env.settings->string("self_id"), a.id());
        }
    }

    // The start that fails to apply a restore has no screen to say so on: the backup screen
    // says it the next time it opens, once, until a new attempt there replaces it; an apply
    // that does not fail leaves nothing to tell.
    void failedApplyIsToldOnTheBackupScreen() {
        Source a;
        const QString file = a.backup();
        Target b;
        // Plays one whole failed start: stage, close, fail at "database" and open again. The hook
        // is cleared before the device opens, and the returned text is what the backup screen is
        // expected to show.
        const auto failApply = [&] {
            b.stage(file);
            b.close();
            Backup::stepHook() = [](const QString &step) {
                if (step == "database")
                    throw std::runtime_error("No space left on device");
            };
            const QString got = failureOf(
                [&] { await(Backup::applyPendingRestore(b.env.supportDir, b.env.settings)); });
            Backup::stepHook() = {};
            b.open();
            return got;
        };
        const QString got = failApply();
        QVERIFY2(got.startsWith("No space left on device; this device is as it was before"),
                 qPrintable(got));
        {
            BackupView opened;
            QCOMPARE(opened.status(), "Could not restore the backup: " + got);
            QSignalSpy refused(&opened, &BackupView::notABackup);
            // Picking a file, even a missing one, is a new attempt, and it clears the old message.
            // The view answers later through its signal, so the status is read only after that
            // arrived.
            opened.pick(QUrl::fromLocalFile(b.dir.path() + "/missing.tolvia"));
            QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 60000);
            QCOMPARE(opened.status(), QString());
        }
        QCOMPARE(BackupView().status(), QString());

        // This second failure is not shown on any screen before the next restore succeeds. The
        // success has to remove the waiting message, or the screen would report a failure that no
        // longer holds.
        failApply();
        b.stage(file);
        QVERIFY(b.apply());
        QCOMPARE(BackupView().status(), QString());
    }

    // A start killed at any step of applying a restore, or of undoing one that failed: the next
    // start comes up with the device's own data or the restored data, whole, and nothing left.
    void killedStartComesUpWhole_data() {
        QTest::addColumn<QString>("failAt");
        QTest::newRow("applying") << QString();
        QTest::newRow("undoing") << QString("opened");
    }
    void killedStartComesUpWhole() {
        QFETCH(QString, failAt);
        Source a;
        const QString file = a.backup();
        Target b;
        b.stage(file);
        b.close();
        // Every run is on a copy, whose attachment paths still name the folder copied.
        TestDevice pristine;
        copyTree(b.dir.path(), pristine.path());
        // Taken from a copy, because the killed runs work on copies too. The paths in them still
        // name the folder of `b`, which deviceState does not replace in a copy; taken from `b`
        // itself they would read "<device>" and never match.
        const auto own = deviceState(pristine.path());
        // Adds the step at which the child's apply fails, if the row has one. The arguments before
        // it say where to kill, so a run can fail at one step and be killed at another while it
        // undoes.
        const auto withFailure = [&](QStringList arguments) {
            if (!failAt.isEmpty())
                arguments << failAt;
            return arguments;
        };
        TestDevice whole;
        copyTree(b.dir.path(), whole.path());
        const ChildRun full = runChild({whole.path(), "none"});
        QCOMPARE(full.code, 0);
        const auto restored = deviceState(whole.path());
        QCOMPARE(restored.value("path m-photo"), QByteArray("<device>/support/files/photo.jpg"));
        // Run without a kill to learn which steps there are. For "applying" it ends restored with
        // code 0; for "undoing" it ends with code 2 and the device's own data.
        TestDevice undone;
        copyTree(b.dir.path(), undone.path());
        const ChildRun uninterrupted = runChild(withFailure({undone.path(), "none"}));
        QCOMPARE(uninterrupted.code, failAt.isEmpty() ? 0 : 2);
        QVERIFY2(!uninterrupted.up.isEmpty(), qPrintable(uninterrupted.errors));
        QCOMPARE(deviceState(undone.path()), failAt.isEmpty() ? restored : own);

        const QStringList steps = uninterrupted.steps;
        // Without steps the loop below would not run once and the test would pass without having
        // killed anything.
        QVERIFY2(steps.size() > 12, qPrintable(steps.join(' ')));
        for (int n = 1; n <= steps.size(); ++n) {
            const QString at = QStringLiteral("killed at %1 (%2)").arg(n).arg(steps.at(n - 1));
            TestDevice broken;
            copyTree(b.dir.path(), broken.path());
            // The kill is given by number, "#1" being the first step passed. A name would not be
            // enough if applying and undoing pass a step of the same name.
            const ChildRun killed =
                runChild(withFailure({broken.path(), "#" + QString::number(n)}));
            QVERIFY2(killed.code == -1, qPrintable(at));
            // The next start gets no failure to run into. It may therefore finish the restore or
            // go back to the device's own data, depending on where the kill fell. Both are right,
            // but a mix of the two is not.
            const ChildRun next = runChild({broken.path(), "none"});
            QVERIFY2(!next.up.isEmpty(), qPrintable(at + ": " + next.errors));
            const auto state = deviceState(broken.path());
            QVERIFY2(state == restored || state == own, qPrintable(at));
            QVERIFY2(leftovers(broken.path()).isEmpty(),
                     qPrintable(at + ": " + leftovers(broken.path()).join(' ')));
        }
    }

    // The copy of the database a backup is made from stays inside the device's own folder,
    // where only its owner may look, and a kill that leaves it there is mended at the next start,
    // as is the staging folder of a restore killed while it was unpacked.
    void leftoversOfKilledWorkGoAtTheNextStart() {
        Source a;
        QTemporaryDir systemTemp;
        const QByteArray tmpdir = qgetenv("TMPDIR");
        // Points the system's temporary folder at an empty one of the test's own. Whatever the
        // backup put there would be seen, without the files of other programs in between.
        qputenv("TMPDIR", QFile::encodeName(systemTemp.path()));
        const QString work = a.env.supportDir + "/backup_work";
        QStringList inSystemTemp, copies;
        mode_t mode = 0;
        // Looks around in the middle of the backup, at "listed", while the copy of the database
        // exists. Afterwards it is gone, so the findings are kept in variables and checked once
        // create has returned.
        Backup::stepHook() = [&](const QString &step) {
            if (step != "listed")
                return;
            inSystemTemp = QDir(systemTemp.path())
                               .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            copies = tree(work).keys();
            struct stat st {};
            // The mask keeps the permission bits and drops the file type, so that the value can be
            // compared with 0700 as it stands.
            if (::stat(QFile::encodeName(work).constData(), &st) == 0)
                mode = st.st_mode & 07777;
        };
        a.backup();
        Backup::stepHook() = {};
        // A variable that was not set is different from one set to nothing: a null QByteArray
        // means it has to be removed again, not set to empty text.
        if (tmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpdir);
        QCOMPARE(inSystemTemp, QStringList());
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().endsWith("/corvane.db"), qPrintable(copies.first()));
        QCOMPARE(mode, mode_t(0700));
        QCOMPARE(tree(work).keys(), QStringList());

        const QString id = a.id();
        // The child opens the same folder, so the device is closed here first. Its id is read
        // beforehand for the comparison at the end.
        a.close();
        const ChildRun killed =
            runChild({a.dir.path(), "listed", "--backup", a.dir.path() + "/killed.tolvia"});
        QVERIFY2(killed.code == -1, qPrintable(killed.errors));
        QCOMPARE(tree(work).size(), 1);
        // A settings file that breaks off in the middle, as a kill during unpacking would leave
        // it. The next start must not take it for a restore to apply.
        writeFile(a.env.supportDir + "/restore_pending/data/settings.json", "{\"key_se");
        const ChildRun next = runChild({a.dir.path(), "none"});
        // Code 1 says that no restore was applied, and the line after it that the device came up
        // with its own id and its four messages.
        QCOMPARE(next.code, 1);
        QCOMPARE(next.up, "up " + id + " 4");
        QCOMPARE(leftovers(a.dir.path()), QStringList());
    }

    // A backup is opened again with its passphrase before it counts as made; one that does not
    // open is not kept, and an earlier backup of the same name stays as it was.
    void aBackupThatDoesNotOpenIsNotKept_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("error");
        QTest::newRow("a changed byte in a chunk") << "chunk"
                                                   << "The backup is damaged";
        QTest::newRow("a changed check") << "check"
                                         << "That passphrase does not open this backup";
        // The key is not derived again: a salt read back that is not the one it was derived with
        // would give a restore another key.
        QTest::newRow("a changed salt") << "salt"
                                        << "The backup is damaged";
    }
    void aBackupThatDoesNotOpenIsNotKept() {
        QFETCH(QString, damage);
        QFETCH(QString, error);
        Source a(300000);
        const QString out = a.backup();
        const QByteArray earlier = readFile(out);
        // The new backup grows under this hidden name in the same folder and gets its real name
        // only when it is whole. The name here has to match the one create uses, or the hook finds
        // nothing to change.
        const QString partial = QFileInfo(out).path() + "/.b.tolvia.part";
        bool damaged = false;
        // "written" lies between writing the file and opening it again, the one moment when damage
        // can be put in for the check to find.
        Backup::stepHook() = [&](const QString &step) {
            if (step != "written")
                return;
            QFile file(partial);
            if (!file.open(QIODevice::ReadWrite))
                return;
            const QByteArray bytes = file.readAll();
            // 100 bytes before the end is inside the last chunk, far behind the header. For the
            // other two cases `at` is moved to the first letter of the field's value.
            qint64 at = bytes.size() - 100;
            const bool inHeader = damage != "chunk";
            if (inHeader) {
                const QByteArray field = "\"" + damage.toUtf8() + "\":\"";
                at = bytes.indexOf(field) + field.size();
            }
            const char was = bytes.at(at);
            file.seek(at);
            // In the header one letter takes another's place, A becoming B and anything else A.
            // The JSON stays valid and as long as before, so just the value is wrong. In a chunk
            // all bits of the byte are turned, which always gives another byte.
            file.write(QByteArray(1, inHeader ? (was == 'A' ? 'B' : 'A') : char(~was)));
            damaged = true;
        };
        const QString got = failureOf([&] { a.backup(); });
        // Makes sure the hook did its work. If the partial file had not been found, the failure
        // below would have some other cause.
        QVERIFY(damaged);
        QVERIFY2(got.contains("did not open again") && got.contains(error), qPrintable(got));
        QCOMPARE(readFile(out), earlier);
        QCOMPARE(QDir(QFileInfo(out).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"b.tolvia"});
    }

    // The partial file is hidden until the backup is whole; a failure removes it and leaves an
    // earlier backup of the same name alone. A file that grows while it is read fails the
    // backup; one that vanished after the listing is left out.
    void createMends() {
        Source a;
        const QString out = a.backup();
        const QByteArray earlier = readFile(out);
        const QString partial = QFileInfo(out).path() + "/.b.tolvia.part";
        std::atomic<bool> partialSeen{false};
        const QString grows = a.files() + "/photo.jpg";
        // At "measured" the size of the photo has been taken but its content is not written yet.
        // The 4 bytes added make it 7 instead of 3, while an entry states its length before its
        // content, so create has to give up.
        Backup::stepHook() = [&](const QString &step) {
            if (step == "measured:files/photo.jpg") {
                partialSeen = QFileInfo::exists(partial);
                QFile file(grows);
                file.open(QIODevice::Append);
                file.write("more");
            }
        };
        QString got = failureOf([&] { a.backup(); });
        QVERIFY2(got.contains("changed while the backup was made"), qPrintable(got));
        QVERIFY(partialSeen);
        QCOMPARE(readFile(out), earlier);
        QCOMPARE(QDir(QFileInfo(out).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"b.tolvia"});

        // Here the file goes after the list was made but before its turn. Unlike one that grows,
        // it has no length promised yet, so it can be left out and the backup goes on.
        Backup::stepHook() = [&](const QString &step) {
            if (step == "listed")
                QFile::remove(a.files() + "/thumbs/t.png");
        };
        const QString second = a.backup(true, "c.tolvia");
        QVERIFY(
            !entryNames(pyRead(second, kPass, a.dir.path() + "/r")).contains("files/thumbs/t.png"));

        Backup::stepHook() = {};
        // Called directly and not through Source::backup, which would make the missing folder
        // itself.
        got = failureOf([&] {
            await(Backup::create(a.id(), true, "x", a.dir.path() + "/no/such/folder/x.tolvia",
                                 kPass, {}, a.store, a.env.settings));
        });
        QVERIFY2(got.startsWith("Could not create"), qPrintable(got));
    }

    void progressAndFilesSize() {
        // 3000000 bytes take more than one chunk, so progress has something to report between the
        // start and the end.
        Source a(3000000);
        QList<double> seen;
        const QString out = a.dir.path() + "/p.tolvia";
        await(Backup::create(
            a.id(), true, "x", out, kPass, [&](double f) { seen << f; }, a.store, a.env.settings));
        QVERIFY(!seen.isEmpty());
        // Equal values in a row are allowed, but a step back is not. For the restore further down
        // only the last value is checked, not the order.
        QVERIFY(std::is_sorted(seen.cbegin(), seen.cend()));
        QCOMPARE(seen.last(), 1.0);
        // Every file below the files folder, those a backup never takes as well.
        qint64 total = 0;
        for (const QByteArray &bytes : tree(a.files()))
            total += bytes.size();
        QCOMPARE(await(Backup::filesSize(a.store)), total);
        seen.clear();
        Target b;
        await(Backup::stageRestore(
            out, kPass, [&](double f) { seen << f; }, b.env.supportDir));
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.last(), 1.0);
    }
};

// The application object gives the timers, signals and child processes of the tests an event loop,
// without a display. The exit code comes from qExec and is not 0 when a test failed.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    TestBackup test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_backup.moc"
