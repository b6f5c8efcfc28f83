// Sharing with real devices in one process: an owner device with real shares on disk, a device
// that browses and moves files through the transfer queue over loopback HTTP with the real
// sealing, and a device of the test's own making for answers no real device gives.
#include "async.h"
#include "display_format.h"
#include "fake_owner.h"
#include "opened_stream_source.h"
#include "sharing/folder_sync.h"
#include "sharing/shares.h"
#include "sharing/shares_view.h"
#include "sharing/transfers_model.h"
#include "test_devices.h"

#include <QAbstractItemModelTester>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
// Exercises folder sharing from both ends: an owner device gives out folders on disk, a second
// device lists, downloads, uploads and syncs them, and the checks read the resulting files, log
// lines, transfer states and model rows. Many tests build a Pair, call remote() to get the share
// as Bob sees it, queue work on Bob's hub and wait until the transfers settle. FakeOwner, Stranger
// and hand-built requests supply what an ordinary device would not send, and Silent keeps requests
// pending. kChunk is the step download offsets must fall on: 65536 is accepted for a file of that
// length, 1 is not.
constexpr qint64 kChunk = 65536;

// Makes the parent folders first, so a test can name a deep path without preparing it. Truncate
// replaces an existing file, which the resume test relies on to change f.bin under the same name.
// The bytes reach the disk when the QFile goes out of scope, before the caller's next step.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// QFile::setFileTime needs an open file, which a folder is not.
bool setModified(const QString &path, const QDateTime &when) {
    const qint64 ms = when.toMSecsSinceEpoch();
    // The first entry is the access time and the second the modification time, both set alike.
    // Milliseconds are split into whole seconds and the rest in nanoseconds: 1500 ms gives 1 s and
    // 500000000 ns. The split needs a date from 1970 on, because the remainder of a negative
    // number would be negative.
    const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000},
                               {ms / 1000, (ms % 1000) * 1000000}};
    // The path is taken in the file system's own encoding, and with flags 0 a link is followed to
    // its target. A failure comes back as false, so callers wrap the call in QVERIFY.
    return ::utimensat(AT_FDCWD, QFile::encodeName(path), times, 0) == 0;
}

// Gives an empty array both for an empty file and for one that cannot be opened. Comparing with
// non-empty bytes therefore proves that the file exists as well; a check for an empty or absent
// file needs QFileInfo beside it.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps the order of the listing, so a test about sorting can compare directly, while a test about
// which names appear sorts the result first.
QStringList namesOf(const QList<ShareEntry> &entries) {
    QStringList out;
    for (const auto &e : entries)
        out.append(e.name);
    return out;
}

// The outcome of a path check: the path, "outside" or another failure.
QString inside(const QString &root, const QString &relative) {
    try {
        // insidePath gives back a full path or throws FileError, so each table row ends in exactly
        // one of three forms: a path, "outside" or "error".
        return ShareHub::insidePath(root, relative);
    } catch (const FileError &e) {
        // The refusal is told from other failures by its exact wording. If that message is
        // reworded in the hub, the rows expecting "outside" report "error" instead.
        return QString::fromUtf8(e.what()) == QLatin1String("outside the share")
                   ? QStringLiteral("outside")
                   : QStringLiteral("error");
    }
}

// A server that takes connections and never answers: requests to it wait.
struct Silent {
    // Sockets taken from the server are its children, so they stay open until this object goes out
    // of scope. A test that uses it has to cancel its transfers, or be content to have them cut
    // off then.
    QTcpServer server;
    // Grows by one for each connection and is not shrunk when a client hangs up. Tests read its
    // size as the number of attempts that have reached the server so far, for example 4 after the
    // fourth try.
    QList<QTcpSocket *> held;
    Silent() {
        // Port 0 lets the system pick a free one; the tests read it back with serverPort() and
        // write it into the contact.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One newConnection signal may stand for several waiting connections, so the loop
            // empties the queue. Taking just one would leave the count in held behind the attempts
            // made.
            while (QTcpSocket *s = server.nextPendingConnection())
                held.append(s);
        });
    }
};

} // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the slot of the same name. The network is a member, so it is built once and outlives
// the nodes that the slots put on it. Within Pair the two devices come before the temporary folder
// and the share, so on the way out the folder is deleted while both devices still exist, which is
// why the destructor waits first.
class TestShares : public QObject {
    Q_OBJECT

    FakeDnsSdNetwork network;

    // The owner's folder share "Docs", given to everyone at `level`, with Bob knowing it.
    struct Pair {
        Node alice;
        Node bob;
        QTemporaryDir files;
        std::shared_ptr<FolderShare> docs;
        // The level defaults to view, under which uploads are refused; tests that upload pass
        // ShareLevel::add. The folder must exist before shareFolder is called, and setAccess needs
        // the share which that call returns.
        Pair(FakeDnsSdNetwork &net, ShareLevel level = ShareLevel::view)
            : alice(net, "a", "Alice"), bob(net, "b", "Bob") {
            meet({&alice, &bob});
            const QString folder = files.path() + "/Docs";
            QDir().mkpath(folder);
            docs = await(alice->shares().shareFolder(folder));
            await(alice->shares().setAccess(docs, level, {}));
        }
        // Runs before the members are destroyed, so the shared folder and the devices are still
        // there while the last transfers finish. The result of the wait is ignored: a transfer
        // that stays running delays the end of the test but does not fail it here.
        ~Pair() {
            eventually([&] { return idle(bob) && idle(alice); });
        }
        // Looks just for the running state. A queued, paused, failed or done transfer does not
        // hold up the end of a test.
        static bool idle(Node &n) {
            for (const auto &t : n->shares().transfers)
                if (t->state == DownloadState::running)
                    return false;
            return true;
        }
        // source is optional, and the dereference relies on docs being a folder share made from a
        // path, as the constructor does.
        QString root() const { return *docs->source; }
        // Asks Alice for her list again on each call, then picks the shared folder by id. Some
        // tests call it for that refresh alone and then read nearby themselves. If the folder is
        // not offered to Bob, an empty RemoteShare comes back, so a test that goes on with the
        // result needs the folder to be visible.
        RemoteShare remote() {
            await(bob->shares().refreshPeer(alice.id()));
            const auto list = bob->shares().nearby.value(alice.id());
            for (const auto &s : list)
                if (s.id == docs->id)
                    return s;
            return {};
        }
        // New transfers are appended to the queue, so the last one is the latest asked for. Null
        // means an empty queue. The shared pointer keeps the transfer readable after the hub has
        // dropped it from its list.
        std::shared_ptr<Download> last() const {
            return bob->shares().transfers.isEmpty() ? nullptr : bob->shares().transfers.last();
        }
        // Counts the states in which a transfer stops moving by itself. Failure and pause count
        // too, so a test that needs success must still check for done after waiting on this.
        bool settled(const std::shared_ptr<Download> &t) const {
            return t->state == DownloadState::done || t->state == DownloadState::failed ||
                   t->state == DownloadState::paused;
        }
    };

private slots:
    void pathRules_data();
    void pathRules();
    void listingRules();
    void storedForms_data();
    void storedForms();
    void storedListKeepsOrderAndStopsAtDamage();
    void levels();
    void ownShareOperations();
    void sharesReply();
    void listingSortsAndCaps();
    void fileOffsets();
    void uploadNames();
    void namesFit_data();
    void namesFit();
    void namesThatFitAreKeptWhole();
    void uploadChecks();
    void hiddenNamesAreNeverServed();
    void freeNameIsTakenInOneStep();
    void downloadResumesOnlyTheSameFile();
    void failureTable();
    void queueRunsTwoAtATime();
    void pauseAndResumeKeepTwo();
    void stopWhileWaiting();
    void stopSharingWhileServing();
    void downloadFolderWalksOnce();
    void hostileOwner();
    void noticeToNewPeople();
    void cleanUpEveryStart();
    void transfersModel();
    void namesFromPeersShowAsWritten();
    void transfersModelRowPerTransfer();
    void statusLines();
    void syncPairsModel();
    void browseModelFollowsHundredsQueued();
    void browseDatesCarryTheirYear();
    void largeFolderListsOffTheLoop();
};

// Each row gives a path as another device might send it and what must come of it. The expected
// path is relative to the share, and an empty one stands for the share's own folder.
void TestShares::pathRules_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected"); // a path below the share, "outside" or "error"
    QTest::newRow("the top") << ""
                             << "";
    QTest::newRow("a folder") << "a"
                              << "a";
    QTest::newRow("a file below") << "a/b.txt"
                                  << "a/b.txt";
    QTest::newRow("dot dot") << ".."
                             << "outside";
    // Resolves to the share's own folder, which the empty path may name, yet is refused: the top
    // cannot be reached by climbing to it.
    QTest::newRow("the top by dot dot") << "a/.."
                                        << "outside";
    // Climbs out of the share and comes back in by its name. The final place, share/a, exists and
    // is inside, so a check of the end point alone would let it through.
    QTest::newRow("out and back") << "a/../../share/a"
                                  << "outside";
    // Dot dot is allowed while the path stays below the top, and the result is the tidied path:
    // a/../file.txt becomes file.txt.
    QTest::newRow("in and up") << "a/../file.txt"
                               << "file.txt";
    QTest::newRow("absolute") << "/etc/passwd"
                              << "outside";
    // No file of this name exists, so "outside" rather than "error" shows that a colon is refused
    // before the disk is asked.
    QTest::newRow("a colon") << "c:a"
                             << "outside";
    QTest::newRow("a link out") << "out"
                                << "outside";
    QTest::newRow("through a link out") << "out/secret.txt"
                                        << "outside";
    // The link leads to share2, whose full path begins with the same letters as share. A
    // comparison of path beginnings without the separator would take it for a place inside.
    QTest::newRow("a prefix that is not a parent") << "sibling"
                                                   << "outside";
    // The way goes through out to the outside folder and through its link back into the share. The
    // target a/b.txt is inside, but one step on the way is not, so the whole path is refused.
    QTest::newRow("out through a link and back in") << "out/back/a/b.txt"
                                                    << "outside";
    // The result keeps the link's own name, inlink/b.txt, instead of the target's a/b.txt, so a
    // path continues to match what the listing called it.
    QTest::newRow("a link inside") << "inlink/b.txt"
                                   << "inlink/b.txt";
    // Accepted here because a is below the top, although a listing leaves such a link out to keep
    // a walk from going round.
    QTest::newRow("a link to an ancestor") << "a/deep/up"
                                           << "a/deep/up";
    // Unlike the link to an ancestor above, this one resolves to the share's folder itself, and
    // that counts as outside.
    QTest::newRow("a link to the top") << "top"
                                       << "outside";
    // An ordinary missing name must fail in another way than a refused one, which is why inside()
    // tells the two apart.
    QTest::newRow("not there") << "nothing"
                               << "error";
}

// The tree: root/share (the share), root/share2 (whose name begins as the share's does),
// root/outside; links inside the share lead out, to a sibling, in, to an ancestor and to the top.
void TestShares::pathRules() {
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    // Made anew for each row, so no row sees links or files left by another.
    QTemporaryDir dir;
    const QString root = dir.path() + "/share";
    writeFile(root + "/a/b.txt", "b");
    writeFile(root + "/file.txt", "f");
    QDir().mkpath(root + "/a/deep");
    writeFile(dir.path() + "/outside/secret.txt", "s");
    writeFile(dir.path() + "/share2/x.txt", "x");
    QVERIFY(QFile::link(dir.path() + "/outside", root + "/out"));
    // This link lies outside the share and leads back in; it exists for the row that goes out
    // through one link and returns through another.
    QVERIFY(QFile::link(root, dir.path() + "/outside/back"));
    QVERIFY(QFile::link(dir.path() + "/share2", root + "/sibling"));
    QVERIFY(QFile::link(root + "/a", root + "/inlink"));
    QVERIFY(QFile::link(root + "/a", root + "/a/deep/up"));
    QVERIFY(QFile::link(root, root + "/top"));
    const QString got = inside(root, relative);
    // The two words are compared as they stand; a path is first put below the share's folder. An
    // empty expectation must give the folder without a trailing slash, hence the separate case: ""
    // gives root, "file.txt" gives root/file.txt.
    if (expected == "outside" || expected == "error")
        QCOMPARE(got, expected);
    else
        QCOMPARE(got, expected.isEmpty() ? root : root + "/" + expected);
}

// What a listing shows of links, hidden files and part files.
void TestShares::listingRules() {
    QTemporaryDir dir;
    const QString root = dir.path() + "/share";
    writeFile(root + "/a/b.txt", "b");
    writeFile(root + "/.hidden", "h");
    // This name and THUMBS.DB below are written in unusual case on purpose: both must be missing
    // from the listing, so the match on such names has to ignore case.
    writeFile(root + "/Desktop.ini", "d");
    writeFile(root + "/THUMBS.DB", "t");
    // A partial file as an upload would leave it while under way. It must not be offered to other
    // devices as a finished file.
    writeFile(root + "/.x.txt.1234abcd.corvane-part", "p");
    writeFile(root + "/plain.txt", "p");
    writeFile(dir.path() + "/outside/secret.txt", "s");
    writeFile(dir.path() + "/share2/x.txt", "x");
    QDir().mkpath(root + "/a/deep");
    QVERIFY(QFile::link(dir.path() + "/outside", root + "/out"));
    QVERIFY(QFile::link(dir.path() + "/outside/secret.txt", root + "/secret.txt"));
    QVERIFY(QFile::link(dir.path() + "/share2", root + "/sibling"));
    QVERIFY(QFile::link(root + "/a", root + "/inlink"));
    // A link to a file inside the share is listed like a file, in contrast to secret.txt, whose
    // target lies outside.
    QVERIFY(QFile::link(root + "/plain.txt", root + "/alias.txt"));
    QVERIFY(QFile::link(root + "/a", root + "/a/deep/up"));
    QVERIFY(QFile::link(root, root + "/a/deep/top"));
    // The target is never made, so this link dangles. It has to be left out without making the
    // whole listing fail.
    QVERIFY(QFile::link(root + "/gone", root + "/broken"));
    // The share is filled in by hand with just its kind and source, since _list is called directly
    // and needs no device or hub.
    auto share = std::make_shared<FolderShare>();
    share->kind = "folder";
    share->source = root;
    QStringList top = namesOf(await(ShareHub::_list(share, "")));
    top.sort();
    // Sorting beforehand makes this a check of which names appear, not of their order. Of the
    // entries at the top, the hidden ones, the partial file, the links out and the broken link are
    // gone.
    QCOMPARE(top, QStringList({"a", "alias.txt", "inlink", "plain.txt"}));
    // The links back up are left out, so that a walk down the share ends.
    QCOMPARE(namesOf(await(ShareHub::_list(share, "a/deep"))), QStringList());
    const QList<ShareEntry> inA = await(ShareHub::_list(share, "a"));
    QStringList ids;
    for (const auto &e : inA)
        ids.append(e.id);
    ids.sort();
    // Ids are paths from the top of the share, not bare names: b.txt inside a is a/b.txt. That is
    // what another device sends back to fetch the file or open the folder.
    QCOMPARE(ids, QStringList({"a/b.txt", "a/deep"}));
    // Listing through a link out throws. An empty list would look the same as an empty folder to
    // the caller.
    QVERIFY_THROWS_EXCEPTION(FileError, await(ShareHub::_list(share, "out")));
}

void TestShares::storedForms_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("everyone");
    QTest::addColumn<QString>("people"); // "id=level,..." in order
    // The older form keeps a plain list of ids and one writable flag for them all. Reading turns
    // each id into a person with add or view, depending on that flag.
    const QString allowed = R"("allowed":["d1","d2"])";
    QTest::newRow("older, everyone, writable")
        << QString(R"({"id":"s","name":"n","kind":"folder","everyone":true,"writable":true,%1})")
               .arg(allowed)
        << "add"
        << "d1=add,d2=add";
    // With everyone false the general level is none, yet the flag still decides what the listed
    // people get, here add for both.
    QTest::newRow("older, not everyone, writable")
        << QString(R"({"id":"s","name":"n","kind":"folder","everyone":false,"writable":true,%1})")
               .arg(allowed)
        << "none"
        << "d1=add,d2=add";
    // An absent everyone counts as true and an absent writable as false, so such a share opens at
    // view for everybody and for the two people listed.
    QTest::newRow("older, neither flag")
        << QString(R"({"id":"s","name":"n","kind":"folder",%1})").arg(allowed) << "view"
        << "d1=view,d2=view";
    // A level name that is not known is read as none, the strictest one. The person z9 stays in
    // the list with none, and a1 beside it keeps view.
    QTest::newRow("a level of no name")
        << QString(R"({"id":"s","name":"n","kind":"folder","everyoneLevel":"all",)"
                   R"("people":{"z9":"edit","a1":"view"}})")
        << "none"
        << "z9=none,a1=view";
    // The people are written zz before aa and must come back that way, so they cannot pass through
    // a container that sorts its keys. The null fields check that size, created and source may be
    // absent in value.
    QTest::newRow("current form, people in their order")
        << QString(R"({"id":"s","name":"n","kind":"files","created":null,"source":null,)"
                   R"("files":[{"name":"f","location":"/x","size":null,"mtime":3}],)"
                   R"("everyoneLevel":"view","people":{"zz":"add","aa":"view"}})")
        << "view"
        << "zz=add,aa=view";
}

void TestShares::storedForms() {
    QFETCH(QString, json);
    QFETCH(QString, everyone);
    QFETCH(QString, people);
    // Each row holds one share, so the brackets make the list that the reader expects.
    const ShareListReading reading = decodeShareList(("[" + json + "]").toUtf8());
    QVERIFY2(!reading.error, qPrintable(reading.error.value_or("")));
    QCOMPARE(reading.shares.size(), 1);
    const FolderShare &share = reading.shares.first();
    QCOMPARE(shareLevelName(share.everyone), everyone);
    QStringList got;
    for (const auto &[id, level] : share.people)
        got.append(id + "=" + shareLevelName(level));
    QCOMPARE(got.join(","), people);
    // Reading the text does not mark a share as missing. The device test further down sees the
    // flag set after a start, for a folder that is not on the disk.
    QVERIFY(!share.missing);
}

void TestShares::storedListKeepsOrderAndStopsAtDamage() {
    auto share = std::make_shared<FolderShare>();
    share->id = "abc";
    // The quotes in the name check that writing escapes them and reading restores them.
    share->name = "Docs \"x\"";
    share->kind = "folder";
    share->source = "/d";
    share->everyone = ShareLevel::view;
    // Neither in rising nor in falling order, so any sorting of people on the way out and back
    // would show.
    share->people = {{"zz", ShareLevel::add}, {"aa", ShareLevel::view}, {"mm", ShareLevel::add}};
    const QByteArray text = encodeShareList({share});
    const ShareListReading back = decodeShareList(text);
    QVERIFY(!back.error);
    QCOMPARE(back.shares.size(), 1);
    QCOMPARE(back.shares.first(), *share);

    // A wrong type stops the reading there; what came before stays.
    const ShareListReading damaged = decodeShareList(
        R"([{"id":"a","name":"A","kind":"folder"},{"id":"b","name":7,"kind":"folder"},)"
        R"({"id":"c","name":"C","kind":"folder"}])");
    // The second share has a number for its name. The result carries an error together with the
    // one share before it; the third is well formed but is not reached.
    QVERIFY(damaged.error);
    QCOMPARE(damaged.shares.size(), 1);
    QCOMPARE(damaged.shares.first().id, QString("a"));

    // Through a device: logged, and the app goes on with the share read so far.
    TestDevice dir;
    Environment env = dir.env();
    // The setting is written before the controller is made, because start() is where the stored
    // shares are read. Here the second share's created is text where the reader expects something
    // else.
    env.settings->setString("folder_shares",
                            R"([{"id":"a","name":"A","kind":"folder","source":"/nowhere/x"},)"
                            R"({"id":"b","name":"B","kind":"folder","created":"soon"}])");
    AppController c(env);
    await(c.start());
    QVERIFY(c.ready);
    QCOMPARE(c.shares().mine.size(), 1);
    // The folder /nowhere/x does not exist, and the share is kept and marked instead of dropped,
    // so its settings survive while the folder is away.
    QVERIFY(c.shares().mine.first()->missing);
    QVERIFY(std::any_of(c.logLines.begin(), c.logLines.end(), [](const QString &l) {
        return l.contains("Could not read shared folders: ");
    }));
}

void TestShares::levels() {
    FolderShare files;
    files.kind = "files";
    // A share of picked files has no folder to add to, so add is lowered to view for everybody,
    // and canAdd says no.
    files.everyone = ShareLevel::add;
    QCOMPARE(files.levelFor("p"), ShareLevel::view);
    QVERIFY(!files.canAdd("p"));
    FolderShare folder;
    folder.kind = "folder";
    folder.everyone = ShareLevel::view;
    folder.people = {{"p", ShareLevel::add}, {"q", ShareLevel::none}};
    // A person's own level goes before the one for everyone: p may add although everyone may just
    // view. Somebody without an entry, like "absent", falls back to the general level.
    QCOMPARE(folder.levelFor("p"), ShareLevel::add);
    QCOMPARE(folder.levelFor("absent"), ShareLevel::view);
    // q has an entry, but at none, and so does not count as chosen.
    QCOMPARE(folder.chosen(), QStringList{"p"});
    // While the folder is missing nobody may add, even with a level that allows it, because there
    // is nowhere to write.
    folder.missing = true;
    QVERIFY(!folder.canAdd("p"));
    // Anything that is not a known level name, here a number, gives none, so damaged settings
    // close a share instead of opening it.
    QCOMPARE(parseShareLevel(QJsonValue(2)), ShareLevel::none);
    QCOMPARE(parseShareLevel(QJsonValue("add")), ShareLevel::add);
}

void TestShares::ownShareOperations() {
    Node alice(network, "a", "Alice");
    QTemporaryDir dir;
    ShareHub &hub = alice->shares();
    writeFile(dir.path() + "/one.txt", "1");
    writeFile(dir.path() + "/two.txt", "22");
    // An entry without a path is skipped. One file is left of the two given, and a share of a
    // single file takes that file's name.
    const auto one =
        await(hub.shareFiles({{"one.txt", dir.path() + "/one.txt"}, {"gone", QString()}}));
    QCOMPARE(one->name, QString("one.txt"));
    QCOMPARE(one->files.first().size, 1);
    // The same path given twice counts twice, under its two names, which makes three files. With
    // several files the share is named by their number.
    const auto three = await(hub.shareFiles({{"a", dir.path() + "/one.txt"},
                                             {"b", dir.path() + "/two.txt"},
                                             {"c", dir.path() + "/one.txt"}}));
    QCOMPARE(three->name, QString("3 files"));
    // When no entry has a path there is nothing to share: the result is null and no share is
    // stored.
    QVERIFY(!await(hub.shareFiles({{"x", QString()}})));
    QVERIFY(!await(hub.shareFolder(QString())));
    const auto folder = await(hub.shareFolder(dir.path()));
    QCOMPARE(folder->id.size(), 12);
    QVERIFY(alice.logged("Sharing " + folder->name));

    // A name of nothing but spaces leaves the share with its folder's own name; the next rename
    // shows that other names lose the spaces around them.
    await(hub.rename(folder, "   "));
    QCOMPARE(folder->name, QFileInfo(dir.path()).fileName());
    await(hub.rename(folder, "  Holiday "));
    QCOMPARE(folder->name, QString("Holiday"));

    // Three people are given, one of them at none. The log line counts two chosen, in agreement
    // with chosen(), which leaves p2 out.
    await(hub.setAccess(
        folder, ShareLevel::view,
        {{"p1", ShareLevel::add}, {"p2", ShareLevel::none}, {"p3", ShareLevel::view}}));
    QVERIFY(alice.logged("Sharing Holiday: everyone view, 2 people chosen"));
    QCOMPARE(folder->chosen(), QStringList({"p1", "p3"}));

    QVERIFY(await(hub.canAcceptFiles(folder)));
    QVERIFY(!await(hub.canAcceptFiles(one)));
    // The folder holds one.txt and two.txt and nothing else, hidden files included, so asking
    // whether files can be accepted leaves no trial file behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Hidden | QDir::Files).size(), 2);

    // A share stopped while another change of it was under way is not brought back.
    await(hub.stopSharing(folder));
    QVERIFY(alice.logged("Stopped sharing Holiday"));
    await(hub.setAccess(folder, ShareLevel::add, {}));
    await(hub.rename(folder, "Back"));
    // The check reads the stored setting rather than the list in memory: the two file shares
    // remain, and neither later call has written the stopped folder back. The restart below then
    // reads the same setting.
    const auto stored = decodeShareList(alice.env.settings->string("folder_shares")->toUtf8());
    QCOMPARE(stored.shares.size(), 2);
    for (const auto &s : stored.shares)
        QVERIFY(s.id != folder->id);
    alice.restart();
    QCOMPARE(alice->shares().mine.size(), 2);
}

void TestShares::sharesReply() {
    Pair p(network);
    writeFile(p.files.path() + "/f.txt", "f");
    ShareHub &hub = p.alice->shares();
    const auto files = await(hub.shareFiles({{"f.txt", p.files.path() + "/f.txt"}}));
    // Add is set on a share of files, and Bob must still see it as not writable further down,
    // since the level is capped at view for that kind.
    await(hub.setAccess(files, ShareLevel::add, {}));
    const QString gone = p.files.path() + "/Gone";
    QDir().mkpath(gone);
    const auto missing = await(hub.shareFolder(gone));
    await(hub.setAccess(missing, ShareLevel::add, {}));
    // The folder goes away after it was shared, and the restart that follows makes Alice's device
    // look at the disk again and mark the share as missing.
    QDir(gone).removeRecursively();
    p.alice.restart();
    // After a restart Alice may listen on another port. Without waiting for Bob's discovery to
    // learn it, the next request could go to the old one.
    QVERIFY(eventually([&] {
        const auto peer = p.bob->discovery->peerById(p.alice.id());
        return peer && peer->port == p.alice->port();
    }));
    p.remote();
    QList<RemoteShare> seen = p.bob->shares().nearby.value(p.alice.id());
    // Alice has three shares, but two are sent: the missing one is held back although everyone may
    // add to it. The order is that in which they were shared.
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen.at(0).name, QString("Docs"));
    QVERIFY(!seen.at(0).writable);
    // A folder share comes without a count, while the share of files below says how many it has.
    QVERIFY(!seen.at(0).count);
    QCOMPARE(seen.at(1).kind, QString("files"));
    QCOMPARE(seen.at(1).count, 1);
    QVERIFY(!seen.at(1).writable);

    // Bob at add sees the folder share as writable; the missing one stays hidden and refuses.
    auto docs = p.alice->shares().mine.first();
    await(p.alice->shares().setAccess(docs, ShareLevel::view, {{p.bob.id(), ShareLevel::add}}));
    p.remote();
    QVERIFY(p.bob->shares().nearby.value(p.alice.id()).first().writable);
    const auto hidden = p.alice->shares().mine.last();
    QVERIFY(hidden->missing);
    // Made by hand and marked writable, because Bob's hub does not queue an upload to a share it
    // knows as read-only. This way the request reaches Alice, and it is her answer that is tested.
    RemoteShare ghost{p.alice.id(), hidden->id, "Gone", "folder", true, {}, true};
    QVERIFY_THROWS_EXCEPTION(HttpError,
                             await(p.bob->shares().browse(p.alice.id(), hidden->id, "")));
    writeFile(p.files.path() + "/up.txt", "u");
    p.bob->shares().upload(ghost, p.files.path() + "/up.txt");
    QVERIFY(eventually([&] { return p.settled(p.last()); }));
    QCOMPARE(p.last()->error.value_or(""), QString("They no longer let you add files here"));

    // A device that offers nothing drops out of the list.
    for (const auto &share : QList(p.alice->shares().mine))
        if (!share->missing)
            await(p.alice->shares().stopSharing(share));
    await(p.bob->shares().refreshNearby());
    QVERIFY(!p.bob->shares().nearby.contains(p.alice.id()));
    QVERIFY(!p.bob->shares().refreshing);
}

void TestShares::listingSortsAndCaps() {
    Pair p(network);
    // With the ten folders and a0.txt below this makes 6001 entries, more than the 5000 one answer
    // carries.
    for (int i = 0; i < 5990; ++i)
        writeFile(QString("%1/f%2.txt").arg(p.root()).arg(i, 4, 10, QChar('0')), "");
    for (int i = 0; i < 10; ++i)
        QDir().mkpath(QString("%1/Z%2").arg(p.root()).arg(i));
    writeFile(p.root() + "/a0.txt", "");
    const auto remote = p.remote();
    const QList<ShareEntry> entries = await(p.bob->shares().browse(p.alice.id(), remote.id, ""));
    QCOMPARE(entries.size(), 5000);
    // The folders' names begin with Z, and they were made after most files, yet all ten come
    // first. So sorting puts folders ahead, and it happens before the cut; otherwise some of them
    // could be lost.
    for (int i = 0; i < 10; ++i)
        QVERIFY(entries.at(i).dir);
    // Made last of all but first among the files by name, so the order does not come from the
    // disk.
    QCOMPARE(entries.at(10).name, QString("a0.txt"));
    QVERIFY(!entries.at(11).dir);
}

void TestShares::fileOffsets() {
    Pair p(network);
    writeFile(p.root() + "/x.bin", seededBytes(kChunk, 3));
    const auto remote = p.remote();
    // Sends the offset as text, so that values no device would send can be tried as well.
    auto fetch = [&](const QString &id, const QString &offset) {
        HttpQuery query = p.bob->_fromParams();
        query.add("share", remote.id);
        query.add("id", id);
        query.add("offset", offset);
        return exchange("GET", p.alice->port(), "/share-file", query);
    };
    // An offset equal to the file's length is valid: it is what a device asks for when its partial
    // file is already complete. None of the content is left to send, and the body is still 24
    // bytes long because it is sealed.
    const Reply whole = fetch("x.bin", QString::number(kChunk));
    QCOMPARE(whole.status, 200);
    QCOMPARE(whole.body.size(), 24);
    // Each is refused for its own reason: 1 is no multiple of 65536, the second is negative, x is
    // no number, and 131072 is a multiple but lies beyond the end of the file.
    for (const QString offset : {"1", "-65536", "x", "131072"}) {
        const Reply r = fetch("x.bin", offset);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.json()["error"].toString(), QString("offset"));
    }
    // A path out, the share's own folder and a name that is not there all get 404, so the answer
    // does not tell which of them it was.
    for (const QString id : {"../x.bin", "", "nothing"})
        QCOMPARE(fetch(id, "0").status, 404);
    for (const QString dir : {"..", "a/../../b", "c:d"}) {
        HttpQuery list = p.bob->_fromParams();
        list.add("share", remote.id);
        list.add("dir", dir);
        const Reply r = exchange("GET", p.alice->port(), "/share-list", list);
        QCOMPARE(r.status, 404);
        QCOMPARE(r.json()["error"].toString(), QString("not found"));
    }
    HttpQuery other = p.bob->_fromParams();
    other.add("share", "nope");
    QCOMPARE(exchange("GET", p.alice->port(), "/share-list", other).json()["error"].toString(),
             QString("no share"));
}

void TestShares::uploadNames() {
    Pair p(network, ShareLevel::add);
    const auto remote = p.remote();
    QVERIFY(remote.writable);
    writeFile(p.files.path() + "/src.txt", "hello");
    // Covers a reserved device name, a leading dot, characters that some systems forbid, and one
    // name twice to force a counter. Each is sent as the last argument of upload, in place of the
    // name src.txt.
    const QStringList names{"con.txt", ".bashrc", "a:b?.txt", "a.txt", "a.txt"};
    for (const QString &name : names)
        p.bob->shares().upload(remote, p.files.path() + "/src.txt", "", "", name);
    QVERIFY(eventually([&] {
        return std::all_of(p.bob->shares().transfers.begin(), p.bob->shares().transfers.end(),
                           [&](const auto &t) { return p.settled(t); });
    }));
    QStringList saved;
    for (const auto &t : p.bob->shares().transfers) {
        QCOMPARE(downloadStateName(t->state), QString("done"));
        saved.append(t->result.value_or(""));
    }
    // The two of one name ran side by side: either may have been first.
    std::sort(saved.begin() + 3, saved.end());
    // The first three are in the order queued. The last two were sorted, and "a (2).txt" comes
    // before "a.txt" because a space sorts below a dot.
    QCOMPARE(saved, QStringList({"_con.txt", "bashrc", "a_b_.txt", "a (2).txt", "a.txt"}));
    QCOMPARE(readFile(p.root() + "/a (2).txt"), QByteArray("hello"));
    QVERIFY(p.alice.logged("Bob added a (2).txt to Docs"));
    QVERIFY(p.bob.logged("Added a.txt to Docs on Alice"));
}

// The limit is 255 bytes of UTF-8, not characters, so the rows mix letters of one, two and four
// bytes. A row with n = 0 tests cleaning a name, another n tests the name with that counter.
void TestShares::namesFit_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("n"); // 0: the cleaned name; else the n-th name tried for it
    QTest::addColumn<QString>("expected");
    const QString e = QString::fromUtf8("\u00e9");        // two bytes of UTF-8
    const QString face = QString::fromUtf8("\U0001F600"); // four bytes, two code units
    const auto a = [](int n) { return QString(n, 'a'); };
    QTest::newRow("180 bytes") << a(176) + ".txt" << 0 << a(176) + ".txt";
    QTest::newRow("207 bytes") << a(203) + ".txt" << 0 << a(203) + ".txt";
    QTest::newRow("250 bytes, no extension") << a(250) << 0 << a(250);
    QTest::newRow("255 bytes") << a(251) + ".txt" << 0 << a(251) + ".txt";
    // 252 letters and the four bytes of .txt make 256, one too many. The byte is taken from the
    // stem, and the extension stays whole.
    QTest::newRow("256 bytes lose the end of the stem") << a(252) + ".txt" << 0 << a(251) + ".txt";
    QTest::newRow("255 bytes of two-byte characters")
        << e.repeated(127) + "x" << 0 << e.repeated(127) + "x";
    // 130 letters of two bytes and .txt make 264. The extension leaves 251 bytes for the stem,
    // which hold 125 whole letters, so the result has 254 bytes instead of half a letter more.
    QTest::newRow("two-byte characters are never split")
        << e.repeated(130) + ".txt" << 0 << e.repeated(125) + ".txt";
    // 70 characters of four bytes are 280 bytes. 63 of them take 252 and a 64th would make 256, so
    // three bytes stay unused.
    QTest::newRow("four-byte characters are never split")
        << face.repeated(70) << 0 << face.repeated(63);
    // The part after the dot cannot be kept whole when it alone is over the limit, so the name is
    // cut at its end: 2 + 253 bytes.
    QTest::newRow("a long extension is cut as part of the name")
        << "a." + QString(300, 'x') << 0 << "a." + QString(253, 'x');
    // The stem may take 251 bytes, which is the 250 letters and the first space. A stem ending in
    // a space loses it, so the result is one byte under the limit.
    QTest::newRow("a cut ending in a space loses it")
        << a(250) + "  bbbb.txt" << 0 << a(250) + ".txt";
    QTest::newRow("cleaned before it is fitted") << "a:" + a(300) << 0 << "a_" + a(253);
    // The counter " (2)" takes four bytes: 247 + 4 + 4 is exactly 255, so nothing is cut. In the
    // next row the stem has 251 letters and gives up four of them.
    QTest::newRow("a counter that fits") << a(247) + ".txt" << 2 << a(247) + " (2).txt";
    QTest::newRow("a counter that does not fit") << a(251) + ".txt" << 2 << a(247) + " (2).txt";
    // A counter of two digits takes five bytes, so one more letter goes than with (2): 246 + 5 + 4
    // = 255.
    QTest::newRow("a longer counter") << a(251) + ".txt" << 10 << a(246) + " (10).txt";
    QTest::newRow("a counter without an extension") << a(255) << 3 << a(251) + " (3)";
    // Extension and counter leave 247 bytes for the stem. 123 letters of two bytes take 246, and
    // the odd byte stays unused.
    QTest::newRow("a counter beside two-byte characters")
        << e.repeated(125) + ".txt" << 2 << e.repeated(123) + " (2).txt";
    QTest::newRow("a short name") << "a.txt" << 2 << "a (2).txt";
}

// A name is shortened only where the file system could not hold it, before its extension and
// never inside a character.
void TestShares::namesFit() {
    QFETCH(QString, name);
    QFETCH(int, n);
    QFETCH(QString, expected);
    const QString got = n == 0 ? ShareHub::_safe(name) : ShareHub::numberedName(name, n);
    QCOMPARE(got, expected);
    QVERIFY(got.toUtf8().size() <= 255);
    // Going to UTF-8 and back must change nothing. A cut through a character of two code units
    // would leave half of it, which does not survive the trip.
    QCOMPARE(QString::fromUtf8(got.toUtf8()), got);
}

// A name that fits the file system is kept whole both ways: an upload is saved under it and
// the answer says so, and a download of it lands under it. Only a name that is taken and too
// long for its counter is shortened.
void TestShares::namesThatFitAreKeptWhole() {
    Pair p(network, ShareLevel::add);
    const auto remote = p.remote();
    const QString e = QString::fromUtf8("\u00e9");
    const QString taken = QString(251, 't') + ".txt";
    writeFile(p.root() + "/" + taken, "already there");
    // Each pair is the name sent and the name it must be saved under. They differ just in the
    // last, where the name is taken and already 255 bytes long: the stem gives up four letters for
    // " (2)".
    const QList<std::pair<QString, QString>> names{
        {QString(176, 'a') + ".txt", QString(176, 'a') + ".txt"},
        {QString(203, 'b') + ".txt", QString(203, 'b') + ".txt"},
        {QString(250, 'c'), QString(250, 'c')},
        {QString(251, 'd') + ".txt", QString(251, 'd') + ".txt"},
        {e.repeated(125) + ".md", e.repeated(125) + ".md"},
        {taken, QString(247, 't') + " (2).txt"}};
    for (int i = 0; i < names.size(); ++i) {
        const QString source = p.files.path() + QString("/src%1").arg(i);
        // Each file says its own number, so two uploads that ended up under each other's names
        // would be noticed.
        writeFile(source, QByteArray("file ") + QByteArray::number(i));
        p.bob->shares().upload(remote, source, "", "", names[i].first);
    }
    // Used for the uploads and again for the downloads. It is also true of an empty queue, so the
    // transfers must be queued before it is waited on.
    const auto allSettled = [&] {
        return std::all_of(p.bob->shares().transfers.begin(), p.bob->shares().transfers.end(),
                           [&](const auto &t) { return p.settled(t); });
    };
    QVERIFY(eventually(allSettled));
    for (int i = 0; i < names.size(); ++i) {
        const auto &t = p.bob->shares().transfers.at(i);
        QVERIFY2(t->state == DownloadState::done, qPrintable(t->error.value_or("")));
        QCOMPARE(t->result.value_or(""), names[i].second);
        QCOMPARE(readFile(p.root() + "/" + names[i].second),
                 QByteArray("file ") + QByteArray::number(i));
    }
    QCOMPARE(readFile(p.root() + "/" + taken), QByteArray("already there"));

    // Downloaded back: the same names, from partial files that fit as well.
    const QList<ShareEntry> entries = await(p.bob->shares().browse(p.alice.id(), remote.id, ""));
    // Takes the finished uploads out, so that the queue holds nothing but the downloads which are
    // counted and walked below.
    p.bob->shares().clearFinished();
    QStringList wanted;
    for (const auto &[name, saved] : names)
        wanted.append(saved);
    // The listing also has the file that was there from the start. Its name is not among the
    // wanted ones, as the upload sent under it was saved with a counter.
    for (const ShareEntry &entry : entries)
        if (wanted.contains(entry.name))
            p.bob->shares().download(remote, entry, "");
    QCOMPARE(p.bob->shares().transfers.size(), names.size());
    QVERIFY(eventually(allSettled));
    QStringList landed;
    for (const auto &t : p.bob->shares().transfers) {
        QVERIFY2(t->state == DownloadState::done, qPrintable(t->error.value_or("")));
        landed.append(QFileInfo(t->result.value_or("")).fileName());
        QCOMPARE(readFile(*t->result), readFile(p.root() + "/" + landed.last()));
    }
    landed.sort();
    wanted.sort();
    QCOMPARE(landed, wanted);
}

// Uploads by hand: the folder path, a body whose length is not that of its size, a cut body.
void TestShares::uploadChecks() {
    Pair p(network, ShareLevel::add);
    const auto remote = p.remote();
    // An identity of the test's own, with keys but no device behind it, so each part of a request
    // can be set by hand.
    Stranger mallory;
    await(p.alice->shares().setAccess(p.docs, ShareLevel::add, {}));
    const QByteArray plain = "twelve bytes";
    // The sealing is tied to the share's id and the file's name through the context string. The
    // name is the one sent in the query, before cleaning: n?.txt is sealed as n?.txt although it
    // is saved as n_.txt.
    auto sealed = [&](const QString &name, const QByteArray &bytes) {
        return await(readAll(
            mallory.keys->sealStream(p.alice.id(), p.alice->keys()->publicKey(),
                                     QStringLiteral("share-upload:%1:%2").arg(remote.id, name),
                                     std::make_unique<BytesSource>(bytes))));
    };
    // Takes the announced size apart from the body, so the two can be made to disagree. path names
    // folders to be made on the way to the file.
    auto send = [&](const QString &name, qint64 size, const QByteArray &body,
                    const QString &path = {}) {
        HttpQuery q = mallory.query();
        q.add("share", remote.id);
        q.add("name", name);
        q.add("size", QString::number(size));
        if (!path.isEmpty())
            q.add("path", path);
        return post(p.alice->port(), "/share-upload", q, body);
    };
    // The level that is just a space is dropped, so x/ /y becomes x/y, and both folders are made
    // as needed.
    const Reply nested = send("n.txt", plain.size(), sealed("n.txt", plain), "x/ /y");
    QCOMPARE(nested.status, 200);
    QCOMPARE(readFile(p.root() + "/x/y/n.txt"), plain);
    // The answer says where the file is, as the share's listing names it.
    QCOMPARE(nested.json(), (QJsonObject{{"name", "n.txt"}, {"path", "x/y/n.txt"}}));
    // Folder levels are cleaned by the same rules as the file's name, and the answer gives the
    // cleaned path, which a listing will use too.
    const Reply cleaned = send("n?.txt", plain.size(), sealed("n?.txt", plain), "x?/y");
    QCOMPARE(cleaned.json(), (QJsonObject{{"name", "n_.txt"}, {"path", "x_/y/n_.txt"}}));
    writeFile(p.root() + "/x_/y/m.txt", "taken");
    const Reply taken = send("m.txt", plain.size(), sealed("m.txt", plain), "x?/y");
    QCOMPARE(taken.json(), (QJsonObject{{"name", "m (2).txt"}, {"path", "x_/y/m (2).txt"}}));

    // The body must be the sealed stream of the size announced, or nothing is written.
    const Reply shorter = send("s.txt", plain.size() + 10, sealed("s.txt", plain));
    QCOMPARE(shorter.status, 400);
    QCOMPARE(shorter.json()["error"].toString(), QString("bad file"));
    const Reply longer = send("l.txt", 2, sealed("l.txt", plain));
    QCOMPARE(longer.status, 400);
    QVERIFY(!QFileInfo::exists(p.root() + "/s.txt") && !QFileInfo::exists(p.root() + "/l.txt"));

    // A sealed body that does not open: refused, and no part file stays.
    QByteArray broken = sealed("b.txt", plain);
    // Flips one bit near the end. The length still fits the announced size, so the request passes
    // that check and fails when the data is opened, which the other error word, "failed",
    // confirms.
    broken[broken.size() - 3] = char(broken[broken.size() - 3] ^ 1);
    const Reply bad = send("b.txt", plain.size(), broken);
    QCOMPARE(bad.status, 400);
    QCOMPARE(bad.json()["error"].toString(), QString("failed"));
    QVERIFY(p.alice.logged("Upload into Docs stopped: "));
    // Hidden files are included, because a partial file's name begins with a dot. The accepted
    // uploads all lie in folders below, so the top holds no files.
    QCOMPARE(QDir(p.root()).entryList(QDir::Hidden | QDir::Files), QStringList());

    // A folder level that is a link out is refused before anything is made below it.
    QTemporaryDir outside;
    QVERIFY(QFile::link(outside.path(), p.root() + "/out"));
    const Reply escaping = send("e.txt", plain.size(), sealed("e.txt", plain), "out/deeper");
    QCOMPARE(escaping.status, 404);
    QCOMPARE(escaping.json()["error"].toString(), QString("could not save"));
    QVERIFY(p.alice.logged("Could not save a file into Docs: outside the share"));
    // The folder behind the link must be untouched: making deeper first and checking afterwards
    // would already have written outside the share.
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());

    HttpQuery q = mallory.query();
    q.add("share", remote.id);
    q.add("size", "-1");
    q.add("name", "x");
    QCOMPARE(
        post(p.alice->port(), "/share-upload", q, QByteArray(24, 0)).json()["error"].toString(),
        QString("bad file"));
    // The request is otherwise in order, so the refusal comes from the level alone, which is
    // looked at for each upload and not just when the share is opened.
    await(p.alice->shares().setAccess(p.docs, ShareLevel::view, {}));
    QCOMPARE(send("r.txt", plain.size(), sealed("r.txt", plain)).json()["error"].toString(),
             QString("read only"));
}

// A share gives out what its listing shows and nothing else. Every route from another device
// answers a name the listing hides (a dot-name, desktop.ini, Thumbs.db), one below such a folder
// or one reached through a link into it exactly as it answers a name that is not there, and an
// upload makes nothing of such a name.
void TestShares::hiddenNamesAreNeverServed() {
    Pair p(network, ShareLevel::add);
    const QString root = p.root();
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    writeFile(root + "/.env", "SECRET=1");
    writeFile(root + "/.ssh/id_test", "PRIVATE KEY");
    writeFile(root + "/a/.git/config", "[core]");
    writeFile(root + "/a/b.txt", "b");
    writeFile(root + "/desktop.ini", "d");
    writeFile(root + "/Thumbs.db", "t");
    QDir().mkpath(root + "/.config");
    QDir().mkpath(root + "/.secret");
    QDir().mkpath(root + "/pics");
    QVERIFY(picture.save(root + "/.secret/photo.jpg"));
    QVERIFY(picture.save(root + "/pics/.hidden.jpg"));
    QVERIFY(picture.save(root + "/pics/shown.jpg"));
    // A harmless name that leads to a hidden folder, and below it one that leads to a hidden file.
    // Judging just the names in the request would let both through, so the target has to be looked
    // at as well.
    QVERIFY(QFile::link(root + "/.secret", root + "/photos"));
    QVERIFY(QFile::link(root + "/.ssh/id_test", root + "/key.txt"));
    // Lists what is in the folder with sizes, hidden entries included. Taken before the requests
    // and compared at the end, it shows whether any refused upload made a file or folder or
    // changed a size.
    const auto everything = [&] {
        QStringList out;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            out << it.filePath() + " " + QString::number(it.fileInfo().size());
        }
        out.sort();
        return out;
    };
    const QStringList before = everything();
    const auto remote = p.remote();

    QStringList top = namesOf(await(p.bob->shares().browse(p.alice.id(), remote.id, "")));
    top.sort();
    // Both links are missing from the listing as well as the hidden names, which is why the
    // requests below use names that Bob was not told.
    QCOMPARE(top, QStringList({"a", "pics"}));
    QCOMPARE(namesOf(await(p.bob->shares().browse(p.alice.id(), remote.id, "pics"))),
             QStringList({"shown.jpg"}));

    // Joins status and body into one string, so that a different wording counts as a difference as
    // much as a different status. An offset is added just for the route that reads one.
    auto ask = [&](const QString &route, const QString &key, const QString &value) {
        HttpQuery query = p.bob->_fromParams();
        query.add("share", remote.id);
        query.add(key, value);
        if (route == "/share-file")
            query.add("offset", "0");
        const Reply reply = exchange("GET", p.alice->port(), route, query);
        return QString::number(reply.status) + " " + QString::fromUtf8(reply.body);
    };
    // The answer to a name that does not exist is the measure: hidden names must give the same
    // text, or another device could find out that they are there.
    const QString noFolder = ask("/share-list", "dir", "nothing");
    QVERIFY(noFolder.startsWith("404 "));
    // Some rows reach the hidden folder by a detour, such as a/../.ssh or ./.ssh, so the check has
    // to be made on the resolved path and not on the text sent.
    for (const QString dir : {".ssh", ".secret", ".config", "photos", "a/.git", "a/../.ssh",
                              "./.ssh", "pics/../.secret"})
        QVERIFY2(ask("/share-list", "dir", dir) == noFolder, qPrintable(dir));
    // The counterpart of the refusals: an ordinary folder still answers 200, so the route does not
    // simply refuse everything.
    QVERIFY(ask("/share-list", "dir", "a").startsWith("200 "));

    const QString noFile = ask("/share-file", "id", "nothing");
    QVERIFY(noFile.startsWith("404 "));
    for (const QString id :
         {".env", ".ssh/id_test", "a/.git/config", "desktop.ini", "Thumbs.db", "key.txt",
          "photos/photo.jpg", ".secret/photo.jpg", "pics/.hidden.jpg", "a/../.env", "./.env"})
        QVERIFY2(ask("/share-file", "id", id) == noFile, qPrintable(id));
    QVERIFY(ask("/share-file", "id", "a/b.txt").startsWith("200 "));

    const QString noPreview = ask("/share-thumb", "id", "pics/nothing.jpg");
    QVERIFY(noPreview.startsWith("404 "));
    // All three pictures exist and could be drawn as previews; that they are hidden is the sole
    // reason for the 404. The shown picture next to them gets 200.
    for (const QString id : {"pics/.hidden.jpg", ".secret/photo.jpg", "photos/photo.jpg"})
        QVERIFY2(ask("/share-thumb", "id", id) == noPreview, qPrintable(id));
    QVERIFY(ask("/share-thumb", "id", "pics/shown.jpg").startsWith("200 "));

    // Uploads by hand into hidden folders, through a link into one, and of hidden names.
    Stranger mallory;
    const QByteArray plain = "[Desktop Entry]";
    // dir names a folder that must already be there, while path is made below it as needed. The
    // sealing is tied to the name sent, so each body is made for its own request and cannot be the
    // cause of a refusal.
    auto upload = [&](const QString &dir, const QString &path, const QString &name) {
        const QByteArray body = await(readAll(
            mallory.keys->sealStream(p.alice.id(), p.alice->keys()->publicKey(),
                                     QStringLiteral("share-upload:%1:%2").arg(remote.id, name),
                                     std::make_unique<BytesSource>(plain))));
        HttpQuery q = mallory.query();
        q.add("share", remote.id);
        q.add("name", name);
        q.add("size", QString::number(plain.size()));
        if (!dir.isEmpty())
            q.add("dir", dir);
        if (!path.isEmpty())
            q.add("path", path);
        const Reply reply = post(p.alice->port(), "/share-upload", q, body);
        return QString::number(reply.status) + " " + QString::fromUtf8(reply.body);
    };
    const QString noSuchFolder = upload("nothing", "", "x.desktop");
    QVERIFY(noSuchFolder.startsWith("404 "));
    // Each row is dir, path and name. The first five go into hidden folders, one of them through
    // the link; the next two would make a folder with a hidden name; the last two send a hidden
    // name itself, once in another case.
    const QList<QStringList> uploads{{".config", "", "x.desktop"},
                                     {".config/autostart", "", "x.desktop"},
                                     {".ssh", "", "authorized_keys2"},
                                     {"photos", "", "x.jpg"},
                                     {"a/.git", "", "hook"},
                                     {"", "desktop.ini", "x.txt"},
                                     {"a", "Thumbs.db/deeper", "x.txt"},
                                     {"", "", "desktop.ini"},
                                     {"a", "", "THUMBS.DB"}};
    for (const QStringList &u : uploads)
        QVERIFY2(upload(u[0], u[1], u[2]) == noSuchFolder, qPrintable(u.join(" | ")));
    QCOMPARE(everything(), before);
}

void TestShares::freeNameIsTakenInOneStep() {
    QTemporaryDir dir;
    writeFile(dir.path() + "/a.txt", "first");
    writeFile(dir.path() + "/p1", "second");
    writeFile(dir.path() + "/p2", "third");
    // Both chose their name while it was free; the one that comes second still gets its own.
    const QString chosen = await(ShareHub::_freeName(dir.path(), "b.txt"));
    QCOMPARE(chosen, dir.path() + "/b.txt");
    QCOMPARE(ShareHub::moveToFreeName(dir.path() + "/p1", dir.path(), "b.txt"), chosen);
    // b.txt was taken by the line above, and the move goes on to the next counter instead of
    // overwriting. The contents checked below show that neither file was lost.
    QCOMPARE(ShareHub::moveToFreeName(dir.path() + "/p2", dir.path(), "b.txt"),
             dir.path() + "/b (2).txt");
    QCOMPARE(readFile(dir.path() + "/b.txt"), QByteArray("second"));
    QCOMPARE(readFile(dir.path() + "/b (2).txt"), QByteArray("third"));
    QCOMPARE(await(ShareHub::_freeName(dir.path(), "a.txt")), dir.path() + "/a (2).txt");
    // A name that begins with its only dot is free here and is given back as it is.
    QCOMPARE(await(ShareHub::_freeName(dir.path(), ".txt")), dir.path() + "/.txt");
    // Cleaned names fit the file system; the partial files take room of their own.
    const QString longName = QString(300, 'n') + ".txt";
    const QString fitted = ShareHub::_safe(longName);
    QCOMPARE(fitted.toUtf8().size(), 255);
    QVERIFY(fitted.endsWith(".txt"));
    // Slashes become underscores, which gives .._.._y, and the dots in front are dropped. What
    // remains is a plain file name that leads nowhere.
    QCOMPARE(ShareHub::_safe("../../y"), QString("_.._y"));
    // Spaces and dots at the ends go, and nothing is left. An empty file name is not possible, so
    // a single underscore takes its place.
    QCOMPARE(ShareHub::_safe(" .. "), QString("_"));
    QCOMPARE(ShareHub::_safe("LPT1"), QString("_LPT1"));
}

// A resumed download goes on from the last 64 KiB boundary of its partial file only while the
// file is the one the partial file was begun from.
void TestShares::downloadResumesOnlyTheSameFile() {
    Pair p(network);
    const QByteArray first = seededBytes(300000, 1);
    writeFile(p.root() + "/f.bin", first);
    const auto remote = p.remote();
    const ShareEntry entry = await(p.bob->shares().browse(p.alice.id(), remote.id, "")).first();
    const QString folder = p.bob.env.downloadsDir + "/Docs";
    // A transfer built by hand with the fields that say which file it is, so the test can learn
    // the partial file's path before the hub begins a download.
    Download same;
    same.peerId = p.alice.id();
    same.shareId = remote.id;
    same.entryId = entry.id;
    same.name = entry.name;
    same.folder = "Docs";
    const QString part = p.bob->shares()._partPath(same);
    QCOMPARE(QFileInfo(part).path(), folder);
    // Another entry of the same name and folder, or the same entry of another peer's share, has
    // a partial file of its own.
    Download sameName = same;
    sameName.entryId = "sub/f.bin";
    Download otherPeer = same;
    otherPeer.peerId = QString(32, 'e');
    // If two entries shared one partial file, a download could go on from the bytes of the other.
    // So the path depends on the entry's id and on the peer, not on the shown name and folder
    // alone.
    QVERIFY(p.bob->shares()._partPath(sameName) != part);
    QVERIFY(p.bob->shares()._partPath(otherPeer) != part);
    writeFile(part, first.left(200000));
    // The note beside the partial file holds the size and modification time of the file it was
    // begun from. Resuming depends on this matching the owner's file.
    writeFile(part + ".source", QString("%1 %2").arg(entry.size).arg(entry.mtime).toUtf8());
    p.bob->shares().download(remote, entry, "");
    QVERIFY(eventually([&] { return p.settled(p.last()); }));
    // Of the 200000 bytes at hand three full pieces count: 3 × 65536 = 196608. The 3392 bytes
    // after them are fetched again, because an offset has to lie on a boundary.
    QCOMPARE(p.last()->startBytes, 196608);
    QCOMPARE(readFile(folder + "/f.bin"), first);
    // Both the partial file and its note must go once the download is saved, or a later one would
    // find them and try to resume.
    QVERIFY(!QFileInfo::exists(part) && !QFileInfo::exists(part + ".source"));

    // The same name again is saved beside it.
    p.bob->shares().clearFinished();
    QVERIFY(p.bob->shares().transfers.isEmpty());

    // The file changes (same size, another time) after a partial copy was begun: it is fetched
    // again from its start rather than joined to the old bytes.
    const QByteArray second = seededBytes(300000, 2);
    writeFile(part, first.left(200000));
    writeFile(part + ".source", QString("%1 %2").arg(entry.size).arg(entry.mtime).toUtf8());
    writeFile(p.root() + "/f.bin", second);
    // The time is set five seconds on, so the change does not depend on how fast the test runs or
    // how finely the disk keeps times. The size is the same, so the time is all that tells the two
    // files apart.
    QVERIFY(setModified(p.root() + "/f.bin", QDateTime::fromMSecsSinceEpoch(entry.mtime + 5000)));
    p.bob->shares().download(remote, entry, "");
    QVERIFY(eventually([&] { return p.settled(p.last()); }));
    QCOMPARE(downloadStateName(p.last()->state), QString("done"));
    QCOMPARE(p.last()->startBytes, 0);
    // f.bin from the first download is still there, so the new content is saved with a counter,
    // and result gives the full path it got.
    QCOMPARE(readFile(folder + "/f (2).bin"), second);
    QCOMPARE(p.last()->result.value_or(""), folder + "/f (2).bin");
}

// The failures of the queue, as the user reads them and as the log has them.
void TestShares::failureTable() {
    Pair p(network, ShareLevel::add);
    writeFile(p.root() + "/a.txt", "abc");
    const auto remote = p.remote();
    const ShareEntry entry = await(p.bob->shares().browse(p.alice.id(), remote.id, "")).first();
    ShareHub &hub = p.bob->shares();
    // Starts one transfer and waits for it to end. The pointer is taken right after the start, so
    // it stays with this transfer even when a later step replaces it in the queue.
    auto run = [&](auto start) {
        start();
        const auto t = p.last();
        eventually([&] { return p.settled(t); });
        return t;
    };

    // No known address.
    RemoteShare nowhere = remote;
    nowhere.peerId = QString(32, 'f');
    auto t = run([&] { hub.download(nowhere, entry, ""); });
    QCOMPARE(*t->error,
             QStringLiteral("%1 is not on this network").arg(p.bob->nameOf(nowhere.peerId)));

    // The share's folder in Downloads is a link that leads out: the download fails with words
    // for it, and nothing is made through the link.
    QTemporaryDir elsewhere;
    QDir().mkpath(p.bob.env.downloadsDir);
    QVERIFY(QFile::link(elsewhere.path(), p.bob.env.downloadsDir + "/Docs"));
    // Asks for two folders below the link. Had they been made before the check, they would now lie
    // in the other folder, which is looked at next.
    t = run([&] { hub.download(remote, entry, "sub/deeper"); });
    QCOMPARE(*t->error, QString("Cannot save into Docs: it leads outside the downloads folder"));
    QCOMPARE(
        QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList());
    // Removes the link itself, not the folder it leads to, so that the cases after it can save
    // into Docs again.
    QVERIFY(QFile::remove(p.bob.env.downloadsDir + "/Docs"));

    // Answered 404 once the share is stopped; the upload too.
    await(p.alice->shares().stopSharing(p.docs));
    t = run([&] { hub.download(remote, entry, ""); });
    QCOMPARE(*t->error, QString("No longer shared with you"));
    QVERIFY(p.bob.logged("Download of a.txt stopped: No longer shared with you"));
    writeFile(p.files.path() + "/up.txt", "u");
    t = run([&] { hub.upload(remote, p.files.path() + "/up.txt"); });
    QCOMPARE(*t->error, QString("No longer shared with you"));
    QVERIFY(p.bob.logged("Upload of up.txt stopped: No longer shared with you"));

    // A device of the test's making gives the other answers.
    FakeOwner owner;
    await(p.bob->addByAddress("127.0.0.1", owner.port()));
    owner.shares = QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Odd"}, {"writable", true}}};
    owner.files["f"] = "0123456789";
    // The fake owner announces 20 bytes and sends the 10 it has, like a connection that ends too
    // early.
    owner.announced["f"] = 20;
    await(hub.refreshPeer(owner.id()));
    const RemoteShare odd = hub.nearby.value(owner.id()).first();
    const ShareEntry f{"f", "f.txt", false, 10, 0};
    t = run([&] { hub.download(odd, f, ""); });
    QCOMPARE(*t->error, QString("Got 10 of 20 bytes"));
    // The listing said 10, but the transfer takes the size from the owner's answer, so progress
    // and the check at the end use the newer number.
    QCOMPARE(t->size, 20);
    owner.fileStatus = 500;
    t = run([&] { hub.download(odd, f, ""); });
    QCOMPARE(*t->error, QString("HTTP 500"));
    // Three statuses have words of their own for an upload; any other, like 502 here, is stored as
    // HTTP and its number.
    for (const auto &[status, text] :
         QList<std::pair<int, QString>>{{403, "They no longer let you add files here"},
                                        {404, "No longer shared with you"},
                                        {507, "Their device is full"},
                                        {502, "HTTP 502"}}) {
        owner.uploadStatus = status;
        t = run([&] { hub.upload(odd, p.files.path() + "/up.txt"); });
        QCOMPARE(*t->error, text);
    }
    owner.uploadStatus = 200;
    t = run([&] { hub.upload(odd, p.files.path() + "/up.txt"); });
    // The result of an upload is the name the owner says it saved under, not the up.txt that was
    // sent.
    QCOMPARE(*t->result, QString("saved.bin"));

    // Nobody answers at the address any more.
    owner.server.close();
    owner.fileStatus = 200;
    {
        FakeOwner gone;
        // With the owner's keys this second server has the owner's id, so Bob's contact gets its
        // port. The server ends with the block, and the contact is left pointing at a port where
        // nothing listens.
        gone.keys = owner.keys;
        await(p.bob->addByAddress("127.0.0.1", gone.port()));
    }
    t = run([&] { hub.download(odd, f, ""); });
    QCOMPARE(*t->error, QString("Connection lost"));

    // A failed download asked for again is replaced by a fresh one; a done one is kept.
    const qsizetype before = hub.transfers.size();
    const auto failed = hub.downloadOf(odd.peerId, odd.id, "f");
    hub.download(odd, f, "");
    // The number stays the same since the failed entry makes way for the new one; comparing the
    // pointers below shows that it is a new transfer and not the old one restarted.
    QCOMPARE(hub.transfers.size(), before);
    QVERIFY(hub.downloadOf(odd.peerId, odd.id, "f") != failed);
    eventually([&] { return p.settled(p.last()); });
    RemoteShare readOnly = remote;
    readOnly.writable = false;
    const qsizetype count = hub.transfers.size();
    hub.upload(readOnly, p.files.path() + "/up.txt");
    // The hub turns the request down itself when the share is not writable: nothing is queued, not
    // even a failed transfer.
    QCOMPARE(hub.transfers.size(), count);
}

void TestShares::queueRunsTwoAtATime() {
    Node bob(network, "b", "Bob");
    Silent silent;
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    // The owner's address now leads to a server that never answers.
    auto it = bob->contacts.find(owner.id());
    // The contact keeps the owner's id but now leads to the silent server, so each attempt stays
    // under way until the test stops it. That makes the states below independent of timing.
    it->port = silent.server.serverPort();
    owner.server.close();
    ShareHub &hub = bob->shares();
    qint64 clock = 1000000;
    const RemoteShare share{owner.id(), "s1", "S", "folder", true, {}, false};
    for (const QString id : {"a", "b", "c"})
        hub.download(share, ShareEntry{id, id + ".bin", false, 5, 0}, "");
    QStringList states;
    for (const auto &t : hub.transfers)
        states.append(downloadStateName(t->state));
    QCOMPARE(states, QStringList({"running", "running", "queued"}));
    const auto first = hub.transfers.at(0);
    first->startedAt = clock;
    first->done = 700;
    // Too soon after the start a speed would be mere noise, so at 699 ms there is none. At 1000 ms
    // the 700 bytes done give 700 per second.
    QVERIFY(!first->speed(clock + 699));
    QCOMPARE(*first->speed(clock + 1000), 700.0);

    // Asking again for one that runs changes nothing; pausing it lets the third run.
    hub.download(share, ShareEntry{"a", "a.bin", false, 5, 0}, "");
    QCOMPARE(hub.transfers.size(), 3);
    hub.pause(first);
    QCOMPARE(downloadStateName(first->state), QString("paused"));
    QVERIFY(!first->error);
    // The third starts by itself once the paused attempt has let go of its place, which takes a
    // turn of the loop, hence the wait.
    QVERIFY(eventually([&] { return hub.transfers.at(2)->state == DownloadState::running; }));
    // A paused one asked for again is resumed.
    hub.download(share, ShareEntry{"a", "a.bin", false, 5, 0}, "");
    // It goes back to queued and not straight to running, because the other two hold both places.
    QCOMPARE(downloadStateName(first->state), QString("queued"));
    // A copy, since cancel takes each transfer out of the hub's list while the loop is walking it.
    const QList<std::shared_ptr<Download>> all = hub.transfers;
    for (const auto &t : all)
        await(hub.cancel(t));
    // Cancelling returns before each attempt has let go of its connection. Waiting here keeps the
    // attempts from outliving the servers that end with the test.
    QVERIFY(eventually([&] {
        return std::none_of(all.begin(), all.end(), [](const auto &t) { return bool(t->client); });
    }));
    QVERIFY(hub.transfers.isEmpty());
    QVERIFY(!bob.logged("Download of"));
}

// A transfer paused and resumed at once keeps its place: its first attempt is still winding
// down, and the transfer queued behind it waits instead of running as a third beside the two.
void TestShares::pauseAndResumeKeepTwo() {
    Node bob(network, "b", "Bob");
    Silent silent;
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    bob->contacts.find(owner.id())->port = silent.server.serverPort();
    owner.server.close();
    ShareHub &hub = bob->shares();
    const RemoteShare share{owner.id(), "s1", "S", "folder", true, {}, false};
    // Attempts under way, counted whenever a transfer changes.
    int most = 0;
    const auto count = [&] {
        // Counts an attempt that is still winding down as well as a running state. A paused
        // transfer can still hold a connection, and counting states alone would miss that third
        // one.
        const auto n =
            std::count_if(hub.transfers.cbegin(), hub.transfers.cend(), [](const auto &t) {
                return t->attempting || t->state == DownloadState::running;
            });
        most = std::max(most, int(n));
    };
    // The connection hangs on this object, which is destroyed before the counter and the lambda
    // that it calls, so no late signal can reach variables that are gone.
    QObject watcher;
    QObject::connect(&hub, &ShareHub::transferUpdated, &watcher, count);
    for (const QString id : {"a", "b", "c"})
        hub.download(share, ShareEntry{id, id + ".bin", false, 5, 0}, "");
    const auto first = hub.transfers.at(0);
    const auto third = hub.transfers.at(2);
    // Both attempts must have reached the server before the pausing begins; otherwise the test
    // would pause something that has no attempt to wind down.
    QVERIFY(eventually([&] { return silent.held.size() >= 2; }));
    for (int round = 0; round < 3; ++round) {
        hub.pause(first);
        hub.resume(first);
        // Counted by hand as well, right at the moment when a wrongly started third attempt would
        // be there.
        count();
        QCOMPARE(downloadStateName(third->state), QString("queued"));
        // Its first attempt ends; then it runs again, in its own place.
        QVERIFY(eventually([&] { return first->state == DownloadState::running; }));
        QCOMPARE(downloadStateName(third->state), QString("queued"));
    }
    QVERIFY2(most <= 2, qPrintable(QString::number(most)));
    // Paused and left paused, it gives its place up once its attempt has ended.
    hub.pause(first);
    // The counterpart of the rounds above: the place was held for a transfer about to go on, and
    // with nobody resuming it the third one gets it.
    QVERIFY(eventually([&] { return third->state == DownloadState::running; }));
    QVERIFY2(most <= 2, qPrintable(QString::number(most)));
    const QList<std::shared_ptr<Download>> all = hub.transfers;
    for (const auto &t : all)
        await(hub.cancel(t));
    QVERIFY(eventually([&] {
        return std::none_of(all.begin(), all.end(), [](const auto &t) { return t->attempting; });
    }));
}

// Pausing or cancelling while an attempt waits: the attempt lets go of the transfer quietly
// and never brings it, or its partial file, back.
void TestShares::stopWhileWaiting() {
    Node bob(network, "b", "Bob");
    Silent silent;
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    bob->contacts.find(owner.id())->port = silent.server.serverPort();
    owner.server.close();
    ShareHub &hub = bob->shares();
    const RemoteShare share{owner.id(), "s1", "S", "folder", true, {}, false};
    hub.download(share, ShareEntry{"w", "w.bin", false, 5, 0}, "");
    const auto waiting = hub.transfers.first();
    // Asked for while the transfer still stands in the queue, to check after the cancel that no
    // partial file was left or came back.
    const QString part = hub._partPath(*waiting);
    // The request has to be on its way before the cancel. Earlier, the test would just take a
    // transfer out of the queue that had not begun.
    QVERIFY(eventually([&] { return !silent.held.isEmpty(); }));
    await(hub.cancel(waiting));
    QVERIFY(waiting->removed);
    QVERIFY(hub.transfers.isEmpty());
    QVERIFY(eventually([&] { return !waiting->client; }));
    QVERIFY(!QFileInfo::exists(part));
    // A cancelled transfer ends as paused and not as failed, so an attempt that notices the stop
    // late has no error to report.
    QCOMPARE(downloadStateName(waiting->state), QString("paused"));
    // Resuming a cancelled transfer does nothing.
    hub.resume(waiting);
    QVERIFY(hub.transfers.isEmpty());

    // Paused while it waits for the other device's answer: quiet, and resumable.
    hub.download(share, ShareEntry{"v", "v.bin", false, 5, 0}, "");
    const auto paused = hub.transfers.first();
    // held keeps its first socket, so the second request brings it to two. The numbers 3 and 4
    // below count on in the same way and prove that a new attempt was really made each time.
    QVERIFY(eventually([&] { return silent.held.size() >= 2; }));
    hub.pause(paused);
    QVERIFY(eventually([&] { return !paused->client; }));
    QCOMPARE(downloadStateName(paused->state), QString("paused"));
    QVERIFY(!paused->error);
    QVERIFY(!bob.logged("Download of"));

    // Resumed at once, before the paused attempt has ended: that attempt neither fails the
    // transfer nor runs beside the next one.
    hub.resume(paused);
    QVERIFY(eventually([&] { return silent.held.size() >= 3; }));
    hub.pause(paused);
    hub.resume(paused);
    // Resumed, but not yet running: the attempt that was just paused has not ended, and two
    // attempts at one partial file would write over each other.
    QCOMPARE(downloadStateName(paused->state), QString("queued"));
    QVERIFY(eventually([&] { return silent.held.size() >= 4; }));
    QCOMPARE(downloadStateName(paused->state), QString("running"));
    QVERIFY(!paused->error);
    QVERIFY(!bob.logged("Download of"));
    await(hub.cancel(paused));
}

// Stopping a share while its file is being served lets that request finish.
void TestShares::stopSharingWhileServing() {
    Pair p(network);
    // Eight mebibytes, so that the file is likely still under way when the share is stopped; a
    // small one could be through before that.
    const QByteArray big = seededBytes(8 * 1048576, 4);
    writeFile(p.root() + "/big.bin", big);
    const auto remote = p.remote();
    const ShareEntry entry = await(p.bob->shares().browse(p.alice.id(), remote.id, "")).first();
    p.bob->shares().download(remote, entry, "");
    const auto t = p.last();
    QVERIFY(eventually([&] { return t->done > 0 || p.settled(t); }));
    await(p.alice->shares().stopSharing(p.docs));
    QVERIFY(eventually([&] { return p.settled(t); }));
    // Which end comes depends on timing, so both are allowed, but nothing between: either the
    // whole file is there byte for byte, or the transfer failed with the words for a stopped
    // share.
    if (t->state == DownloadState::done)
        QCOMPARE(readFile(*t->result), big);
    else
        QCOMPARE(*t->error, QString("No longer shared with you"));
}

void TestShares::downloadFolderWalksOnce() {
    Pair p(network);
    writeFile(p.root() + "/Trip/a.txt", "a");
    writeFile(p.root() + "/Trip/Day 1/b.txt", "b");
    writeFile(p.root() + "/Trip/Day 1/c.txt", "c");
    // A link from inside Trip back to Trip. If the walk followed it, the same files would be
    // queued again one level deeper, and the count of three would not hold.
    QVERIFY(QFile::link(p.root() + "/Trip", p.root() + "/Trip/Day 1/back"));
    const auto remote = p.remote();
    const int queued = await(p.bob->shares().downloadFolder(remote, "Trip", "Trip"));
    QCOMPARE(queued, 3);
    QVERIFY(eventually([&] {
        return std::all_of(p.bob->shares().transfers.begin(), p.bob->shares().transfers.end(),
                           [&](const auto &t) { return t->state == DownloadState::done; });
    }));
    const QString base = p.bob.env.downloadsDir + "/Docs/Trip";
    QCOMPARE(readFile(base + "/a.txt"), QByteArray("a"));
    QCOMPARE(readFile(base + "/Day 1/c.txt"), QByteArray("c"));
    QVERIFY(p.bob.logged("Downloaded b.txt from Alice"));

    // A listing that leads back to folders already listed is not walked again.
    FakeOwner owner;
    await(p.bob->addByAddress("127.0.0.1", owner.port()));
    owner.shares = QJsonArray{QJsonObject{{"id", "loop"}, {"name", "Loop"}}};
    owner.listings[""] = QJsonArray{QJsonObject{{"id", "d"}, {"name", "d"}, {"dir", true}}};
    // The fake listing of d names the top and d itself as its folders, a loop that the owner's own
    // listing rules would not give. The walking side has to remember which ids it has opened.
    owner.listings["d"] = QJsonArray{QJsonObject{{"id", ""}, {"name", "up"}, {"dir", true}},
                                     QJsonObject{{"id", "d"}, {"name", "again"}, {"dir", true}}};
    await(p.bob->shares().refreshPeer(owner.id()));
    const int before = owner.requests;
    // No listing has a file in it, so nothing is queued; what matters is that the call comes back
    // at all.
    QCOMPARE(await(p.bob->shares().downloadFolder(p.bob->shares().nearby.value(owner.id()).first(),
                                                  "", "")),
             0);
    QCOMPARE(owner.requests - before, 2); // the top and "d", each once
}

// An owner that names its share "../x" or "../../y" and its files by 300 bytes gets nothing
// written outside the downloads folder.
void TestShares::hostileOwner() {
    Node bob(network, "b", "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    const QString longName = QString(300, 'x') + ".txt";
    // The first two have an id that contains a path. The third has a plain id and a bad name, to
    // see the two treated differently.
    owner.shares = QJsonArray{QJsonObject{{"id", "../x"}, {"name", "../x"}},
                              QJsonObject{{"id", "../../y"}, {"name", "../../y"}},
                              QJsonObject{{"id", "ok"}, {"name", "../../y"}}};
    owner.listings[""] =
        QJsonArray{QJsonObject{{"id", "1"}, {"name", "../../evil.txt"}, {"size", 4}},
                   QJsonObject{{"id", "2"}, {"name", longName}, {"size", 4}},
                   QJsonObject{{"id", "3"}, {"name", "../.."}, {"dir", true}}};
    owner.listings["3"] = QJsonArray{QJsonObject{{"id", "4"}, {"name", ".."}, {"size", 4}}};
    for (const QString id : {"1", "2", "4"})
        owner.files[id] = "evil";
    ShareHub &hub = bob->shares();
    await(hub.refreshPeer(owner.id()));
    const auto offered = hub.nearby.value(owner.id());
    // A share with such an id is dropped from the list, since the id goes into later requests. A
    // bad name alone does not disqualify it: names are cleaned when they are used.
    QCOMPARE(offered.size(), 1);
    QCOMPARE(offered.first().id, QString("ok"));
    // The third argument is the folder to save into, and it tries to climb out too. Three files
    // are queued: the two at the top and the one in the folder named "../..".
    QCOMPARE(await(hub.downloadFolder(offered.first(), "", "../../z")), 3);
    QVERIFY(eventually([&] {
        return std::all_of(hub.transfers.begin(), hub.transfers.end(),
                           [](const auto &t) { return t->state == DownloadState::done; });
    }));
    // Made canonical because the temporary folder may itself be reached through a link; without
    // that the comparison of path beginnings could fail for a file in the right place.
    const QString root = QFileInfo(bob.env.downloadsDir).canonicalFilePath();
    for (const auto &t : hub.transfers)
        QVERIFY2(QFileInfo(*t->result).canonicalFilePath().startsWith(root + "/"),
                 qPrintable(*t->result));
    // Everything in the device's folder is below the downloads folder, apart from its own.
    QDirIterator all(bob.dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (all.hasNext()) {
        const QString path = all.next();
        if (readFile(path) == "evil")
            QVERIFY2(path.startsWith(bob.env.downloadsDir + "/"), qPrintable(path));
    }
}

void TestShares::noticeToNewPeople() {
    Pair p(network);
    ShareHub &hub = p.alice->shares();
    // Bob is not a contact yet: no notice.
    await(hub.setAccess(p.docs, ShareLevel::none, {{p.bob.id(), ShareLevel::view}}));
    // A fixed wait, as there is no event to wait for when nothing should happen.
    QTest::qWait(200);
    QVERIFY(!p.bob.logged("shared \"Docs\" with you"));
    await(p.alice->addByAddress("127.0.0.1", p.bob->port()));
    await(p.bob->addByAddress("127.0.0.1", p.alice->port()));
    // Access is taken away first. Bob had it already, and a notice goes to people who are newly
    // given it, so without this step the next call would send none.
    await(hub.setAccess(p.docs, ShareLevel::none, {}));
    await(hub.setAccess(p.docs, ShareLevel::none, {{p.bob.id(), ShareLevel::view}}));
    QVERIFY(eventually([&] { return p.bob.logged("Alice shared \"Docs\" with you"); }));
    QVERIFY(eventually([&] { return p.bob->shares().nearby.contains(p.alice.id()); }));
    // The notice stays with the hub for the Files screen, once per share, muted chat or not.
    QCOMPARE(p.bob->shares().notices.size(), 1);
    QCOMPARE(p.bob->shares().notices.first().shareName, QString("Docs"));
    await(p.bob->setMuted(p.alice.id(), true));
    await(hub.setAccess(p.docs, ShareLevel::none, {}));
    await(hub.setAccess(p.docs, ShareLevel::none, {{p.bob.id(), ShareLevel::view}}));
    // The second log line shows that the notice did arrive again; only then does the unchanged
    // number of notices mean that the repeat was dropped.
    QVERIFY(eventually(
        [&] { return p.bob.c->logLines.filter("Alice shared \"Docs\" with you").size() == 2; }));
    QCOMPARE(p.bob->shares().notices.size(), 1);
    p.bob->shares().dismissNotice(p.bob->shares().notices.first().id);
    QVERIFY(p.bob->shares().notices.isEmpty());
    // Given again to someone already chosen: nothing more.
    const int notices = int(std::count_if(p.alice->messages.begin(), p.alice->messages.end(),
                                          [](const auto &m) { return m->isMeta(); }));
    // The level rises from view to add, but Bob was already among the chosen, so no further
    // message may appear in Alice's chats.
    await(hub.setAccess(p.docs, ShareLevel::view, {{p.bob.id(), ShareLevel::add}}));
    QCOMPARE(int(std::count_if(p.alice->messages.begin(), p.alice->messages.end(),
                               [](const auto &m) { return m->isMeta(); })),
             notices);
}

void TestShares::cleanUpEveryStart() {
    TestDevice dir;
    Environment env = dir.env();
    const QString files = env.supportDir + "/files";
    // Two days back is old enough to be cleared, while the files just written must stay.
    const QDateTime old = QDateTime::currentDateTime().addDays(-2);
    for (const QString sub : {"shared", "incoming"}) {
        writeFile(files + "/" + sub + "/old.bin", "o");
        writeFile(files + "/" + sub + "/new.bin", "n");
        writeFile(files + "/" + sub + "/oldfolder/x", "x");
        // The times are set after the contents are written, because putting a file into a folder
        // renews the folder's own time.
        for (const QString name : {"old.bin", "oldfolder"})
            QVERIFY(setModified(files + "/" + sub + "/" + name, old));
    }
    // Without any share stored, the leftovers still go.
    AppController c(env);
    await(c.start());
    // The clearing may go on after start() has returned, so the test waits for one of the
    // leftovers, a folder with a file in it, before it looks at the others.
    QVERIFY(eventually([&] { return !QFileInfo::exists(files + "/incoming/oldfolder"); }));
    for (const QString sub : {"shared", "incoming"}) {
        QVERIFY(!QFileInfo::exists(files + "/" + sub + "/old.bin"));
        QVERIFY(QFileInfo::exists(files + "/" + sub + "/new.bin"));
    }
}

void TestShares::transfersModel() {
    Pair p(network);
    writeFile(p.root() + "/m1.txt", "1");
    writeFile(p.root() + "/m2.txt", "22");
    TransfersModel model;
    model.setController(p.bob.c.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    const auto remote = p.remote();
    for (const auto &entry : await(p.bob->shares().browse(p.alice.id(), remote.id, "")))
        p.bob->shares().download(remote, entry, "");
    QCOMPARE(model.rowCount(), 2);
    // Each queued file announces a row of its own, so a view can add it without building the list
    // anew.
    QCOMPARE(inserted.size(), 2);
    // Newest first: m2.txt was queued last.
    QVERIFY(eventually([&] {
        return model.data(model.index(0), TransfersModel::StateRole).toString() == "done";
    }));
    QCOMPARE(model.data(model.index(0), TransfersModel::NameRole).toString(), QString("m2.txt"));
    QCOMPARE(model.data(model.index(0), TransfersModel::ProgressRole).toDouble(), 1.0);
    QCOMPARE(model.data(model.index(0), TransfersModel::StatusRole).toString(),
             QString("2 bytes · from Alice"));
    eventually([&] { return model.data(model.index(1), TransfersModel::StateRole) == "done"; });
    QCOMPARE(model.data(model.index(1), TransfersModel::NameRole).toString(), QString("m1.txt"));
    // The rows must leave through removals: the spy confirms at the end that no reset was sent,
    // which would cost a view its scroll position and selection.
    p.bob->shares().clearFinished();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(resets.size(), 0);
}

// A peer's name, its share's and its files' names keep the marks that set the direction of text
// where they are stored and in what is asked of the peer; every list shows them without
// ("invoice", a right-to-left override and "fdp.exe" would read "invoiceexe.pdf").
void TestShares::namesFromPeersShowAsWritten() {
    // Turns UTF-16 literals into strings, so the invisible marks can be written as escapes that a
    // reader can see.
    const auto u = [](const char16_t *text) { return QString::fromUtf16(text); };
    Node alice(network, "a", u(u"\u202EAlice")), bob(network, "b", "Bob");
    meet({&alice, &bob});
    QTemporaryDir files;
    const QString folder = files.path() + u(u"/Docs\u2067");
    QDir().mkpath(folder);
    writeFile(folder + u(u"/invoice\u202Efdp.exe"), "MZ");
    const auto docs = await(alice->shares().shareFolder(folder));
    await(alice->shares().setAccess(docs, ShareLevel::view, {}));
    await(bob->shares().refreshPeer(alice.id()));
    const QList<RemoteShare> nearby = bob->shares().nearby.value(alice.id());
    QCOMPARE(nearby.size(), 1);
    QCOMPARE(nearby.first().name, u(u"Docs\u2067"));
    for (const auto &entry : await(bob->shares().browse(alice.id(), nearby.first().id, "")))
        bob->shares().download(nearby.first(), entry, "");
    QCOMPARE(bob->shares().transfers.size(), 1);
    QVERIFY(
        eventually([&] { return bob->shares().transfers.first()->state == DownloadState::done; }));
    // The stored name still has the mark. It has to be kept there, because the name is part of
    // what is asked of the other device and the file could not be matched without it.
    QCOMPARE(bob->shares().transfers.first()->name, u(u"invoice\u202Efdp.exe"));

    NearbySharesModel shares;
    shares.setController(bob.c.get());
    QCOMPARE(shares.rowCount(), 1);
    TransfersModel transfers;
    transfers.setController(bob.c.get());
    QCOMPARE(transfers.rowCount(), 1);
    SharesView view;
    view.setController(bob.c.get());
    const auto row = [](const QAbstractItemModel &model, int role) {
        return model.data(model.index(0, 0), role).toString();
    };
    // Each entry is where the name is shown, what is shown and what is expected. The marks are
    // taken out and the rest stays in order, so the .exe at the end can be seen.
    const QList<std::tuple<const char *, QString, QString>> places{
        {"nearby: peer", row(shares, NearbySharesModel::PeerNameRole), "Alice"},
        {"nearby: share", row(shares, NearbySharesModel::NameRole), "Docs"},
        {"transfers: file", row(transfers, TransfersModel::NameRole), "invoicefdp.exe"},
        {"transfers: status", row(transfers, TransfersModel::StatusRole), "2 bytes · from Alice"},
        {"a person's name", view.nameOf(alice.id()), "Alice"},
    };
    for (const auto &[place, shown, expected] : places) {
        if (shown != expected)
            QFAIL(qPrintable(QStringLiteral("%1 shows \"%2\"").arg(place, shown)));
    }
    // What the browse screen asks with keeps the name as it came.
    QCOMPARE(shares.shareAt(0).value("name").toString(), u(u"Docs\u2067"));
}

// Every transfer is a row of its own, even two uploads of one file into one folder, which share
// their key; each is changed, paused and removed as itself, never by a reset.
void TestShares::transfersModelRowPerTransfer() {
    Pair p(network, ShareLevel::add);
    writeFile(p.files.path() + "/up.txt", "0123456789");
    TransfersModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(p.bob.c.get());
    // Both spies are made after the controller is set, so they record just what the transfers
    // cause.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ShareHub &hub = p.bob->shares();
    const auto remote = p.remote();
    hub.upload(remote, p.files.path() + "/up.txt");
    hub.upload(remote, p.files.path() + "/up.txt");
    QCOMPARE(model.rowCount(), 2);
    const auto newer = model.transferAt(0);
    const auto older = model.transferAt(1);
    // The model shows the newest first while the hub appends: row 0 is the hub's second transfer
    // and row 1 its first.
    QCOMPARE(newer, hub.transfers.at(1));
    QCOMPARE(older, hub.transfers.at(0));
    // The key is made from what is sent and where to, so the same file sent twice gives the same
    // key. Rows must therefore be told apart by the id, which the next check finds to differ.
    QCOMPARE(newer->key(), older->key());
    QVERIFY(model.data(model.index(0), TransfersModel::IdRole) !=
            model.data(model.index(1), TransfersModel::IdRole));
    QVERIFY(eventually([&] {
        return newer->state == DownloadState::done && older->state == DownloadState::done;
    }));
    QVERIFY(changed.size() > 0);
    // Both arrived, whichever came second under a name of its own.
    QStringList lines{model.data(model.index(0), TransfersModel::StatusRole).toString(),
                      model.data(model.index(1), TransfersModel::StatusRole).toString()};
    lines.sort();
    QCOMPARE(lines,
             QStringList({"Added as up (2).txt · to Docs on Alice", "Added · to Docs on Alice"}));
    // One more of the same, then the older two cleared: the new one stays, as itself.
    writeFile(p.root() + "/m.txt", "m");
    // The share now also holds the two uploaded copies, so m.txt is looked up by name and not
    // taken as the first entry.
    const ShareEntry entry = [&] {
        for (const ShareEntry &e : await(hub.browse(p.alice.id(), remote.id, "")))
            if (e.name == "m.txt")
                return e;
        return ShareEntry{};
    }();
    hub.download(remote, entry, "");
    QCOMPARE(model.rowCount(), 3);
    QVERIFY(eventually([&] { return model.transferAt(0)->state == DownloadState::done; }));
    const auto download = model.transferAt(0);
    hub.clearFinished();
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!hub.transferById(download->id));
    // Another controller: the one time the model starts over.
    Node carol(network, "c", "Carol");
    model.setController(carol.c.get());
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(resets.size(), 1);
}

void TestShares::statusLines() {
    Node alice(network, "sl-a", "Alice");
    Node bob(network, "sl-b", "Bob");
    meet({&alice, &bob});
    // Read once and used for all rows, so the sync times are reckoned from the same moment in the
    // row and in the expected line.
    const qint64 now = bob->environment().nowMs();
    // A transfer ("transfer:state,done,size[,upload][,error][,result]") or a synced folder
    // ("sync:busy,in,out[,error][,here][,synced ms ago][,last in,last out]"), whether the line
    // names the peer, and the line ("@" stands for the time of the last sync).
    struct Case {
        const char *what;
        const char *row;
        bool showPeer;
        const char *expected;
    };
    const Case cases[] = {
        {"paused before any byte", "transfer:paused,0,5000", false, "Paused at 0%"},
        {"paused, size unknown", "transfer:paused,0,0", false, "Paused at 0%"},
        {"paused half way", "transfer:paused,2500,5000", false, "Paused at 50%"},
        {"waiting to send", "transfer:queued,0,10,upload", false, "Waiting to send"},
        {"failed without a reason", "transfer:failed,0,10", false, "Stopped"},
        {"failed, not allowed", "transfer:failed,0,10,,HTTP 403", false, "Not allowed"},
        {"failed, gone", "transfer:failed,0,10,,HTTP 404", false, "The file is no longer shared"},
        {"failed, their fault", "transfer:failed,0,10,,HTTP 500", false,
         "Something went wrong on their device"},
        {"failed, full", "transfer:failed,0,10,,HTTP 507", false, "Their device is full"},
        {"failed, other answer", "transfer:failed,0,10,,HTTP 502", false,
         "Their device refused it"},
        {"failed in words", "transfer:failed,0,10,,Connection lost", false, "Connection lost"},
        {"saved under another name", "transfer:done,10,10,upload,,a (2).txt", false,
         "Added as a (2).txt"},
        {"saved under its name", "transfer:done,10,10,upload,,a.txt", false, "Added"},
        {"upload with the peer", "transfer:done,10,10,upload,,a.txt", true,
         "Added · to Docs/Sub on Alice"},
        {"download with the peer", "transfer:done,2000,2000", true, "2 KB · from Alice"},
        {"sync under way", "sync:busy,0,0,,here", true, "With Alice · Syncing…"},
        {"sync under way, some done", "sync:busy,2,1,,here", true,
         "With Alice · Syncing… 2 in, 1 out"},
        {"sync failed", "sync:idle,0,0,HTTP 403,here", true, "With Alice · Not allowed"},
        {"sync of a share gone", "sync:idle,0,0,HTTP 404,here", true,
         "With Alice · The folder is no longer shared"},
        {"sync failed in words", "sync:idle,0,0,Could not sync a.txt,here", true,
         "With Alice · Could not sync a.txt"},
        {"other device away", "sync:idle,0,0,,away", true, "With Alice · Waiting for Alice"},
        {"never synced", "sync:idle,0,0,,here", true, "With Alice · Not synced yet"},
        {"synced, nothing to do", "sync:idle,0,0,,here,60000,0,0", true,
         "With Alice · Synced @, up to date"},
        {"synced, some in", "sync:idle,0,0,,here,60000,3,0", true, "With Alice · Synced @ · 3 in"},
        {"synced both ways", "sync:idle,0,0,,here,60000,3,2", true,
         "With Alice · Synced @ · 3 in, 2 out"},
    };
    const QHash<QString, DownloadState> states{{"queued", DownloadState::queued},
                                               {"running", DownloadState::running},
                                               {"paused", DownloadState::paused},
                                               {"failed", DownloadState::failed},
                                               {"done", DownloadState::done}};
    for (const Case &c : cases) {
        const QString row = QString::fromUtf8(c.row);
        QString expected = QString::fromUtf8(c.expected);
        // Takes what follows the first colon and splits it at commas; an empty field stands for a
        // part not given. In "transfer:failed,0,10,,HTTP 403" field 3 is empty, so it is a
        // download, and field 4 is the error.
        const QStringList f = row.section(':', 1).split(',');
        // Rows leave out the fields they do not need at the end; a field beyond the last reads as
        // empty and turns into 0 where a number is wanted.
        const auto at = [&](int i) { return i < f.size() ? f.at(i) : QString(); };
        QString line;
        if (row.startsWith("transfer:")) {
            Download t;
            t.peerId = alice.id();
            t.name = "a.txt";
            t.state = states.value(at(0));
            t.done = at(1).toLongLong();
            t.size = at(2).toLongLong();
            if (at(3) == "upload") {
                // A local path is what makes a transfer an upload; the folder gives the "to
                // Docs/Sub" of the line.
                t.localPath = "/tmp/a.txt";
                t.folder = "Docs/Sub";
            }
            if (!at(4).isEmpty())
                t.error = at(4);
            if (!at(5).isEmpty())
                t.result = at(5);
            line = transferStatus(*bob.c, t, c.showPeer, now);
        } else {
            SyncPair pair;
            pair.peerId = alice.id();
            pair.busy = at(0) == "busy";
            pair.runningIn = at(1).toInt();
            pair.runningOut = at(2).toInt();
            if (!at(3).isEmpty())
                pair.error = at(3);
            if (!at(5).isEmpty()) {
                pair.lastSync = now - at(5).toLongLong();
                // The time of day is formatted by the same function that the line uses, so the row
                // holds whenever the test is run. What is tested is the sentence round it.
                expected.replace("@",
                                 formatTime(*pair.lastSync, QDateTime::fromMSecsSinceEpoch(now)));
            }
            pair.lastIn = at(6).toInt();
            pair.lastOut = at(7).toInt();
            line = syncStatus(*bob.c, pair, at(4) == "here", now);
        }
        QVERIFY2(line == expected, qPrintable(QStringLiteral("%1: \"%2\", not \"%3\"")
                                                  .arg(QString::fromUtf8(c.what), line, expected)));
    }
    // What the other device answered stays with the row, for its tooltip, where the line has
    // it in other words.
    for (const auto &[error, detail] : QList<std::pair<QString, QString>>{
             {"HTTP 403", "HTTP 403"}, {"Connection lost", ""}, {"Got 1 of 2 bytes", ""}}) {
        Download t;
        t.peerId = alice.id();
        t.state = DownloadState::failed;
        t.error = error;
        // An HTTP status is shown as a sentence in the line, and the raw form is kept for the
        // tooltip. An error that is already in words is shown as it is, so its detail stays empty.
        QCOMPARE(transferValue(*bob.c, t, transfer_roles::DetailRole, true, now).toString(),
                 detail);
    }
    // A sync of another year says which year.
    {
        SyncPair pair;
        pair.peerId = alice.id();
        pair.lastSync = QDateTime(QDate(2024, 3, 7), QTime(10, 0)).toMSecsSinceEpoch();
        const qint64 later = QDateTime(QDate(2025, 6, 1), QTime(12, 0)).toMSecsSinceEpoch();
        // The same sync is looked at from two moments. From 2025 the line has the year, 7/3/2024
        // with the day first; from June of the same year it is just 7/3.
        QCOMPARE(syncStatus(*bob.c, pair, true, later),
                 QString("With Alice · Synced 7/3/2024, up to date"));
        const qint64 sameYear = QDateTime(QDate(2024, 6, 1), QTime(12, 0)).toMSecsSinceEpoch();
        QCOMPARE(syncStatus(*bob.c, pair, true, sameYear),
                 QString("With Alice · Synced 7/3, up to date"));
    }
    // Names of several people: by character codes, upper case first.
    Node cy(network, "sl-c", "cy");
    Node dee(network, "sl-d", "Dee");
    meet({&alice, &bob, &cy, &dee});
    // Sorted by character code the names are Alice, Dee, cy, as capitals come before small
    // letters. Two are written out and the rest is a number.
    QCOMPARE(shareNames(*bob.c, {cy.id(), dee.id(), alice.id()}), QString("Alice, Dee and 1 more"));
    QCOMPARE(shareNames(*bob.c, {dee.id(), alice.id()}), QString("Alice and Dee"));
}

void TestShares::syncPairsModel() {
    Pair p(network);
    writeFile(p.root() + "/a.txt", "0123456789");
    SyncPairsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Set up before the controller is given to the model, so the count of zero at the end covers
    // that step too.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.setController(p.bob.c.get());
    QCOMPARE(model.rowCount(), 0);
    QTemporaryDir here;
    FolderSync &sync = p.bob->shares().folderSync();
    const auto pair = await(sync.startSync(p.remote(), here.path()));
    QVERIFY(pair);
    QCOMPARE(model.rowCount(), 1);
    const QModelIndex first = model.index(0);
    QCOMPARE(model.data(first, SyncPairsModel::TitleRole).toString(),
             QFileInfo(here.path()).fileName() + " ⇄ Docs");
    // Not being busy is also true before the first sync has begun, so the time of the last sync is
    // needed to know that one has finished.
    QVERIFY(eventually([&] { return !pair->busy && pair->lastSync; }));
    // a.txt is the one file in the share and the local folder was empty, so exactly one came in
    // and none went out. The time in the middle of the line varies, hence the check of the end
    // alone.
    QVERIFY2(model.data(first, SyncPairsModel::SubtitleRole).toString().endsWith(" · 1 in"),
             qPrintable(model.data(first, SyncPairsModel::SubtitleRole).toString()));
    QVERIFY(!model.data(first, SyncPairsModel::BusyRole).toBool());
    await(sync.stopSync(pair));
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(resets.size(), 0);
}

// "Download everything here" on a folder of hundreds of files: the queue tells of them in one
// notice, the browse rows turn into their transfers by changes of their own, never by a reset or
// by rows coming and going, and every file arrives whole.
void TestShares::browseModelFollowsHundredsQueued() {
    constexpr int kFiles = 400;
    Pair p(network);
    for (int i = 0; i < kFiles; ++i)
        writeFile(QString("%1/f%2.txt").arg(p.root()).arg(i, 4, 10, QChar('0')),
                  QByteArray::number(i));
    ShareHub &hub = p.bob->shares();
    BrowseModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(p.bob.c.get());
    // The model gets the share as a map, the form in which the screen hands it over, and load()
    // then fetches the listing from Alice.
    model.setShare(remoteShareMap(p.remote()));
    model.load();
    QVERIFY(eventually([&] { return model.loaded(); }));
    QCOMPARE(model.rowCount(), kFiles);

    // How long the queue was at each notice, and how the rows changed from here on.
    QList<qsizetype> noticed;
    // Notes how long the queue was at each notice. Notices at 1, 2, 3 and so on would mean that
    // the screen does its work again for each file queued.
    connect(&hub, &ShareHub::changed, &model, [&] { noticed.append(hub.transfers.size()); });
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const int queued = await(hub.downloadFolder(model.remote(), "", ""));
    QCOMPARE(queued, kFiles);
    QCOMPARE(hub.transfers.size(), kFiles);
    // Zero is allowed for a notice sent before the files went in; apart from that just the full
    // 400 may be seen.
    for (const qsizetype n : std::as_const(noticed))
        QVERIFY2(n == 0 || n == kFiles, qPrintable(QString("a notice with %1 queued").arg(n)));
    // A thousand files at two at a time: longer than a single wait on a busy machine.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(hub.transfers.begin(), hub.transfers.end(), [](const auto &t) {
                // A failed transfer counts as ended, so a fault shows at once in the checks of the
                // files below and does not use up the ten minutes.
                return t->state == DownloadState::done || t->state == DownloadState::failed;
            });
        },
        600000));
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QString("f%1.txt").arg(i, 4, 10, QChar('0'));
        QCOMPARE(readFile(p.bob.env.downloadsDir + "/Docs/" + name), QByteArray::number(i));
        // The row keeps the key of its entry, "e:" and the name, after it has turned into a
        // transfer. That lets it change in place.
        const QModelIndex row = model.index(model.rowOf("e:" + name));
        QCOMPARE(model.data(row, BrowseModel::KindRole).toString(), QString("transfer"));
        QCOMPARE(model.data(row, transfer_roles::StateRole).toString(), QString("done"));
    }
    QCOMPARE(resets.size(), 0);
    QCOMPARE(inserted.size(), 0);
    QCOMPARE(removed.size(), 0);
    QVERIFY(changed.size() >= kFiles);
    // Each notice of a change must cover a single row, with its first index equal to its last. One
    // notice across the whole list would make the view redraw 400 rows for each step of one file.
    for (const QList<QVariant> &change : std::as_const(changed))
        QCOMPARE(change.at(0).toModelIndex(), change.at(1).toModelIndex());
}

// A file of another year says which; one of today says only its time.
void TestShares::browseDatesCarryTheirYear() {
    Pair p(network);
    writeFile(p.root() + "/old.txt", "o");
    writeFile(p.root() + "/new.txt", "n");
    {
        // The inner block closes the file, so its new time is settled before Alice's device lists
        // the folder.
        QFile old(p.root() + "/old.txt");
        QVERIFY(old.open(QIODevice::ReadWrite));
        QVERIFY(old.setFileTime(QDateTime(QDate(2019, 3, 7), QTime(12, 0)),
                                QFileDevice::FileModificationTime));
    }
    BrowseModel model;
    model.setController(p.bob.c.get());
    model.setShare(remoteShareMap(p.remote()));
    model.load();
    QVERIFY(eventually([&] { return model.loaded(); }));
    const auto subtitle = [&](const QString &name) {
        return model.data(model.index(model.rowOf("e:" + name)), BrowseModel::SubtitleRole)
            .toString();
    };
    QVERIFY2(subtitle("old.txt").endsWith(" · 7/3/2019"), qPrintable(subtitle("old.txt")));
    // Dates are written with slashes and times of day are not, so a slash would mean that a date
    // is shown for a file of today.
    QVERIFY2(!subtitle("new.txt").contains(QLatin1Char('/')), qPrintable(subtitle("new.txt")));
}

// A folder of twenty thousand names is read on a worker while the loop goes on, and lists
// exactly what the rules let out, sorted and cut as always.
void TestShares::largeFolderListsOffTheLoop() {
    constexpr int kFiles = 20000;
    Pair p(network);
    QStringList expected;
    for (int i = 0; i < kFiles; ++i) {
        // Names are made from n20000 down to n00001, so files made one after the other are not in
        // sorted order already.
        const QString name = QString("n%1.txt").arg(kFiles - i, 5, 10, QChar('0'));
        writeFile(p.root() + "/" + name, "");
        expected.append(name);
    }
    for (const QString hidden : {".secret", "desktop.ini", "Thumbs.db", ".Trash/x.txt"})
        writeFile(p.root() + "/" + hidden, "h");
    QDir().mkpath(p.root() + "/Sub");
    expected.append("Sub");
    QTemporaryDir away;
    QVERIFY(QFile::link(away.path(), p.root() + "/out"));
    // A link with an open name to a hidden file inside the share. It must not be listed, any more
    // than the link above that leads out.
    QVERIFY(QFile::link(p.root() + "/.secret", p.root() + "/peek"));

    // The call gives its listing later: it was not read on the loop.
    QCoro::Task<QList<ShareEntry>> listing = ShareHub::_list(p.docs, "");
    QVERIFY(!listing.isReady());
    QStringList names = namesOf(await(std::move(listing)));
    names.sort();
    expected.sort();
    // _list itself cuts nothing: all 20001 names are there. The limit of 5000 shows in the answer
    // to Bob below.
    QCOMPARE(names, expected);

    const QList<ShareEntry> sent = await(p.bob->shares().browse(p.alice.id(), p.docs->id, ""));
    QCOMPARE(sent.size(), 5000);
    QCOMPARE(sent.at(0).name, QString("Sub"));
    QVERIFY(sent.at(0).dir);
    // Sub takes place 0, so the file at place i is the one with number i: n00001 at 1 and n04999
    // at the end.
    for (int i = 1; i < sent.size(); ++i)
        QCOMPARE(sent.at(i).name, QString("n%1.txt").arg(i, 5, 10, QChar('0')));
    // The path checks stay: nothing outside, nothing hidden.
    for (const QString dir : {"..", ".Trash", "out", "Sub/../.."}) {
        // Waiting on the task throws if the folder is refused. The flag turns that into a check
        // which can name the folder that got through.
        bool refused = false;
        try {
            await(ShareHub::_list(p.docs, dir));
        } catch (const FileError &) {
            refused = true;
        }
        QVERIFY2(refused, qPrintable(dir));
    }
}

// Starts an application object without a GUI, so the test needs no display; models and QImage work
// without one.
QTEST_GUILESS_MAIN(TestShares)
#include "test_shares.moc"
