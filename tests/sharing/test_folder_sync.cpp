// Folder sync: the plan of one sync as a table, the stored pairs, and two devices in one process
// keeping a folder in step over loopback HTTP with the real sealing; a device of the test's own
// making gives the answers no real device gives (names that climb out, cut listings, folders
// gone mid-walk).
#include "async.h"
#include "fake_owner.h"
#include "sharing/folder_sync.h"
#include "sharing/shares.h"
#include "sharing/shares_view.h"
#include "test_devices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace testing_devices;

namespace {

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool setModified(const QString &path, qint64 ms) {
    const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000},
                               {ms / 1000, (ms % 1000) * 1000000}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path), times, AT_SYMLINK_NOFOLLOW) == 0;
}

qint64 modified(const QString &path) {
    return QFileInfo(path).lastModified().toMSecsSinceEpoch();
}

// Every plain file below a folder, relative, sorted.
QStringList filesBelow(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    out.sort();
    return out;
}

// "path=size@mtime" items separated by ";".
std::pair<QString, std::pair<qint64, qint64>> item(const QString &text) {
    const QString path = text.section('=', 0, 0).trimmed();
    const QString rest = text.section('=', 1);
    return {path, {rest.section('@', 0, 0).toLongLong(), rest.section('@', 1).toLongLong()}};
}

QStringList items(const QString &text) {
    QStringList out;
    for (const QString &part : text.split(';', Qt::SkipEmptyParts))
        out.append(part.trimmed());
    return out;
}

QString describe(const SyncAction &a) {
    switch (a.kind) {
    case SyncAction::Kind::fetch:
        return QStringLiteral("fetch %1%2>%3%4")
            .arg(a.path, a.remotePath ? " from " + *a.remotePath : QString(), a.target,
                 a.replacing ? QStringLiteral(" replacing") : QString());
    case SyncAction::Kind::record: {
        auto time = [](const std::optional<qint64> &t) {
            return t ? QString::number(*t) : QStringLiteral("-");
        };
        return QStringLiteral("record %1=%2,%3@%4,%5")
            .arg(a.path)
            .arg(a.as.local)
            .arg(a.as.remote)
            .arg(time(a.as.localMtime), time(a.as.remoteMtime));
    }
    case SyncAction::Kind::push:
        return QStringLiteral("push %1 dir=%2 sub=%3 name=%4")
            .arg(a.path, a.dirId, a.subPath, a.name);
    }
    return {};
}

} // namespace

class TestFolderSync : public QObject {
    Q_OBJECT

    FakeDnsSdNetwork network;

    // Alice shares "Docs" with everyone at `level`; Bob keeps "Mine" in sync with it.
    struct Pair {
        Node alice;
        Node bob;
        QTemporaryDir files;
        std::shared_ptr<FolderShare> docs;
        std::shared_ptr<SyncPair> pair;
        Pair(FakeDnsSdNetwork &net, ShareLevel level = ShareLevel::add,
             const QString &ownerName = "Alice")
            : alice(net, "a", ownerName), bob(net, "b", "Bob") {
            meet({&alice, &bob});
            QDir().mkpath(there());
            QDir().mkpath(here());
            docs = await(alice->shares().shareFolder(there()));
            await(alice->shares().setAccess(docs, level, {}));
        }
        ~Pair() {
            if (pair)
                eventually([&] { return !pair->busy; });
        }
        QString there() const { return files.path() + "/Docs"; }
        QString here() const { return files.path() + "/Mine"; }
        RemoteShare remote() {
            await(bob->shares().refreshPeer(alice.id()));
            for (const auto &s : bob->shares().nearby.value(alice.id()))
                if (s.id == docs->id)
                    return s;
            return {};
        }
        FolderSync &sync() { return bob->shares().folderSync(); }
        void start() {
            pair = await(sync().startSync(remote(), here()));
            QVERIFY(pair);
            QVERIFY(eventually([&] { return !pair->busy; }));
        }
        // One whole sync of the pair, started after any running one ended.
        void again() {
            QVERIFY(eventually([&] { return !pair->busy; }));
            await(sync().syncNow(pair));
        }
    };

private slots:
    void plan_data();
    void plan();
    void conflictCopiesStayHere_data();
    void conflictCopiesStayHere();
    void savedPaths_data();
    void savedPaths();
    void names();
    void storedForms();
    void bothWays();
    void sentFilesKeepTheNamesTheyGot();
    void conflictCopiesOfAnyNameStayHere();
    void editsAndDeletes();
    void placeRechecks();
    void restartFetchesNothing();
    void hostileNames();
    void cutListingsAndGoneFolders();
    void listingSaysWhenCut();
    void failuresAndBusy();
    void aFileThatFailsIsPassedOver();
    void stoppingStopsTheRunAndAFolderIsPairedOnce();
    void adoptsWhatItFetched();
    void cutShortSyncResumes_data();
    void cutShortSyncResumes();
    void aFileStillBeingWrittenWaits();
    void aFileThatChangesWhileReadIsBrokenOff();
    void aShareOverTheCapIsSyncedInPart();
    void aFolderListedInPartIsSyncedInPart();
    void aLongRunSavesItsProgressFurtherApart();
    void aSyncThatFindsNothingChangedWritesNothing();
};

void TestFolderSync::plan_data() {
    QTest::addColumn<QString>("remote");  // files "path=size@mtime"; folders "path/"
    QTest::addColumn<QString>("partial"); // folders not listed whole
    QTest::addColumn<QString>("local");   // "path=size@mtime"
    // "path=local,remote@localMtime,remoteMtime" or no times; "path>remote path=..." for a file
    // the other device holds under another name; "!path" for a conflict copy made before.
    QTest::addColumn<QString>("synced");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("expected"); // the actions, "; " between

    // Pulling.
    QTest::newRow("new there") << "a.txt=10@5"
                               << ""
                               << ""
                               << "" << false << "fetch a.txt>a.txt";
    QTest::newRow("deleted here after in step") << "a.txt=10@5"
                                                << ""
                                                << ""
                                                << "a.txt=10,10@5,5" << false << "";
    QTest::newRow("on both sides, same size") << "a.txt=10@5"
                                              << ""
                                              << "a.txt=10@7"
                                              << "" << false << "record a.txt=10,10@7,5";
    QTest::newRow("on both sides, other sizes") << "a.txt=10@5"
                                                << ""
                                                << "a.txt=12@7"
                                                << "" << false << "fetch a.txt>a (from Alice).txt";
    QTest::newRow("unchanged there") << "a.txt=10@5"
                                     << ""
                                     << "a.txt=12@9"
                                     << "a.txt=10,10@7,5" << false << "";
    QTest::newRow("changed there only")
        << "a.txt=11@6"
        << ""
        << "a.txt=10@7"
        << "a.txt=10,10@7,5" << false << "fetch a.txt>a.txt replacing";
    QTest::newRow("changed on both sides")
        << "a.txt=11@6"
        << ""
        << "a.txt=12@8"
        << "a.txt=10,10@7,5" << false << "fetch a.txt>a (from Alice).txt";
    QTest::newRow("conflict copy already there") << "a.txt=11@6"
                                                 << ""
                                                 << "a.txt=12@8;a (from Alice).txt=11@9"
                                                 << "a.txt=10,10@7,5" << false << "";
    QTest::newRow("conflict name without extension, in a folder")
        << "d/;d/README=3@1"
        << ""
        << "d/README=4@1"
        << "" << false << "fetch d/README>d/README (from Alice)";
    QTest::newRow("a leading dot is no extension") << ".d/;x/;x/.txt=3@1"
                                                   << ""
                                                   << ""
                                                   << "" << false << "";
    QTest::newRow("in the order found") << "b=1@1;a=1@1;c/;c/z=1@1"
                                        << ""
                                        << ""
                                        << "" << false << "fetch b>b; fetch a>a; fetch c/z>c/z";
    // Changes of the same size.
    QTest::newRow("same-size edit here is a local change")
        << "a.txt=11@6"
        << ""
        << "a.txt=10@9"
        << "a.txt=10,10@7,5" << false << "fetch a.txt>a (from Alice).txt";
    QTest::newRow("same-size edit there is fetched")
        << "a.txt=10@6"
        << ""
        << "a.txt=10@7"
        << "a.txt=10,10@7,5" << false << "fetch a.txt>a.txt replacing";
    QTest::newRow("same-size edits on both sides")
        << "a.txt=10@6"
        << ""
        << "a.txt=10@9"
        << "a.txt=10,10@7,5" << false << "fetch a.txt>a (from Alice).txt";
    QTest::newRow("stored without times: changed there, same size here replaces")
        << "a.txt=11@6"
        << ""
        << "a.txt=10@9"
        << "a.txt=10,10" << false << "fetch a.txt>a.txt replacing";
    QTest::newRow("stored without times: unchanged learns the times")
        << "a.txt=10@6"
        << ""
        << "a.txt=10@9"
        << "a.txt=10,10" << false << "record a.txt=10,10@9,6";
    QTest::newRow("stored without times: changed here keeps the entry")
        << "a.txt=10@6"
        << ""
        << "a.txt=12@9"
        << "a.txt=10,10" << false << "";
    // Names from the other device.
    QTest::newRow("paths that climb out or hide are never taken")
        << "../../.bashrc=3@1;a/../b=3@1;.hidden=3@1;ok/.git/config=1@1;=1@1;a//b=1@1"
        << ""
        << ""
        << "" << false << "";
    // Pushing.
    QTest::newRow("nothing pushed to a share that is not writable") << ""
                                                                    << ""
                                                                    << "new.txt=3@1"
                                                                    << "" << false << "";
    QTest::newRow("new here is pushed") << ""
                                        << ""
                                        << "new.txt=3@1"
                                        << "" << true << "push new.txt dir= sub= name=new.txt";
    QTest::newRow("not pushed: there, in step, conflict copies")
        << "a.txt=3@1"
        << ""
        << "a.txt=3@1;b.txt=3@1;a (from Alice).txt=1@1;c (from Bob)=1@1"
        << "a.txt=3,3@1,1;b.txt=3,3@1,1" << true << "";
    QTest::newRow("a look-alike of a conflict copy is pushed")
        << ""
        << ""
        << "a (from Bob).txt.bak/x=1@1"
        << "" << true << "push a (from Bob).txt.bak/x dir= sub=a (from Bob).txt.bak name=x";
    QTest::newRow("into the deepest folder there")
        << "x/"
        << ""
        << "x/y/z/f.txt=1@1;x/g.txt=1@1"
        << "" << true
        << "push x/y/z/f.txt dir=x sub=y/z name=f.txt; push x/g.txt dir=x sub= name=g.txt";
    // Listings cut at their cap.
    QTest::newRow("cut: nothing into the folders seen in part")
        << "x/;x/y/"
        << "|x"
        << "f.txt=1@1;x/g.txt=1@1;x/n/h.txt=1@1;x/y/i.txt=1@1"
        << "" << true << "push f.txt dir= sub= name=f.txt; push x/y/i.txt dir=x/y sub= name=i.txt";
    QTest::newRow("cut at the top: nothing pushed, still fetched")
        << "x/;a=1@1"
        << "|"
        << "f.txt=1@1;n/h.txt=1@1;x/g.txt=1@1"
        << "" << true << "fetch a>a; push x/g.txt dir=x sub= name=g.txt";
    // Files sent from here that the other device saved under another name.
    QTest::newRow("sent, saved under another name: in step")
        << "a (2).txt=3@1;x_/b_.txt=2@1"
        << ""
        << "a.txt=3@1;x?/b?.txt=2@1"
        << "a.txt>a (2).txt=3,3;x?/b?.txt>x_/b_.txt=2,2@1,1" << true << "record a.txt=3,3@1,1";
    QTest::newRow("sent, saved under another name, changed there: replaces ours")
        << "a (2).txt=4@2"
        << ""
        << "a.txt=3@1"
        << "a.txt>a (2).txt=3,3@1,1" << true << "fetch a.txt from a (2).txt>a.txt replacing";
    QTest::newRow("sent, saved under another name, changed on both sides")
        << "a (2).txt=4@2"
        << ""
        << "a.txt=5@3"
        << "a.txt>a (2).txt=3,3@1,1" << true << "fetch a.txt from a (2).txt>a (from Alice).txt";
    QTest::newRow("sent, saved under another name, deleted here: not fetched again")
        << "a (2).txt=3@1"
        << ""
        << ""
        << "a.txt>a (2).txt=3,3@1,1" << true << "";
    QTest::newRow("the other device's own file at the name ours did not get comes beside it")
        << "a.txt=5@2;a (2).txt=3@1"
        << ""
        << "a.txt=3@1"
        << "a.txt>a (2).txt=3,3@1,1" << true << "fetch a.txt>a (from Alice).txt";
    QTest::newRow("... also of the same size")
        << "a.txt=3@2;a (2).txt=3@1"
        << ""
        << "a.txt=3@1"
        << "a.txt>a (2).txt=3,3@1,1" << true << "fetch a.txt>a (from Alice).txt";
    QTest::newRow("a file of ours named as the other device's copy of another is sent")
        << "a (2).txt=3@1"
        << ""
        << "a.txt=3@1;a (2).txt=9@1"
        << "a.txt>a (2).txt=3,3@1,1" << true << "push a (2).txt dir= sub= name=a (2).txt";
    QTest::newRow("conflict copies made before are never sent, whatever their name")
        << ""
        << ""
        << "x (from Old (name)).txt=1@1;y (from Old (name)).txt=1@1"
        << "!x (from Old (name)).txt" << true
        << "push y (from Old (name)).txt dir= sub= name=y (from Old (name)).txt";
}

void TestFolderSync::plan() {
    QFETCH(QString, remote);
    QFETCH(QString, partial);
    QFETCH(QString, local);
    QFETCH(QString, synced);
    QFETCH(bool, writable);
    QFETCH(QString, expected);
    RemoteTree tree;
    tree.folders.insert("", "");
    for (const QString &text : items(remote)) {
        if (text.endsWith('/')) {
            tree.folders.insert(text.chopped(1), text.chopped(1));
            continue;
        }
        const auto [path, sm] = item(text);
        ShareEntry entry{path, path.section('/', -1), false, sm.first, sm.second};
        tree.files.append({path, entry});
    }
    // "|a|b" names the folders listed in part ("|" alone: the top).
    const QStringList notWhole = partial.isEmpty() ? QStringList() : partial.mid(1).split('|');
    for (const QString &folder : tree.folders.keys())
        if (!notWhole.contains(folder))
            tree.whole.insert(folder);
    LocalListing listing;
    for (const QString &text : items(local)) {
        const auto [path, sm] = item(text);
        listing.append({path, LocalFile{"/l/" + path, sm.first, sm.second}});
    }
    std::map<QString, SyncedFile> inStep;
    std::map<QString, QString> remotePaths;
    std::set<QString> copies;
    for (const QString &text : items(synced)) {
        if (text.startsWith('!')) {
            copies.insert(text.mid(1));
            continue;
        }
        const QString paths = text.section('=', 0, 0);
        const QString path = paths.section('>', 0, 0);
        const QString rest = text.section('=', 1);
        const QString sizes = rest.section('@', 0, 0);
        SyncedFile f{sizes.section(',', 0, 0).toLongLong(), sizes.section(',', 1).toLongLong(),
                     std::nullopt, std::nullopt};
        if (rest.contains('@')) {
            f.localMtime = rest.section('@', 1).section(',', 0, 0).toLongLong();
            f.remoteMtime = rest.section('@', 1).section(',', 1).toLongLong();
        }
        if (paths.contains('>'))
            remotePaths[path] = paths.section('>', 1);
        inStep[path] = f;
    }
    QStringList got;
    for (const SyncAction &a :
         FolderSync::plan(tree, listing, inStep, writable, "Alice", remotePaths, copies))
        got.append(describe(a));
    QCOMPARE(got.join("; "), expected);
}

void TestFolderSync::conflictCopiesStayHere_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<bool>("sent");
    QTest::newRow("a name with parentheses") << "x (from Laptop (work)).txt"
                                             << "Laptop (work)" << false << false;
    QTest::newRow("... without an extension") << "d/README (from Laptop (work))"
                                              << "Laptop (work)" << false << false;
    QTest::newRow("... of a name with two extensions") << "t.tar (from Laptop (work)).gz"
                                                       << "Laptop (work)" << false << false;
    QTest::newRow("a name with a dot") << "x (from Bob.local).txt"
                                       << "Bob.local" << false << false;
    QTest::newRow("a name cleaned for the file system") << "x (from A_B)).txt"
                                                        << "A/B)" << false << false;
    QTest::newRow("a copy made under a name the device no longer has")
        << "x (from Laptop (home)).txt"
        << "Laptop (work)" << true << false;
    QTest::newRow("a look-alike of another device's name is the user's")
        << "x (from Laptop (home)).txt"
        << "Laptop (work)" << false << true;
    QTest::newRow("a look-alike with more after the mark") << "x (from Laptop (work)).txt.bak"
                                                           << "Laptop (work)" << false << true;
    QTest::newRow("a look-alike with more before the extension")
        << "x (from Laptop (work)) v2.txt"
        << "Laptop (work)" << false << true;
    QTest::newRow("the mark alone is no copy") << " (from Laptop (work))"
                                               << "Laptop (work)" << false << true;
}

// Conflict copies are the other side's versions and never go back as files of this side,
// whatever the other device is called.
void TestFolderSync::conflictCopiesStayHere() {
    QFETCH(QString, path);
    QFETCH(QString, peer);
    QFETCH(bool, remembered);
    QFETCH(bool, sent);
    RemoteTree tree;
    tree.folders.insert("", "");
    tree.folders.insert("d", "d");
    tree.whole = {"", "d"};
    const LocalListing listing{{path, LocalFile{"/l/" + path, 1, 1}}};
    std::set<QString> copies;
    if (remembered)
        copies.insert(path);
    const QList<SyncAction> actions = FolderSync::plan(tree, listing, {}, true, peer, {}, copies);
    QCOMPARE(actions.size(), sent ? 1 : 0);
}

void TestFolderSync::savedPaths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("expected");
    QTest::newRow("where it was saved")
        << "x?/a.txt" << QByteArray(R"({"name":"a (2).txt","path":"x_/a (2).txt"})")
        << "x_/a (2).txt";
    QTest::newRow("an older device: its name in the folder it was sent to")
        << "x/a?.txt" << QByteArray(R"({"name":"a_.txt"})") << "x/a_.txt";
    QTest::newRow("an older device that says nothing")
        << "x/a.txt" << QByteArray("{}") << "x/a.txt";
    QTest::newRow("no JSON") << "a.txt" << QByteArray("saved") << "a.txt";
    QTest::newRow("a path that climbs out is not taken")
        << "a.txt" << QByteArray(R"({"name":"a.txt","path":"../a.txt"})") << "a.txt";
    QTest::newRow("nor a hidden one")
        << "a.txt" << QByteArray(R"({"name":".a.txt","path":"x/.a.txt"})") << "a.txt";
    QTest::newRow("nor a name with a slash")
        << "d/a.txt" << QByteArray(R"({"name":"../b.txt"})") << "d/a.txt";
    QTest::newRow("nor what is not text")
        << "a.txt" << QByteArray(R"({"path":3,"name":null})") << "a.txt";
}

void TestFolderSync::savedPaths() {
    QFETCH(QString, path);
    QFETCH(QByteArray, answer);
    QFETCH(QString, expected);
    QCOMPARE(FolderSync::savedPath(path, answer), expected);
}

void TestFolderSync::names() {
    QCOMPARE(FolderSync::conflictName("x.txt", "Alice"), QString("x (from Alice).txt"));
    QCOMPARE(FolderSync::conflictName("a.b/c", "Alice"), QString("a.b/c (from Alice)"));
    QCOMPARE(FolderSync::conflictName("d/.rc", "Alice"), QString("d/.rc (from Alice)"));
    QCOMPARE(FolderSync::conflictName("t.tar.gz", " A/l:i*c?e<>|\"\\ "),
             QString("t.tar (from A_l_i_c_e_____).gz"));
    for (const char *plain : {"a", "a b", "a..b", "ü.txt", "x (from Bob).txt"})
        QVERIFY2(FolderSync::isPlainName(QString::fromUtf8(plain)), plain);
    for (const char *bad : {"", ".", "..", ".a", "..a", "a/b", "../x", "desktop.ini", "Thumbs.db"})
        QVERIFY2(!FolderSync::isPlainName(bad), bad);
    QVERIFY(!FolderSync::isPlainName(QString(256, 'n')));
    QVERIFY(FolderSync::isPlainName(QString(255, 'n')));
    QVERIFY(!FolderSync::isPlainName(QString("a") + QChar(0)));
    QVERIFY(FolderSync::isConflictCopy("d/x (from Bob).txt"));
    QVERIFY(FolderSync::isConflictCopy("x (from )"));
    QVERIFY(!FolderSync::isConflictCopy("x (from Bob).tar.gz"));
    QVERIFY(!FolderSync::isConflictCopy("x(from Bob).txt"));
}

void TestFolderSync::storedForms() {
    // An older pair: sizes only, names missing, a bad entry skipped.
    const QByteArray older =
        R"([{"id":"0123456789ab","peerId":"p","shareId":"s","local":"/x","bookmark":null,
             "synced":{"a.txt":[10,12],"bad":[1],"worse":"x"}},
            {"id":"ba9876543210","peerId":"q","shareId":"t","local":"/y","shareName":"Docs",
             "localName":"Y"}])";
    SyncListReading read = decodeSyncList(older);
    QVERIFY(!read.error);
    QCOMPARE(read.pairs.size(), 2);
    QCOMPARE(read.pairs[0].shareName, QString("Shared folder"));
    QCOMPARE(read.pairs[0].localName, QString("Folder"));
    QCOMPARE(read.pairs[0].synced.size(), size_t(1));
    QCOMPARE(read.pairs[0].synced.at("a.txt"), (SyncedFile{12, 10, std::nullopt, std::nullopt}));
    QCOMPARE(read.pairs[1].shareName, QString("Docs"));
    QVERIFY(read.pairs[1].synced.empty());
    QVERIFY(!read.pairs[1].busy && !read.pairs[1].error && !read.pairs[1].lastSync);

    // Written back: the sizes as older readers want them, the times under a key of their own.
    auto pair = std::make_shared<SyncPair>(read.pairs[0]);
    pair->synced["b.txt"] = SyncedFile{3, 4, 1000, 2000};
    const QByteArray written = encodeSyncList({pair});
    const QJsonObject object = QJsonDocument::fromJson(written).array().at(0).toObject();
    QCOMPARE(object["synced"].toObject()["b.txt"].toArray(), (QJsonArray{4, 3}));
    QCOMPARE(object["syncedTimes"].toObject()["b.txt"].toArray(), (QJsonArray{1000, 2000}));
    QVERIFY(!object["syncedTimes"].toObject().contains("a.txt"));
    read = decodeSyncList(written);
    QVERIFY(!read.error);
    QCOMPARE(read.pairs[0].synced, pair->synced);
    QVERIFY(!object.contains("fetching"));

    // The fetches of a run under way go under a key of their own too; what cannot be read of
    // them is left out.
    pair->fetching["c.txt"] = {5, 6000};
    const QJsonObject underWay =
        QJsonDocument::fromJson(encodeSyncList({pair})).array().at(0).toObject();
    QCOMPARE(underWay["fetching"].toObject()["c.txt"].toArray(), (QJsonArray{5, 6000}));
    QCOMPARE(underWay["synced"], object["synced"]);
    read = decodeSyncList(encodeSyncList({pair}));
    QCOMPARE(read.pairs[0].fetching, pair->fetching);
    read = decodeSyncList(R"([{"id":"1","peerId":"p","shareId":"s","local":"/x",
        "fetching":{"a":[1],"b":"x","c":[1.5,2],"d":[3,4]}},
        {"id":"2","peerId":"p","shareId":"s","local":"/y","fetching":7}])");
    QVERIFY(!read.error);
    QCOMPARE(read.pairs[0].fetching, (std::map<QString, std::pair<qint64, qint64>>{{"d", {3, 4}}}));
    QVERIFY(read.pairs[1].fetching.empty());
    QVERIFY(!object.contains("syncedPaths") && !object.contains("conflictCopies"));

    // Where the other device holds a file sent from here, and the conflict copies made here,
    // each under a key of its own; "synced" stays keyed by the path here.
    pair->synced["c?.txt"] = SyncedFile{5, 5, 1000, std::nullopt};
    pair->remotePaths["c?.txt"] = "c_ (2).txt";
    pair->conflictCopies = {"x (from Laptop (work)).txt", "d/y (from A)"};
    const QJsonObject more =
        QJsonDocument::fromJson(encodeSyncList({pair})).array().at(0).toObject();
    QCOMPARE(more["synced"].toObject()["c?.txt"].toArray(), (QJsonArray{5, 5}));
    QCOMPARE(more["syncedPaths"].toObject(), (QJsonObject{{"c?.txt", "c_ (2).txt"}}));
    QCOMPARE(more["conflictCopies"].toArray(),
             (QJsonArray{"d/y (from A)", "x (from Laptop (work)).txt"}));
    read = decodeSyncList(encodeSyncList({pair}));
    QVERIFY(!read.error);
    QCOMPARE(read.pairs[0].synced, pair->synced);
    QCOMPARE(read.pairs[0].remotePaths, pair->remotePaths);
    QCOMPARE(read.pairs[0].conflictCopies, pair->conflictCopies);
    // Anything odd there only loses that much.
    read = decodeSyncList(R"j([{"id":"1","peerId":"p","shareId":"s","local":"/x",
                                 "synced":{"a":[1,1],"b":[2,2]},
                                 "syncedPaths":{"a":"../up","b":"b (2)","c":"c (2)"},
                                 "conflictCopies":["k (from A)",3]}])j");
    QVERIFY(!read.error);
    QCOMPARE(read.pairs[0].remotePaths, (std::map<QString, QString>{{"b", "b (2)"}}));
    QCOMPARE(read.pairs[0].synced.size(), size_t(2));
    QCOMPARE(read.pairs[0].conflictCopies, (std::set<QString>{"k (from A)"}));
    read = decodeSyncList(R"([{"id":"1","peerId":"p","shareId":"s","local":"/x",
                               "syncedPaths":[],"conflictCopies":{}}])");
    QVERIFY(!read.error);

    // A value of the wrong type fails the load from there on.
    read = decodeSyncList(R"([{"id":"1","peerId":"p","shareId":"s","local":"/x"},
                              {"id":"2","peerId":"p","shareId":"s","local":3}])");
    QCOMPARE(read.pairs.size(), 1);
    QVERIFY(read.error);
    read = decodeSyncList(R"([{"id":"1","peerId":"p","shareId":"s","local":"/x",
                               "synced":{"a":[1.5,2]}}])");
    QVERIFY(read.pairs.isEmpty() && read.error);
    QVERIFY(decodeSyncList("{").error);

    // Loaded at start; a damaged list is logged and the pairs before it kept.
    Node node(network, "s", "Sam");
    node->environment().settings->setString(
        "folder_syncs", R"([{"id":"1","peerId":"p","shareId":"s","local":"/x"},{"id":2}])");
    node.restart();
    QCOMPARE(node->shares().folderSync().pairs.size(), 1);
    QVERIFY(node.logged("Could not read synced folders: "));
}

// Alice's files come to Bob, Bob's new files go to Alice, each at its own path.
void TestFolderSync::bothWays() {
    Pair p(network);
    for (int i = 0; i < 100; ++i)
        writeFile(p.there() + QString("/f%1/t%2.txt").arg(i % 7).arg(i), QByteArray::number(i));
    writeFile(p.there() + "/x/keep.txt", "k");
    writeFile(p.here() + "/mine.txt", "m");
    writeFile(p.here() + "/x/y/deep.txt", "d");
    writeFile(p.here() + "/.hidden/h.txt", "h");
    writeFile(p.here() + "/.dot.txt", "h");
    QTemporaryDir outside;
    writeFile(outside.path() + "/linked.txt", "l");
    QVERIFY(QFile::link(outside.path() + "/linked.txt", p.here() + "/link.txt"));
    p.start();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 101);
    QCOMPARE(p.pair->lastOut, 2);
    QVERIFY(p.pair->lastSync);
    QCOMPARE(readFile(p.here() + "/f3/t10.txt"), QByteArray("10"));
    QCOMPARE(readFile(p.there() + "/mine.txt"), QByteArray("m"));
    QCOMPARE(readFile(p.there() + "/x/y/deep.txt"), QByteArray("d"));
    QVERIFY(!QFileInfo::exists(p.there() + "/.dot.txt") &&
            !QFileInfo::exists(p.there() + "/link.txt"));
    QVERIFY(!QFileInfo::exists(p.there() + "/.hidden"));
    QVERIFY(p.bob.logged("Synced Mine with Docs: 101 in, 2 out"));
    // Nothing stays in the temporary folder.
    QCOMPARE(QDir(p.bob->store->filesDir() + "/incoming").entryList(QDir::Files | QDir::Hidden),
             QStringList());
    // The pair was saved.
    const QString stored = *p.bob->environment().settings->string("folder_syncs");
    QVERIFY(stored.contains("\"f3/t10.txt\""));

    // Again: nothing to do, nothing logged.
    const int lines = p.bob->logLines.size();
    p.again();
    QCOMPARE(p.pair->lastIn, 0);
    QCOMPARE(p.pair->lastOut, 0);
    QCOMPARE(p.bob->logLines.size(), lines);
}

// A file sent to the other device is kept in step under the name that device saved it as:
// whole when its file system holds it, cleaned, or with a counter when the name was taken
// there. Later syncs neither fetch it back under that name nor send it again.
void TestFolderSync::sentFilesKeepTheNamesTheyGot() {
    Pair p(network);
    const QString e = QString::fromUtf8("\u00e9");
    const QString face = QString::fromUtf8("\U0001F600");
    const QString longTaken = QString(251, 't') + ".txt";
    const QList<std::pair<QString, QString>> sent{
        {QString(176, 'a') + ".txt", QString(176, 'a') + ".txt"}, // 180 bytes
        {QString(203, 'b') + ".txt", QString(203, 'b') + ".txt"}, // 207 bytes
        {QString(250, 'c'), QString(250, 'c')},
        {QString(251, 'd') + ".txt", QString(251, 'd') + ".txt"}, // 255 bytes
        {e.repeated(127) + "x", e.repeated(127) + "x"},           // 255 bytes
        {"f/" + face.repeated(62) + ".md", "f/" + face.repeated(62) + ".md"},
        {"a?.txt", "a_ (2).txt"}, // cleaned there into a name taken there
        {"b.txt", "b (2).txt"},   // taken there by something its listing leaves out
        {longTaken, QString(247, 't') + " (2).txt"}};
    writeFile(p.there() + "/a_.txt", "alice's own");
    writeFile(p.there() + "/f/keep", "k");
    QVERIFY(QFile::link(p.files.path() + "/nowhere", p.there() + "/b.txt"));
    QVERIFY(QFile::link(p.files.path() + "/nowhere", p.there() + "/" + longTaken));
    QStringList here{"a_.txt", "f/keep"};
    QStringList there{"a_.txt", "f/keep"};
    for (int i = 0; i < sent.size(); ++i) {
        writeFile(p.here() + "/" + sent[i].first, "sent " + QByteArray::number(i));
        here.append(sent[i].first);
        there.append(sent[i].second);
    }
    here.sort();
    there.sort();
    p.start();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastOut, sent.size());
    for (int i = 0; i < sent.size(); ++i)
        QCOMPARE(readFile(p.there() + "/" + sent[i].second), "sent " + QByteArray::number(i));
    QCOMPARE(filesBelow(p.there()), there);
    QCOMPARE(filesBelow(p.here()), here);

    p.again();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 0);
    QCOMPARE(p.pair->lastOut, 0);
    QCOMPARE(filesBelow(p.here()), here);
    QCOMPARE(filesBelow(p.there()), there);

    // A change there comes to the file it is in step with.
    writeFile(p.there() + "/b (2).txt", "changed by alice");
    p.again();
    QCOMPARE(p.pair->lastIn, 1);
    QCOMPARE(readFile(p.here() + "/b.txt"), QByteArray("changed by alice"));
    QCOMPARE(filesBelow(p.here()), here);
    // The other device's own file at the name comes beside ours and stays here.
    QVERIFY(QFile::remove(p.there() + "/b.txt"));
    writeFile(p.there() + "/b.txt", "alice's b");
    p.again();
    QCOMPARE(p.pair->lastIn, 1);
    QCOMPARE(readFile(p.here() + "/b.txt"), QByteArray("changed by alice"));
    QCOMPARE(readFile(p.here() + "/b (from Alice).txt"), QByteArray("alice's b"));
    p.again();
    QCOMPARE(p.pair->lastIn, 0);
    QCOMPARE(p.pair->lastOut, 0);
    there.append("b.txt");
    there.sort();
    QCOMPARE(filesBelow(p.there()), there);

    // Kept across a restart.
    p.pair.reset();
    p.bob.restart();
    QVERIFY(p.bob.sees(p.alice) || eventually([&] { return p.bob.sees(p.alice); }));
    p.pair = p.sync().pairs.first();
    p.again();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 0);
    QCOMPARE(p.pair->lastOut, 0);
    QCOMPARE(filesBelow(p.there()), there);
}

// The conflict copies of a device whose name holds parentheses are recognised as copies: they
// keep the usual look and never go back to that device.
void TestFolderSync::conflictCopiesOfAnyNameStayHere() {
    Pair p(network, ShareLevel::add, "Laptop (work)");
    writeFile(p.there() + "/x.txt", "first");
    writeFile(p.there() + "/d/README", "first");
    p.start();
    QCOMPARE(p.pair->lastIn, 2);
    writeFile(p.here() + "/x.txt", "bob's edit");
    writeFile(p.there() + "/x.txt", "the laptop's longer edit");
    writeFile(p.here() + "/d/README", "bob's own");
    writeFile(p.there() + "/d/README", "the laptop's");
    p.again();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 2);
    QCOMPARE(readFile(p.here() + "/x (from Laptop (work)).txt"),
             QByteArray("the laptop's longer edit"));
    QCOMPARE(readFile(p.here() + "/d/README (from Laptop (work))"), QByteArray("the laptop's"));
    QCOMPARE(readFile(p.here() + "/x.txt"), QByteArray("bob's edit"));
    for (int i = 0; i < 2; ++i) {
        p.again();
        QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
        QCOMPARE(p.pair->lastIn, 0);
        QCOMPARE(p.pair->lastOut, 0);
    }
    QCOMPARE(filesBelow(p.there()), QStringList({"d/README", "x.txt"}));
}

void TestFolderSync::editsAndDeletes() {
    Pair p(network);
    writeFile(p.there() + "/x.txt", "alice 1");
    writeFile(p.there() + "/same.txt", "aaaa");
    writeFile(p.there() + "/gone.txt", "g");
    writeFile(p.there() + "/theirs.txt", "t");
    writeFile(p.there() + "/size.txt", "s");
    p.start();
    QCOMPARE(p.pair->lastIn, 5);

    // Both sides edit x.txt: Bob keeps his, Alice's comes beside it.
    writeFile(p.here() + "/x.txt", "bob's own edit");
    writeFile(p.there() + "/x.txt", "alice 22");
    // Bob edits same.txt keeping its size; Alice edits it too, also keeping the size.
    writeFile(p.here() + "/same.txt", "bbbb");
    QVERIFY(setModified(p.here() + "/same.txt", modified(p.here() + "/same.txt") + 5000));
    writeFile(p.there() + "/same.txt", "cccc");
    QVERIFY(setModified(p.there() + "/same.txt", modified(p.there() + "/same.txt") + 7000));
    // Alice edits size.txt keeping its size: fetched.
    writeFile(p.there() + "/size.txt", "S");
    QVERIFY(setModified(p.there() + "/size.txt", modified(p.there() + "/size.txt") + 9000));
    // Bob deletes gone.txt; Alice deletes theirs.txt.
    QVERIFY(QFile::remove(p.here() + "/gone.txt"));
    QVERIFY(QFile::remove(p.there() + "/theirs.txt"));
    p.again();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(readFile(p.here() + "/x.txt"), QByteArray("bob's own edit"));
    QCOMPARE(readFile(p.here() + "/x (from Alice).txt"), QByteArray("alice 22"));
    QCOMPARE(readFile(p.here() + "/same.txt"), QByteArray("bbbb"));
    QCOMPARE(readFile(p.here() + "/same (from Alice).txt"), QByteArray("cccc"));
    QCOMPARE(readFile(p.here() + "/size.txt"), QByteArray("S"));
    QVERIFY(!QFileInfo::exists(p.here() + "/gone.txt"));
    QCOMPARE(readFile(p.there() + "/gone.txt"), QByteArray("g"));
    QCOMPARE(readFile(p.here() + "/theirs.txt"), QByteArray("t"));
    QCOMPARE(p.pair->lastIn, 3);
    QCOMPARE(p.pair->lastOut, 0);
    // Local changes to files in step and conflict copies are not sent.
    QCOMPARE(readFile(p.there() + "/x.txt"), QByteArray("alice 22"));
    QVERIFY(!QFileInfo::exists(p.there() + "/x (from Alice).txt"));

    // The conflict copy is fetched once.
    p.again();
    QCOMPARE(p.pair->lastIn, 0);
}

// A file is placed only as planned: replaced while it is still as listed, made new only where
// nothing is, and never through a link.
void TestFolderSync::placeRechecks() {
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    writeFile(root + "/a.txt", "old");
    const qint64 listed = modified(root + "/a.txt");
    int counter = 0;
    auto temp = [&](const QByteArray &bytes) {
        const QString path = dir.path() + "/temp" + QString::number(++counter);
        writeFile(path, bytes);
        return path;
    };
    // Changed since it was listed (same size, another time): left alone.
    QVERIFY(setModified(root + "/a.txt", listed + 3000));
    QString t = temp("new");
    QVERIFY(!await(FolderSync::_place(root, "a.txt", t, LocalFile{root + "/a.txt", 3, listed})));
    QCOMPARE(readFile(root + "/a.txt"), QByteArray("old"));
    // As listed: replaced, the temporary file taken.
    QVERIFY(
        await(FolderSync::_place(root, "a.txt", t, LocalFile{root + "/a.txt", 3, listed + 3000})));
    QCOMPARE(readFile(root + "/a.txt"), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(t));
    // A new file never replaces one that came meanwhile; folders are made level by level.
    t = temp("late");
    QVERIFY(!await(FolderSync::_place(root, "a.txt", t, std::nullopt)));
    QCOMPARE(readFile(root + "/a.txt"), QByteArray("new"));
    QVERIFY(await(FolderSync::_place(root, "x/y/b.txt", t, std::nullopt)));
    QCOMPARE(readFile(root + "/x/y/b.txt"), QByteArray("late"));
    // With a stamp, the placed file carries it, new or replacing.
    t = temp("stamped");
    const qint64 stamp = 1600000000123;
    QCOMPARE(await(FolderSync::_place(root, "s.txt", t, std::nullopt, stamp)),
             std::optional(stamp));
    QCOMPARE(modified(root + "/s.txt"), stamp);
    t = temp("stamped again");
    QCOMPARE(await(FolderSync::_place(root, "s.txt", t, LocalFile{root + "/s.txt", 7, stamp},
                                      stamp + 1)),
             std::optional(stamp + 1));
    QCOMPARE(readFile(root + "/s.txt"), QByteArray("stamped again"));
    QCOMPARE(modified(root + "/s.txt"), stamp + 1);
    // Never through a link, nor over one.
    writeFile(dir.path() + "/outside/v.txt", "v");
    QVERIFY(QFile::link(dir.path() + "/outside", root + "/out"));
    QVERIFY(QFile::link(dir.path() + "/outside/v.txt", root + "/v.txt"));
    t = temp("evil");
    QVERIFY(!await(FolderSync::_place(root, "out/v.txt", t, std::nullopt)));
    QVERIFY(!await(FolderSync::_place(root, "out/new/w.txt", t, std::nullopt)));
    QVERIFY(!await(FolderSync::_place(root, "v.txt", t, std::nullopt)));
    QVERIFY(!await(FolderSync::_place(root, "v.txt", t, LocalFile{root + "/v.txt", 1, 0})));
    QCOMPARE(readFile(dir.path() + "/outside/v.txt"), QByteArray("v"));
    QCOMPARE(QDir(dir.path() + "/outside").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"v.txt"});
    QVERIFY(QFileInfo(root + "/v.txt").isSymLink());
}

void TestFolderSync::restartFetchesNothing() {
    Pair p(network);
    for (int i = 0; i < 20; ++i)
        writeFile(p.there() + QString("/d%1/f%2.bin").arg(i % 3).arg(i), seededBytes(70000 + i, i));
    writeFile(p.here() + "/up.txt", "u");
    p.start();
    QCOMPARE(p.pair->lastIn, 20);
    QCOMPARE(p.pair->lastOut, 1);
    const QString id = p.pair->id;
    const qint64 mtime = modified(p.here() + "/d0/f0.bin");
    p.pair.reset();
    p.bob.restart();
    QVERIFY(p.bob.sees(p.alice) || eventually([&] { return p.bob.sees(p.alice); }));
    FolderSync &sync = p.sync();
    QCOMPARE(sync.pairs.size(), 1);
    p.pair = sync.pairs.first();
    QCOMPARE(p.pair->id, id);
    QCOMPARE(p.pair->lastIn, 0);
    QVERIFY(!p.pair->lastSync);
    p.again();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QVERIFY(p.pair->lastSync);
    QCOMPARE(p.pair->lastIn, 0);
    QCOMPARE(p.pair->lastOut, 0);
    QCOMPARE(modified(p.here() + "/d0/f0.bin"), mtime);
    // The other device kept one copy of the pushed file.
    QCOMPARE(QDir(p.there()).entryList({"up*"}), QStringList{"up.txt"});

    // Stopped: forgotten, files left as they are.
    await(sync.stopSync(p.pair));
    QVERIFY(sync.pairs.isEmpty());
    QCOMPARE(*p.bob->environment().settings->string("folder_syncs"), QString("[]"));
    QVERIFY(QFileInfo::exists(p.here() + "/d0/f0.bin"));
}

// Names that climb out, hide or lead through a link never make a path outside the folder.
void TestFolderSync::hostileNames() {
    Node bob(network, "b", "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    owner.shares = QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Odd"}, {"writable", true}}};
    owner.listings[""] =
        QJsonArray{QJsonObject{{"id", "1"}, {"name", "../../evil.txt"}, {"size", 4}},
                   QJsonObject{{"id", "2"}, {"name", ".bashrc"}, {"size", 4}},
                   QJsonObject{{"id", "3"}, {"name", ".."}, {"dir", true}},
                   QJsonObject{{"id", "4"}, {"name", "out"}, {"dir", true}},
                   QJsonObject{{"id", "5"}, {"name", "fine.txt"}, {"size", 4}},
                   QJsonObject{{"id", "6"}, {"name", "a/../../b.txt"}, {"size", 4}},
                   QJsonObject{{"id", "7"}, {"name", "top"}, {"size", 4}},
                   QJsonObject{{"id", "8"}, {"name", QString(300, 'x')}, {"size", 4}}};
    owner.listings["3"] = QJsonArray{QJsonObject{{"id", "9"}, {"name", "evil.txt"}, {"size", 4}}};
    owner.listings["4"] =
        QJsonArray{QJsonObject{{"id", "10"}, {"name", "victim.txt"}, {"size", 4}}};
    for (const char *id : {"1", "2", "5", "6", "7", "8", "9", "10"})
        owner.files[id] = "evil";
    QTemporaryDir root;
    const QString folder = root.path() + "/deep/sync";
    QDir().mkpath(folder);
    writeFile(root.path() + "/evil.txt", "original");
    writeFile(root.path() + "/deep/evil.txt", "original");
    writeFile(root.path() + "/outside/victim.txt", "original");
    // "out" here is a link to a folder outside; "top" a link to a file outside.
    QVERIFY(QFile::link(root.path() + "/outside", folder + "/out"));
    QVERIFY(QFile::link(root.path() + "/outside/victim.txt", folder + "/top"));
    await(bob->shares().refreshPeer(owner.id()));
    const QList<RemoteShare> offered = bob->shares().nearby.value(owner.id());
    QCOMPARE(offered.size(), 1);
    FolderSync &sync = bob->shares().folderSync();
    const auto pair = await(sync.startSync(offered.first(), folder));
    QVERIFY(eventually([&] { return !pair->busy; }));
    QVERIFY2(!pair->error, qPrintable(pair->error.value_or("")));
    QCOMPARE(pair->lastIn, 1);
    QCOMPARE(readFile(folder + "/fine.txt"), QByteArray("evil"));
    QCOMPARE(readFile(root.path() + "/evil.txt"), QByteArray("original"));
    QCOMPARE(readFile(root.path() + "/deep/evil.txt"), QByteArray("original"));
    QCOMPARE(readFile(root.path() + "/outside/victim.txt"), QByteArray("original"));
    QVERIFY(QFileInfo(folder + "/top").isSymLink());
    QCOMPARE(filesBelow(root.path()), QStringList({"deep/evil.txt", "deep/sync/fine.txt",
                                                   "evil.txt", "outside/victim.txt"}));
    // Nothing of the links or hidden files went the other way either.
    QCOMPARE(owner.uploaded, QStringList());
}

// A listing cut at its cap, and a folder gone between two listings.
void TestFolderSync::cutListingsAndGoneFolders() {
    Node bob(network, "b", "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    owner.shares = QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Big"}, {"writable", true}}};
    owner.listings[""] = QJsonArray{QJsonObject{{"id", "c"}, {"name", "cut"}, {"dir", true}},
                                    QJsonObject{{"id", "g"}, {"name", "gone"}, {"dir", true}},
                                    QJsonObject{{"id", "w"}, {"name", "whole"}, {"dir", true}},
                                    QJsonObject{{"id", "t"}, {"name", "top.txt"}, {"size", 4}}};
    owner.listings["c"] = QJsonArray{QJsonObject{{"id", "c1"}, {"name", "seen.txt"}, {"size", 4}}};
    owner.listings["w"] = QJsonArray{QJsonObject{{"id", "w1"}, {"name", "w.txt"}, {"size", 4}}};
    owner.cut = {"c"};
    owner.gone = {"g"};
    for (const char *id : {"t", "c1", "w1"})
        owner.files[id] = "data";
    QTemporaryDir root;
    writeFile(root.path() + "/cut/unseen.txt", "mine");
    writeFile(root.path() + "/cut/sub/new.txt", "mine");
    writeFile(root.path() + "/gone/g.txt", "mine");
    writeFile(root.path() + "/whole/new.txt", "mine");
    writeFile(root.path() + "/new.txt", "mine");
    await(bob->shares().refreshPeer(owner.id()));
    FolderSync &sync = bob->shares().folderSync();
    const auto pair =
        await(sync.startSync(bob->shares().nearby.value(owner.id()).first(), root.path()));
    QVERIFY(eventually([&] { return !pair->busy; }));
    QVERIFY2(!pair->error, qPrintable(pair->error.value_or("")));
    QCOMPARE(pair->lastIn, 3);
    QCOMPARE(readFile(root.path() + "/cut/seen.txt"), QByteArray("data"));
    QCOMPARE(readFile(root.path() + "/whole/w.txt"), QByteArray("data"));
    // Only into folders seen whole.
    QStringList sent = owner.uploaded;
    sent.sort();
    QCOMPARE(sent, QStringList({"new.txt", "new.txt"}));
    QCOMPARE(pair->lastOut, 2);

    // The share itself gone: the sync fails with the answer.
    owner.gone = {""};
    await(sync.syncNow(pair));
    QCOMPARE(pair->error.value_or(""), QString("HTTP 404"));
    QCOMPARE(pair->lastIn, 0);
}

// The share route says when its listing was cut at 5,000 entries; a whole one says nothing more.
void TestFolderSync::listingSaysWhenCut() {
    Pair p(network, ShareLevel::view);
    for (int i = 0; i < 5001; ++i) {
        QFile file(p.there() + QString("/f%1").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    writeFile(p.there() + "/d/one.txt", "1");
    HttpQuery query;
    query.add("share", p.docs->id);
    query.add("dir", "");
    QJsonObject reply =
        await(p.bob->shares()._get(p.alice.id(), "/share-list", "share-list", query)).toObject();
    QCOMPARE(reply["entries"].toArray().size(), 5000);
    QCOMPARE(reply["more"], QJsonValue(true));
    query = HttpQuery();
    query.add("share", p.docs->id);
    query.add("dir", "d");
    reply =
        await(p.bob->shares()._get(p.alice.id(), "/share-list", "share-list", query)).toObject();
    QCOMPARE(reply["entries"].toArray().size(), 1);
    QVERIFY(!reply.contains("more"));
}

void TestFolderSync::failuresAndBusy() {
    Pair p(network);
    writeFile(p.there() + "/a.txt", "a");
    // A local folder that is not there fails the sync with the file system's words.
    p.pair = await(p.sync().startSync(p.remote(), p.here() + "/nowhere"));
    QVERIFY(eventually([&] { return !p.pair->busy; }));
    QVERIFY(p.pair->error && p.pair->error->contains("nowhere"));
    QVERIFY(!p.pair->lastSync);
    // A sync started while one runs returns at once.
    QDir().mkpath(p.here() + "/nowhere");
    p.pair->busy = true;
    await(p.sync().syncNow(p.pair));
    QVERIFY(p.pair->error);
    p.pair->busy = false;
    p.again();
    QVERIFY(!p.pair->error);
    QCOMPARE(p.pair->lastIn, 1);

    // A device that is not discovered is left alone by the periodic run.
    auto absent = std::make_shared<SyncPair>();
    absent->id = "0123456789ab";
    absent->peerId = QString(64, 'f');
    absent->shareId = "s";
    absent->local = p.here();
    absent->error = "old";
    p.sync().pairs.append(absent);
    p.sync().syncAll();
    QVERIFY(!absent->busy);
    QCOMPARE(absent->error.value_or(""), QString("old"));
    p.sync().pairs.removeOne(absent);

    // A device that went away: not reachable.
    p.alice.stop();
    p.again();
    QVERIFY2(p.pair->error.value_or("").endsWith(" is not reachable"),
             qPrintable(p.pair->error.value_or("")));
    p.alice.start();
}

// One file the other device will not give, or will not take, fails alone: it is named in the
// pair's status and tried again next time, and everything else is fetched and pushed.
void TestFolderSync::aFileThatFailsIsPassedOver() {
    Node bob(network, "b", "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    owner.shares = QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Docs"}, {"writable", true}}};
    owner.listings[""] = QJsonArray{QJsonObject{{"id", "a"}, {"name", "a.txt"}, {"size", 4}},
                                    QJsonObject{{"id", "bad"}, {"name", "bad.txt"}, {"size", 4}},
                                    QJsonObject{{"id", "z"}, {"name", "z.txt"}, {"size", 4}}};
    owner.files["a"] = "aaaa";
    owner.files["z"] = "zzzz";
    QTemporaryDir root;
    writeFile(root.path() + "/mine.txt", "mine");
    await(bob->shares().refreshPeer(owner.id()));
    FolderSync &sync = bob->shares().folderSync();
    const auto pair =
        await(sync.startSync(bob->shares().nearby.value(owner.id()).first(), root.path()));
    QVERIFY(eventually([&] { return !pair->busy; }));
    QCOMPARE(pair->error.value_or(""), QString("Could not sync bad.txt (HTTP 404)"));
    QVERIFY(pair->lastSync);
    QCOMPARE(pair->lastIn, 2);
    QCOMPARE(pair->lastOut, 1);
    QCOMPARE(readFile(root.path() + "/z.txt"), QByteArray("zzzz"));
    QCOMPARE(owner.uploaded, QStringList({"mine.txt"}));
    QVERIFY(bob.logged("Could not sync bad.txt of "));

    // A push refused as well: both named, the rest still goes.
    owner.uploadStatus = 507;
    writeFile(root.path() + "/full.txt", "full");
    await(sync.syncNow(pair));
    QCOMPARE(pair->error.value_or(""), QString("Could not sync bad.txt (HTTP 404) and 1 more"));
    QCOMPARE(owner.uploaded, QStringList({"mine.txt", "full.txt"}));

    // Once both are taken, the next sync brings and sends them and says nothing is wrong.
    owner.uploadStatus = 200;
    owner.files["bad"] = "late";
    await(sync.syncNow(pair));
    QVERIFY2(!pair->error, qPrintable(pair->error.value_or("")));
    QCOMPARE(readFile(root.path() + "/bad.txt"), QByteArray("late"));
    QCOMPARE(owner.uploaded, QStringList({"mine.txt", "full.txt", "full.txt"}));
    QCOMPARE(pair->lastIn, 1);
    QCOMPARE(pair->lastOut, 1);
}

// "Stop syncing" during a sync: what is in flight is broken off and nothing more arrives. A
// folder is kept in step with one share: asked again, the same pair syncs again; another pair
// over it, or over a folder inside it or around it, is refused.
void TestFolderSync::stoppingStopsTheRunAndAFolderIsPairedOnce() {
    Pair p(network);
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i)
        writeFile(p.there() + QString("/d%1/f%2.txt").arg(i % 20).arg(i), QByteArray(2000, 'x'));
    const auto filesHere = [&] {
        int n = 0;
        QDirIterator it(p.here(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    };
    const RemoteShare remote = p.remote();
    p.pair = await(p.sync().startSync(remote, p.here()));
    QVERIFY(eventually([&] { return p.pair->runningIn > 0; }));
    await(p.sync().stopSync(p.pair));
    QVERIFY(eventually([&] { return !p.pair->busy; }));
    const int landed = filesHere();
    QVERIFY2(landed < kFiles, qPrintable(QString::number(landed)));
    QTest::qWait(500);
    QCOMPARE(filesHere(), landed);
    QVERIFY(p.sync().pairs.isEmpty());

    const auto again = await(p.sync().startSync(remote, p.here()));
    QVERIFY(again);
    QVERIFY(eventually([&] { return !again->busy; }));
    QCOMPARE(filesHere(), kFiles);
    QCOMPARE(await(p.sync().startSync(remote, p.here() + "/")), again);
    QVERIFY(eventually([&] { return !again->busy; }));
    QCOMPARE(p.sync().pairs.size(), 1);
    const auto refusal = [&](const QString &folder) {
        try {
            await(p.sync().startSync(remote, folder));
        } catch (const SyncRefused &e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    QDir().mkpath(p.files.path() + "/Mine/d3");
    QCOMPARE(refusal(p.here() + "/d3"),
             QString("d3 overlaps Mine, which is kept in sync with Docs"));
    QCOMPARE(refusal(p.files.path()), QString("%1 overlaps Mine, which is kept in sync with Docs")
                                          .arg(QFileInfo(p.files.path()).fileName()));
    QCOMPARE(p.sync().pairs.size(), 1);
    p.pair = again;
}

// A run that ended before it recorded its fetches (killed, or the link gone): a local file just
// as fetched, the other side's size with the other side's time, is the fetched one.
void TestFolderSync::adoptsWhatItFetched() {
    SyncPair pair;
    pair.synced["a.txt"] = SyncedFile{10, 10, 100, 100};
    pair.synced["d.txt"] = SyncedFile{5, 5, 200, 200};
    pair.fetching = {{"a.txt", {12, 500}},
                     {"b.txt", {3, 600}},
                     {"c.txt", {4, 700}},
                     {"d.txt", {6, 800}},
                     {"e.txt", {1, 900}}};
    const LocalListing local{{"a.txt", LocalFile{"/l/a.txt", 12, 500}}, // replaced as fetched
                             {"b.txt", LocalFile{"/l/b.txt", 3, 600}},  // new, as fetched
                             {"c.txt", LocalFile{"/l/c.txt", 4, 701}},  // another time
                             {"d.txt", LocalFile{"/l/d.txt", 5, 200}}}; // the old one still
    FolderSync::adoptFetched(pair, local);
    QVERIFY(pair.fetching.empty());
    QCOMPARE(pair.synced.at("a.txt"), (SyncedFile{12, 12, 500, 500}));
    QCOMPARE(pair.synced.at("b.txt"), (SyncedFile{3, 3, 600, 600}));
    QVERIFY(!pair.synced.count("c.txt"));
    QCOMPARE(pair.synced.at("d.txt"), (SyncedFile{5, 5, 200, 200}));
    QVERIFY(!pair.synced.count("e.txt"));
}

void TestFolderSync::cutShortSyncResumes_data() {
    QTest::addColumn<QString>("cut");
    QTest::addColumn<bool>("unreachable"); // the first run after it fails, Alice away
    QTest::newRow("killed before its first save") << "killed early" << false;
    QTest::newRow("killed after saving its progress") << "killed saved" << false;
    QTest::newRow("closed half-way") << "closed" << false;
    QTest::newRow("killed, then a run that finds Alice away") << "killed early" << true;
}

// A sync cut short half-way: the device killed (its settings as they were on the disk at that
// moment, whatever it placed after) or closed. The next run fetches only what had not arrived
// and what changed since, makes no conflict copy of a file only the other side changed, and
// leaves both folders equal byte for byte.
void TestFolderSync::cutShortSyncResumes() {
    QFETCH(QString, cut);
    QFETCH(bool, unreachable);
    Pair p(network, ShareLevel::view);
    constexpr int kChanged = 30;
    constexpr int kNew = 4 * FolderSync::kSaveEvery;
    for (int i = 0; i < kChanged; ++i)
        writeFile(p.there() + QString("/c%1.txt").arg(i), "first " + QByteArray::number(i));
    p.start();
    QCOMPARE(p.pair->lastIn, kChanged);
    // Alice changes every file Bob has (to another size) and adds many in a folder below, so
    // that the changed ones come first.
    for (int i = 0; i < kChanged; ++i)
        writeFile(p.there() + QString("/c%1.txt").arg(i),
                  "changed by Alice " + QByteArray::number(i));
    for (int i = 0; i < kNew; ++i)
        writeFile(p.there() + QString("/n/f%1.txt").arg(i), "new " + QByteArray::number(i));

    const auto stored = [&] {
        return p.bob.env.settings->string("folder_syncs").value_or(QStringLiteral("[]"));
    };
    const auto storedNew = [&] {
        const SyncPair saved = decodeSyncList(stored().toUtf8()).pairs.value(0);
        int n = 0;
        for (const auto &[path, file] : saved.synced)
            n += path.startsWith("n/") ? 1 : 0;
        return n;
    };
    std::optional<QString> snapshot;
    bool reached = false;
    const std::shared_ptr<SyncPair> running = p.pair;
    const auto watch = connect(&p.bob->shares(), &ShareHub::changed, this, [&] {
        if (reached || !running->busy || running->runningIn >= kChanged + kNew)
            return;
        reached = cut == "killed saved" ? storedNew() > 0 : running->runningIn >= kChanged + 10;
        if (reached && cut.startsWith("killed"))
            snapshot = stored();
    });
    spawn(p.sync().syncNow(p.pair));
    QVERIFY(eventually([&] { return reached; }));
    disconnect(watch);
    p.pair.reset();
    // At once, without letting the run go on.
    p.bob.c.reset();
    if (snapshot)
        p.bob.env.settings->setString("folder_syncs", *snapshot);
    const QStringList remoteFiles = filesBelow(p.there());
    QCOMPARE(remoteFiles.size(), kChanged + kNew);
    int arrived = 0;
    for (const QString &path : remoteFiles)
        arrived += readFile(p.here() + "/" + path) == readFile(p.there() + "/" + path) ? 1 : 0;
    QVERIFY2(arrived < kChanged + kNew, qPrintable(QString::number(arrived)));

    // Meanwhile Alice edits ten of the files that came, keeping their sizes.
    QStringList edited;
    for (int i = 0; i < kNew && edited.size() < 10; ++i) {
        const QString path = QString("/n/f%1.txt").arg(i);
        if (!QFileInfo::exists(p.here() + path))
            continue;
        QByteArray bytes = readFile(p.there() + path);
        bytes[0] = 'N';
        writeFile(p.there() + path, bytes);
        QVERIFY(setModified(p.there() + path, modified(p.there() + path) + 5000));
        edited.append(path);
    }
    QCOMPARE(edited.size(), 10);

    p.bob.start();
    meet({&p.alice, &p.bob});
    QCOMPARE(p.sync().pairs.size(), 1);
    p.pair = p.sync().pairs.first();
    if (unreachable) {
        p.alice.stop();
        p.again();
        QVERIFY(p.pair->error.value_or("").endsWith(" is not reachable"));
        p.alice.start();
        meet({&p.alice, &p.bob});
    }
    p.again();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, kChanged + kNew - arrived + 10);
    QCOMPARE(filesBelow(p.here()), remoteFiles);
    for (const QString &path : remoteFiles)
        QVERIFY2(readFile(p.here() + "/" + path) == readFile(p.there() + "/" + path),
                 qPrintable(path));
    QVERIFY(QDir(p.bob->store->filesDir() + "/incoming").entryList(QDir::Files).isEmpty());
    // And it stays so.
    p.again();
    QCOMPARE(p.pair->lastIn, 0);
    QCOMPARE(filesBelow(p.here()), remoteFiles);
}

// A file still being written when the sync lists it (a video being copied in) is not sent
// while it changes, nor recorded as in step; once it holds still, the next sync sends all of it.
void TestFolderSync::aFileStillBeingWrittenWaits() {
    Pair p(network);
    writeFile(p.there() + "/first.txt", "comes in before anything goes out");
    const QByteArray start = seededBytes(300000, 1);
    const QByteArray rest = seededBytes(200000, 2);
    writeFile(p.here() + "/video.mp4", start);
    // The copy goes on after the listing: when the first file has come in, before any push.
    bool grown = false;
    connect(&p.bob->shares(), &ShareHub::changed, this, [&] {
        const auto &pairs = p.sync().pairs;
        if (grown || pairs.isEmpty() || pairs.first()->runningIn != 1)
            return;
        QFile file(p.here() + "/video.mp4");
        QVERIFY(file.open(QIODevice::Append));
        file.write(rest);
        grown = true;
    });
    p.start();
    QVERIFY(grown);
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 1);
    QCOMPARE(p.pair->lastOut, 0);
    QVERIFY(!p.pair->synced.count("video.mp4"));
    QVERIFY(!QFileInfo::exists(p.there() + "/video.mp4"));
    QVERIFY(p.bob.logged("video.mp4 of Mine is still being written"));

    p.again();
    QCOMPARE(p.pair->lastOut, 1);
    QCOMPARE(readFile(p.there() + "/video.mp4"), start + rest);
    QCOMPARE(p.pair->synced.at("video.mp4").local, start.size() + rest.size());
    QCOMPARE(p.pair->synced.at("video.mp4").remote, start.size() + rest.size());
    p.again();
    QCOMPARE(p.pair->lastIn, 0);
    QCOMPARE(p.pair->lastOut, 0);
    QCOMPARE(filesBelow(p.here()), QStringList({"first.txt", "video.mp4"}));
    QCOMPARE(QDir(p.there()).entryList(QDir::Files), QStringList({"first.txt", "video.mp4"}));
}

// A file read to its end is looked at again before its last piece goes: one that changed while
// it was read fails there, so the other side never gets all of it; one that held still comes
// whole.
void TestFolderSync::aFileThatChangesWhileReadIsBrokenOff() {
    QTemporaryDir dir;
    const QString path = dir.path() + "/v.bin";
    const QByteArray bytes = seededBytes(5 * 65536, 3);
    writeFile(path, bytes);
    const LocalFile listed{path, bytes.size(), modified(path)};
    const auto readAllOf = [](ByteSource &source) {
        QByteArray got;
        while (const std::optional<QByteArray> piece = await(source.next()))
            got += *piece;
        return got;
    };
    const auto steady = FolderSync::_steady(std::make_unique<BytesSource>(bytes), listed);
    QCOMPARE(readAllOf(*steady), bytes);

    for (const bool sameSize : {false, true}) {
        const auto source = FolderSync::_steady(std::make_unique<BytesSource>(bytes), listed);
        QByteArray got = *await(source->next());
        if (sameSize) {
            writeFile(path, QByteArray(bytes.size(), 'x'));
            QVERIFY(setModified(path, listed.mtime + 2000));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            file.write("more");
        }
        bool failed = false;
        try {
            got += readAllOf(*source);
        } catch (const std::exception &) {
            failed = true;
        }
        QVERIFY(failed);
        QVERIFY2(got.size() < bytes.size(), qPrintable(QString::number(got.size())));
        writeFile(path, bytes);
        QVERIFY(setModified(path, listed.mtime));
    }
}

QTEST_GUILESS_MAIN(TestFolderSync)
// A share with more entries than one sync walks is brought into step only as far as the walk
// went, and the pair's status says so instead of calling it up to date.
void TestFolderSync::aShareOverTheCapIsSyncedInPart() {
    Pair p(network, ShareLevel::view);
    for (int i = 0; i < 30; ++i)
        writeFile(p.there() + QString("/d%1/f%2.txt").arg(i % 3).arg(i), "x");
    // Three folders, then the ten files of the one walked first: the cap is reached with two
    // folders left unlisted.
    p.sync().mostEntries = 12;
    p.start();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 10);
    QCOMPARE(filesBelow(p.here()).size(), 10);
    const qint64 now = p.bob->environment().nowMs();
    QString status = syncStatus(*p.bob.c, *p.pair, true, now);
    QVERIFY2(status.endsWith(" · 10 in · only partly: the folder holds more than 12 items"),
             qPrintable(status));
    QVERIFY(p.bob.logged("Syncing Mine with Docs took in only part of it: it holds more than 12 "
                         "items"));

    // With room for the whole share, the rest comes, and then it is up to date.
    p.sync().mostEntries = FolderSync::kMostEntries;
    p.again();
    QCOMPARE(p.pair->lastIn, 20);
    QCOMPARE(filesBelow(p.here()).size(), 30);
    p.again();
    status = syncStatus(*p.bob.c, *p.pair, true, p.bob->environment().nowMs());
    QVERIFY2(status.endsWith(", up to date"), qPrintable(status));
}

void TestFolderSync::aFolderListedInPartIsSyncedInPart() {
    Pair p(network, ShareLevel::view);
    for (int i = 0; i < 8; ++i)
        writeFile(p.there() + QString("/big/f%1.txt").arg(i), "x");
    // The owner lists five of the folder's eight files and says there is more.
    p.alice->shares().mostListed = 5;
    p.start();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 5);
    QString status = syncStatus(*p.bob.c, *p.pair, true, p.bob->environment().nowMs());
    QVERIFY2(status.endsWith(" · 5 in · only partly: the folder holds more than 5 items"),
             qPrintable(status));
    QVERIFY(p.bob.logged("Syncing Mine with Docs took in only part of it: it holds more than 5 "
                         "items"));
    // Nothing new comes on a second run, and it is still not up to date.
    p.again();
    status = syncStatus(*p.bob.c, *p.pair, true, p.bob->environment().nowMs());
    QVERIFY2(status.endsWith("only partly: the folder holds more than 5 items"),
             qPrintable(status));

    p.alice->shares().mostListed = ShareHub::kMostListed;
    p.again();
    QCOMPARE(filesBelow(p.here()).size(), 8);
    p.again();
    status = syncStatus(*p.bob.c, *p.pair, true, p.bob->environment().nowMs());
    QVERIFY2(status.endsWith(", up to date"), qPrintable(status));
}

// Each save of a run writes the whole list and flushes it, so a long run saves ever further
// apart: a few saves for thousands of files rather than one every few hundred, each with more
// in step than the last. The folder for the fetched files' temporary copies is made again when
// it is gone.
void TestFolderSync::aLongRunSavesItsProgressFurtherApart() {
    Pair p(network, ShareLevel::view);
    constexpr int kFiles = 10 * FolderSync::kSaveEvery;
    for (int i = 0; i < kFiles; ++i)
        writeFile(p.there() + QString("/d%1/f%2.txt").arg(i % 10).arg(i), QByteArray::number(i));
    const QString incoming = p.bob->store->filesDir() + "/incoming";
    QVERIFY(QDir(incoming).removeRecursively());
    QString last;
    QList<int> saved; // the files in step in each list written while the run went on
    const auto watch = connect(&p.bob->shares(), &ShareHub::changed, this, [&] {
        const QString now = p.bob.env.settings->string("folder_syncs").value_or(QString());
        if (now == last)
            return;
        last = now;
        const int inStep = int(decodeSyncList(now.toUtf8()).pairs.value(0).synced.size());
        if (inStep > 0 && inStep < kFiles)
            saved.append(inStep);
    });
    p.start();
    disconnect(watch);
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, kFiles);
    QCOMPARE(filesBelow(p.here()).size(), kFiles);
    QVERIFY(QDir(incoming).exists());
    QVERIFY(QDir(incoming).entryList(QDir::Files).isEmpty());
    QString seen;
    for (const int n : std::as_const(saved))
        seen += QString::number(n) + " ";
    QVERIFY2(!saved.isEmpty() && saved.size() <= 6, qPrintable(seen));
    QVERIFY2(std::is_sorted(saved.cbegin(), saved.cend()), qPrintable(seen));
}

// The settings are written whole and flushed, as a new file put in place of the old one: a sync
// that finds both sides as they were leaves that file as it is; one that brings a file in
// writes it.
void TestFolderSync::aSyncThatFindsNothingChangedWritesNothing() {
    Pair p(network, ShareLevel::view);
    writeFile(p.there() + "/a.txt", "first");
    p.start();
    QCOMPARE(p.pair->lastIn, 1);
    // The file as it is now, held open so that its inode cannot go to a file written meanwhile.
    QFile held(p.bob.env.settings->path());
    QVERIFY(held.open(QIODevice::ReadOnly));
    const QByteArray settings = QFile::encodeName(held.fileName());
    const auto unwritten = [&] {
        struct stat now {};
        struct stat was {};
        return ::stat(settings.constData(), &now) == 0 && ::fstat(held.handle(), &was) == 0 &&
               now.st_ino == was.st_ino && now.st_dev == was.st_dev;
    };
    QVERIFY(unwritten());
    p.again();
    QVERIFY2(!p.pair->error, qPrintable(p.pair->error.value_or("")));
    QCOMPARE(p.pair->lastIn, 0);
    QVERIFY(unwritten());

    writeFile(p.there() + "/b.txt", "second");
    p.again();
    QCOMPARE(p.pair->lastIn, 1);
    QVERIFY(!unwritten());
}

#include "test_folder_sync.moc"
