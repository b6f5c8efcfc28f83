#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// One running instance per user session: the first start holds a lock file and listens on a
// local socket, both owner-only in the session's runtime folder; a later start hands its paths
// to it over that socket and ends.
//
// The message on the socket: the tag 0x43565348 ("CVSH") and the payload's length, both 32-bit
// big-endian, then the payload: every path in UTF-8 followed by one NUL byte. The running
// instance answers one byte, 1, once it has taken the paths.
inline constexpr quint32 kForwardedPathsTag = 0x43565348;
inline constexpr int kMaxForwardedBytes = 1 << 20;

// True when another instance runs and took the paths (relative ones made absolute first); false
// when this process is the running instance from now on, or when the hand-over did not work and
// it has to go on as an instance of its own.
bool ForwardToRunningInstance(const QStringList &paths);

// Each path's UTF-8 bytes followed by one NUL.
QByteArray ForwardedPathsPayload(const QStringList &paths);

// Appends the paths of a forwarded payload to PendingSharedPaths: each NUL ends a path, a last
// unterminated one counts too, empty ones are skipped.
void ParseForwardedPaths(const QByteArray &payload);

// Where a forwarded payload goes while the running instance has a receiver for it; without one
// it is parsed into PendingSharedPaths. An empty handler removes it.
void SetForwardedPathsHandler(std::function<void(const QByteArray &payload)> handler);

// The socket and lock of this session (for whoever has to see them).
QString InstanceSocketPath();
QString InstanceLockPath();
