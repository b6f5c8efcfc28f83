// Every paired peer can send a sealed stream (a file, an attachment), and the opener is what reads
// it. Whatever bytes arrive, however they are cut into pieces and at whatever chunk number the
// transfer claims to resume, the opener either gives exactly the plaintext that was sealed or
// fails with a SecurityException; it never hands out a byte that was not sealed at that place.
//
// The input chooses one of four plays:
//   0  arbitrary bytes as the stream, opened at an arbitrary chunk number;
//   1  a real stream (sealed with a real key from a plaintext the input describes), then cut,
//      flipped, lengthened, opened at another chunk number, with another purpose or from another
//      device, or left whole;
//   2  a real stream resumed at a later chunk, as a transfer that restarts from its part file;
//   3  a longer real stream (four to ten chunks, so that runs of chunks are opened on two threads
//      and written in batches), left whole, cut or flipped.
// In every play the threaded opener (OpenedStreamSource, read chunk by chunk and written to a
// file) must give and fail exactly as openStream does.

#include "fuzz_support.h"

#include "opened_stream_source.h"
#include "secure.h"

#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <memory>

namespace {

using fuzz::check;

struct Devices {
    std::shared_ptr<DeviceKeys> a = DeviceKeys::fromSeed(QByteArray(32, 'a'));
    std::shared_ptr<DeviceKeys> b = DeviceKeys::fromSeed(QByteArray(32, 'b'));
    std::shared_ptr<DeviceKeys> c = DeviceKeys::fromSeed(QByteArray(32, 'c'));
};

Devices &devices() {
    static Devices keys;
    return keys;
}

// Gives the bytes in pieces of the sizes given, cycling through them.
class PiecesSource : public ByteSource {
public:
    PiecesSource(QByteArray bytes, QList<qsizetype> sizes)
        : _bytes(std::move(bytes)), _sizes(std::move(sizes)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_cancelled || _at >= _bytes.size())
            co_return std::nullopt;
        const qsizetype n = _sizes.isEmpty() ? _bytes.size() : _sizes[_turn++ % _sizes.size()];
        const QByteArray piece = _bytes.mid(_at, n);
        _at += piece.size();
        co_return piece;
    }
    void cancel() override { _cancelled = true; }

private:
    QByteArray _bytes;
    QList<qsizetype> _sizes;
    qsizetype _at = 0;
    qsizetype _turn = 0;
    bool _cancelled = false;
};

// Up to three piece sizes to cycle through; at most about 48 pieces in all, so that long streams
// cut finely still run fast.
QList<qsizetype> pieceSizes(fuzz::Input &in, qsizetype total) {
    QList<qsizetype> sizes;
    const int count = in.byte() % 4;
    for (int i = 0; i < count; ++i)
        sizes.append(std::max(1 + qsizetype(in.number(2)) * 3, total / 48));
    return sizes;
}

struct Opened {
    QList<QByteArray> pieces;
    QByteArray plain;
    std::exception_ptr error;
};

QCoro::Task<> drain(std::unique_ptr<ByteSource> stream, Opened *out) {
    while (auto piece = co_await stream->next()) {
        out->pieces.append(*piece);
        out->plain += *piece;
    }
}

// The message of a SecurityException, or none for any other failure (and for success).
std::optional<QString> securityMessage(const std::exception_ptr &error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const SecurityException &e) {
        return e.message;
    } catch (...) {
    }
    return std::nullopt;
}

// Both failed alike (the same SecurityException, or both something else), or neither did.
bool sameFailure(const std::exception_ptr &a, const std::exception_ptr &b) {
    if (!a || !b)
        return !a && !b;
    return securityMessage(a) == securityMessage(b);
}

QCoro::Task<bool> writeAll(std::unique_ptr<OpenedStreamSource> stream, QFile *file) {
    co_return co_await stream->writeTo(*file);
}

// The same bytes through the threaded opener, read chunk by chunk and written to a file: the
// same chunks and the same failure as openStream gave, and the file holds what opened.
void checkThreaded(DeviceKeys &receiver, const DeviceKeys &sender, const QString &purpose,
                   const QByteArray &sealed, const QList<qsizetype> &sizes, qint64 first,
                   const Opened &expected) {
    const auto threaded = [&]() -> std::unique_ptr<OpenedStreamSource> {
        return std::make_unique<OpenedStreamSource>(
            receiver.streamOpener(sender.id(), sender.publicKey(), purpose, first),
            std::make_unique<PiecesSource>(sealed, sizes));
    };
    Opened read;
    try {
        fuzz::run(drain(threaded(), &read), read.error);
    } catch (...) {
        read.error = std::current_exception();
    }
    check(read.pieces == expected.pieces, "the threaded opener gave other chunks than openStream");
    check(sameFailure(read.error, expected.error),
          "the threaded opener failed otherwise than openStream");

    static QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("opened.part")));
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot open the part file");
    std::exception_ptr error;
    std::optional<bool> whole;
    try {
        whole = fuzz::run(writeAll(threaded(), &file), error);
    } catch (...) {
        error = std::current_exception();
    }
    file.close();
    check(sameFailure(error, expected.error),
          "the threaded opener failed otherwise than openStream when writing");
    check(!whole || *whole, "the threaded opener was called off when writing");
    check(file.open(QIODevice::ReadOnly) && file.readAll() == expected.plain,
          "the threaded opener wrote other bytes than openStream gave");
}

Opened open(DeviceKeys &receiver, const DeviceKeys &sender, const QString &purpose,
            const QByteArray &sealed, QList<qsizetype> sizes, qint64 first) {
    Opened out;
    try {
        auto stream = receiver.openStream(sender.id(), sender.publicKey(), purpose,
                                          std::make_unique<PiecesSource>(sealed, sizes), first);
        fuzz::run(drain(std::move(stream), &out), out.error);
    } catch (...) {
        out.error = std::current_exception();
    }
    checkThreaded(receiver, sender, purpose, sealed, sizes, first, out);
    return out;
}

bool isStreamRefusal(const QString &message, const QString &purpose, const QString &peerId) {
    if (message == purpose + QStringLiteral(" from ") + peerId + QStringLiteral(" was cut off"))
        return true;
    return message.startsWith(QLatin1String("chunk ")) &&
           message.endsWith(QLatin1String(" could not be decrypted"));
}

// A stream that did not open gave out only whole chunks of what was sealed, from its start.
void checkRefused(const Opened &opened, const QString &purpose, const QString &peerId,
                  const QByteArray &plain) {
    const auto message = securityMessage(opened.error);
    check(message.has_value(),
          "a damaged stream failed with something other than SecurityException");
    check(isStreamRefusal(*message, purpose, peerId), "unexpected refusal message");
    check(plain.startsWith(opened.plain), "a refused stream gave out bytes that were not sealed");
    check(opened.plain.size() % kStreamChunk == 0, "a refused stream gave out part of a chunk");
    // The last chunk is never handed out by a stream that fails.
    check(opened.plain.size() < plain.size() || plain.isEmpty(),
          "a refused stream gave out all that was sealed");
}

void checkChunking(const Opened &opened) {
    for (qsizetype i = 0; i < opened.pieces.size(); ++i) {
        const bool last = i + 1 == opened.pieces.size();
        check(last ? opened.pieces[i].size() <= kStreamChunk
                   : opened.pieces[i].size() == kStreamChunk,
              "plaintext pieces are not whole chunks");
    }
}

QByteArray plainOfLength(fuzz::Input &in, qsizetype length) {
    const uint8_t seed = in.byte();
    QByteArray plain(length, Qt::Uninitialized);
    for (qsizetype i = 0; i < length; ++i)
        plain[i] = char(uint8_t(i * 131 + seed + (i >> 16)));
    return plain;
}

QByteArray plaintext(fuzz::Input &in) {
    // Up to three chunks and a bit: enough to cross every boundary, small enough to run fast.
    return plainOfLength(in, qsizetype(in.number(3)) % (3 * kStreamChunk + 64));
}

std::optional<QByteArray> seal(DeviceKeys &sender, const DeviceKeys &receiver,
                               const QString &purpose, const QByteArray &plain, qint64 first,
                               QList<qsizetype> sizes) {
    std::exception_ptr error;
    auto sealed =
        fuzz::run(readAll(sender.sealStream(receiver.id(), receiver.publicKey(), purpose,
                                            std::make_unique<PiecesSource>(plain, sizes), first)),
                  error);
    if (error) {
        // Only a stream whose chunk numbers would run past the 32-bit counter cannot be sealed.
        try {
            std::rethrow_exception(error);
        } catch (const std::length_error &) {
        } catch (...) {
            check(false, "sealing failed");
        }
        return std::nullopt;
    }
    check(sealed->size() == sealedStreamSize(plain.size()), "sealed size differs from its formula");
    return sealed;
}

qint64 firstChunk(fuzz::Input &in) {
    // Mostly small numbers; sometimes the top of the counter, where chunk numbers run out.
    const uint8_t pick = in.byte();
    if (pick < 200)
        return pick % 5;
    return qint64(0xFFFFFFFFu) - (pick - 200) % 4;
}

void arbitrary(fuzz::Input &in) {
    Devices &d = devices();
    const QString purpose = QStringLiteral("file:m1");
    qint64 first = 0;
    if (in.flag()) {
        first = in.number(4);
        if (in.flag())
            first += 1LL << 32;
    }
    QList<qsizetype> sizes;
    if (const int count = in.byte() % 4)
        for (int i = 0; i < count; ++i)
            sizes.append(1 + qsizetype(in.byte()));
    const QByteArray bytes = in.rest();
    const Opened opened = open(*d.b, *d.a, purpose, bytes, sizes, first);
    if (first > qint64(0xFFFFFFFFu)) {
        check(opened.error && !securityMessage(opened.error) && opened.plain.isEmpty(),
              "a chunk number past the counter was taken");
        return;
    }
    // Nothing can be forged: arbitrary bytes never open.
    check(opened.error != nullptr, "arbitrary bytes opened as a sealed stream");
    check(opened.plain.isEmpty(), "arbitrary bytes gave out plaintext");
    const auto message = securityMessage(opened.error);
    check(message && isStreamRefusal(*message, purpose, d.a->id()), "unexpected failure");
}

void damaged(fuzz::Input &in) {
    Devices &d = devices();
    const QString purpose = QStringLiteral("file:m2");
    const QByteArray plain = plaintext(in);
    const qint64 first = firstChunk(in);
    const auto sealed = seal(*d.a, *d.b, purpose, plain, first, pieceSizes(in, plain.size()));
    if (!sealed)
        return;
    const uint8_t damage = in.byte() % 7;
    const qsizetype at = qsizetype(in.number(3)) % std::max<qsizetype>(1, sealed->size());
    const auto sizes = pieceSizes(in, sealed->size());
    QByteArray bytes = *sealed;
    qint64 openAt = first;
    QString openPurpose = purpose;
    const DeviceKeys *from = d.a.get();
    switch (damage) {
    case 0: // whole
        break;
    case 1: // cut off
        bytes.truncate(at);
        break;
    case 2: // one bit flipped
        bytes[at] = char(bytes[at] ^ (1 << (in.byte() % 8)));
        break;
    case 3: // more bytes after the end
        bytes += in.shortPiece() + QByteArray(1, 'x');
        break;
    case 4: // resumed at another chunk number
        openAt = first + 1 + in.byte() % 3;
        if (openAt > qint64(0xFFFFFFFFu))
            openAt = first - 1;
        break;
    case 5: // bound to another purpose
        openPurpose = QStringLiteral("file:m3");
        break;
    case 6: // claimed to come from another device
        from = d.c.get();
        break;
    }
    const Opened opened = open(*d.b, *from, openPurpose, bytes, sizes, openAt);
    if (damage == 0) {
        check(!opened.error, "a whole stream did not open");
        check(opened.plain == plain, "a whole stream opened to other bytes");
        check(!opened.pieces.isEmpty(), "a stream gave no last chunk");
        checkChunking(opened);
        return;
    }
    if (damage == 1 && bytes.size() == sealed->size())
        return;
    checkRefused(opened, openPurpose, from->id(), plain);
    if (damage >= 4)
        check(opened.plain.isEmpty(), "a stream opened under other terms gave out plaintext");
}

void resumed(fuzz::Input &in) {
    Devices &d = devices();
    const QString purpose = QStringLiteral("attachment:m4");
    const QByteArray plain = plaintext(in);
    const qint64 chunks = std::max<qint64>(1, (plain.size() + kStreamChunk - 1) / kStreamChunk);
    const qint64 skip = in.byte() % chunks;
    const QByteArray tail = plain.mid(skip * kStreamChunk);
    const auto sealed = seal(*d.a, *d.b, purpose, tail, skip, pieceSizes(in, tail.size()));
    check(sealed.has_value(), "a resumed stream could not be sealed");
    const Opened opened = open(*d.b, *d.a, purpose, *sealed, pieceSizes(in, sealed->size()), skip);
    check(!opened.error && opened.plain == tail, "a resumed stream did not open to its tail");
    checkChunking(opened);
    if (skip > 0) {
        // The same bytes taken for a stream from the start must not open.
        const Opened wrong = open(*d.b, *d.a, purpose, *sealed, {}, 0);
        checkRefused(wrong, purpose, d.a->id(), tail);
        check(wrong.plain.isEmpty(), "a resumed stream opened at chunk 0");
    }
}

void longer(fuzz::Input &in) {
    Devices &d = devices();
    const QString purpose = QStringLiteral("file:m5");
    const qsizetype length = 4 * kStreamChunk + qsizetype(in.number(3)) % (6 * kStreamChunk);
    const QByteArray plain = plainOfLength(in, length);
    const qint64 first = in.byte() % 3;
    const auto sealed = seal(*d.a, *d.b, purpose, plain, first, {});
    check(sealed.has_value(), "a longer stream could not be sealed");
    QByteArray bytes = *sealed;
    const uint8_t damage = in.byte() % 3;
    const qsizetype at = qsizetype(in.number(3)) % bytes.size();
    if (damage == 1)
        bytes.truncate(at);
    else if (damage == 2)
        bytes[at] = char(bytes[at] ^ (1 << (in.byte() % 8)));
    // One piece of any size up to 2 MiB (as a socket gives them), at most about 48 in all as
    // elsewhere, or the whole stream at once.
    QList<qsizetype> sizes;
    if (in.flag())
        sizes.append(std::max(1 + qsizetype(in.number(3)) % (2 * 1024 * 1024), bytes.size() / 48));
    const Opened opened = open(*d.b, *d.a, purpose, bytes, sizes, first);
    if (damage == 0) {
        check(!opened.error && opened.plain == plain, "a longer stream did not open whole");
        checkChunking(opened);
        return;
    }
    checkRefused(opened, purpose, d.a->id(), plain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::ensureApplication();
    fuzz::Input in(data, size);
    switch (in.byte() % 4) {
    case 0:
        arbitrary(in);
        break;
    case 1:
        damaged(in);
        break;
    case 2:
        resumed(in);
        break;
    default:
        longer(in);
        break;
    }
    return 0;
}
