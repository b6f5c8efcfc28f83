// The attachment copy: the same bytes whatever way the file system takes, and nothing left
// behind when it fails.
#include "file_copy.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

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
