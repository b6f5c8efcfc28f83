// The attachment copy: the same bytes whatever way the file system takes, and nothing left
// behind when it fails.
#include "file_copy.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

namespace {
QByteArray randomBytes(qint64 n) {
    return seededBytes(n, 99);
}

void write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray read(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestFileCopy : public QObject {
    Q_OBJECT

private slots:
    void copiesEveryByte_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("otherFileSystem");
        for (const bool other : {false, true}) {
            for (const qint64 size : {qint64(0), qint64(1), qint64(1048576 + 3), qint64(5000000)})
                QTest::addRow("%lld bytes%s", size, other ? ", to another file system" : "")
                    << size << other;
        }
    }
    void copiesEveryByte() {
        QFETCH(qint64, size);
        QFETCH(bool, otherFileSystem);
        QTemporaryDir from;
        // /dev/shm is a tmpfs on Linux: a copy there cannot share extents or stay in one file
        // system, so it takes the plain way.
        if (otherFileSystem && !QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            QSKIP("no second file system to copy to");
        QTemporaryDir to(otherFileSystem ? QStringLiteral("/dev/shm/copy-XXXXXX") : QString());
        QVERIFY(to.isValid());
        const QByteArray bytes = randomBytes(size);
        const QString source = from.filePath("source.bin");
        write(source, bytes);
        QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner);
        const QString target = to.filePath("target.bin");
        write(target, "an older, longer file that is replaced by the copy");
        QString error;
        QVERIFY2(copyFileFast(source, target, &error), qPrintable(error));
        QCOMPARE(read(target), bytes);
        QCOMPARE(QFile::permissions(target), QFile::permissions(source));
        QCOMPARE(read(source), bytes);
    }

    // A reader that follows a copy while it is made reads only what is there, and gets every
    // byte; a source that turns out shorter fails the copy, and the reader hears it.
    void aCopyIsReadWhileItGrows_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("claimed");
        QTest::addColumn<bool>("copies");
        QTest::newRow("empty") << qint64(0) << qint64(0) << true;
        QTest::newRow("several steps")
            << qint64(9 * 1048576 + 7) << qint64(9 * 1048576 + 7) << true;
        QTest::newRow("shorter than claimed")
            << qint64(5 * 1048576) << qint64(6 * 1048576) << false;
    }
    void aCopyIsReadWhileItGrows() {
        QFETCH(qint64, size);
        QFETCH(qint64, claimed);
        QFETCH(bool, copies);
        QTemporaryDir dir;
        const QByteArray bytes = randomBytes(size);
        const QString source = dir.filePath("source.bin");
        write(source, bytes);
        const QString target = dir.filePath("target.bin.part");
        write(target, QByteArray());
        GrowingFile growth(claimed);
        QByteArray read;
        bool followed = true;
        std::thread reader([&] {
            QFile file(target);
            if (!file.open(QIODevice::ReadOnly)) {
                followed = false;
                return;
            }
            while (read.size() < claimed) {
                const qint64 want = std::min<qint64>(1 << 20, claimed - read.size());
                if (!growth.waitFor(read.size() + want, {})) {
                    followed = false;
                    return;
                }
                const QByteArray piece = file.read(want);
                // Never past what the copy had made when it said so.
                if (piece.size() != want) {
                    followed = false;
                    return;
                }
                read += piece;
            }
        });
        const bool copied = copyFileGrowing(source, target, growth);
        reader.join();
        QCOMPARE(copied, copies);
        QCOMPARE(followed, copies);
        if (copies)
            QCOMPARE(read, bytes);
        else
            QVERIFY(growth.error().contains(QStringLiteral("became shorter")));
    }

    void aFailedCopyLeavesNoTarget() {
        QTemporaryDir dir;
        const QString target = dir.filePath("target.bin");
        QString error;
        QVERIFY(!copyFileFast(dir.filePath("missing.bin"), target, &error));
        QVERIFY(error.contains(QStringLiteral("missing.bin")));
        QVERIFY(!QFile::exists(target));
        QVERIFY(!copyFileFast(dir.path(), target, &error)); // a folder is not a file
        QVERIFY(!QFile::exists(target));
    }
};

QTEST_GUILESS_MAIN(TestFileCopy)
#include "test_file_copy.moc"
