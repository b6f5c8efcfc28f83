#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// One running instance per user session: the first start holds a lock file and listens on a
// local socket, both owner-only in the session's runtime folder; a later start hands its paths
// to it over that socket and ends.
//
// On the socket a start sends its payload (every path in UTF-8 followed by one NUL byte) in one
// or more messages of at most kMaxForwardedBytes each: a 32-bit big-endian tag and length, then
// that many bytes. Every message but the last carries kForwardedPieceTag, the last (usually the
// only one) kForwardedPathsTag; a path may be cut between two of them. The running instance
// takes the paths of one hand-over together, once its last message is in, answers one byte, 1,
// and refuses (hangs up on) anything else: another tag, a longer message, or more than
// kMaxHandOverBytes in all.
inline constexpr quint32 kForwardedPathsTag = 0x43565348; // "CVSH"
inline constexpr quint32 kForwardedPieceTag = 0x4356534d; // "CVSM": more follow
inline constexpr int kMaxForwardedBytes = 1 << 20;
inline constexpr qsizetype kMaxHandOverBytes = qsizetype(32) << 20;

enum class StartRole {
    // No other instance runs: this process is the running instance from now on.
    Running,
    // Another instance runs and took the paths (relative ones made absolute first).
    HandedOver,
    // Another instance runs but did not take the paths (too many, or it did not answer). This
    // start must end without a window: a second instance would share the first one's database
    // and settings. Why is written to standard error.
    Refused,
};

StartRole ForwardToRunningInstance(const QStringList &paths);

// The messages of one hand-over of the payload.
QByteArray ForwardedPathsMessages(const QByteArray &payload);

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
