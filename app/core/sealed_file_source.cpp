#include "sealed_file_source.h"
#include "worker_wake.h"

#include <coroutine>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qsizetype kSealedChunk = kStreamChunk + kStreamTag;
// Chunks sealed into one piece: the loop hands the socket a MiB at a time, so the per-piece cost
// of the loop (a hand-off, a socket write, a wake-up) is paid once per MiB instead of per chunk.
constexpr qint64 kBatchChunks = 16;
// Pieces the worker may hold ready: 4 MiB, enough to keep the socket busy while the worker seals
// the next ones.
constexpr size_t kAhead = 4;
constexpr qint64 kPiecePlain = kBatchChunks * kStreamChunk;
constexpr qint64 kWorkers = 2;
} // namespace

struct SealedFileSource::Pipe {
    std::mutex mutex;
    std::condition_variable space;
    std::deque<std::pair<QByteArray, qint64>> ready; // sealed bytes, plaintext length
    bool finished = false;                           // the last piece is queued, or a worker failed
    bool cancelled = false;
    int workersWaiting = 0;
    bool readerWaiting = false;
    std::exception_ptr failure;
    qint64 nextPiece = 0; // the piece that is queued next; the workers queue theirs in turn
    int fd = -1;
    std::shared_ptr<GrowingFile> growth; // none for a file that is whole
    std::vector<std::thread> workers;
    // The reader waiting for the worker; only touched on the reader's thread.
    std::coroutine_handle<> waiting;
};

namespace {

// Reads exactly n bytes at `at`; fewer only at the end of the file.
qint64 readFully(int fd, char *out, qint64 n, qint64 at) {
    qint64 got = 0;
    while (got < n) {
        const ssize_t step = ::pread(fd, out + got, size_t(n - got), off_t(at + got));
        if (step < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (step == 0)
            break;
        got += step;
    }
    return got;
}

using Pipe = SealedFileSource::Pipe;

// Seals pieces `first`, first + step, ... of the stream. Each worker reads its pieces at their
// place in the file and seals them with its own cipher context; the pieces are queued in the
// stream's order, so a worker ahead of the others waits for its turn (and for room).
void work(std::shared_ptr<Pipe> pipe, QObject *wake, std::unique_ptr<StreamSealer> sealer,
          quint64 firstChunk, qint64 first, qint64 step, QString path, qint64 offset,
          qint64 length) {
    const std::weak_ptr<Pipe> weak = pipe;
    pthread_setname_np(pthread_self(), "corvane-seal"); // for profilers and ps
    const qint64 pieces = std::max<qint64>(1, (length + kPiecePlain - 1) / kPiecePlain);
    // Queues piece k, waiting for its turn and while the reader is far enough behind. False
    // once the stream is over for this worker: cancelled, or failed on another.
    const auto put = [&](qint64 k, QByteArray bytes, qint64 plain) {
        std::unique_lock lock(pipe->mutex);
        const auto over = [&] { return pipe->cancelled || pipe->failure != nullptr; };
        ++pipe->workersWaiting;
        pipe->space.wait(
            lock, [&] { return over() || (pipe->nextPiece == k && pipe->ready.size() < kAhead); });
        --pipe->workersWaiting;
        if (over())
            return false;
        pipe->ready.emplace_back(std::move(bytes), plain);
        pipe->nextPiece = k + 1;
        if (k + 1 == pieces)
            pipe->finished = true;
        // Only a reader that found nothing waits for a wake-up; one that keeps up takes the
        // pieces as they come, without a hand-off through the event loop each time.
        const bool tell = std::exchange(pipe->readerWaiting, false) || pipe->finished;
        lock.unlock();
        pipe->space.notify_all(); // the next piece's worker may be waiting for its turn
        if (tell)
            wakeReader(wake, weak);
        return true;
    };
    // Sealed buffers come back once the socket is done with them, so the heap does not grow and
    // shrink under the transfer (which, with threads, costs every core a TLB flush). The socket
    // holds a few besides those queued here.
    std::vector<QByteArray> pool;
    // A buffer of n bytes no one else holds, to seal into.
    QByteArray spare;
    const auto recycled = [&](qsizetype n) -> QByteArray & {
        QByteArray *slot = nullptr;
        for (QByteArray &buffer : pool) {
            if (buffer.isDetached()) {
                std::atomic_thread_fence(std::memory_order_acquire);
                slot = &buffer;
                break;
            }
        }
        if (!slot) {
            QByteArray made(kBatchChunks * kSealedChunk, Qt::Uninitialized);
            if (pool.size() < kAhead + 4) {
                pool.push_back(std::move(made));
                slot = &pool.back();
            } else {
                spare = std::move(made);
                slot = &spare;
            }
        }
        slot->resize(n);
        return *slot;
    };
    QByteArray plain(kPiecePlain, Qt::Uninitialized);
    qint64 k = first;
    try {
        for (; k < pieces; k += step) {
            // Chunks start at multiples of kStreamChunk from the offset, as in sealStream();
            // an empty file is one empty last chunk.
            const qint64 from = k * kPiecePlain;
            const qint64 n = std::min(kPiecePlain, length - from);
            if (pipe->growth && !pipe->growth->waitFor(offset + from + n, [&] {
                    std::lock_guard lock(pipe->mutex);
                    return pipe->cancelled || pipe->failure != nullptr;
                })) {
                {
                    std::lock_guard lock(pipe->mutex);
                    if (pipe->cancelled || pipe->failure)
                        return;
                }
                throw FileError(path, pipe->growth->error());
            }
            const qint64 got = readFully(pipe->fd, plain.data(), n, offset + from);
            if (got < 0)
                throw FileError(path, QStringLiteral("cannot read %1: %2")
                                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            if (got < n)
                throw FileError(path,
                                QStringLiteral("%1 became shorter while it was read").arg(path));
            const qint64 chunks = std::max<qint64>(1, (n + kStreamChunk - 1) / kStreamChunk);
            QByteArray &sealed = recycled(n + chunks * kStreamTag);
            char *out = sealed.data();
            sealer->seek(firstChunk + quint64(k * kBatchChunks));
            for (qint64 at = 0, i = 0; i < chunks; ++i) {
                const qint64 size = std::min(kStreamChunk, n - at);
                sealer->sealInto(plain.constData() + at, size, from + at + size == length, out);
                out += size + kStreamTag;
                at += size;
            }
            if (!put(k, QByteArray(sealed), n))
                return;
        }
    } catch (...) {
        // Told in its turn, after the pieces before it.
        const std::exception_ptr failure = std::current_exception();
        std::unique_lock lock(pipe->mutex);
        pipe->space.wait(lock, [&] {
            return pipe->cancelled || pipe->failure != nullptr || pipe->nextPiece == k;
        });
        if (pipe->cancelled || pipe->failure)
            return;
        pipe->failure = failure;
        pipe->finished = true;
        lock.unlock();
        pipe->space.notify_all();
        wakeReader(wake, weak);
    }
}

} // namespace

SealedFileSource::SealedFileSource(std::unique_ptr<StreamSealer> sealer, QString path,
                                   qint64 offset, std::function<void(qint64)> onPiece,
                                   std::shared_ptr<GrowingFile> growth)
    : _onPiece(std::move(onPiece)), _wake(std::make_unique<QObject>()),
      _pipe(std::make_shared<Pipe>()) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(path, QStringLiteral("cannot open %1: %2")
                                  .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info {};
    const qint64 size = growth ? growth->total() : qint64(-1);
    if (::fstat(fd, &info) != 0 || offset < 0 || offset > (growth ? size : info.st_size)) {
        ::close(fd);
        throw FileError(path, QStringLiteral("%1 is shorter than %2 bytes").arg(path).arg(offset));
    }
    _length = (growth ? size : qint64(info.st_size)) - offset;
    _pipe->fd = fd;
    _pipe->growth = std::move(growth);
    // The header goes first, before any piece.
    _pipe->ready.emplace_back(sealer->header(), -1);
    if (!_pipe->growth && _length <= kInlineBytes) {
        _sealer = std::move(sealer);
        _path = path;
        _offset = offset;
        return;
    }
    // AES-GCM on one core is slower than loopback TCP: two workers seal alternate pieces.
    const quint64 firstChunk = quint64(offset / kStreamChunk);
    try {
        for (qint64 w = 0; w < kWorkers; ++w) {
            std::unique_ptr<StreamSealer> own =
                w + 1 < kWorkers ? sealer->fork() : std::move(sealer);
            _pipe->workers.emplace_back(work, _pipe, _wake.get(), std::move(own), firstChunk, w,
                                        kWorkers, path, offset, _length);
        }
    } catch (...) {
        // No destructor runs for a source that was never made: a worker already started would
        // go on with the file and post to a wake that is gone.
        cancel();
        for (std::thread &worker : _pipe->workers)
            worker.join();
        ::close(fd);
        throw;
    }
}

SealedFileSource::~SealedFileSource() {
    cancel();
    for (std::thread &worker : _pipe->workers)
        worker.join();
    ::close(_pipe->fd);
    // The wake goes last: no worker can post to it any more, and with it go its posted wakes
    // and any reader still waiting on it.
    _wake.reset();
}

void SealedFileSource::_sealHere() {
    const std::unique_ptr<StreamSealer> sealer = std::move(_sealer);
    const qint64 n = _length;
    QByteArray plain(n, Qt::Uninitialized);
    const qint64 got = readFully(_pipe->fd, plain.data(), n, _offset);
    if (got < 0)
        throw FileError(_path, QStringLiteral("cannot read %1: %2")
                                   .arg(_path, QString::fromLocal8Bit(std::strerror(errno))));
    if (got < n)
        throw FileError(_path, QStringLiteral("%1 became shorter while it was read").arg(_path));
    const qint64 chunks = std::max<qint64>(1, (n + kStreamChunk - 1) / kStreamChunk);
    QByteArray sealed(n + chunks * kStreamTag, Qt::Uninitialized);
    char *out = sealed.data();
    sealer->seek(quint64(_offset / kStreamChunk));
    for (qint64 at = 0, i = 0; i < chunks; ++i) {
        const qint64 size = std::min(kStreamChunk, n - at);
        sealer->sealInto(plain.constData() + at, size, at + size == n, out);
        out += size + kStreamTag;
        at += size;
    }
    std::lock_guard lock(_pipe->mutex);
    if (_pipe->cancelled)
        return;
    _pipe->ready.emplace_back(std::move(sealed), n);
    _pipe->finished = true;
}

void SealedFileSource::cancel() {
    {
        std::lock_guard lock(_pipe->mutex);
        if (_pipe->cancelled)
            return;
        _pipe->cancelled = true;
        _pipe->ready.clear();
    }
    _pipe->space.notify_all();
    // A reader waiting for the next chunk hears that there is none.
    wakeReader(_wake.get(), _pipe);
}

QCoro::Task<std::optional<QByteArray>> SealedFileSource::next() {
    const std::shared_ptr<Pipe> pipe = _pipe;
    for (;;) {
        std::optional<std::pair<QByteArray, qint64>> piece;
        bool tell = false;
        {
            std::unique_lock lock(pipe->mutex);
            if (pipe->cancelled)
                co_return std::nullopt;
            if (!pipe->ready.empty()) {
                piece = std::move(pipe->ready.front());
                pipe->ready.pop_front();
                tell = pipe->workersWaiting > 0;
            } else if (pipe->failure) {
                std::rethrow_exception(pipe->failure);
            } else if (pipe->finished) {
                co_return std::nullopt;
            } else if (!_sealer) {
                pipe->readerWaiting = true;
            }
        }
        if (!piece && _sealer) {
            try {
                _sealHere();
            } catch (...) {
                // Told by the next turn, and by every later call, as a worker's failure is.
                std::lock_guard lock(pipe->mutex);
                pipe->failure = std::current_exception();
                pipe->finished = true;
            }
            continue;
        }
        if (piece) {
            if (tell)
                pipe->space.notify_all();
            if (piece->second >= 0 && _onPiece)
                _onPiece(piece->second);
            co_return std::move(piece->first);
        }
        // Named: GCC 12 mishandles temporaries that live across a co_await.
        WaitForWorker<Pipe> wait{pipe};
        co_await wait;
    }
}
