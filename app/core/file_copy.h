#pragma once

#include <QString>

// Copies the file at `from` to a new file at `to` (replacing one that is there) in the cheapest
// way the file system offers: a shared-extent clone where it can make one (Btrfs, XFS), else a
// copy inside the kernel, else reading and writing. The copy gets the source's permission bits.
// On failure the partial target is removed and `error`, when given, says what went wrong.
// Blocks: call it off the event loop.
bool copyFileFast(const QString &from, const QString &to, QString *error = nullptr);
