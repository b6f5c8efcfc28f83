#include "sealed_file_source.h"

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
} // namespace

struct SealedFileSource::Pipe {
    std::mutex mutex;
    std::condition_variable space;
    std::deque<std::pair<QByteArray, qint64>> ready; // sealed bytes, plaintext length
    bool finished = false;                           // the worker queued its last chunk, or failed
    bool cancelled = false;
    bool workerWaiting = false;
    bool readerWaiting = false;
    std::exception_ptr failure;
    std::thread worker;
    // The reader waiting for the worker; only touched on the reader's thread.
    std::coroutine_handle<> waiting;
};

namespace {

// Reads exactly n bytes at the descriptor's position; fewer only at the end of the file.
qint64 readFully(int fd, char *out, qint64 n) {
    qint64 got = 0;
    while (got < n) {
        const ssize_t step = ::read(fd, out + got, size_t(n - got));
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

// Resumes the waiting reader, on the thread of `wake`; dropped when `wake` is gone.
void wakeReader(QObject *wake, const std::weak_ptr<Pipe> &pipe) {
    QMetaObject::invokeMethod(
        wake,
        [pipe] {
            if (const auto p = pipe.lock()) {
                if (const auto reader = std::exchange(p->waiting, {}))
                    reader.resume();
            }
        },
        Qt::QueuedConnection);
}

// Suspends the reader until the worker wakes it. A reader whose coroutine is destroyed while it
// waits takes its handle back, so that no wake-up resumes a frame that is gone.
struct WaitForWorker {
    std::shared_ptr<Pipe> pipe;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> reader) { pipe->waiting = reader; }
    void await_resume() noexcept {}
    ~WaitForWorker() { pipe->waiting = {}; }
};

void work(std::shared_ptr<Pipe> pipe, QObject *wake, std::unique_ptr<StreamSealer> sealer, int fd,
          QString path, qint64 length) {
    const std::weak_ptr<Pipe> weak = pipe;
    pthread_setname_np(pthread_self(), "corvane-seal"); // for profilers and ps
    // Queues one sealed piece, waiting while the reader is far enough behind. False once
    // the source was cancelled.
    const auto put = [&](QByteArray bytes, qint64 plain) {
        std::unique_lock lock(pipe->mutex);
        if (pipe->ready.size() >= kAhead) {
            // Woken once the reader has taken half, not for every chunk it takes.
            pipe->workerWaiting = true;
            pipe->space.wait(lock,
                             [&] { return pipe->cancelled || pipe->ready.size() <= kAhead / 2; });
            pipe->workerWaiting = false;
        }
        if (pipe->cancelled)
            return false;
        pipe->ready.emplace_back(std::move(bytes), plain);
        // Only a reader that found nothing waits for a wake-up; one that keeps up takes the
        // chunks as they come, without a hand-off through the event loop each time.
        const bool tell = std::exchange(pipe->readerWaiting, false);
        lock.unlock();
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
            if (pool.size() < 2 * kAhead + 4) {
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
    try {
        if (put(sealer->header(), -1)) {
            QByteArray plain(kBatchChunks * kStreamChunk, Qt::Uninitialized);
            qint64 served = 0;
            do {
                // Chunks start at multiples of kStreamChunk from the offset, as in sealStream();
                // an empty file is one empty last chunk.
                const qint64 n = std::min(kBatchChunks * kStreamChunk, length - served);
                const qint64 got = readFully(fd, plain.data(), n);
                if (got < 0)
                    throw FileError(path,
                                    QStringLiteral("cannot read %1: %2")
                                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
                if (got < n)
                    throw FileError(
                        path, QStringLiteral("%1 became shorter while it was read").arg(path));
                const qint64 chunks = std::max<qint64>(1, (n + kStreamChunk - 1) / kStreamChunk);
                QByteArray &sealed = recycled(n + chunks * kStreamTag);
                char *out = sealed.data();
                for (qint64 at = 0, i = 0; i < chunks; ++i) {
                    const qint64 step = std::min(kStreamChunk, n - at);
                    sealer->sealInto(plain.constData() + at, step, served + at + step == length,
                                     out);
                    out += step + kStreamTag;
                    at += step;
                }
                served += n;
                if (!put(QByteArray(sealed), n))
                    break;
            } while (served < length);
        }
    } catch (...) {
        std::lock_guard lock(pipe->mutex);
        pipe->failure = std::current_exception();
    }
    ::close(fd);
    {
        std::lock_guard lock(pipe->mutex);
        pipe->finished = true;
    }
    wakeReader(wake, weak);
}

} // namespace

SealedFileSource::SealedFileSource(std::unique_ptr<StreamSealer> sealer, QString path,
                                   qint64 offset, std::function<void(qint64)> onPiece)
    : _onPiece(std::move(onPiece)), _wake(std::make_unique<QObject>()),
      _pipe(std::make_shared<Pipe>()) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(path, QStringLiteral("cannot open %1: %2")
                                  .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || offset < 0 || offset > info.st_size ||
        ::lseek(fd, offset, SEEK_SET) != offset) {
        ::close(fd);
        throw FileError(path, QStringLiteral("%1 is shorter than %2 bytes").arg(path).arg(offset));
    }
    _length = qint64(info.st_size) - offset;
    _pipe->worker = std::thread(work, _pipe, _wake.get(), std::move(sealer), fd, path, _length);
}

SealedFileSource::~SealedFileSource() {
    cancel();
    if (_pipe->worker.joinable())
        _pipe->worker.join();
    // The wake goes last: no worker can post to it any more, and with it go its posted wakes
    // and any reader still waiting on it.
    _wake.reset();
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
                tell = pipe->workerWaiting && pipe->ready.size() <= kAhead / 2;
            } else if (pipe->failure) {
                std::rethrow_exception(pipe->failure);
            } else if (pipe->finished) {
                co_return std::nullopt;
            } else {
                pipe->readerWaiting = true;
            }
        }
        if (piece) {
            if (tell)
                pipe->space.notify_one();
            if (piece->second >= 0 && _onPiece)
                _onPiece(piece->second);
            co_return std::move(piece->first);
        }
        // Named: GCC 12 mishandles temporaries that live across a co_await.
        WaitForWorker wait{pipe};
        co_await wait;
    }
}
