#pragma once

// A body for uploads in tests: a byte array served in pieces that stops part-way, as a dropped
// connection or a stalled sender would.
#include "byte_stream.h"

#include <QByteArray>
#include <QCoro/QCoroTimer>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <stdexcept>

// Serves pieces of a byte array until `stopAt` bytes, then fails (the connection drops) or, when
// held, waits until released.
class CutSource : public ByteSource {
public:
    CutSource(QByteArray bytes, qint64 stopAt, bool *hold = nullptr)
        : _bytes(std::move(bytes)), _stopAt(stopAt), _hold(hold) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_position >= _bytes.size())
            co_return std::nullopt;
        if (_position >= _stopAt) {
            if (_hold) {
                while (*_hold) {
                    QTimer pause;
                    pause.setSingleShot(true);
                    pause.start(10);
                    co_await pause;
                }
                _stopAt = _bytes.size();
                _hold = nullptr;
            } else {
                throw std::runtime_error("cut off");
            }
        }
        const qint64 n = std::min<qint64>({65536, _stopAt - _position, _bytes.size() - _position});
        QByteArray piece = _bytes.mid(_position, n);
        _position += n;
        co_return piece;
    }

private:
    QByteArray _bytes;
    qint64 _stopAt;
    bool *_hold;
    qint64 _position = 0;
};
