/*
 * Hands out bytes one piece at a time, from an array in memory or from a file, at the pace of
 * whoever reads. Both sources give one piece per next() call and keep their own position, so
 * nothing runs ahead of the reader. readInto() is built on next() and keeps the unread rest of a
 * piece between calls, while readAll() drains a source into one array. File failures travel as
 * FileError exceptions through the awaiting task.
 */
#include "byte_stream.h"

#include <algorithm>
#include <cstring>

QCoro::Task<qsizetype> ByteSource::readInto(char *out, qsizetype room) {
    // A loop and not a single test, because an empty piece must not come back as 0, which means
    // the end. With a piece of 100 bytes and a room of 60, the calls give 60, then 40, and only
    // the third asks next() again.
    while (_heldAt >= _held.size()) {
        std::optional<QByteArray> piece = co_await next();
        if (!piece)
            co_return 0;
        _held = std::move(*piece);
        _heldAt = 0;
    }
    const qsizetype n = std::min(room, _held.size() - _heldAt);
    memcpy(out, _held.constData() + _heldAt, size_t(n));
    _heldAt += n;
    if (_heldAt == _held.size()) {
        _held.clear();
        _heldAt = 0;
    }
    co_return n;
}

BytesSource::BytesSource(QByteArray bytes, qsizetype pieceSize)
    : _bytes(std::move(bytes)), _pieceSize(pieceSize > 0 ? pieceSize : _bytes.size()) {}

QCoro::Task<std::optional<QByteArray>> BytesSource::next() {
    if (_position >= _bytes.size())
        co_return std::nullopt;
    const qsizetype n = std::min(_pieceSize, _bytes.size() - _position);
    if (_position == 0 && n == _bytes.size()) {
        // One piece for the whole array shares its data instead of copying it.
        _position = n;
        co_return _bytes;
    }
    QByteArray piece(_bytes.constData() + _position, n);
    _position += n;
    co_return piece;
}

void BytesSource::cancel() {
    // Nothing is served after a cancel; dropping the array releases it at once.
    _bytes.clear();
    _position = 0;
}

FileError::FileError(QString path, const QString &what)
    : std::runtime_error(what.toStdString()), path(std::move(path)) {}

FileSource::FileSource(QString path, qint64 offset, std::function<void(qint64)> onPiece)
    : _file(path), _onPiece(std::move(onPiece)) {
    if (!_file.open(QIODevice::ReadOnly))
        throw FileError(path, QStringLiteral("cannot open %1: %2").arg(path, _file.errorString()));
    const qint64 size = _file.size();
    if (offset < 0 || offset > size || !_file.seek(offset))
        throw FileError(path, QStringLiteral("%1 is shorter than %2 bytes").arg(path).arg(offset));
    _length = size - offset;
}

QCoro::Task<std::optional<QByteArray>> FileSource::next() {
    if (!_file.isOpen() || _served >= _length)
        co_return std::nullopt;
    // _length was fixed at construction, so bytes appended to the file later are not served.
    const qint64 want = std::min<qint64>(65536, _length - _served);
    QByteArray piece(want, Qt::Uninitialized);
    const qint64 got = _file.read(piece.data(), want);
    if (got <= 0)
        throw FileError(
            _file.fileName(),
            got < 0
                ? QStringLiteral("cannot read %1: %2").arg(_file.fileName(), _file.errorString())
                : QStringLiteral("%1 became shorter while it was read").arg(_file.fileName()));
    // A short read is no error: what came is served and counted, and the next call asks for the
    // rest.
    piece.truncate(got);
    _served += got;
    if (_onPiece)
        _onPiece(got);
    co_return piece;
}

void FileSource::cancel() {
    _file.close();
}

QCoro::Task<QByteArray> readAll(std::unique_ptr<ByteSource> source) {
    QByteArray all;
    while (auto piece = co_await source->next()) {
        if (all.isEmpty())
            all = std::move(*piece);
        else
            all.append(*piece);
    }
    co_return all;
}
