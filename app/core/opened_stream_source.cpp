#include "opened_stream_source.h"
#include "worker_wake.h"

#include <QFile>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace {
constexpr qsizetype kSealedChunk = kStreamChunk + kStreamTag;
// Sealed bytes the loop may queue for the worker before it waits; the worker takes them all at
// once, so the loop fills the next lot while the worker opens this one.
constexpr qsizetype kInputLimit = 4 * 1024 * 1024;
// Sealed bytes are handed to the worker in buffers of this size (the last one shorter): one
// hand-off per MiB instead of one per socket read.
constexpr qsizetype kInputBatch = 1024 * 1024;
// Opened chunks waiting for a reader of next().
constexpr size_t kOutputAhead = 16;
// Opened bytes gathered for one write of the file.
constexpr qsizetype kWriteBatch = 16 * kStreamChunk;
} // namespace

struct OpenedStreamSource::Pipe {
    std::mutex mutex;
    std::condition_variable changed; // for the worker: input came, or output space
    std::deque<QByteArray> input;    // sealed pieces
    qsizetype inputBytes = 0;
    bool inputEnded = false;         // no more input: the source ended or failed
    std::exception_ptr inputFailure; // the source's failure
    std::deque<QByteArray> output;   // opened chunks, when no file takes them
    QFile *file = nullptr;           // where opened chunks go instead, written by the worker
    qint64 written = 0;              // bytes written to `file`
    bool finished = false;           // the worker is done: all output queued, or failure
    std::exception_ptr failure;      // what the reader gets after the output
    bool cancelled = false;
    bool workerWaiting = false;
    bool readerWaiting = false;
    std::thread worker;
    std::coroutine_handle<> waiting; // the reader; only touched on the reader's thread
};

namespace {

using Pipe = OpenedStreamSource::Pipe;

// Sealed bytes as the pieces they came in; a chunk that lies within one piece is opened where it
// lies, only one that spans pieces is gathered first.
class Pieces {
public:
    qsizetype size() const { return _size; }
    void append(std::deque<QByteArray> &more) {
        for (QByteArray &piece : more) {
            _size += piece.size();
            _pieces.push_back(std::move(piece));
        }
        more.clear();
    }
    // Bytes that lie in one place at the front.
    qsizetype contiguous() const { return _pieces.empty() ? 0 : _pieces.front().size() - _at; }
    // The next n bytes in one place, valid until drop().
    const char *front(qsizetype n) {
        const QByteArray &first = _pieces.front();
        if (first.size() - _at >= n)
            return first.constData() + _at;
        _gathered.resize(n);
        qsizetype got = 0;
        qsizetype at = _at;
        for (auto piece = _pieces.begin(); got < n; ++piece, at = 0) {
            const qsizetype step = std::min(n - got, piece->size() - at);
            memcpy(_gathered.data() + got, piece->constData() + at, size_t(step));
            got += step;
        }
        return _gathered.constData();
    }
    void drop(qsizetype n) {
        _size -= n;
        while (n > 0) {
            const qsizetype step = std::min(n, _pieces.front().size() - _at);
            _at += step;
            n -= step;
            if (_at == _pieces.front().size()) {
                _pieces.pop_front();
                _at = 0;
            }
        }
    }

private:
    std::deque<QByteArray> _pieces;
    qsizetype _at = 0; // read position in the first piece
    qsizetype _size = 0;
    QByteArray _gathered;
};

// Writes opened batches to the file on a thread of its own, so that the file system's time
// overlaps the cipher's instead of adding to it. A few batches may wait; their buffers come back
// for reuse. A write that fails ends the writing: later batches are dropped and the failure is
// told at the next hand-off or at finish().
class FileWriter {
public:
    FileWriter(QFile *file, std::shared_ptr<Pipe> pipe) : _file(file), _pipe(std::move(pipe)) {
        _thread = std::thread([this] { _run(); });
    }
    ~FileWriter() { finish(); }

    // An empty buffer for the next batch.
    QByteArray take() {
        std::lock_guard lock(_mutex);
        if (_spare.empty())
            return QByteArray(kWriteBatch, Qt::Uninitialized);
        QByteArray buffer = std::move(_spare.back());
        _spare.pop_back();
        return buffer;
    }
    // Queues the first n bytes of `buffer`, waiting while the writer is far behind.
    void put(QByteArray buffer, qsizetype n) {
        std::unique_lock lock(_mutex);
        _room.wait(lock, [&] { return _failure || _full.size() < kWritesAhead; });
        if (_failure)
            std::rethrow_exception(_failure);
        _full.emplace_back(std::move(buffer), n);
        _ready.notify_one();
    }
    // Writes what is queued and stops; the write failure, if any.
    std::exception_ptr finish() {
        if (_thread.joinable()) {
            {
                std::lock_guard lock(_mutex);
                _closing = true;
            }
            _ready.notify_one();
            _thread.join();
        }
        return _failure;
    }

private:
    static constexpr size_t kWritesAhead = 4;

    void _run() {
        pthread_setname_np(pthread_self(), "corvane-write");
        for (;;) {
            std::pair<QByteArray, qsizetype> batch;
            {
                std::unique_lock lock(_mutex);
                _ready.wait(lock, [&] { return _closing || !_full.empty(); });
                if (_full.empty())
                    return;
                batch = std::move(_full.front());
                _full.pop_front();
            }
            const qsizetype n = batch.second;
            const bool ok = _file->write(batch.first.constData(), n) == n && _file->flush();
            std::exception_ptr failure;
            if (!ok)
                failure = std::make_exception_ptr(FileError(
                    _file->fileName(), QStringLiteral("cannot write %1: %2")
                                           .arg(_file->fileName(), _file->errorString())));
            {
                std::lock_guard lock(_mutex);
                _spare.push_back(std::move(batch.first));
                if (failure) {
                    _failure = failure;
                    _full.clear();
                }
            }
            _room.notify_one();
            if (failure)
                return;
            std::lock_guard lock(_pipe->mutex);
            _pipe->written += n;
        }
    }

    QFile *_file;
    std::shared_ptr<Pipe> _pipe;
    std::mutex _mutex;
    std::condition_variable _ready; // for the writer: a batch came, or the end
    std::condition_variable _room;  // for the opener: a batch was written
    std::deque<std::pair<QByteArray, qsizetype>> _full;
    std::vector<QByteArray> _spare;
    bool _closing = false;
    std::exception_ptr _failure;
    std::thread _thread;
};

// A second cipher thread, since AES-GCM on one core is slower than loopback TCP: it opens a run
// of whole chunks that the worker hands it while the worker opens the run before it. Its opener
// is a fork of the worker's, moved to the run's first chunk, so the nonces and the failures are
// those of opening every chunk in turn.
class HelperOpener {
public:
    explicit HelperOpener(std::unique_ptr<StreamOpener> opener) : _opener(std::move(opener)) {
        _thread = std::thread([this] { _run(); });
    }
    ~HelperOpener() {
        {
            std::lock_guard lock(_mutex);
            _closing = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    // Starts opening `count` chunks (none of them the last) from `sealed` into `out`, the first
    // of them chunk `index`.
    void start(const char *sealed, char *out, qsizetype count, quint64 index) {
        {
            std::lock_guard lock(_mutex);
            _job = Job{sealed, out, count, index};
            _busy = true;
        }
        _changed.notify_all();
    }
    // Waits for the run: how many of its chunks opened before the failure that stopped it.
    std::pair<qsizetype, std::exception_ptr> wait() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return !_busy; });
        return {_opened, std::exchange(_failure, nullptr)};
    }

private:
    struct Job {
        const char *sealed = nullptr;
        char *out = nullptr;
        qsizetype count = 0;
        quint64 index = 0;
    };

    void _run() {
        pthread_setname_np(pthread_self(), "corvane-open");
        for (;;) {
            Job job;
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [&] { return _closing || _busy; });
                if (!_busy)
                    return;
                job = _job;
            }
            _opener->seek(job.index);
            qsizetype opened = 0;
            std::exception_ptr failure;
            try {
                for (; opened < job.count; ++opened)
                    _opener->openInto(job.sealed + opened * kSealedChunk, kSealedChunk, false,
                                      job.out + opened * kStreamChunk);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(_mutex);
                _opened = opened;
                _failure = failure;
                _busy = false;
            }
            _changed.notify_all();
        }
    }

    std::unique_ptr<StreamOpener> _opener;
    std::mutex _mutex;
    std::condition_variable _changed;
    Job _job;
    bool _busy = false;
    bool _closing = false;
    qsizetype _opened = 0;
    std::exception_ptr _failure;
    std::thread _thread;
};

void work(std::shared_ptr<Pipe> pipe, QObject *wake, std::unique_ptr<StreamOpener> opener) {
    const std::weak_ptr<Pipe> weak = pipe;
    pthread_setname_np(pthread_self(), "corvane-open"); // for profilers and ps
    Pieces held;
    bool begun = false;
    std::unique_ptr<FileWriter> writer;
    // Opened bytes not yet handed to the writer; always handed on before a failure is told, so
    // the file holds every chunk that opened.
    QByteArray batch;
    qsizetype batched = 0;
    const auto writeBatch = [&] {
        if (batched == 0)
            return;
        writer->put(std::exchange(batch, writer->take()), std::exchange(batched, 0));
    };
    // Opens one chunk into the batch or hands it to the reader. False once cancelled.
    const auto open = [&](qsizetype n, bool last) {
        const char *sealed = held.front(n);
        if (writer) {
            if (batch.size() - batched < n - kStreamTag)
                writeBatch();
            opener->openInto(sealed, n, last, batch.data() + batched);
            batched += n - kStreamTag;
            held.drop(n);
            return true;
        }
        QByteArray chunk = opener->open(sealed, n, last);
        held.drop(n);
        std::unique_lock lock(pipe->mutex);
        if (pipe->output.size() >= kOutputAhead) {
            pipe->workerWaiting = true;
            pipe->changed.wait(
                lock, [&] { return pipe->cancelled || pipe->output.size() <= kOutputAhead / 2; });
            pipe->workerWaiting = false;
        }
        if (pipe->cancelled)
            return false;
        pipe->output.push_back(std::move(chunk));
        const bool tell = std::exchange(pipe->readerWaiting, false);
        lock.unlock();
        if (tell)
            wakeReader(wake, weak);
        return true;
    };
    std::unique_ptr<HelperOpener> helper;
    // Opens the whole chunks at the front that lie in one piece and are not the last, half of
    // them on the helper, into the batch: how many, 0 when too few are there to share.
    const auto openRun = [&]() -> qsizetype {
        qsizetype count =
            std::min(held.contiguous() / kSealedChunk, (held.size() - 1) / kSealedChunk);
        if (count < 4)
            return 0;
        if (batch.size() - batched < count * kStreamChunk)
            writeBatch();
        count = std::min(count, (batch.size() - batched) / kStreamChunk);
        if (!helper)
            helper = std::make_unique<HelperOpener>(opener->fork());
        const qsizetype mine = count / 2;
        const char *sealed = held.front(count * kSealedChunk);
        char *out = batch.data() + batched;
        const quint64 at = opener->index();
        helper->start(sealed + mine * kSealedChunk, out + mine * kStreamChunk, count - mine,
                      at + quint64(mine));
        qsizetype opened = 0;
        std::exception_ptr failed;
        try {
            for (; opened < mine; ++opened)
                opener->openInto(sealed + opened * kSealedChunk, kSealedChunk, false,
                                 out + opened * kStreamChunk);
        } catch (...) {
            failed = std::current_exception();
        }
        // Waited for in any case: the helper writes into the batch.
        const auto [theirs, theirFailure] = helper->wait();
        // What opened before the first failure belongs in the file, nothing after it.
        if (failed) {
            batched += opened * kStreamChunk;
            std::rethrow_exception(failed);
        }
        batched += (mine + theirs) * kStreamChunk;
        if (theirFailure)
            std::rethrow_exception(theirFailure);
        opener->seek(at + quint64(count));
        held.drop(count * kSealedChunk);
        return count;
    };
    std::exception_ptr failure;
    try {
        for (;;) {
            std::deque<QByteArray> pieces;
            bool ended = false;
            std::exception_ptr inputFailure;
            bool tell = false;
            {
                std::unique_lock lock(pipe->mutex);
                pipe->workerWaiting = true;
                pipe->changed.wait(lock, [&] {
                    return pipe->cancelled || pipe->inputBytes >= kInputBatch || pipe->inputEnded;
                });
                pipe->workerWaiting = false;
                if (pipe->cancelled)
                    break;
                if (!writer && pipe->file) {
                    writer = std::make_unique<FileWriter>(pipe->file, pipe);
                    batch = writer->take();
                }
                pieces.swap(pipe->input);
                pipe->inputBytes = 0;
                ended = pipe->inputEnded;
                inputFailure = pipe->inputFailure;
                tell = std::exchange(pipe->readerWaiting, false); // there is room for more input
            }
            if (tell)
                wakeReader(wake, weak);
            held.append(pieces);
            if (!begun && held.size() >= kStreamHeader) {
                opener->begin(held.front(kStreamHeader));
                held.drop(kStreamHeader);
                begun = true;
            }
            // Only more than one sealed chunk proves that the one in front is not the last.
            bool going = true;
            while (going && begun && held.size() > kSealedChunk) {
                if (writer && openRun() > 0)
                    continue;
                going = open(kSealedChunk, false);
            }
            if (!going)
                break;
            if (ended) {
                if (inputFailure || !begun || held.size() < kStreamTag) {
                    if (writer)
                        writeBatch();
                    if (inputFailure)
                        std::rethrow_exception(inputFailure);
                    throw opener->cutOff();
                }
                open(held.size(), true);
                if (writer)
                    writeBatch();
                break;
            }
            if (writer)
                writeBatch();
        }
    } catch (...) {
        failure = std::current_exception();
        // What opened before the failure still belongs in the file.
        if (writer) {
            try {
                writeBatch();
            } catch (...) {
            }
        }
    }
    // A failed write comes first: it was of bytes before any later failure.
    if (writer) {
        if (std::exception_ptr written = writer->finish())
            failure = written;
    }
    {
        std::lock_guard lock(pipe->mutex);
        pipe->failure = failure;
        pipe->finished = true;
    }
    wakeReader(wake, weak);
}

} // namespace

OpenedStreamSource::OpenedStreamSource(std::unique_ptr<StreamOpener> opener,
                                       std::unique_ptr<ByteSource> sealed)
    : _sealed(std::move(sealed)), _wake(std::make_unique<QObject>()),
      _pipe(std::make_shared<Pipe>()) {
    _pipe->worker = std::thread(work, _pipe, _wake.get(), std::move(opener));
}

OpenedStreamSource::~OpenedStreamSource() {
    cancel();
    if (_pipe->worker.joinable())
        _pipe->worker.join();
    _wake.reset();
}

void OpenedStreamSource::cancel() {
    {
        std::lock_guard lock(_pipe->mutex);
        if (_pipe->cancelled)
            return;
        _pipe->cancelled = true;
        _pipe->input.clear();
        _pipe->inputBytes = 0;
        _pipe->output.clear();
    }
    _pipe->changed.notify_all();
    _sealed->cancel();
    wakeReader(_wake.get(), _pipe);
}

QCoro::Task<bool> OpenedStreamSource::_feed() {
    const std::shared_ptr<Pipe> pipe = _pipe;
    // The socket's bytes are read straight into buffers of our own that come back once the
    // worker has opened them, so no piece is allocated here and freed on the worker: the heap
    // neither grows nor shrinks under the transfer (with threads, each shrink costs every core
    // a TLB flush). The worker gets whole buffers, one hand-off per MiB.
    if (_filling < 0)
        _filling = _spareBuffer();
    QByteArray *buffer = &_pool[size_t(_filling)];
    const qsizetype filled = buffer->size();
    buffer->resize(kInputBatch);
    qsizetype got = 0;
    std::exception_ptr failed;
    try {
        got = co_await _sealed->readInto(buffer->data() + filled, kInputBatch - filled);
    } catch (...) {
        failed = std::current_exception();
    }
    buffer = &_pool[size_t(_filling)];
    buffer->resize(filled + got);
    const bool ended = got == 0;
    std::optional<QByteArray> full;
    if (ended || buffer->size() == kInputBatch) {
        if (!buffer->isEmpty())
            full = *buffer;
        _filling = -1;
    }
    bool tell = false;
    {
        std::lock_guard lock(pipe->mutex);
        if (pipe->cancelled)
            co_return false;
        if (full) {
            pipe->inputBytes += full->size();
            pipe->input.push_back(std::move(*full));
        }
        if (ended) {
            pipe->inputEnded = true;
            pipe->inputFailure = failed;
        }
        tell = pipe->workerWaiting && (pipe->inputEnded || pipe->inputBytes >= kInputBatch);
    }
    if (tell)
        pipe->changed.notify_all();
    co_return true;
}

QCoro::Task<std::optional<QByteArray>> OpenedStreamSource::next() {
    const std::shared_ptr<Pipe> pipe = _pipe;
    for (;;) {
        bool feed = false;
        {
            std::unique_lock lock(pipe->mutex);
            if (pipe->cancelled)
                co_return std::nullopt;
            if (!pipe->output.empty()) {
                QByteArray chunk = std::move(pipe->output.front());
                pipe->output.pop_front();
                const bool tell = pipe->workerWaiting && pipe->output.size() <= kOutputAhead / 2;
                lock.unlock();
                if (tell)
                    pipe->changed.notify_all();
                co_return chunk;
            }
            if (pipe->finished) {
                if (pipe->failure) {
                    // Once told, the source is over, as a failed stream is.
                    const std::exception_ptr failure = pipe->failure;
                    lock.unlock();
                    _sealed->cancel();
                    std::rethrow_exception(failure);
                }
                co_return std::nullopt;
            }
            feed = !pipe->inputEnded && pipe->inputBytes < kInputLimit;
            if (!feed)
                pipe->readerWaiting = true;
        }
        if (feed) {
            if (!co_await _feed())
                co_return std::nullopt;
            continue;
        }
        // Named: GCC 12 mishandles temporaries that live across a co_await.
        WaitForWorker<Pipe> wait{pipe};
        co_await wait;
    }
}

int OpenedStreamSource::_spareBuffer() {
    for (size_t i = 0; i < _pool.size(); ++i) {
        if (_pool[i].isDetached()) {
            std::atomic_thread_fence(std::memory_order_acquire);
            _pool[i].resize(0);
            return int(i);
        }
    }
    QByteArray buffer(kInputBatch, Qt::Uninitialized);
    buffer.resize(0);
    _pool.push_back(std::move(buffer));
    return int(_pool.size() - 1);
}

void OpenedStreamSource::_stop() {
    bool finished = false;
    {
        std::lock_guard lock(_pipe->mutex);
        finished = _pipe->finished;
    }
    if (!finished)
        cancel();
    if (_pipe->worker.joinable())
        _pipe->worker.join();
}

QCoro::Task<bool> OpenedStreamSource::writeTo(QFile &file, std::function<void(qint64)> onWritten) {
    const std::shared_ptr<Pipe> pipe = _pipe;
    // However this ends (done, failed, cancelled or its caller gone), the worker has let go of
    // the file by then.
    struct Release {
        OpenedStreamSource *source;
        ~Release() { source->_stop(); }
    } release{this};
    {
        std::lock_guard lock(pipe->mutex);
        pipe->file = &file;
    }
    qint64 told = 0;
    for (;;) {
        bool feed = false;
        qint64 written = 0;
        std::exception_ptr failure;
        bool finished = false;
        {
            std::unique_lock lock(pipe->mutex);
            if (pipe->cancelled)
                co_return false;
            written = pipe->written;
            finished = pipe->finished;
            failure = pipe->failure;
            feed = !finished && !pipe->inputEnded && pipe->inputBytes < kInputLimit;
            if (!feed && !finished)
                pipe->readerWaiting = true;
        }
        if (written > told && onWritten)
            onWritten(written - told);
        told = written;
        if (finished) {
            if (failure) {
                _sealed->cancel();
                std::rethrow_exception(failure);
            }
            co_return true;
        }
        if (feed) {
            if (!co_await _feed())
                co_return false;
            continue;
        }
        WaitForWorker<Pipe> wait{pipe};
        co_await wait;
    }
}
