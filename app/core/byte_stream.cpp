#include "byte_stream.h"

#include <algorithm>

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
