#pragma once

#include "byte_stream.h"
#include "secure.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QFile;

// The plaintext of a sealed stream, opened on a thread of its own: the event loop only moves
// the sealed bytes from `sealed` (a socket, as a rule) to the worker. Written to a file, the
// chunks are opened on two threads and written by a third. It gives what
// DeviceKeys::openStream() gives for the same bytes, chunk for chunk, and fails the same way: a
// chunk that does not open or a stream cut short is a SecurityException after every chunk
// before it; a failure of `sealed` passes on after the chunks that arrived whole.
//
// Both sides are bounded (a few MiB of sealed bytes in, a few chunks out), so a slow consumer
// slows the reading of `sealed` instead of filling memory. Cancelling or destroying the source
// stops the worker and cancels `sealed`; the destructor waits for the worker, at most one
// chunk's work.
class OpenedStreamSource : public ByteSource {
public:
    OpenedStreamSource(std::unique_ptr<StreamOpener> opener, std::unique_ptr<ByteSource> sealed);
    ~OpenedStreamSource() override;
    QCoro::Task<std::optional<QByteArray>> next() override;
    void cancel() override;

    // Instead of next(): the worker appends every opened chunk to `file` (open for writing) and
    // the loop only feeds it. onWritten hears each stretch of bytes written. True once the last
    // chunk is written, false when the source was cancelled; throws what next() would, after
    // writing every chunk that opened, or FileError when a write fails. When it returns or
    // throws, or its caller goes, the worker has let go of `file`.
    QCoro::Task<bool> writeTo(QFile &file, std::function<void(qint64)> onWritten = {});

    struct Pipe;

private:
    QCoro::Task<bool> _feed();
    int _spareBuffer();
    void _stop();

    std::unique_ptr<ByteSource> _sealed;
    std::unique_ptr<QObject> _wake; // on the reader's thread; the worker's wake-ups run there
    std::shared_ptr<Pipe> _pipe;
    // Input buffers, on the loop's side; one is free again once the worker let go of it.
    std::vector<QByteArray> _pool;
    int _filling = -1; // the buffer being filled, not yet handed on
};
