#include "backup.h"

#include "async.h"
#include "file_copy.h"
#include "identity.h"
#include "settings.h"
#include "store.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QThreadPool>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(Backup::kMagic) == 18, "the magic has 17 bytes");
static_assert(sizeof(Backup::kCheckLabel) == 21, "the check label has 20 bytes");
static_assert(sizeof(Backup::kChunkLabel) == 16, "the chunk label has 15 bytes");

WrongPassphrase::WrongPassphrase()
    : std::runtime_error("That passphrase does not open this backup") {}

BackupFormatError::BackupFormatError(const QString &message)
    : std::runtime_error(message.toStdString()) {}

namespace {

const QString kNotABackup = QStringLiteral("Not a Tolvia backup");
const QString kDamaged = QStringLiteral("The backup is damaged");
constexpr qint64 kStoredChunk = Backup::kChunk + Backup::kTag;
// Chunks in flight between the stages of a pipeline: enough to keep every stage busy, few
// enough that a backup of any size needs only a few MiB.
constexpr int kBlocks = 8;
// The settings are read whole; nothing this device writes comes near this.
constexpr quint64 kMaxSettings = 16 * 1024 * 1024;

void step(const QString &name) {
    if (const auto &hook = Backup::stepHook())
        hook(name);
}

// What the last apply of a staged restore failed with, until the backup screen takes it. Only
// the loop thread touches it: the apply records it there, and the screen lives there.
QString &applyFailure() {
    static QString failure;
    return failure;
}

[[noreturn]] void damaged() {
    throw BackupFormatError(kDamaged);
}

[[noreturn]] void failOn(const QString &what, const QString &path, int error = errno) {
    throw std::runtime_error(QStringLiteral("%1 %2: %3")
                                 .arg(what, path, QString::fromLocal8Bit(strerror(error)))
                                 .toStdString());
}

// ---- worker threads -------------------------------------------------------------------------

QThreadPool &workers() {
    // Its own pool: a backup's long jobs must not hold the threads the screens decode images on.
    // Never destroyed, so that the end of the process does not wait for it.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <> struct Outcome<void> { std::exception_ptr error; };

// Where a job's caller waits: the job runs on a worker once the caller has suspended, and its
// end resumes the caller on the caller's own thread, through an object that lives there for as
// long as the thread does.
template <typename T> struct OffLoop {
    std::function<void(Outcome<T> &)> run;
    std::shared_ptr<Outcome<T>> out;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> caller) {
        thread_local QObject *home = new QObject;
        workers().start([run = run, out = out, target = home, caller] {
            try {
                run(*out);
            } catch (...) {
                out->error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                target, [caller] { caller.resume(); }, Qt::QueuedConnection);
        });
    }
    void await_resume() const noexcept {}
};

// Runs `job` on a worker thread; the caller's coroutine goes on on its own loop when it is done.
template <typename F> QCoro::Task<std::invoke_result_t<F>> offLoop(F job) {
    using T = std::invoke_result_t<F>;
    auto shared = std::make_shared<F>(std::move(job));
    const auto out = std::make_shared<Outcome<T>>();
    OffLoop<T> wait{[shared](Outcome<T> &into) {
                        if constexpr (std::is_void_v<T>)
                            (*shared)();
                        else
                            into.value.emplace((*shared)());
                    },
                    out};
    co_await wait;
    if (out->error)
        std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*out->value);
}

// Hands fractions from a worker to the caller's callback on the caller's loop, a few hundred
// times per operation at most. The object lives on the caller's thread until the work is over,
// so no fraction arrives after the operation has ended.
class ProgressRelay : public QObject {
public:
    explicit ProgressRelay(Backup::Progress progress) : _progress(std::move(progress)) {}

    // From any thread.
    void post(double fraction) {
        if (!_progress)
            return;
        const int step = int(fraction * 500);
        if (step <= _last.load() && fraction < 1.0)
            return;
        _last = step;
        QMetaObject::invokeMethod(
            this, [this, fraction] { _progress(fraction); }, Qt::QueuedConnection);
    }

private:
    Backup::Progress _progress;
    std::atomic<int> _last{-1};
};

// One chunk's room: plaintext or ciphertext, and its tag behind it.
struct Block {
    std::vector<char> bytes = std::vector<char>(size_t(kStoredChunk));
    qint64 size = 0; // bytes of content (plaintext, or ciphertext and tag once sealed)
    quint32 index = 0;
    bool last = false;
};
using BlockPtr = std::unique_ptr<Block>;

// The stages' shared fate: the first failure stops them all.
struct Fate {
    std::mutex mutex;
    std::exception_ptr first;
    std::atomic<bool> failed{false};
};

// A bounded hand-over between two stages. close() ends it for the taker once it is empty;
// a failure anywhere (Fate) ends it at once for both sides.
class Channel {
public:
    Channel(Fate &fate, size_t capacity) : _fate(fate), _capacity(capacity) {}

    bool put(BlockPtr block) {
        std::unique_lock lock(_mutex);
        _cv.wait(lock, [&] { return _stopped || _items.size() < _capacity; });
        if (_stopped)
            return false;
        _items.push_back(std::move(block));
        _cv.notify_all();
        return true;
    }
    // None once closed and empty, or after a failure.
    BlockPtr take() {
        std::unique_lock lock(_mutex);
        _cv.wait(lock, [&] { return _stopped || _closed || !_items.empty(); });
        if (_stopped || _items.empty())
            return nullptr;
        BlockPtr block = std::move(_items.front());
        _items.pop_front();
        _cv.notify_all();
        return block;
    }
    void close() {
        std::lock_guard lock(_mutex);
        _closed = true;
        _cv.notify_all();
    }
    void stop() {
        std::lock_guard lock(_mutex);
        _stopped = true;
        _cv.notify_all();
    }

private:
    Fate &_fate;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<BlockPtr> _items;
    size_t _capacity;
    bool _closed = false;
    bool _stopped = false;
};

// Runs the stages on threads of their own (the first on the calling worker) and waits for all;
// the first failure stops every channel and is thrown here.
void runStages(Fate &fate, std::vector<Channel *> channels,
               std::vector<std::function<void()>> stages) {
    const auto guarded = [&](const std::function<void()> &stage) {
        try {
            stage();
        } catch (...) {
            {
                std::lock_guard lock(fate.mutex);
                if (!fate.first)
                    fate.first = std::current_exception();
            }
            fate.failed = true;
            for (Channel *c : channels)
                c->stop();
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < stages.size(); ++i)
        threads.emplace_back(guarded, stages[i]);
    guarded(stages[0]);
    for (auto &t : threads)
        t.join();
    if (fate.first)
        std::rethrow_exception(fate.first);
}

// ---- files ----------------------------------------------------------------------------------

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

void writeAll(int fd, const char *data, qint64 n, const QString &path) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, size_t(n));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failOn(QStringLiteral("Could not write"), path);
        }
        data += written;
        n -= written;
    }
}

// Up to n bytes; fewer only at the end of the file.
qint64 readUpTo(int fd, char *out, qint64 n, const QString &path) {
    qint64 got = 0;
    while (got < n) {
        const ssize_t step = ::read(fd, out + got, size_t(n - got));
        if (step < 0) {
            if (errno == EINTR)
                continue;
            failOn(QStringLiteral("Could not read"), path);
        }
        if (step == 0)
            break;
        got += step;
    }
    return got;
}

// Writes a small file whole: a partial file beside it, on disk, then renamed into place.
void writeSmallFile(const QString &path, const QByteArray &bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(
            QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
    file.write(bytes);
    if (!file.commit())
        throw std::runtime_error(
            QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
}

QByteArray readSmallFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("Could not read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}

QJsonObject readJsonObject(const QString &path) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(readSmallFile(path), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error(QStringLiteral("%1 is not a JSON object")
                                     .arg(QFileInfo(path).fileName())
                                     .toStdString());
    return doc.object();
}

void removeTree(const QString &path) {
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else if (info.exists() || info.isSymLink())
        QFile::remove(path);
}

// Renames `from` to `to`, making the folders of `to`; replaces a file that is there.
void moveInto(const QString &from, const QString &to) {
    const QString parent = QFileInfo(to).path();
    if (!QDir().mkpath(parent))
        failOn(QStringLiteral("Could not create the folder"), parent);
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        failOn(QStringLiteral("Could not move %1 to").arg(from), to);
    step(QStringLiteral("moved:") + QFileInfo(to).fileName());
}

bool exists(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Every file below `root` (not following links), as paths relative to it with "/" between the
// parts, in the order of the listing.
QStringList listFiles(const QString &root) {
    QStringList out;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isFile() || it.fileInfo().isSymLink())
            continue;
        out << base.relativeFilePath(it.filePath());
    }
    return out;
}

// ---- crypto ---------------------------------------------------------------------------------

class Gcm {
public:
    Gcm() : _ctx(EVP_CIPHER_CTX_new()) {
        if (!_ctx || EVP_CipherInit_ex(_ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, -1) != 1)
            throw std::runtime_error("AES-256-GCM is not available");
    }
    ~Gcm() { EVP_CIPHER_CTX_free(_ctx); }
    Gcm(const Gcm &) = delete;
    Gcm &operator=(const Gcm &) = delete;

    // Seals `n` bytes at `data` in place and writes the tag behind them.
    void seal(const QByteArray &key, const QByteArray &prefix, Block &block) {
        start(key, prefix, block, 1);
        int out = 0;
        auto *p = reinterpret_cast<unsigned char *>(block.bytes.data());
        if (EVP_CipherUpdate(_ctx, p, &out, p, int(block.size)) != 1 ||
            EVP_CipherFinal_ex(_ctx, p + out, &out) != 1 ||
            EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_GET_TAG, int(Backup::kTag), p + block.size) != 1)
            throw std::runtime_error("Sealing a backup chunk failed");
        block.size += Backup::kTag;
    }

    // Opens the chunk in place; false when it does not authenticate.
    bool open(const QByteArray &key, const QByteArray &prefix, Block &block) {
        const qint64 n = block.size - Backup::kTag;
        start(key, prefix, block, 0);
        auto *p = reinterpret_cast<unsigned char *>(block.bytes.data());
        int out = 0;
        if (EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_SET_TAG, int(Backup::kTag), p + n) != 1 ||
            EVP_CipherUpdate(_ctx, p, &out, p, int(n)) != 1)
            return false;
        if (EVP_CipherFinal_ex(_ctx, p + out, &out) != 1)
            return false;
        block.size = n;
        return true;
    }

private:
    void start(const QByteArray &key, const QByteArray &prefix, const Block &block, int enc) {
        QByteArray nonce = prefix + Backup::_u32(block.index);
        const QByteArray aad = Backup::_aad(block.last);
        int out = 0;
        if (EVP_CipherInit_ex(
                _ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                reinterpret_cast<const unsigned char *>(nonce.constData()), enc) != 1 ||
            EVP_CipherUpdate(_ctx, nullptr, &out,
                             reinterpret_cast<const unsigned char *>(aad.constData()),
                             int(aad.size())) != 1)
            throw std::runtime_error("AES-256-GCM could not start");
    }

    EVP_CIPHER_CTX *_ctx;
};

QByteArray randomBytes(int n) {
    QByteArray out(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n) != 1)
        throw std::runtime_error("The secure random source failed");
    return out;
}

quint64 be64(const char *p) {
    quint64 v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

quint32 be32(const char *p) {
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

// A JSON value as compact text, for a header written with its keys in a fixed order.
QByteArray jsonText(const QJsonValue &value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// ---- create ---------------------------------------------------------------------------------

struct Source {
    QByteArray name; // entry name
    QString path;    // file to read
};

struct CreatePlan {
    QByteArray settings;    // the "settings.json" entry's content
    QList<Source> sources;  // the database copy, then the chosen files
    QByteArray header;      // header bytes
    QByteArray key, prefix; // sealing
    QByteArray salt;        // what the key was derived with, with Backup::kRounds
    QString output;         // final name
    qint64 size = 0;        // the header's "size"
};

// Cuts the plaintext into chunks and hands them to the sealer. A full chunk is passed on only
// when more plaintext follows it, so the last one is always known to be the last.
class Chunker {
public:
    Chunker(Channel &free, Channel &out) : _free(free), _out(out) {}

    void feed(const char *data, qint64 n) {
        while (n > 0) {
            room();
            const qint64 step = std::min(n, Backup::kChunk - _block->size);
            std::memcpy(_block->bytes.data() + _block->size, data, size_t(step));
            _block->size += step;
            data += step;
            n -= step;
        }
    }

    // Reads exactly n bytes of `fd` into the plaintext; false when the file ended first.
    bool feedFile(int fd, qint64 n, const QString &path, const std::function<void(qint64)> &fed) {
        while (n > 0) {
            room();
            const qint64 want = std::min(n, Backup::kChunk - _block->size);
            const qint64 got = readUpTo(fd, _block->bytes.data() + _block->size, want, path);
            _block->size += got;
            n -= got;
            fed(got);
            if (got < want)
                return false;
        }
        return true;
    }

    void finish() {
        room(false);
        _block->last = true;
        pass();
    }

private:
    // Makes room for at least one more byte (or, at the end, a block to close with).
    void room(bool more = true) {
        if (_block && (_block->size < Backup::kChunk || !more))
            return;
        if (_block)
            pass();
        _block = _free.take();
        if (!_block)
            throw std::runtime_error("stopped"); // another stage failed; its error is reported
        _block->size = 0;
        _block->last = false;
        _block->index = _next;
    }
    void pass() {
        if (_next == std::numeric_limits<quint32>::max() && !_block->last)
            throw std::runtime_error("The backup is too large");
        ++_next;
        if (!_out.put(std::move(_block)))
            throw std::runtime_error("stopped");
    }

    Channel &_free, &_out;
    BlockPtr _block;
    quint32 _next = 0;
};

// Writing is the first half of making a backup, reading it back the second.
constexpr double kWritten = 0.5;

void writeBackup(const CreatePlan &plan, ProgressRelay *progress,
                 const std::function<void(const QString &)> &check) {
    const QString partial = QFileInfo(plan.output).path() + QStringLiteral("/.") +
                            QFileInfo(plan.output).fileName() + QStringLiteral(".part");
    Fd out(::open(QFile::encodeName(partial).constData(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd < 0)
        failOn(QStringLiteral("Could not create"), partial);
    try {
        writeAll(out.fd, Backup::kMagic, 17, partial);
        writeAll(out.fd, Backup::_u32(quint32(plan.header.size())).constData(), 4, partial);
        writeAll(out.fd, plan.header.constData(), plan.header.size(), partial);

        Fate fate;
        Channel free(fate, kBlocks), toSeal(fate, kBlocks / 2), toWrite(fate, kBlocks / 2);
        for (int i = 0; i < kBlocks; ++i)
            free.put(std::make_unique<Block>());
        qint64 fed = 0;
        const auto read = [&] {
            Chunker chunker(free, toSeal);
            const QByteArray first =
                Backup::_entryHeader("settings.json", quint64(plan.settings.size()));
            chunker.feed(first.constData(), first.size());
            chunker.feed(plan.settings.constData(), plan.settings.size());
            const auto count = [&](qint64 n) {
                fed += n;
                progress->post(kWritten * (plan.size > 0
                                               ? std::min(1.0, double(fed) / double(plan.size))
                                               : 1.0));
            };
            for (const Source &source : plan.sources) {
                Fd in(::open(QFile::encodeName(source.path).constData(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
                if (in.fd < 0) {
                    if (errno == ENOENT)
                        continue; // gone since it was listed: nothing of it to keep
                    failOn(QStringLiteral("Could not read"), source.path);
                }
                struct stat st {};
                if (::fstat(in.fd, &st) != 0)
                    failOn(QStringLiteral("Could not read"), source.path);
                if (!S_ISREG(st.st_mode))
                    continue;
                ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
                const qint64 length = st.st_size;
                step(QStringLiteral("measured:") + QString::fromUtf8(source.name));
                const QByteArray head = Backup::_entryHeader(source.name, quint64(length));
                chunker.feed(head.constData(), head.size());
                // A file that is written to while it is read would go in as neither its old nor
                // its new content: the backup fails instead of keeping a mixture.
                char probe = 0;
                if (!chunker.feedFile(in.fd, length, source.path, count) ||
                    readUpTo(in.fd, &probe, 1, source.path) != 0 ||
                    (::fstat(in.fd, &st) == 0 && st.st_size != length))
                    throw std::runtime_error(QStringLiteral("%1 changed while the backup was made")
                                                 .arg(source.path)
                                                 .toStdString());
            }
            const QByteArray end(12, '\0');
            chunker.feed(end.constData(), end.size());
            chunker.finish();
            toSeal.close();
        };
        const auto seal = [&] {
            Gcm gcm;
            while (BlockPtr block = toSeal.take()) {
                gcm.seal(plan.key, plan.prefix, *block);
                if (!toWrite.put(std::move(block)))
                    return;
            }
            toWrite.close();
        };
        const auto write = [&] {
            while (BlockPtr block = toWrite.take()) {
                writeAll(out.fd, block->bytes.data(), block->size, partial);
                if (!free.put(std::move(block)))
                    return;
            }
        };
        runStages(fate, {&free, &toSeal, &toWrite}, {read, seal, write});
        // Whole and on disk before it takes the backup's name: a crash leaves no backup that
        // looks complete and is not.
        if (::fsync(out.fd) != 0)
            failOn(QStringLiteral("Could not write"), partial);
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0)
            failOn(QStringLiteral("Could not write"), partial);
        step(QStringLiteral("written"));
        check(partial);
        if (::rename(QFile::encodeName(partial).constData(),
                     QFile::encodeName(plan.output).constData()) != 0)
            failOn(QStringLiteral("Could not save"), plan.output);
        syncFolder(QFileInfo(plan.output).path());
        progress->post(1.0);
    } catch (...) {
        out.reset();
        QFile::remove(partial);
        throw;
    }
}

// ---- restore --------------------------------------------------------------------------------

struct Header {
    QJsonObject object; // with "_offset"
    qint64 offset = 0;
};

Header readHeader(const QString &file) {
    Fd in(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        failOn(QStringLiteral("Could not open"), file);
    char magic[17];
    const qint64 got = readUpTo(in.fd, magic, 17, file);
    if (QString::fromUtf8(magic, got) != QString::fromLatin1(Backup::kMagic))
        throw BackupFormatError(kNotABackup);
    char length[4];
    if (readUpTo(in.fd, length, 4, file) != 4)
        throw std::runtime_error(
            QStringLiteral("%1 ended before its header").arg(file).toStdString());
    const quint32 h = be32(length);
    if (h > Backup::kMaxHeader)
        throw BackupFormatError(kNotABackup);
    QByteArray bytes(qsizetype(h), Qt::Uninitialized);
    if (readUpTo(in.fd, bytes.data(), h, file) != h)
        throw std::runtime_error(
            QStringLiteral("%1 ended inside its header").arg(file).toStdString());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw std::runtime_error("The backup's header is not UTF-8 text");
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw std::runtime_error(error.errorString().toStdString());
    if (!doc.isObject())
        throw BackupFormatError(kNotABackup);
    Header header;
    header.object = doc.object();
    header.offset = 21 + qint64(h);
    header.object.insert(QStringLiteral("_offset"), header.offset);
    return header;
}

// What opening needs, read from the header and checked before any key is derived.
struct OpenPlan {
    QString file;
    QJsonObject header; // without "_offset"
    qint64 offset = 0, length = 0;
    QByteArray salt, prefix, check;
    int rounds = Backup::kRounds;
};

OpenPlan planOpen(const QString &file, const Header &header) {
    OpenPlan plan;
    plan.file = file;
    plan.header = header.object;
    plan.header.remove(QStringLiteral("_offset"));
    plan.offset = header.offset;
    const QJsonValue salt = plan.header.value(QStringLiteral("salt"));
    const QJsonValue prefix = plan.header.value(QStringLiteral("prefix"));
    const QJsonValue check = plan.header.value(QStringLiteral("check"));
    if (!salt.isString() || !prefix.isString() || !check.isString())
        damaged();
    const auto decodedSalt = QByteArray::fromBase64Encoding(
        salt.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto decodedPrefix = QByteArray::fromBase64Encoding(
        prefix.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decodedSalt || !decodedPrefix || decodedPrefix.decoded.size() != 8)
        damaged();
    plan.salt = decodedSalt.decoded;
    plan.prefix = decodedPrefix.decoded;
    plan.check = check.toString().toUtf8();
    if (plan.header.contains(QStringLiteral("rounds"))) {
        // A made-up count would hold the device for days, or mean nothing at all.
        const double rounds = plan.header.value(QStringLiteral("rounds")).toDouble(-1);
        if (!(rounds >= 1 && rounds <= double(Backup::kMaxRounds)) || rounds != qint64(rounds))
            damaged();
        plan.rounds = int(rounds);
    }
    const QFileInfo info(file);
    plan.length = info.size();
    // At least one chunk of at least one byte.
    if (plan.length - plan.offset < 1 + Backup::kTag)
        damaged();
    return plan;
}

bool underFolder(const QString &rel, const QString &folder) {
    return rel.startsWith(folder + QLatin1Char('/'));
}

// Whether an entry's name may be unpacked: relative, plain parts, and only where a restore
// takes things from. Files of other people's shares and half-received files never are.
bool allowedName(const QString &name) {
    if (name.isEmpty() || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    if (name == QLatin1String("settings.json") || name == QLatin1String("corvane.db"))
        return true;
    if (parts.size() < 2 || parts.first() != QLatin1String("files"))
        return false;
    return parts.at(1) != QLatin1String("shared") && parts.at(1) != QLatin1String("incoming");
}

// Takes the body's plaintext as it is opened and writes each entry below `data`; without a
// folder it only reads the entries through and keeps the settings entry in memory, to check a
// backup just written.
class Unpacker {
public:
    explicit Unpacker(QString data) : _data(std::move(data)) {}

    const QByteArray &settings() const { return _settings; }

    void take(const char *p, qint64 n) {
        while (n > 0 && !_ended) {
            if (_content) {
                const qint64 step = qint64(std::min<quint64>(quint64(n), _left));
                if (_data.isEmpty()) {
                    if (_name == QLatin1String("settings.json"))
                        _settings.append(p, step);
                } else {
                    writeAll(_out.fd, p, step, _target);
                }
                _left -= quint64(step);
                p += step;
                n -= step;
                if (_left == 0)
                    closeEntry();
                continue;
            }
            const qint64 want = wanted();
            const qint64 step = std::min(n, want - qint64(_head.size()));
            _head.append(p, step);
            p += step;
            n -= step;
            if (_head.size() == want)
                advance();
        }
    }

    // The plaintext is over: it must have ended with the end marker.
    void finish() {
        if (!_ended)
            damaged();
        if (!_sawSettings || !_sawDatabase)
            damaged();
    }

private:
    enum class Part { NameLength, Name, ContentLength };

    qint64 wanted() const {
        switch (_part) {
        case Part::NameLength:
            return 4;
        case Part::Name:
            return qint64(_nameLength);
        case Part::ContentLength:
            return 8;
        }
        return 0;
    }

    void advance() {
        switch (_part) {
        case Part::NameLength:
            _nameLength = be32(_head.constData());
            // Checked before the name is read into memory.
            if (_nameLength > quint32(Backup::kMaxName))
                damaged();
            _part = _nameLength == 0 ? Part::ContentLength : Part::Name;
            break;
        case Part::Name: {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            _name = decoder.decode(_head);
            if (decoder.hasError() || !allowedName(_name))
                damaged();
            _part = Part::ContentLength;
            break;
        }
        case Part::ContentLength:
            _left = be64(_head.constData());
            if (_nameLength == 0) {
                _ended = true;
                break;
            }
            openEntry();
            break;
        }
        _head.clear();
    }

    void openEntry() {
        if (_name == QLatin1String("settings.json")) {
            if (_left > kMaxSettings)
                damaged();
            _sawSettings = true;
        }
        if (_name == QLatin1String("corvane.db"))
            _sawDatabase = true;
        _content = true;
        if (_data.isEmpty()) {
            if (_left == 0)
                closeEntry();
            return;
        }
        _target = _data + QLatin1Char('/') + _name;
        const QString parent = QFileInfo(_target).path();
        if (!QDir().mkpath(parent))
            damaged(); // a name that is also a folder of another entry's name
        _out.reset();
        _out.fd = ::open(QFile::encodeName(_target).constData(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (_out.fd < 0) {
            if (errno == EISDIR || errno == ELOOP || errno == ENOTDIR)
                damaged();
            failOn(QStringLiteral("Could not write"), _target);
        }
        _content = true;
        if (_left == 0)
            closeEntry();
    }

    void closeEntry() {
        _out.reset();
        _content = false;
        _part = Part::NameLength;
    }

    QString _data;
    QByteArray _settings;
    Part _part = Part::NameLength;
    QByteArray _head;
    quint32 _nameLength = 0;
    QString _name, _target;
    quint64 _left = 0;
    bool _content = false, _ended = false, _sawSettings = false, _sawDatabase = false;
    Fd _out;
};

// The staged database must be one this version can open and that is whole.
void checkDatabase(const QString &path) {
    sqlite3 *db = nullptr;
    const QByteArray name = QFile::encodeName(path);
    const bool opened =
        sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK;
    bool good = false;
    if (opened) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            good = text && std::strcmp(text, "ok") == 0;
        }
        sqlite3_finalize(stmt);
        stmt = nullptr;
        if (good &&
            sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const int version = sqlite3_column_int(stmt, 0);
            good = version >= 1 && version <= Store::schemaVersion;
        } else {
            good = false;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    if (!good)
        damaged();
}

// The header is not sealed; what the restore dialog showed of it must belong to the sealed
// settings, or the file was put together from pieces of others.
void checkIdentity(const QByteArray &settingsText, const QJsonObject &header) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(settingsText, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        damaged();
    const QJsonObject settings = doc.object();
    const QJsonValue seed = settings.value(QStringLiteral("key_seed"));
    const QJsonValue selfId = settings.value(QStringLiteral("self_id"));
    if (!seed.isString() || !selfId.isString())
        damaged();
    const auto decoded = QByteArray::fromBase64Encoding(seed.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        damaged();
    if (selfId.toString() != header.value(QStringLiteral("id")).toString())
        damaged();
}

// Opens every chunk of the body in turn and hands the plaintext to `unpacker`; `progress` gets
// the share of the body read, mapped into [from, to].
void openBody(const OpenPlan &plan, const QByteArray &key, Unpacker &unpacker,
              ProgressRelay *progress, double from = 0, double to = 1) {
    Fd in(::open(QFile::encodeName(plan.file).constData(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        failOn(QStringLiteral("Could not open"), plan.file);
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (::lseek(in.fd, plan.offset, SEEK_SET) != plan.offset)
        failOn(QStringLiteral("Could not read"), plan.file);

    Fate fate;
    Channel free(fate, kBlocks), toOpen(fate, kBlocks / 2), toUnpack(fate, kBlocks / 2);
    for (int i = 0; i < kBlocks; ++i)
        free.put(std::make_unique<Block>());
    const auto read = [&] {
        qint64 at = plan.offset;
        quint32 index = 0;
        while (at < plan.length) {
            BlockPtr block = free.take();
            if (!block)
                return;
            const qint64 want = std::min(plan.length - at, kStoredChunk);
            if (readUpTo(in.fd, block->bytes.data(), want, plan.file) != want)
                throw std::runtime_error(
                    QStringLiteral("%1 changed while it was read").arg(plan.file).toStdString());
            at += want;
            if (want <= Backup::kTag)
                damaged();
            block->size = want;
            block->index = index++;
            block->last = at == plan.length;
            if (!toOpen.put(std::move(block)))
                return;
            progress->post(from + (to - from) * double(at) / double(plan.length));
        }
        toOpen.close();
    };
    const auto open = [&] {
        Gcm gcm;
        while (BlockPtr block = toOpen.take()) {
            if (!gcm.open(key, plan.prefix, *block))
                damaged();
            if (!toUnpack.put(std::move(block)))
                return;
        }
        toUnpack.close();
    };
    const auto unpack = [&] {
        while (BlockPtr block = toUnpack.take()) {
            unpacker.take(block->bytes.data(), block->size);
            if (!free.put(std::move(block)))
                return;
        }
        if (!fate.failed)
            unpacker.finish();
    };
    runStages(fate, {&free, &toOpen, &toUnpack}, {read, open, unpack});
}

// Throws WrongPassphrase unless `key` is the one the header's check value was made with.
void checkKey(const QByteArray &key, const OpenPlan &plan) {
    const QByteArray check = Backup::_check(key).toUtf8();
    if (check.size() != plan.check.size() ||
        CRYPTO_memcmp(check.constData(), plan.check.constData(), size_t(check.size())) != 0)
        throw WrongPassphrase();
}

// A backup that cannot be restored is worse than none: the file just written is opened with the
// key it was sealed with, every chunk authenticated and every entry read through, before it
// counts as made. The key is not derived again from the passphrase (that is the slow part of a
// backup); instead the salt and rounds read back must be the ones it was derived with, so that
// a restore deriving it from the header gets the same key.
void checkWritten(const QString &file, const CreatePlan &made, ProgressRelay *progress) {
    try {
        const OpenPlan plan = planOpen(file, readHeader(file));
        if (plan.salt != made.salt || plan.rounds != Backup::kRounds)
            damaged();
        checkKey(made.key, plan);
        Unpacker reader{QString()};
        openBody(plan, made.key, reader, progress, kWritten, 1.0);
        checkIdentity(reader.settings(), plan.header);
    } catch (const std::exception &e) {
        throw std::runtime_error(
            QStringLiteral("The backup did not open again once written, and was removed: %1")
                .arg(QString::fromUtf8(e.what()))
                .toStdString());
    }
}

// ---- apply ----------------------------------------------------------------------------------

const QString kNoted = QStringLiteral("applied");

QStringList notedSteps(const QString &staging) {
    QFile file(staging + QLatin1Char('/') + kNoted);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void noteStep(const QString &staging, const QString &step) {
    QStringList steps = notedSteps(staging);
    steps << step;
    writeSmallFile(staging + QLatin1Char('/') + kNoted, steps.join(QLatin1Char('\n')).toUtf8());
}

// The staged files a restore moves in, listed once before the first of them moves, so that an
// undo knows every file the restore put in place, also those that had nothing to replace.
QStringList stagedFiles(const QString &staging) {
    const QString list = staging + QStringLiteral("/files.list");
    if (exists(list))
        return QString::fromUtf8(readSmallFile(list)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString staged = staging + QStringLiteral("/data/files");
    const QStringList rels = QFileInfo(staged).isDir() ? listFiles(staged) : QStringList();
    writeSmallFile(list, rels.join(QLatin1Char('\n')).toUtf8());
    return rels;
}

// Moves every staged file into the files folder; a file already there goes aside first, so
// that nothing of the device is gone before the restore has opened. Run again after an
// interruption, it finds only what it had not moved yet.
void moveFiles(const QString &staging, const QString &filesDir, const QStringList &rels) {
    const QString staged = staging + QStringLiteral("/data/files/");
    const QString aside = staging + QStringLiteral("/old/files/");
    for (const QString &rel : rels) {
        if (!exists(staged + rel))
            continue;
        const QString live = filesDir + QLatin1Char('/') + rel;
        if (exists(live))
            moveInto(live, aside + rel);
        moveInto(staged + rel, live);
    }
    syncFolder(filesDir);
}

// The undo of moveFiles, from whatever point it reached: each restored file goes back to the
// staging folder and the device's own comes back from aside. Run again after an interruption,
// it finds only what it had not moved back yet.
void unmoveFiles(const QString &staging, const QString &filesDir, const QStringList &rels) {
    const QString staged = staging + QStringLiteral("/data/files/");
    const QString aside = staging + QStringLiteral("/old/files/");
    for (const QString &rel : rels) {
        const QString live = filesDir + QLatin1Char('/') + rel;
        if (!exists(staged + rel) && exists(live))
            moveInto(live, staged + rel);
        if (exists(aside + rel))
            moveInto(aside + rel, live);
    }
    syncFolder(filesDir);
}

// Attachment paths of the staged database under the old device's files folder, pointed into
// this one's. Paths already inside this device's folder are left alone, so running it again
// after an interruption changes nothing.
void rewritePaths(const QString &database, const QString &oldDir, const QString &filesDir) {
    sqlite3 *db = nullptr;
    const QByteArray name = QFile::encodeName(database);
    const auto fail = [&] {
        const QString message = QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        throw std::runtime_error(QStringLiteral("Could not update the restored database: %1")
                                     .arg(message)
                                     .toStdString());
    };
    if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        fail();
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail();
    sqlite3_stmt *select = nullptr, *update = nullptr;
    const auto finalize = [&] {
        sqlite3_finalize(select);
        sqlite3_finalize(update);
        select = update = nullptr;
    };
    if (sqlite3_prepare_v2(db, "SELECT id, file_path FROM messages WHERE file_path IS NOT NULL", -1,
                           &select, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "UPDATE messages SET file_path = ?1 WHERE id = ?2", -1, &update,
                           nullptr) != SQLITE_OK) {
        finalize();
        fail();
    }
    const QString inNew = filesDir + QLatin1Char('/');
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        const auto *idText = reinterpret_cast<const char *>(sqlite3_column_text(select, 0));
        const QString path =
            QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, 1)),
                              sqlite3_column_bytes(select, 1));
        const bool underOld =
            path.startsWith(oldDir) &&
            (path.size() == oldDir.size() || path.at(oldDir.size()) == QLatin1Char('/') ||
             path.at(oldDir.size()) == QLatin1Char('\\'));
        if (!underOld || path.startsWith(inNew))
            continue;
        QStringList parts;
        for (const QString &part :
             path.mid(oldDir.size()).split(QRegularExpression(QStringLiteral("[/\\\\]")))) {
            if (!part.isEmpty() && part != QLatin1String(".."))
                parts << part;
        }
        const QString moved = filesDir + QLatin1Char('/') + parts.join(QLatin1Char('/'));
        const bool there = !parts.isEmpty() && QFileInfo(moved).isFile();
        const QByteArray movedText = moved.toUtf8();
        if (there)
            sqlite3_bind_text(update, 1, movedText.constData(), int(movedText.size()),
                              SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(update, 1);
        sqlite3_bind_text(update, 2, idText, sqlite3_column_bytes(select, 0), SQLITE_TRANSIENT);
        if (sqlite3_step(update) != SQLITE_DONE) {
            finalize();
            fail();
        }
        sqlite3_reset(update);
    }
    finalize();
    if (rc != SQLITE_DONE || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail();
    sqlite3_close_v2(db);
}

const QStringList &journalSuffixes() {
    static const QStringList suffixes{QStringLiteral("-journal"), QStringLiteral("-wal"),
                                      QStringLiteral("-shm")};
    return suffixes;
}

const QStringList &databaseFiles() {
    // The journal files first: once "corvane.db" itself is gone, nothing beside it is live.
    static const QStringList names{QStringLiteral("corvane.db-journal"),
                                   QStringLiteral("corvane.db-wal"),
                                   QStringLiteral("corvane.db-shm"), QStringLiteral("corvane.db")};
    return names;
}

// The device's database goes aside with its journal files, the staged one takes its place.
// The staged one moves alone: a journal that an interrupted rewrite of its paths left beside it
// is folded into it first, as SQLite does when it opens it.
void moveDatabase(const QString &staging, const QString &supportDir) {
    const QString staged = staging + QStringLiteral("/data/corvane.db");
    if (!exists(staged))
        return; // moved in by an attempt that was interrupted before it was noted
    const auto journalled = [&] {
        return std::any_of(journalSuffixes().cbegin(), journalSuffixes().cend(),
                           [&](const QString &suffix) {
                               return suffix != QLatin1String("-shm") && exists(staged + suffix);
                           });
    };
    if (journalled()) {
        checkDatabase(staged);
        if (journalled())
            throw std::runtime_error("The restored database could not be settled");
    }
    QFile::remove(staged + QStringLiteral("-shm"));
    for (const QString &name : databaseFiles()) {
        const QString live = supportDir + QLatin1Char('/') + name;
        if (exists(live))
            moveInto(live, staging + QStringLiteral("/old/") + name);
    }
    moveInto(staged, supportDir + QStringLiteral("/corvane.db"));
    syncFolder(supportDir);
}

// The undo of moveDatabase, from whatever point it reached. Once the restored database is in
// place, every journal file beside it is its own (the device's went aside before it came), and
// those go back with it before the device's own return: a journal of one database must never
// end up beside the other.
void unmoveDatabase(const QString &staging, const QString &supportDir) {
    const QString staged = staging + QStringLiteral("/data/corvane.db");
    const QString live = supportDir + QStringLiteral("/corvane.db");
    if (!exists(staged)) {
        for (const QString &suffix : journalSuffixes()) {
            if (exists(live + suffix))
                moveInto(live + suffix, staged + suffix);
        }
        if (exists(live))
            moveInto(live, staged);
    }
    for (const QString &name : databaseFiles()) {
        const QString aside = staging + QStringLiteral("/old/") + name;
        if (exists(aside))
            moveInto(aside, supportDir + QLatin1Char('/') + name);
    }
    syncFolder(supportDir);
}

QVariantMap settingsToStore(const QJsonObject &backup) {
    QVariantMap out;
    for (auto it = backup.constBegin(); it != backup.constEnd(); ++it) {
        if (Backup::_deviceOnly(it.key()))
            continue;
        const QJsonValue v = it.value();
        if (v.isString()) {
            out.insert(it.key(), v.toString());
        } else if (v.isBool()) {
            out.insert(it.key(), v.toBool());
        } else if (v.isDouble()) {
            const double d = v.toDouble();
            if (d == qint64(d) && std::abs(d) <= 9007199254740992.0)
                out.insert(it.key(), qint64(d));
            else
                out.insert(it.key(), d);
        } else if (v.isArray()) {
            QStringList texts;
            for (const QJsonValue &item : v.toArray()) {
                if (item.isString())
                    texts << item.toString();
            }
            out.insert(it.key(), texts);
        }
    }
    out.insert(QStringLiteral("onboarded"), true);
    return out;
}

// Whether the store holds exactly what a restore of `target` leaves in it (device-only keys
// aside), so that a start after an interrupted one does not write it again.
bool settingsHold(SettingsStore &settings, const QVariantMap &target) {
    for (const QString &key : settings.keys()) {
        if (!Backup::_deviceOnly(key) && !target.contains(key))
            return false;
    }
    for (auto it = target.cbegin(); it != target.cend(); ++it) {
        if (settings.value(it.key()) != QJsonValue::fromVariant(it.value()))
            return false;
    }
    return true;
}

QJsonObject settingsSnapshot(SettingsStore &settings) {
    QJsonObject out;
    for (const QString &key : settings.keys())
        out.insert(key, settings.value(key));
    return out;
}

// Puts the settings back as the snapshot has them, when they are not so already.
void restoreSettings(SettingsStore &settings, const QJsonObject &snapshot) {
    if (settingsSnapshot(settings) == snapshot)
        return;
    QStringList remove;
    for (const QString &key : settings.keys()) {
        if (!snapshot.contains(key))
            remove << key;
    }
    settings.update(snapshot.toVariantMap(), remove);
}

} // namespace

// ---- public -----------------------------------------------------------------------------------

QByteArray Backup::_u32(quint32 value) {
    QByteArray out(4, Qt::Uninitialized);
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (24 - 8 * i)) & 0xff);
    return out;
}

QByteArray Backup::_entryHeader(const QByteArray &name, quint64 size) {
    QByteArray out = _u32(quint32(name.size())) + name;
    for (int i = 0; i < 8; ++i)
        out.append(char((size >> (56 - 8 * i)) & 0xff));
    return out;
}

QByteArray Backup::_aad(bool last) {
    return QByteArray(kChunkLabel) + (last ? '1' : '0');
}

QByteArray Backup::_key(const QByteArray &passphrase, const QByteArray &salt, int rounds) {
    QByteArray key(32, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(passphrase.constData(), int(passphrase.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()),
                          int(salt.size()), rounds, EVP_sha256(), int(key.size()),
                          reinterpret_cast<unsigned char *>(key.data())) != 1)
        throw std::runtime_error("The backup key could not be derived");
    return key;
}

QString Backup::_check(const QByteArray &key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()),
              reinterpret_cast<const unsigned char *>(kCheckLabel), sizeof(kCheckLabel) - 1, mac,
              &length))
        throw std::runtime_error("The backup check could not be made");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(mac), 16).toBase64());
}

bool Backup::_deviceOnly(const QString &key) {
    return key == QLatin1String("folder_shares") || key == QLatin1String("folder_syncs") ||
           key.startsWith(QLatin1String("lock_")) || key.startsWith(QLatin1String("relay_")) ||
           key.startsWith(QLatin1String("web_"));
}

QString Backup::_staging(const QString &supportDir) {
    return supportDir + QStringLiteral("/restore_pending");
}

QString Backup::_workFolder(const QString &supportDir) {
    return supportDir + QStringLiteral("/backup_work");
}

bool Backup::restorePending(const QString &supportDir) {
    return QFileInfo::exists(_staging(supportDir) + QStringLiteral("/ready"));
}

std::function<void(const QString &)> &Backup::stepHook() {
    static std::function<void(const QString &)> hook;
    return hook;
}

QCoro::Task<> Backup::create(QString deviceId, bool includeFiles, QString deviceName,
                             QString outputFile, QString passphrase, Progress progress,
                             std::shared_ptr<Store> store,
                             std::shared_ptr<SettingsStore> settings) {
    auto plan = std::make_shared<CreatePlan>();
    plan->output = QFileInfo(outputFile).absoluteFilePath();
    const QByteArray salt = randomBytes(16);
    plan->salt = salt;
    plan->prefix = randomBytes(8);
    QJsonObject kept;
    for (const QString &key : settings->keys()) {
        if (!_deviceOnly(key))
            kept.insert(key, settings->value(key));
    }
    plan->settings = QJsonDocument(kept).toJson(QJsonDocument::Compact);

    const QString filesDir = store->filesDir();
    // The copy of the database is the whole history in the clear: it is made in a folder of the
    // app's own that only its owner may enter, and a copy that a killed process left there goes
    // at the next start.
    const QString work = _workFolder(QFileInfo(filesDir).path());
    auto making = offLoop([work] {
        const QByteArray folder = QFile::encodeName(work);
        if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
            failOn(QStringLiteral("Could not create the folder"), work);
        struct stat st {};
        if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::chmod(folder.constData(), 0700) != 0)
            failOn(QStringLiteral("Could not create the folder"), work);
        QByteArray pattern = folder + "/backup-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            failOn(QStringLiteral("Could not create a folder in"), work);
        return QFile::decodeName(pattern);
    });
    const QString temp = co_await making;
    std::exception_ptr failure;
    try {
        const QString copy = temp + QStringLiteral("/corvane.db");
        auto copying = store->backupDatabaseTo(copy);
        co_await copying;
        auto keying = offLoop(
            [pass = passphrase.toUtf8(), salt] { return Backup::_key(pass, salt, kRounds); });
        plan->key = co_await keying;

        auto listing = offLoop([plan, copy, filesDir, includeFiles] {
            plan->sources.append({QByteArrayLiteral("corvane.db"), copy});
            plan->size = QFileInfo(copy).size();
            for (const QString &rel : listFiles(filesDir)) {
                if (underFolder(rel, QStringLiteral("shared")) ||
                    underFolder(rel, QStringLiteral("incoming")) ||
                    rel.endsWith(QLatin1String(".part")))
                    continue;
                if (!includeFiles && !underFolder(rel, QStringLiteral("avatars")))
                    continue;
                const QString path = filesDir + QLatin1Char('/') + rel;
                plan->sources.append({(QStringLiteral("files/") + rel).toUtf8(), path});
                plan->size += QFileInfo(path).size();
            }
            step(QStringLiteral("listed"));
        });
        co_await listing;

        QByteArray header = "{";
        const auto add = [&header](const char *key, const QJsonValue &value) {
            if (header.size() > 1)
                header += ',';
            header += jsonText(QString::fromLatin1(key)) + ':' + jsonText(value);
        };
        add("v", 1);
        add("name", deviceName);
        add("id", deviceId);
        add("created", double(QDateTime::currentMSecsSinceEpoch()));
        add("files", includeFiles);
        add("size", double(plan->size));
        add("salt", QString::fromLatin1(salt.toBase64()));
        add("check", _check(plan->key));
        add("rounds", kRounds);
        add("prefix", QString::fromLatin1(plan->prefix.toBase64()));
        add("filesDir", filesDir);
        header += '}';
        plan->header = header;

        ProgressRelay relay(std::move(progress));
        ProgressRelay *relayed = &relay;
        auto writing = offLoop([plan, relayed] {
            writeBackup(*plan, relayed,
                        [&](const QString &written) { checkWritten(written, *plan, relayed); });
        });
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    auto clearing = offLoop([temp] { QDir(temp).removeRecursively(); });
    co_await clearing;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<QJsonObject> Backup::peek(QString file) {
    auto reading = offLoop([file] { return readHeader(file); });
    const Header header = co_await reading;
    co_return header.object;
}

QCoro::Task<> Backup::stageRestore(QString file, QString passphrase, Progress progress,
                                   QString supportDir) {
    const QString staging = _staging(supportDir);
    // Everything that can be told without the passphrase is told before the key is derived.
    auto planning = offLoop([file] { return planOpen(file, readHeader(file)); });
    const OpenPlan plan = co_await planning;
    auto keying =
        offLoop([pass = passphrase.toUtf8(), plan] { return _key(pass, plan.salt, plan.rounds); });
    const QByteArray key = co_await keying;
    checkKey(key, plan);
    if (restorePending(supportDir) && QFileInfo::exists(staging + QLatin1Char('/') + kNoted))
        throw std::runtime_error("A restore is still being applied; restart Tolvia to finish it");

    ProgressRelay relay(std::move(progress));
    ProgressRelay *relayed = &relay;
    auto unpacking = offLoop([plan, key, staging, relayed] {
        // The mark goes first: a kill while the folder is being removed must not leave half a
        // staged restore that looks complete.
        QFile::remove(staging + QStringLiteral("/ready"));
        removeTree(staging);
        if (!QDir().mkpath(staging + QStringLiteral("/data")))
            failOn(QStringLiteral("Could not create the folder"), staging);
        try {
            Unpacker unpacker(staging + QStringLiteral("/data"));
            openBody(plan, key, unpacker, relayed);
            QByteArray settingsText;
            try {
                settingsText = readSmallFile(staging + QStringLiteral("/data/settings.json"));
            } catch (const std::exception &) {
                damaged();
            }
            checkIdentity(settingsText, plan.header);
            checkDatabase(staging + QStringLiteral("/data/corvane.db"));
            writeSmallFile(staging + QStringLiteral("/header.json"),
                           QJsonDocument(plan.header).toJson(QJsonDocument::Compact));
            // What was unpacked is on disk before the marker says it is complete.
            Fd dir(::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY));
            if (dir.fd >= 0)
                ::syncfs(dir.fd);
            writeSmallFile(staging + QStringLiteral("/ready"), "1");
        } catch (...) {
            removeTree(staging);
            throw;
        }
    });
    co_await unpacking;
}

QCoro::Task<bool> Backup::applyPendingRestore(QString supportDir,
                                              std::shared_ptr<SettingsStore> settings) {
    applyFailure().clear();
    try {
        auto applying = _applyPendingRestore(std::move(supportDir), std::move(settings));
        co_return co_await applying;
    } catch (...) {
        applyFailure() = describeCurrentException();
        throw;
    }
}

QString Backup::takeApplyFailure() {
    return std::exchange(applyFailure(), QString());
}

QCoro::Task<bool> Backup::_applyPendingRestore(QString supportDir,
                                               std::shared_ptr<SettingsStore> settings) {
    const QString staging = _staging(supportDir);
    // What an earlier run left: the work folder of a backup that was being made, and a staging
    // folder without its mark (a restore killed while it was unpacked, or one applied or undone
    // whose folder was not removed to the end). Neither holds anything the device still needs.
    auto tidying = offLoop([supportDir, staging] {
        removeTree(_workFolder(supportDir));
        if (exists(staging) && !exists(staging + QStringLiteral("/ready")))
            removeTree(staging);
    });
    co_await tidying;
    if (!restorePending(supportDir))
        co_return false;
    const QString filesDir =
        QDir::cleanPath(QFileInfo(supportDir).absoluteFilePath()) + QStringLiteral("/files");
    const QString snapshotPath = staging + QStringLiteral("/old/settings.json");

    // Until the restored database has opened in its place, the device's own data is only moved
    // aside; any failure before the settings change puts it back.
    std::exception_ptr failure;
    try {
        auto noted = offLoop([staging] { return notedSteps(staging); });
        const QStringList done = co_await noted;
        if (done.contains(QStringLiteral("undo")))
            throw std::runtime_error("An earlier start could not finish the restore");
        auto readingHeader =
            offLoop([staging] { return readJsonObject(staging + QStringLiteral("/header.json")); });
        const QJsonObject header = co_await readingHeader;
        auto readingSettings = offLoop(
            [staging] { return readJsonObject(staging + QStringLiteral("/data/settings.json")); });
        const QVariantMap target = settingsToStore(co_await readingSettings);
        // The settings as they were, for an undo after they have changed; written once, before
        // anything of the device changes.
        const QJsonObject before = settingsSnapshot(*settings);
        auto keeping = offLoop([snapshotPath, before] {
            if (exists(snapshotPath))
                return;
            if (!QDir().mkpath(QFileInfo(snapshotPath).path()))
                failOn(QStringLiteral("Could not create the folder"),
                       QFileInfo(snapshotPath).path());
            writeSmallFile(snapshotPath, QJsonDocument(before).toJson(QJsonDocument::Compact));
        });
        co_await keeping;

        if (!done.contains(QStringLiteral("files"))) {
            auto moving = offLoop([staging, filesDir] {
                if (!QDir().mkpath(filesDir))
                    failOn(QStringLiteral("Could not create the folder"), filesDir);
                moveFiles(staging, filesDir, stagedFiles(staging));
            });
            co_await moving;
            step(QStringLiteral("files"));
            auto noting = offLoop([staging] { noteStep(staging, QStringLiteral("files")); });
            co_await noting;
            step(QStringLiteral("files:noted"));
        }

        // The staged database is changed before it moves, once the files are where its paths
        // will point.
        if (!done.contains(QStringLiteral("paths"))) {
            const QString oldDir = header.value(QStringLiteral("filesDir")).toString();
            if (header.value(QStringLiteral("filesDir")).isString() && oldDir != filesDir) {
                Store::initFactory();
                auto rewriting = offLoop([staging, oldDir, filesDir] {
                    const QString staged = staging + QStringLiteral("/data/corvane.db");
                    if (exists(staged))
                        rewritePaths(staged, oldDir, filesDir);
                });
                co_await rewriting;
            }
            step(QStringLiteral("paths"));
            auto noting = offLoop([staging] { noteStep(staging, QStringLiteral("paths")); });
            co_await noting;
            step(QStringLiteral("paths:noted"));
        }

        if (!done.contains(QStringLiteral("database"))) {
            auto moving = offLoop([staging, supportDir] { moveDatabase(staging, supportDir); });
            co_await moving;
            step(QStringLiteral("database"));
            auto noting = offLoop([staging] { noteStep(staging, QStringLiteral("database")); });
            co_await noting;
            step(QStringLiteral("database:noted"));
        }

        auto opening = offLoop([supportDir] {
            Store::initFactory();
            try {
                checkDatabase(supportDir + QStringLiteral("/corvane.db"));
            } catch (const BackupFormatError &) {
                throw std::runtime_error("The restored database could not be opened");
            }
            step(QStringLiteral("opened"));
        });
        co_await opening;

        // The one change that is not a move: after it the device is the restored one, and only
        // the mark's removal is left. A start after a kill from here on finds the settings as
        // they should be and writes nothing.
        if (!settingsHold(*settings, target)) {
            QStringList remove;
            for (const QString &key : settings->keys()) {
                if (!_deviceOnly(key))
                    remove << key;
            }
            settings->update(target, remove);
        }
        step(QStringLiteral("settings"));
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // The marker goes first: a start after an interrupted clean-up finds nothing to apply,
        // and removes what is left.
        auto clearing = offLoop([staging] {
            if (!QFile::remove(staging + QStringLiteral("/ready")))
                failOn(QStringLiteral("Could not remove"), staging + QStringLiteral("/ready"));
            step(QStringLiteral("committed"));
            removeTree(staging);
        });
        co_await clearing;
        co_return true;
    }

    // Undo, and give the backup up: a restore that failed for a lasting reason would fail at
    // every start, and one that succeeded later would drop what the device received meanwhile.
    QString cause;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        cause = describeCurrentException();
    }
    QString undoError;
    try {
        auto undoing = offLoop([staging, supportDir, filesDir] {
            try {
                noteStep(staging, QStringLiteral("undo"));
            } catch (const std::exception &) {
                // Without the note a start after a kill goes on with the restore instead, which
                // ends whole as well.
            }
            step(QStringLiteral("undo"));
            unmoveDatabase(staging, supportDir);
            unmoveFiles(staging, filesDir,
                        exists(staging + QStringLiteral("/files.list")) ? stagedFiles(staging)
                                                                        : QStringList());
        });
        co_await undoing;
        auto readingSnapshot = offLoop([snapshotPath] {
            return exists(snapshotPath) ? std::optional(readJsonObject(snapshotPath))
                                        : std::optional<QJsonObject>();
        });
        if (const std::optional<QJsonObject> snapshot = co_await readingSnapshot)
            restoreSettings(*settings, *snapshot);
        step(QStringLiteral("undone"));
        auto discarding = offLoop([staging] {
            if (!QFile::remove(staging + QStringLiteral("/ready")))
                failOn(QStringLiteral("Could not remove"), staging + QStringLiteral("/ready"));
            step(QStringLiteral("discarded"));
            removeTree(staging);
        });
        co_await discarding;
    } catch (...) {
        undoError = describeCurrentException();
    }
    if (!undoError.isEmpty())
        throw std::runtime_error(
            QStringLiteral("%1; putting this device back as it was failed too (%2), the next start "
                           "tries again")
                .arg(cause, undoError)
                .toStdString());
    throw std::runtime_error(
        QStringLiteral("%1; this device is as it was before, and the backup can be restored again")
            .arg(cause)
            .toStdString());
}

QCoro::Task<qint64> Backup::filesSize(std::shared_ptr<Store> store) {
    const QString root = store->filesDir();
    auto measuring = offLoop([root] {
        qint64 total = 0;
        for (const QString &rel : listFiles(root))
            total += QFileInfo(root + QLatin1Char('/') + rel).size();
        return total;
    });
    co_return co_await measuring;
}
