// A stream opened on a worker thread gives what openStream() gives for the same bytes, chunk for
// chunk and failure for failure, whatever pieces the bytes come in.
#include "opened_stream_source.h"
#include "secure.h"
#include "test_env.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
QByteArray randomBytes(qint64 n) {
    return seededBytes(n, 11);
}

// Damages a sealed stream as a test row names it: "tampered" flips a bit in the middle, "cut"
// drops its end, "short" leaves not even a header, "lost" keeps the bytes but gives the place
// where the connection is to fail (-1 for every other row).
qsizetype spoil(QByteArray &sealed, const QString &damage) {
    // The xor with 1 changes one bit and keeps the length, so only the stream's own checks can
    // notice it. For "cut", the min() leaves at least 2 bytes even when the stream is shorter than
    // a chunk. For "lost", a sealed stream of 90 bytes fails at offset 60.
    if (damage == "tampered")
        sealed[sealed.size() / 2] = char(sealed[sealed.size() / 2] ^ 1);
    else if (damage == "cut")
        sealed.chop(std::min<qsizetype>(sealed.size() - 2, kStreamChunk + 40));
    else if (damage == "short")
        sealed.truncate(5);
    else if (damage == "lost")
        return sealed.size() * 2 / 3;
    // Every row but "lost" ends here, "none" with its bytes untouched; -1 lets Pieces serve all it
    // has.
    return -1;
}

// Serves bytes in pieces of a given size; fails instead of serving past `failAt` when set.
class Pieces : public ByteSource {
public:
    // `failAt` is a byte offset into the whole stream, not a count of pieces.
    Pieces(QByteArray bytes, qsizetype size, qsizetype failAt = -1)
        : _bytes(std::move(bytes)), _size(size), _failAt(failAt) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        // Tested before the end of the bytes, and thrown inside the coroutine, so the failure
        // surfaces where the task is awaited, as a broken connection's would.
        if (_failAt >= 0 && _at >= _failAt)
            throw std::runtime_error("connection lost");
        if (_at >= _bytes.size())
            co_return std::nullopt;
        qsizetype n = std::min(_size, _bytes.size() - _at);
        // Shortens the last piece to end exactly at `failAt`: with size 7 and `failAt` 10 the
        // pieces are 7 and 3 bytes, and the third call throws.
        if (_failAt >= 0)
            n = std::min(n, _failAt - _at);
        const QByteArray piece = _bytes.mid(_at, n);
        _at += n;
        co_return piece;
    }

private:
    QByteArray _bytes;
    qsizetype _size;
    qsizetype _failAt;
    // Offset of the next byte to serve. It only grows, so a Pieces can be read through once and
    // each reader needs its own.
    qsizetype _at = 0;
};

// Every chunk until the end or the failure, and the failure's text.
struct Drained {
    QList<QByteArray> chunks;
    QString failure;
};

// Takes the source by value, so the coroutine frame owns it across every suspension. Chunks that
// came before a failure stay in the result, which lets a test compare both how far a stream got
// and why it stopped.
QCoro::Task<Drained> drainTask(std::unique_ptr<ByteSource> source) {
    Drained out;
    try {
        while (auto chunk = co_await source->next())
            out.chunks.append(*chunk);
    } catch (const SecurityException &e) {
        out.failure = e.toString();
    } catch (const std::exception &e) {
        out.failure = QString::fromUtf8(e.what());
    }
    co_return out;
}

Drained drain(std::unique_ptr<ByteSource> source) {
    return await(drainTask(std::move(source)));
}

// What writeTo() leaves in a file, how much it said it wrote, and its failure's text.
struct Written {
    QByteArray bytes;
    qint64 told = 0;
    QString failure;
};

// Holds references only: source, file and counter must outlive the task, which the callers ensure
// by awaiting it before they let go of them. An empty string means that the write ended without an
// exception.
QCoro::Task<QString> writeTask(OpenedStreamSource &source, QFile &file, qint64 &told) {
    try {
        // The callback gets the size of each step, not a running total, so the steps are summed
        // here.
        co_await source.writeTo(file, [&](qint64 n) { told += n; });
    } catch (const SecurityException &e) {
        co_return e.toString();
    } catch (const std::exception &e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return QString();
}

// Runs the whole write, then reads the file back through a second QFile. The first one is closed
// before that, so nothing is left in its buffer and the bytes compared are those that reached the
// file.
Written write(std::unique_ptr<OpenedStreamSource> source, const QString &path) {
    Written out;
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Append);
    out.failure = await(writeTask(*source, file, out.told));
    file.close();
    source.reset();
    QFile back(path);
    back.open(QIODevice::ReadOnly);
    out.bytes = back.readAll();
    return out;
}
} // namespace

class TestOpenedStream : public QObject {
    Q_OBJECT

private slots:
    void opensAsOpenStreamDoes_data() {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qsizetype>("piece");
        QTest::addColumn<QString>("damage");
        // Five lengths and five damages give 40 rows: the three lengths up to one chunk run with
        // both piece sizes (30 rows), the two longer ones with large pieces only (10 rows).
        const qint64 chunk = kStreamChunk;
        for (const qint64 length : {qint64(0), qint64(1), chunk, 3 * chunk + 5, 40 * chunk}) {
            for (const QString &damage : {QString("none"), QString("tampered"), QString("cut"),
                                          QString("short"), QString("lost")}) {
                for (const qsizetype piece : {qsizetype(7), qsizetype(100000)}) {
                    if (piece == 7 && length > chunk)
                        continue; // tiny pieces only for the short streams
                    QTest::addRow("%lld bytes, pieces of %lld, %s", length, qint64(piece),
                                  qPrintable(damage))
                        << length << piece << damage;
                }
            }
        }
    }
    // Both ways of opening get the same damaged bytes, and openStream() serves as the reference
    // for chunks and failure text.
    void opensAsOpenStreamDoes() {
        QFETCH(qint64, length);
        QFETCH(qsizetype, piece);
        QFETCH(QString, damage);
        const auto a = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto b = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        // Sealing and both openings must be given the same first chunk number. A value other than
        // zero shows that the opener takes it into account.
        const qint64 first = 3;
        QByteArray sealed = await(
            readAll(a->sealStream(b->id(), b->publicKey(), "file:x",
                                  std::make_unique<BytesSource>(randomBytes(length)), first)));
        const qsizetype failAt = spoil(sealed, damage);
        // Captures by reference, after spoil() has changed the bytes, and builds a fresh Pieces at
        // each call because a used one is already at its end.
        const auto source = [&] { return std::make_unique<Pieces>(sealed, piece, failAt); };
        const Drained expected =
            drain(b->openStream(a->id(), a->publicKey(), "file:x", source(), first));
        const Drained got = drain(std::make_unique<OpenedStreamSource>(
            b->streamOpener(a->id(), a->publicKey(), "file:x", first), source()));
        QCOMPARE(got.failure, expected.failure);
        QCOMPARE(got.chunks, expected.chunks);
        // Agreement alone would also hold if both ways accepted damaged bytes, so each damage has
        // to give a failure and an undamaged stream none.
        if (damage == "none")
            QVERIFY(got.failure.isEmpty());
        else
            QVERIFY(!got.failure.isEmpty());
    }

    // Written by the worker, the file holds what a loop writing each opened chunk would hold:
    // every chunk that opened, also when the stream then fails.
    void writesWhatOpenStreamGives_data() { opensAsOpenStreamDoes_data(); }
    // Unlike the test above, no first chunk number is given here, so sealing and both openings run
    // with the default one.
    void writesWhatOpenStreamGives() {
        QFETCH(qint64, length);
        QFETCH(qsizetype, piece);
        QFETCH(QString, damage);
        const auto a = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto b = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        QByteArray sealed =
            await(readAll(a->sealStream(b->id(), b->publicKey(), "file:x",
                                        std::make_unique<BytesSource>(randomBytes(length)))));
        const qsizetype failAt = spoil(sealed, damage);
        const Drained expected = drain(b->openStream(
            a->id(), a->publicKey(), "file:x", std::make_unique<Pieces>(sealed, piece, failAt)));
        QTemporaryDir dir;
        const Written got = write(
            std::make_unique<OpenedStreamSource>(b->streamOpener(a->id(), a->publicKey(), "file:x"),
                                                 std::make_unique<Pieces>(sealed, piece, failAt)),
            dir.filePath("part"));
        QCOMPARE(got.failure, expected.failure);
        QCOMPARE(got.bytes, expected.chunks.join());
        // The progress told to the caller must match the bytes in the file, also when the stream
        // failed halfway.
        QCOMPARE(got.told, qint64(got.bytes.size()));
    }

    // Chunks are opened by two threads, in runs split between them: wherever the tampered chunk
    // lies in a run, the file ends right before it and the failure names it.
    void aTamperedChunkEndsTheFileBeforeIt_data() {
        QTest::addColumn<int>("damaged");
        // The plaintext has 40 chunks, so 0 and 39 are the first and the last; with 0 the file
        // must stay empty.
        for (const int chunk : {0, 1, 6, 7, 8, 13, 14, 15, 16, 17, 22, 31, 38, 39})
            QTest::addRow("chunk %d", chunk) << chunk;
    }
    void aTamperedChunkEndsTheFileBeforeIt() {
        QFETCH(int, damaged);
        const auto a = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto b = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const QByteArray plain = randomBytes(40 * kStreamChunk);
        QByteArray sealed = await(readAll(a->sealStream(b->id(), b->publicKey(), "file:x",
                                                        std::make_unique<BytesSource>(plain), 5)));
        // Skips the header and the sealed chunks before the damaged one, each a chunk plus its
        // tag, then goes 100 bytes in. For `damaged` = 2 that is the header, two sealed chunks and
        // 100 bytes.
        const qsizetype at = kStreamHeader + damaged * (kStreamChunk + kStreamTag) + 100;
        sealed[at] = char(sealed[at] ^ 1);
        QTemporaryDir dir;
        const Written got = write(std::make_unique<OpenedStreamSource>(
                                      b->streamOpener(a->id(), a->publicKey(), "file:x", 5),
                                      std::make_unique<Pieces>(sealed, 1 << 20)),
                                  dir.filePath("part"));
        // Chunks after the damaged one may be intact, yet none of them may reach the file: for
        // `damaged` = 7 it holds exactly the first seven.
        QCOMPARE(got.bytes, plain.left(damaged * kStreamChunk));
        QCOMPARE(got.told, qint64(got.bytes.size()));
        const Drained expected = drain(b->openStream(a->id(), a->publicKey(), "file:x",
                                                     std::make_unique<Pieces>(sealed, 1 << 20), 5));
        QCOMPARE(got.failure, expected.failure);
        // Numbering began at 5, so damage in chunk 7 must be reported with the number 12.
        QVERIFY(got.failure.contains(QString::number(5 + damaged)));
    }

    // On Linux /dev/full can be opened for writing, but writes to it fail for lack of space, which
    // gives a real write error without filling a disk.
    void aWriteThatFailsEndsTheStream() {
        if (!QFile::exists("/dev/full"))
            QSKIP("no /dev/full here");
        const auto a = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto b = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const QByteArray sealed = await(
            readAll(a->sealStream(b->id(), b->publicKey(), "file:x",
                                  std::make_unique<BytesSource>(randomBytes(8 * kStreamChunk)))));
        auto source =
            std::make_unique<OpenedStreamSource>(b->streamOpener(a->id(), a->publicKey(), "file:x"),
                                                 std::make_unique<Pieces>(sealed, 65536));
        QFile full("/dev/full");
        QVERIFY(full.open(QIODevice::WriteOnly));
        qint64 told = 0;
        const QString failure = await(writeTask(*source, full, told));
        QVERIFY2(failure.startsWith("cannot write /dev/full: "), qPrintable(failure));
        // Bytes that could not be written must not be reported as progress.
        QCOMPARE(told, 0);
    }

    // Reads one chunk of 64 and then drops the source, once directly and once after cancel(). The
    // destruction is itself the test: no check follows it, so a worker that did not stop would
    // show as a hang or a crash.
    void aSourceLeftUnreadStopsItsWorker() {
        const auto a = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto b = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const QByteArray sealed = await(
            readAll(a->sealStream(b->id(), b->publicKey(), "file:x",
                                  std::make_unique<BytesSource>(randomBytes(64 * kStreamChunk)))));
        for (const bool cancelFirst : {false, true}) {
            auto source = std::make_unique<OpenedStreamSource>(
                b->streamOpener(a->id(), a->publicKey(), "file:x"),
                std::make_unique<Pieces>(sealed, 65536));
            QVERIFY(await(source->next()));
            if (cancelFirst) {
                source->cancel();
                // After cancel() the stream reports a plain end, not a failure, although most
                // chunks were not read.
                QCOMPARE(await(source->next()), std::nullopt);
            }
            source.reset();
        }
    }
};

QTEST_GUILESS_MAIN(TestOpenedStream)
#include "test_opened_stream.moc"
