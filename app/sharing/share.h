#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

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
};

// Files handed to the app at launch, kept until the app root takes them.
class ShareInbox {
public:
    static void launchedWith(const QStringList &arguments);
    static QCoro::Task<std::shared_ptr<SharedPayload>> take();
};
