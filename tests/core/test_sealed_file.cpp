// A file sealed on a worker thread: the stream opens with the same keys and purpose as one from
// sealStream(), chunk for chunk, and the failures of a file that cannot be read are the same.
#include "sealed_file_source.h"
#include "secure.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
QByteArray randomBytes(qint64 n) {
    return seededBytes(n, 7);
}

QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes) {
    const QString path = dir.filePath("file.bin");
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// A sealer that cannot give a second cipher context, as when OpenSSL runs out of memory.
class Unforkable : public StreamSealer {
public:
    explicit Unforkable(std::unique_ptr<StreamSealer> sealer) : _sealer(std::move(sealer)) {}
    QByteArray header() const override { return _sealer->header(); }
    QByteArray seal(const char *plain, qsizetype n, bool last) override {
        return _sealer->seal(plain, n, last);
    }
    void sealInto(const char *plain, qsizetype n, bool last, char *out) override {
        _sealer->sealInto(plain, n, last, out);
    }
    std::unique_ptr<StreamSealer> fork() const override {
        throw std::runtime_error("could not set up AES-256-GCM");
    }
    void seek(quint64 index) override { _sealer->seek(index); }

private:
    std::unique_ptr<StreamSealer> _sealer;
};

qsizetype openFiles() {
    return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size();
}

struct Keys {
    std::shared_ptr<DeviceKeys> a = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    std::shared_ptr<DeviceKeys> b = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    std::unique_ptr<SealedFileSource> source(const QString &path, qint64 offset,
                                             std::function<void(qint64)> onPiece = {}) {
        return std::make_unique<SealedFileSource>(
            a->streamSealer(b->id(), b->publicKey(), "file:x", offset / kStreamChunk), path, offset,
            std::move(onPiece));
    }
};
} // namespace

class TestSealedFile : public QObject {
    Q_OBJECT

private slots:
    void opensToTheFileFromItsOffset_data() {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("offset");
        const qint64 chunk = kStreamChunk;
        for (const qint64 length : {qint64(0), qint64(1), chunk, 3 * chunk + 5, 40 * chunk})
            for (const qint64 offset : {qint64(0), chunk})
                if (offset <= length)
                    QTest::addRow("%lld from %lld", length, offset) << length << offset;
    }
    void opensToTheFileFromItsOffset() {
        QFETCH(qint64, length);
        QFETCH(qint64, offset);
        QTemporaryDir dir;
        const QByteArray bytes = randomBytes(length);
        Keys keys;
        qint64 counted = 0;
        auto source = keys.source(writeFile(dir, bytes), offset, [&](qint64 n) { counted += n; });
        QCOMPARE(source->length(), length - offset);
        const QByteArray sealed = await(readAll(std::move(source)));
        QCOMPARE(qint64(sealed.size()), sealedStreamSize(length - offset));
        QCOMPARE(counted, length - offset);
        const QByteArray opened = await(readAll(
            keys.b->openStream(keys.a->id(), keys.a->publicKey(), "file:x",
                               std::make_unique<BytesSource>(sealed), offset / kStreamChunk)));
        QCOMPARE(opened, bytes.mid(offset));
    }

    void aFileThatCannotBeReadFailsAsAFileSourceDoes() {
        QTemporaryDir dir;
        Keys keys;
        QVERIFY_THROWS_EXCEPTION(FileError, keys.source(dir.filePath("missing.bin"), 0));
        const QString path = writeFile(dir, randomBytes(10 * kStreamChunk));
        QVERIFY_THROWS_EXCEPTION(FileError, keys.source(path, 11 * kStreamChunk));
        // Shorter than when the source was made: the read fails instead of sending less. The
        // workers read a few MiB ahead as soon as the source is made, so the file is longer than
        // that: what they read once the reader comes lies past its new end.
        QVERIFY(QFile::resize(path, 16 * 1048576));
        auto source = keys.source(path, 0);
        QFile::resize(path, 2 * kStreamChunk);
        QVERIFY_THROWS_EXCEPTION(FileError, await(readAll(std::move(source))));
    }

    void aSourceThatCannotBeSetUpLeavesNothingOpen() {
        QTemporaryDir dir;
        Keys keys;
        // Past what is sealed in place: only a file that big needs the workers that fail here.
        const QString path =
            writeFile(dir, randomBytes(SealedFileSource::kInlineBytes + 3 * kStreamChunk));
        const qsizetype before = openFiles();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 SealedFileSource(std::make_unique<Unforkable>(keys.a->streamSealer(
                                                      keys.b->id(), keys.b->publicKey(), "file:x")),
                                                  path, 0));
        QCOMPARE(openFiles(), before);
    }

    void aSourceLeftUnreadStopsItsWorker() {
        QTemporaryDir dir;
        Keys keys;
        const QString path = writeFile(dir, randomBytes(64 * kStreamChunk));
        for (const bool cancelFirst : {false, true}) {
            auto source = keys.source(path, 0);
            QVERIFY(await(source->next())); // the header; the worker runs ahead and then waits
            QTest::qWait(20);
            if (cancelFirst) {
                source->cancel();
                QCOMPARE(await(source->next()), std::nullopt);
            }
            source.reset(); // returns: the worker hears it and ends
        }
    }
};

QTEST_GUILESS_MAIN(TestSealedFile)
#include "test_sealed_file.moc"
