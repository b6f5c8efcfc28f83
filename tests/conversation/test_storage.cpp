// Measuring what the chats' files take on this device: real files in a temporary folder, read
// by the same function the storage screen runs on its worker.
#include "storage_view.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A file item of `conv` at `path` (relative to the test's folder), stored as `mime`, named
// `name` in the chat.
struct Item {
    QString conv;
    QString path;
    QString mime;
    QString name;
};
// A file of `bytes` bytes to lay down before measuring.
struct File {
    QString path;
    int bytes;
};
using Kinds = QList<qint64>; // Photos, Videos, Voice messages, Files
using Chats = QMap<QString, qint64>;
} // namespace

// The macro specialises a Qt template, so it has to stand at global scope, after the anonymous
// namespace has closed.
Q_DECLARE_METATYPE(QList<Item>)
Q_DECLARE_METATYPE(QList<File>)

class StorageMeasuring : public QObject {
    Q_OBJECT

private slots:
    // Column names and types here must match the QFETCH lines of measure() exactly, or the fetch
    // fails at run time.
    void measure_data() {
        QTest::addColumn<QList<File>>("files");
        QTest::addColumn<QList<Item>>("items");
        QTest::addColumn<Kinds>("kinds");
        QTest::addColumn<Chats>("chats");

        QTest::newRow("nothing at all: four kinds at 0, no chats")
            << QList<File>{} << QList<Item>{} << Kinds{0, 0, 0, 0} << Chats{};
        // Each chat sums over kinds: bo has 300 + 40 = 340, while the kinds keep the two apart.
        QTest::newRow("files in nested folders count where they lie")
            << QList<File>{{"a/b/c/photo.jpg", 300}, {"a/b/clip.mp4", 40}, {"a/note.pdf", 5}}
            << QList<Item>{{"bo", "a/b/c/photo.jpg", "image/jpeg", "photo.jpg"},
                           {"bo", "a/b/clip.mp4", "video/mp4", "clip.mp4"},
                           {"g_team", "a/note.pdf", "application/pdf", "note.pdf"}}
            << Kinds{300, 40, 0, 5} << Chats{{"bo", 340}, {"g_team", 5}};
        // The order of the items decides: bo comes first and gets the 100 bytes, and cy has no
        // entry at all, not even one of 0.
        QTest::newRow("a path shared by two items counts once, for the first")
            << QList<File>{{"shared.png", 100}}
            << QList<Item>{{"bo", "shared.png", "image/png", "shared.png"},
                           {"cy", "shared.png", "image/png", "shared.png"}}
            << Kinds{100, 0, 0, 0} << Chats{{"bo", 100}};
        // Laying down folder/inside.bin is what makes "folder" exist as a directory. Its 9 bytes
        // stay out because no item names that file, and cy is missing from the chats.
        QTest::newRow("a vanished file and a folder count nothing")
            << QList<File>{{"kept.bin", 7}, {"folder/inside.bin", 9}}
            << QList<Item>{{"bo", "gone.jpg", "image/jpeg", "gone.jpg"},
                           {"cy", "folder", "", "folder"},
                           {"bo", "kept.bin", "", "kept.bin"}}
            << Kinds{0, 0, 0, 7} << Chats{{"bo", 7}};
        // Only memo.m4a has a telling audio name, so 11 goes to voice messages; report.pdf and the
        // suffixless raw make 13 + 17 = 30 under Files, and bo's total is 41.
        QTest::newRow("a generic type gives way to the name: audio is a voice message")
            << QList<File>{{"memo.m4a", 11}, {"report.pdf", 13}, {"raw", 17}}
            << QList<Item>{{"bo", "memo.m4a", "application/octet-stream", "memo.m4a"},
                           {"bo", "report.pdf", "application/octet-stream", "report.pdf"},
                           {"bo", "raw", "application/octet-stream", "raw"}}
            << Kinds{0, 0, 11, 30} << Chats{{"bo", 41}};
    }

    void measure() {
        QFETCH(QList<File>, files);
        QFETCH(QList<Item>, items);
        QFETCH(Kinds, kinds);
        QFETCH(Chats, chats);

        // A new folder for each data row, so files of one row cannot be counted in another.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const File &file : files) {
            const QString path = dir.filePath(file.path);
            // QFile does not create missing parent folders when it opens a file for writing.
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            // Closed and flushed by its destructor at the end of each pass, so the sizes on disk
            // are complete before the measuring starts.
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QByteArray(file.bytes, 'x'));
        }
        QList<StorageItem> input;
        for (const Item &item : items)
            input.append({item.conv, dir.filePath(item.path), item.mime, item.name});

        const StorageMeasurement result = measureStorage(input);
        // Checked before the loop: a failed QCOMPARE leaves the function, so the indexing below
        // stays in range.
        QCOMPARE(result.kinds.size(), 4);
        const QStringList names{"Photos", "Videos", "Voice messages", "Files"};
        Kinds got;
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(result.kinds[i].first, names[i]);
            got.append(result.kinds[i].second);
        }
        QCOMPARE(got, kinds);
        // The whole map is compared, so an extra chat with 0 bytes would fail too.
        QCOMPARE(result.chats, chats);
    }

    // Which items are worth measuring at all.
    void onlyFilesHereThatWereNotDeleted() {
        const auto file = [](const QString &conv, std::optional<QString> path) {
            auto m = std::make_shared<Message>("id-" + conv, conv, false, "file", 1,
                                               MessageStatus::received, conv, std::nullopt);
            // nullopt stands for a file message with no file on this device.
            m->setFilePath(path);
            return m;
        };
        auto deleted = file("deleted", QString("/tmp/x"));
        // It keeps its path, so the flag alone has to rule it out.
        deleted->deleted = true;
        auto text = std::make_shared<Message>("t", "text", false, "text", 1,
                                              MessageStatus::received, "text", QString("hi"));
        // The test never creates /tmp/here, yet expects it to be kept: the choice rests on the
        // message, not on the disk.
        const auto items = storageItemsOf(
            {file("here", QString("/tmp/here")), file("notYet", std::nullopt), deleted, text});
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].conv, "here");
        QCOMPARE(items[0].path, "/tmp/here");
    }

    // Shares are in thousandths of the total, so a lone kind gets 1000.
    void segmentShares_data() {
        QTest::addColumn<QList<qint64>>("bytes");
        QTest::addColumn<QList<int>>("shares");
        // A total of zero has to give zeros rather than a division by zero.
        QTest::newRow("empty") << QList<qint64>{0, 0, 0, 0} << QList<int>{0, 0, 0, 0};
        QTest::newRow("one kind") << QList<qint64>{0, 5, 0, 0} << QList<int>{0, 1000, 0, 0};
        // Plain integer division would give the single byte 0; it is raised to 1 and the other
        // share is 999, keeping the sum at 1000.
        QTest::newRow("a byte beside a gigabyte stays visible")
            << QList<qint64>{1, qint64(1) << 30, 0, 0} << QList<int>{1, 999, 0, 0};
        QTest::newRow("quarters") << QList<qint64>{1, 1, 1, 1} << QList<int>{250, 250, 250, 250};
        // The cast matters, as shifting a plain int by 50 is undefined. 2^50 times 1000 is about
        // 1.1e18, which still fits in a qint64.
        QTest::newRow("terabytes do not overflow")
            << QList<qint64>{qint64(1) << 50, qint64(1) << 50, 0, 0} << QList<int>{500, 500, 0, 0};
    }
    void segmentShares() {
        QFETCH(QList<qint64>, bytes);
        QFETCH(QList<int>, shares);
        QCOMPARE(storageShares(bytes), shares);
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(StorageMeasuring)
#include "test_storage.moc"
