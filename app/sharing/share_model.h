#pragma once

// What a share is, as this device keeps it and as other devices describe theirs. Nothing here
// needs the controller or touches the disk, so that the stored form can be read anywhere (the
// settings fuzzer reads it too).
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

// What a device may do with a share, ordered: none < view < add.
enum class ShareLevel { none = 0, view = 1, add = 2 };

QString shareLevelName(ShareLevel level);
// The level of that exact name; none for anything else (other text, null, a number).
ShareLevel parseShareLevel(const QJsonValue &value);
ShareLevel parseShareLevel(const QString &name);

// A stored share list that cannot be read: a value of the wrong type somewhere in it.
class ShareFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reading the stored and wire forms of shares and sync pairs.
namespace share_format {
// Throws ShareFormatError saying what was wrong.
[[noreturn]] void wrong(const QString &what);
// A JSON number that is a whole number a double holds exactly; none for anything else.
std::optional<qint64> wholeNumber(const QJsonValue &value);
} // namespace share_format

// One file of a files share.
struct SharedFileRef {
    QString name;     // as the picker reported it: the name others see
    QString location; // full path on this device
    qint64 size = 0;  // when it was shared
    qint64 mtime = 0; // ms since the epoch, when it was shared
    std::optional<QString> bookmark;

    bool operator==(const SharedFileRef &) const = default;
};

// Device id to level, in the order the ids were first given.
using SharePeople = QList<std::pair<QString, ShareLevel>>;

// One of this device's own shares.
struct FolderShare {
    QString id; // 12 lowercase hex characters, never changes
    QString name;
    QString kind; // "folder" or "files"
    qint64 created = 0;
    std::optional<QString> source; // the shared folder, for folder shares
    std::optional<QString> bookmark;
    QList<SharedFileRef> files;
    ShareLevel everyone = ShareLevel::none;
    SharePeople people;
    bool missing = false; // in memory only: the folder was not there at start

    bool isFolder() const { return kind == QLatin1String("folder"); }
    // The ids in people whose level is not none, in their order.
    QStringList chosen() const;
    ShareLevel personLevel(const QString &peerId) const;
    // The higher of everyone and the peer's own level; a files share never gives add.
    ShareLevel levelFor(const QString &peerId) const;
    bool canAdd(const QString &peerId) const;

    QJsonObject toJson() const;
    // `text` is the element's own JSON text, from which the order of "people" is read (a
    // QJsonObject sorts its keys). Throws ShareFormatError for a value of the wrong type.
    static FolderShare fromJson(const QJsonValue &value, const QByteArray &text = {});

    bool operator==(const FolderShare &) const = default;
};

// The stored list ("folder_shares") of shares, and reading it back. Reading stops at the first
// element that cannot be read: what came before it is in `shares`, and `error` says why.
QByteArray encodeShareList(const QList<std::shared_ptr<FolderShare>> &shares);
struct ShareListReading {
    QList<FolderShare> shares;
    std::optional<QString> error;
};
ShareListReading decodeShareList(const QByteArray &text);

// One entry of a folder listing.
struct ShareEntry {
    QString id;   // folder share: the path below the share's folder; files share: the index
    QString name; // the last component
    bool dir = false;
    qint64 size = 0;
    qint64 mtime = 0;

    QJsonObject toWire() const;
    // None unless the value is an object whose "id" and "name" are text.
    static std::optional<ShareEntry> fromWire(const QJsonValue &value);
    bool operator==(const ShareEntry &) const = default;
};

// A share that another device offers this one, as its GET "/shares" told.
struct RemoteShare {
    QString peerId;
    QString id;
    QString name;
    QString kind = QStringLiteral("folder");
    bool everyone = true;
    std::optional<qint64> count;
    bool writable = false;

    // None for an element that is no share (not an object, or "id" or "name" not text);
    // throws ShareFormatError for a "kind" or "count" of the wrong type, which fails the whole
    // reply.
    static std::optional<RemoteShare> fromWire(const QString &peerId, const QJsonValue &value);
    bool operator==(const RemoteShare &) const = default;
};

// Share ids from other devices become part of file names: only plain ones are taken.
bool isPlainShareId(const QString &id);
