#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// One thing shared into the app: a file the app can read, or an item only the host holds (no
// path), which must be copied with ShareInbox::copy before use.
struct SharedItem {
    QString id;   // within its payload
    QString name; // display and file name
    std::optional<qint64> size;
    std::optional<QString> mime;
    std::optional<QString> path;

    bool isImage() const { return mime && mime->startsWith(QLatin1String("image/")); }
    bool isVideo() const { return mime && mime->startsWith(QLatin1String("video/")); }
};

// A value of the wrong type in what the host sent. The channel answers it as an error.
class SharedFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one delivery into the app carries: items in arrival order and an optional trimmed text;
// never neither, except a payload made from paths that named no regular file.
struct SharedPayload {
    QList<SharedItem> items;
    std::optional<QString> text;

    // The regular files among the paths (links followed), in order, each its own item.
    static SharedPayload fromPaths(const QStringList &paths);
    // A decoded channel value: none when it is no map or carries nothing usable. Throws
    // SharedFormatError for a value of the wrong type under a known key.
    static std::optional<SharedPayload> fromMap(const QVariant &value);
};
Q_DECLARE_METATYPE(std::shared_ptr<const SharedPayload>)

// Where files and text that the system hands to the app come in: the launch arguments, kept
// until the app root takes them, and the host's calls on the channel "corvane/share".
class ShareInbox {
public:
    static const QString kChannel; // "corvane/share"

    static void launchedWith(const QStringList &arguments);
    // The payload kept from the launch, once; none afterwards.
    static QCoro::Task<std::shared_ptr<SharedPayload>> take();

    // Installs the app's handler of "corvane/share" on the messenger attached to Background; a
    // later call replaces it. "shared" opens what it carries or, when that is nothing usable,
    // the payload kept from the launch; it is answered null either way, so that the host does
    // not offer the same paths again. A value of the wrong type is answered with an error. Any
    // other method is answered null.
    static void listen(std::function<void(std::shared_ptr<SharedPayload>)> open);
    // Asks the host to write an item only it holds to dest; fails unless the host answers an
    // integer.
    static QCoro::Task<qint64> copy(QString id, QString dest);
};
