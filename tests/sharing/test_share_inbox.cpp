// The share inbox: what the launch arguments keep, and what the app's handler of "corvane/share"
// opens and answers, called from the host's end of a real messenger link.
#include "background.h"
#include "method_channel.h"
#include "sharing/share.h"
#include "test_env.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// "<name>|<size>|<mime>|<path>" per item, "none" for what is absent, then "text: <text>".
QString describe(const SharedPayload *payload, const QString &folder) {
    // Only a null payload reads as "none". One with neither items nor text would give an empty
    // string, so rows expecting "none" also prove that no empty payload was made.
    if (!payload)
        return QStringLiteral("none");
    QStringList parts;
    for (const SharedItem &item : payload->items) {
        QString path = item.path.value_or(QStringLiteral("none"));
        // The temporary folder has another name on each run; with "~" in its place the expected
        // rows can be constants.
        path.replace(folder, QStringLiteral("~"));
        parts.append(QStringList{item.name,
                                 item.size ? QString::number(*item.size) : QStringLiteral("none"),
                                 item.mime.value_or(QStringLiteral("none")), path}
                         .join(QLatin1Char('|')));
    }
    if (payload->text)
        parts.append(QStringLiteral("text: ") + *payload->text);
    return parts.join(QStringLiteral(", "));
}

// Sends one call from the host's end, waits for its reply and folds the outcome into one word, so
// that a table row can expect a failure as plainly as a value. An exception of another kind passes
// through and fails the test.
QString answerOf(const QString &method, const QVariant &argument, BinaryMessenger *host) {
    try {
        const QVariant value =
            await(MethodChannel(ShareInbox::kChannel, host).invokeMethod(method, argument));
        // An empty reply arrives as an invalid QVariant, whose toString() would be an empty
        // string; naming it "null" keeps the two apart.
        return value.isValid() ? value.toString() : QStringLiteral("null");
    } catch (const MethodNotImplemented &) {
        return QStringLiteral("not implemented");
    } catch (const MethodChannelError &) {
        return QStringLiteral("error");
    }
}
} // namespace

class TestShareInbox : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Filled by initTestCase, which Qt Test runs before the _data functions, so the tables can use
    // these paths.
    QString _a, _b, _folder, _link, _folderLink;

private slots:
    void initTestCase() {
        _a = _dir.filePath("a.txt");
        _b = _dir.filePath("photo.jpg");
        _folder = _dir.filePath("Folder");
        QDir().mkpath(_folder);
        QFile a(_a);
        QVERIFY(a.open(QIODevice::WriteOnly));
        a.write("hello");
        a.close();
        QFile b(_b);
        QVERIFY(b.open(QIODevice::WriteOnly));
        // These bytes are no JPEG, yet the rows expect image/jpeg: the type has to follow from the
        // file's name. The lengths, 5 and 1234, are the sizes the rows expect.
        b.write(QByteArray(1234, 'x'));
        b.close();
        _link = _dir.filePath("link to a");
        QVERIFY(QFile::link(_a, _link));
        _folderLink = _dir.filePath("link to folder");
        QVERIFY(QFile::link(_folder, _folderLink));
    }

    void launchArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("kept");
        const QString f = _dir.path();
        QTest::newRow("none") << QStringList() << "none";
        QTest::newRow("only a folder, a missing path and an empty one")
            << QStringList{_folder, f + "/missing.txt", ""} << "none";
        QTest::newRow("two files and a folder, in argument order")
            << QStringList{_b, _folder, _a}
            << "photo.jpg|1234|image/jpeg|~/photo.jpg, a.txt|5|text/plain|~/a.txt";
        // The link's name has no extension, hence no mime, although its target a.txt would give
        // text/plain. The size 5 is read through the link.
        QTest::newRow("a link keeps its own path and name, the target's size; a link to a "
                      "folder is a folder")
            << QStringList{_link, _folderLink} << "link to a|5|none|~/link to a";
        QTest::newRow("a duplicate path is a second item")
            << QStringList{_a, _a} << "a.txt|5|text/plain|~/a.txt, a.txt|5|text/plain|~/a.txt";
    }

    // The inbox is static and outlives a row. Taking the payload here also empties it, so nothing
    // is left over for the next row.
    void launchArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, kept);
        ShareInbox::launchedWith(arguments);
        const std::shared_ptr<SharedPayload> first = await(ShareInbox::take());
        QCOMPARE(describe(first.get(), _dir.path()), kept);
        // Handed out once.
        QCOMPARE(await(ShareInbox::take()), nullptr);
        if (first) {
            // A set drops equal ids, so its size matches the item count only if they all differ.
            // For the row with a.txt twice, two items must give two ids, which rules out an id
            // made from the path alone.
            QSet<QString> ids;
            for (const SharedItem &item : first->items) {
                QCOMPARE(item.id.size(), 16);
                ids.insert(item.id);
            }
            QCOMPARE(ids.size(), first->items.size());
        }
    }

    void sharedCalls_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<bool>("launched");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("opened");
        // Qt Test requires a streamed value to have exactly the column's type, so each map is
        // wrapped in a QVariant first.
        const auto map = [](const QVariantMap &m) { return QVariant(m); };
        const QVariantList folderOnly{_folder};

        QTest::newRow("paths naming only a folder")
            << "shared" << map({{"paths", folderOnly}}) << false << "null"
            << "none";
        // The folder is dropped, which leaves the call empty, and the payload kept from launch
        // goes to the listener in its place. It counts as handed out, so a later take() finds
        // nothing.
        QTest::newRow("nothing usable opens the launch payload instead")
            << "shared" << map({{"paths", folderOnly}}) << true << "null"
            << "a.txt|5|text/plain|~/a.txt";
        QTest::newRow("no paths") << "shared" << map({{"paths", QVariantList()}}) << false << "null"
                                  << "none";
        // An argument that is not a map counts as an empty call and is answered normally; a map
        // with a value of the wrong type is an error, as the rows further down show.
        QTest::newRow("not a map") << "shared" << QVariant("/tmp") << false << "null"
                                   << "none";
        QTest::newRow("a word between blanks")
            << "shared" << map({{"text", "  \n hello \t"}}) << false << "null"
            << "text: hello";
        QTest::newRow("blanks alone") << "shared" << map({{"text", "   "}}) << false << "null"
                                      << "none";
        // Even an empty map makes an item: the name falls back to "file" and the other fields stay
        // absent.
        QTest::newRow("an item with nothing known")
            << "shared" << map({{"items", QVariantList{QVariantMap()}}}) << false << "null"
            << "file|none|none|none";
        QTest::newRow("a size with a fraction is cut; the given mime is kept")
            << "shared"
            << map({{"items",
                     QVariantList{QVariantMap{
                         {"id", "x1"}, {"name", "a.png"}, {"size", 12.7}, {"mime", "image/png"}}}}})
            << false << "null"
            << "a.png|12|image/png|none";
        // The 7 and the 1 are skipped without an error. The item for photo.jpg shows no size or
        // mime because items are taken as described, while a.txt, given only as a path, is looked
        // up on disk.
        QTest::newRow("items come before paths; elements of the wrong kind are skipped")
            << "shared"
            << map({{"paths", QVariantList{_a, 7}},
                    {"items", QVariantList{1, QVariantMap{{"name", "first"}, {"path", _b}}}},
                    {"text", "look"}})
            << false << "null"
            << "first|none|none|~/photo.jpg, a.txt|5|text/plain|~/a.txt, text: look";
        QTest::newRow("items that are not a list")
            << "shared" << map({{"items", "x"}}) << false << "error"
            << "none";
        QTest::newRow("paths that are not a list")
            << "shared" << map({{"paths", _a}}) << false << "error"
            << "none";
        QTest::newRow("text that is not text") << "shared" << map({{"text", 5}}) << false << "error"
                                               << "none";
        // Inside an item the rule is stricter than for list elements: one field of the wrong type
        // fails the whole call, and nothing is opened.
        QTest::newRow("an id that is not text")
            << "shared" << map({{"items", QVariantList{QVariantMap{{"id", 5}}}}}) << false
            << "error"
            << "none";
        QTest::newRow("a size that is not a number")
            << "shared" << map({{"items", QVariantList{QVariantMap{{"size", "big"}}}}}) << false
            << "error"
            << "none";
        QTest::newRow("a negative size")
            << "shared" << map({{"items", QVariantList{QVariantMap{{"size", -3}}}}}) << false
            << "error"
            << "none";
        QTest::newRow("a path that is not text")
            << "shared" << map({{"items", QVariantList{QVariantMap{{"path", true}}}}}) << false
            << "error"
            << "none";
        // An unknown method is answered with null rather than "not implemented". Its paths are
        // ignored and the launch payload stays in the inbox.
        QTest::newRow("another method")
            << "copy" << map({{"paths", QVariantList{_a}}}) << true << "null"
            << "none";
    }

    void sharedCalls() {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(bool, launched);
        QFETCH(QString, answer);
        QFETCH(QString, opened);
        MessengerLink link;
        Background::attach(&link.app);
        QList<std::shared_ptr<SharedPayload>> seen;
        // The listener is set before the launch payload is stored. Storing alone must not call it,
        // or the "copy" row would see a payload opened.
        ShareInbox::listen([&](std::shared_ptr<SharedPayload> payload) { seen.append(payload); });
        if (launched)
            ShareInbox::launchedWith({_a});
        QCOMPARE(answerOf(method, argument, &link.host), answer);
        QVERIFY(seen.size() <= 1);
        QCOMPARE(describe(seen.isEmpty() ? nullptr : seen.first().get(), _dir.path()), opened);
        // An item without an id gets one of its own.
        for (const SharedItem &item : seen.isEmpty() ? QList<SharedItem>() : seen.first()->items)
            QVERIFY(item.id == "x1" || item.id.size() == 16);
        // A kept launch payload that was not opened is still there, once.
        const bool stillKept = launched && seen.isEmpty();
        // With a launch payload, "copy" opens nothing, so take() must still return it; the
        // folder-only call has opened it, so take() must return null. Taking it also clears the
        // inbox for the next row.
        QCOMPARE(await(ShareInbox::take()) != nullptr, stillKept);
        // The listener writes to the local list by reference, and the attached messenger belongs
        // to the local link; neither may be used once this function has returned.
        ShareInbox::listen({});
        Background::attach(nullptr);
    }

    void isImageAndIsVideoFollowTheMime_data() {
        // A QVariant column lets the "none" row hold an invalid value, which stands for a missing
        // key rather than an empty string.
        QTest::addColumn<QVariant>("mime");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("video");
        QTest::newRow("image") << QVariant("image/jpeg") << true << false;
        QTest::newRow("video") << QVariant("video/mp4") << false << true;
        QTest::newRow("other") << QVariant("application/pdf") << false << false;
        QTest::newRow("none") << QVariant() << false << false;
    }

    void isImageAndIsVideoFollowTheMime() {
        QFETCH(QVariant, mime);
        QFETCH(bool, image);
        QFETCH(bool, video);
        QVariantMap item{{"name", "x"}};
        if (mime.isValid())
            item.insert("mime", mime);
        // Parses the map directly, without channel or inbox. The check on the next line must come
        // before first(), since fromMap can return null.
        const auto payload = SharedPayload::fromMap(QVariantMap{{"items", QVariantList{item}}});
        QVERIFY(payload);
        QCOMPARE(payload->items.first().isImage(), image);
        QCOMPARE(payload->items.first().isVideo(), video);
    }
};

// Runs with a QCoreApplication only: the awaited calls need an event loop, but no display.
QTEST_GUILESS_MAIN(TestShareInbox)
#include "test_share_inbox.moc"
