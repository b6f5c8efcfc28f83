#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QString>

#include <functional>
#include <stdexcept>

#include <memory>
#include <optional>

// A pull-based source of byte pieces. Consumers call next() only when they are ready for more,
// so a source is read exactly as fast as its output is taken. next() gives std::nullopt once the
// source has ended and throws when it fails. cancel() tells the source that nobody will read
// further (it releases its file or socket); it may be called at any time, also after the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
    virtual void cancel() {}

    // The next bytes written to `out` instead of handed over as a piece: how many (at most
    // `room`, which is positive), 0 once the source has ended; fails as next() does. `out` must
    // stay valid until the task is done. For readers that fill buffers of their own, so that no
    // piece is allocated on one thread and freed on another. Sources that read from a device
    // override it to read straight into `out`; the default copies next()'s pieces, holding back
    // what does not fit for the next call. A reader uses either this or next(), not both.
    virtual QCoro::Task<qsizetype> readInto(char *out, qsizetype room);

private:
    QByteArray _held; // what the last piece had beyond the room it was read into
    qsizetype _heldAt = 0;
};

// Serves one byte array in pieces of at most pieceSize bytes (the whole array as one piece when
// pieceSize is not positive), then ends; an empty array ends at once. After cancel() it ends.
class BytesSource : public ByteSource {
public:
    explicit BytesSource(QByteArray bytes, qsizetype pieceSize = 65536);
    QCoro::Task<std::optional<QByteArray>> next() override;
    void cancel() override;

private:
    QByteArray _bytes;
    qsizetype _pieceSize;
    qsizetype _position = 0;
};

// A file could not be opened, read or written; `path` names it.
class FileError : public std::runtime_error {
public:
    FileError(QString path, const QString &what);
    QString path;
};

// Serves a file from an offset to its end in pieces of 64 KiB, reading it only as pieces are
// taken; onPiece, when set, hears the length of every piece served. A file that cannot be opened
// or read, or that ends before the length it had when the source was made, fails with FileError.
class FileSource : public ByteSource {
public:
    FileSource(QString path, qint64 offset, std::function<void(qint64)> onPiece = {});
    qint64 length() const { return _length; } // bytes from the offset to the end
    QCoro::Task<std::optional<QByteArray>> next() override;
    void cancel() override;

private:
    QFile _file;
    qint64 _length = 0;
    qint64 _served = 0;
    std::function<void(qint64)> _onPiece;
};

// Every piece of the source joined, in order; the source's failure passes to the caller.
QCoro::Task<QByteArray> readAll(std::unique_ptr<ByteSource> source);
