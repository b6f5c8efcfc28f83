/*
 * Copies files in two ways: copyFileFast() in one go, and copyFileGrowing() in steps that it
 * announces through a GrowingFile, so other threads can read the target meanwhile. Both prefer
 * copying inside the kernel and fall back to reading and writing. Failure texts are made from
 * errno, so nothing that may change it can come between a failing call and fail(). In GrowingFile
 * one mutex guards progress and error, and the copying thread wakes the waiters after changing
 * either.
 */
#include "file_copy.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace {

// Closes a descriptor when the copy ends, however it ends.
struct Descriptor {
    // -1 means nothing to close. An explicit close first swaps this value in, so that the
    // destructor does not close the same number again after another thread may have been given it.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// write() may take fewer bytes than asked, so the rest is offered again until none is left.
bool writeAll(int fd, const char *data, ssize_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, size_t(n));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        n -= written;
    }
    return true;
}

// Reads and writes through a buffer from the current offsets on.
bool plainCopy(int in, int out) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        if (!writeAll(out, buffer.data(), got))
            return false;
    }
}

bool copyContent(int in, int out) {
#if defined(__linux__) && defined(FICLONE)
    // A clone covers the whole file in one call. Whatever the reason it is refused for, the next
    // way is tried.
    if (::ioctl(out, FICLONE, in) == 0)
        return true;
#endif
#if defined(__linux__)
    // In the kernel, in large steps; a file system that cannot (another device, an old kernel,
    // a special file) says so on the first step, before anything was written.
    bool first = true;
    for (;;) {
        // With null offsets the kernel moves both descriptors' own positions, so the next step, or
        // plainCopy(), goes on where this one ended. The size is an upper limit of 1 GiB; fewer
        // bytes may be copied.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n > 0) {
            first = false;
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        // These errors mean that this way is not available here. Others, such as a full disk, end
        // the copy at once.
        if (first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                      errno == EBADF || errno == EPERM))
            break;
        return false;
    }
#endif
    return plainCopy(in, out);
}

} // namespace

bool copyFileFast(const QString &from, const QString &to, QString *error) {
    const auto fail = [&](const QString &what) {
        if (error)
            *error = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    };
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    Descriptor in{::open(source.constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        return fail(QStringLiteral("cannot open %1").arg(from));
    struct stat info {};
    if (::fstat(in.fd, &info) != 0)
        return fail(QStringLiteral("cannot read %1").arg(from));
    // Opening a folder for reading succeeds, so it is refused here. No call has failed at this
    // point, hence errno is set by hand to give fail() a reason.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return fail(QStringLiteral("%1 is not a file").arg(from));
    }
    ::unlink(target.constData());
    // The old name is removed first and O_EXCL insists on a new file, so other hard links to the
    // old target, and readers that have it open, keep their content. The mask drops the
    // set-user-ID, set-group-ID and sticky bits; the process's umask still applies.
    Descriptor out{
        ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777)};
    if (out.fd < 0)
        return fail(QStringLiteral("cannot create %1").arg(to));
    // Some file systems report a failed write only on close, so its result counts as part of the
    // copy.
    if (!copyContent(in.fd, out.fd) || ::close(std::exchange(out.fd, -1)) != 0) {
        // unlink() may overwrite errno, which must still name the first failure.
        const int cause = errno;
        ::unlink(target.constData());
        errno = cause;
        return fail(QStringLiteral("cannot copy %1 to %2").arg(from, to));
    }
    return true;
}

// A failure is looked at first, so after one even bytes already copied give false. `end` is capped
// at the total: with a total of 10, waiting for 12 ends at 10. `stop` is called with the mutex
// held and so must not call back into this object.
bool GrowingFile::waitFor(qint64 end, const std::function<bool()> &stop) {
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_error)
            return false;
        if (_copied >= std::min(end, _total))
            return true;
        if (stop && stop())
            return false;
        // Woken by every step of the copy; the time-out only lets `stop` be asked again.
        _grown.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// `copied` is the count from the start of the file, not the size of the last step.
void GrowingFile::advance(qint64 copied) {
    {
        std::lock_guard lock(_mutex);
        _copied = copied;
    }
    _grown.notify_all();
}

void GrowingFile::fail(const QString &error) {
    {
        std::lock_guard lock(_mutex);
        _error = error;
    }
    _grown.notify_all();
}

QString GrowingFile::error() const {
    std::lock_guard lock(_mutex);
    return _error.value_or(QString());
}

bool copyFileGrowing(const QString &from, const QString &to, GrowingFile &growth) {
    const auto fail = [&](const QString &what) {
        growth.fail(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    Descriptor in{::open(source.constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        return fail(QStringLiteral("cannot open %1").arg(from));
    // Neither created nor truncated: the file is written over from its start, and readers that
    // have it open keep seeing the same file.
    Descriptor out{::open(target.constData(), O_WRONLY | O_CLOEXEC)};
    if (out.fd < 0)
        return fail(QStringLiteral("cannot open %1").arg(to));
    // Steps small enough that the reader following the copy seldom waits for one, large
    // enough that telling it costs nothing.
    constexpr qint64 kStep = 4 << 20;
    const qint64 total = growth.total();
    qint64 copied = 0;
    bool inKernel = true;
    std::vector<char> buffer;
    while (copied < total) {
        // A total of 10 MiB goes in steps of at most 4, 4 and 2 MiB.
        const qint64 want = std::min(kStep, total - copied);
        ssize_t n = -1;
#if defined(__linux__)
        if (inKernel) {
            n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t(want), 0);
            // The switch to the buffer is made only while nothing has been copied; `continue` then
            // repeats the same step that way.
            if (n < 0 && copied == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                 errno == EBADF || errno == EPERM)) {
                inKernel = false;
                continue;
            }
        }
#else
        inKernel = false;
#endif
        if (!inKernel) {
            buffer.resize(size_t(kStep));
            n = ::read(in.fd, buffer.data(), size_t(want));
            if (n > 0 && !writeAll(out.fd, buffer.data(), n))
                return fail(QStringLiteral("cannot write %1").arg(to));
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("cannot copy %1 to %2").arg(from, to));
        }
        // The end of the source is no error to the kernel, so errno is set here. Without this
        // check the loop would go on forever without progress.
        if (n == 0) {
            errno = ENODATA;
            return fail(QStringLiteral("%1 became shorter while it was copied").arg(from));
        }
        copied += n;
        // Told only after the bytes are written, so a waiter that is let through finds them in the
        // file.
        growth.advance(copied);
    }
    // Readers may have been told of every byte by now; a failure here still makes later waits
    // return false.
    if (::close(std::exchange(out.fd, -1)) != 0)
        return fail(QStringLiteral("cannot write %1").arg(to));
    return true;
}

void syncFolder(const QString &folder) {
    // O_DIRECTORY makes the open fail for a path that is not a folder, and nothing is synced then.
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
