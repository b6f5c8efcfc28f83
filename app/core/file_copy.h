#pragma once

#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

// Copies the file at `from` to a new file at `to` (replacing one that is there) in the cheapest
// way the file system offers: a shared-extent clone where it can make one (Btrfs, XFS), else a
// copy inside the kernel, else reading and writing. The copy gets the source's permission bits.
// On failure the partial target is removed and `error`, when given, says what went wrong.
// Blocks: call it off the event loop.
bool copyFileFast(const QString &from, const QString &to, QString *error = nullptr);

// Makes the names just made or replaced in the folder survive a crash, as a file's own sync does
// for its content. Best effort: a folder that cannot be opened is left as it is.
void syncFolder(const QString &folder);

// A copy that is read while it is made: how far it has got, and whether it failed. The copy
// tells it on its thread; readers on other threads wait for the bytes they need.
class GrowingFile {
public:
    explicit GrowingFile(qint64 total) : _total(total) {}
    qint64 total() const { return _total; }
    // Blocks until the first `end` bytes are copied. False when the copy failed, or when `stop`
    // (asked now and then while it waits) says to give up.
    bool waitFor(qint64 end, const std::function<bool()> &stop);
    void advance(qint64 copied);
    void fail(const QString &error);
    QString error() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable _grown;
    const qint64 _total;
    qint64 _copied = 0;
    std::optional<QString> _error;
};

// Copies the first growth.total() bytes of `from` into `to`, which exists already, telling
// `growth` after each step, so that a reader of `to` can follow the copy. A source that is
// shorter fails. On failure `growth` hears why; the caller removes `to`. Blocks: call it off the
// event loop.
bool copyFileGrowing(const QString &from, const QString &to, GrowingFile &growth);
