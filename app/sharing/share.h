#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// One file shared into the app.
struct SharedItem {
    QString path;
};

// What was shared into the app: files and an optional text.
struct SharedPayload {
    QList<SharedItem> items;
    std::optional<QString> text;

    // The regular files among the paths, in order; anything else is left out.
    static SharedPayload fromPaths(const QStringList &paths);
};

// Files handed to the app at launch, kept until the app root takes them, and files the host
// shares into the running app on the channel "corvane/share".
class ShareInbox {
public:
    static const QString kChannel; // "corvane/share"

    static void launchedWith(const QStringList &arguments);
    static QCoro::Task<std::shared_ptr<SharedPayload>> take();

    // Installs the app's handler of "corvane/share" on the messenger attached to Background; a
    // later call replaces it. "shared" {"paths": [...]} gives open the regular files among the
    // paths, or, when there are none, the payload kept from the launch; it is answered null
    // either way, so that the host does not offer the same paths again. A "paths" that is not a
    // list is answered with an error. Any other method is answered null.
    static void listen(std::function<void(std::shared_ptr<SharedPayload>)> open);
    // Asks the host to write an item only it holds to dest; fails unless the host answers an
    // integer.
    static QCoro::Task<qint64> copy(QString id, QString dest);
};
