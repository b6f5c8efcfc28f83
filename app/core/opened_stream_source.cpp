#include "opened_stream_source.h"

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <mutex>
#include <thread>

namespace {
// Sealed pieces waiting for the worker, and opened chunks waiting for the reader.
constexpr size_t kAhead = 16;
constexpr qsizetype kSealedChunk = kStreamChunk + kStreamTag;
} // namespace

struct OpenedStreamSource::Pipe {
    std::mutex mutex;
    std::condition_variable changed; // for the worker: input came, or output space
    std::deque<QByteArray> input;    // sealed pieces
    bool inputEnded = false;         // no more input: the source ended or failed
    std::exception_ptr inputFailure; // the source's failure
    std::deque<QByteArray> output;   // opened chunks
    bool finished = false;           // the worker is done: all output queued, or failure
    std::exception_ptr failure;      // what the reader gets after the output
    bool cancelled = false;
    std::thread worker;
    std::coroutine_handle<> waiting; // the reader; only touched on the reader's thread
};

namespace {

using Pipe = OpenedStreamSource::Pipe;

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

// Suspends the reader until the worker wakes it; a destroyed reader takes its handle back.
struct WaitForWorker {
    std::shared_ptr<Pipe> pipe;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> reader) { pipe->waiting = reader; }
    void await_resume() noexcept {}
    ~WaitForWorker() { pipe->waiting = {}; }
};

void work(std::shared_ptr<Pipe> pipe, QObject *wake, std::unique_ptr<StreamOpener> opener) {
    const std::weak_ptr<Pipe> weak = pipe;
    QByteArray held; // sealed bytes not yet opened, from `at` on
    qsizetype at = 0;
    bool begun = false;
    // Hands one chunk to the reader, waiting for room. False once cancelled.
    const auto put = [&](QByteArray chunk) {
        std::unique_lock lock(pipe->mutex);
        pipe->changed.wait(lock, [&] { return pipe->cancelled || pipe->output.size() < kAhead; });
        if (pipe->cancelled)
            return false;
        pipe->output.push_back(std::move(chunk));
        lock.unlock();
        wakeReader(wake, weak);
        return true;
    };
    std::exception_ptr failure;
    try {
        for (;;) {
            std::deque<QByteArray> pieces;
            bool ended = false;
            std::exception_ptr inputFailure;
            {
                std::unique_lock lock(pipe->mutex);
                pipe->changed.wait(lock, [&] {
                    return pipe->cancelled || !pipe->input.empty() || pipe->inputEnded;
                });
                if (pipe->cancelled)
                    break;
                pieces.swap(pipe->input);
                ended = pipe->inputEnded;
                inputFailure = pipe->inputFailure;
            }
            wakeReader(wake, weak); // there is room for more input
            if (at > 0) {
                held.remove(0, at);
                at = 0;
            }
            for (QByteArray &piece : pieces)
                held.append(piece);
            if (!begun && held.size() - at >= kStreamHeader) {
                opener->begin(held.constData() + at);
                at += kStreamHeader;
                begun = true;
            }
            // Only more than one sealed chunk proves that the one in front is not the last.
            bool going = true;
            while (going && begun && held.size() - at > kSealedChunk) {
                going = put(opener->open(held.constData() + at, kSealedChunk, false));
                at += kSealedChunk;
            }
            if (!going)
                break;
            if (ended) {
                if (inputFailure)
                    std::rethrow_exception(inputFailure);
                if (!begun || held.size() - at < kStreamTag)
                    throw opener->cutOff();
                put(opener->open(held.constData() + at, held.size() - at, true));
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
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
        _pipe->output.clear();
    }
    _pipe->changed.notify_all();
    _sealed->cancel();
    wakeReader(_wake.get(), _pipe);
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
                lock.unlock();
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
            feed = !pipe->inputEnded && pipe->input.size() < kAhead;
        }
        if (feed) {
            std::optional<QByteArray> piece;
            std::exception_ptr failed;
            try {
                piece = co_await _sealed->next();
            } catch (...) {
                failed = std::current_exception();
            }
            {
                std::lock_guard lock(pipe->mutex);
                if (pipe->cancelled)
                    co_return std::nullopt;
                if (piece) {
                    pipe->input.push_back(std::move(*piece));
                } else {
                    pipe->inputEnded = true;
                    pipe->inputFailure = failed;
                }
            }
            pipe->changed.notify_all();
            continue;
        }
        // Named: GCC 12 mishandles temporaries that live across a co_await.
        WaitForWorker wait{pipe};
        co_await wait;
    }
}
