#pragma once

#include "byte_stream.h"
#include "secure.h"

#include <QObject>

#include <memory>

// The plaintext of a sealed stream, opened on a thread of its own: the event loop only moves
// the sealed bytes from `sealed` (a socket, as a rule) to the worker and the opened chunks on.
// It gives what DeviceKeys::openStream() gives for the same bytes, chunk for chunk, and fails
// the same way: a chunk that does not open or a stream cut short is a SecurityException after
// every chunk before it; a failure of `sealed` passes on after the chunks that arrived whole.
//
// Both sides are bounded (a few sealed pieces in, a few chunks out), so a slow consumer slows
// the reading of `sealed` instead of filling memory. Cancelling or destroying the source stops
// the worker and cancels `sealed`; the destructor waits for the worker, at most one chunk's work.
class OpenedStreamSource : public ByteSource {
public:
    OpenedStreamSource(std::unique_ptr<StreamOpener> opener, std::unique_ptr<ByteSource> sealed);
    ~OpenedStreamSource() override;
    QCoro::Task<std::optional<QByteArray>> next() override;
    void cancel() override;

    struct Pipe;

private:
    std::unique_ptr<ByteSource> _sealed;
    std::unique_ptr<QObject> _wake; // on the reader's thread; the worker's wake-ups run there
    std::shared_ptr<Pipe> _pipe;
};
