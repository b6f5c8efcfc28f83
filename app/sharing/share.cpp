#include "share.h"

#include "background.h"
#include "method_channel.h"

#include <QFileInfo>

const QString ShareInbox::kChannel = QStringLiteral("corvane/share");

namespace {
std::shared_ptr<SharedPayload> pending;
std::function<void(std::shared_ptr<SharedPayload>)> opener;

QCoro::Task<QVariant> answerHost(QString method, QVariant argument) {
    if (method != QLatin1String("shared"))
        co_return QVariant();
    std::shared_ptr<SharedPayload> payload;
    if (argument.typeId() == QMetaType::QVariantMap) {
        const QVariant paths = argument.toMap().value(QStringLiteral("paths"));
        if (paths.isValid() && paths.typeId() != QMetaType::QVariantList &&
            paths.typeId() != QMetaType::QStringList)
            throw MethodChannelError(QStringLiteral("error"),
                                     QStringLiteral("shared paths must be a list"));
        QStringList texts;
        for (const QVariant &path : paths.toList())
            if (path.typeId() == QMetaType::QString)
                texts.append(path.toString());
        auto found = std::make_shared<SharedPayload>(SharedPayload::fromPaths(texts));
        if (!found->items.isEmpty())
            payload = found;
    }
    if (!payload)
        payload = co_await ShareInbox::take();
    if (payload && opener)
        opener(payload);
    co_return QVariant();
}
} // namespace

SharedPayload SharedPayload::fromPaths(const QStringList &paths) {
    SharedPayload payload;
    for (const auto &path : paths) {
        const QFileInfo info(path);
        if (info.isFile())
            payload.items.append({info.absoluteFilePath()});
    }
    return payload;
}

void ShareInbox::launchedWith(const QStringList &arguments) {
    if (arguments.isEmpty())
        return;
    auto payload = std::make_shared<SharedPayload>(SharedPayload::fromPaths(arguments));
    if (!payload->items.isEmpty())
        pending = payload;
}

QCoro::Task<std::shared_ptr<SharedPayload>> ShareInbox::take() {
    auto payload = std::move(pending);
    pending.reset();
    co_return payload;
}

void ShareInbox::listen(std::function<void(std::shared_ptr<SharedPayload>)> open) {
    opener = std::move(open);
    MethodChannel(kChannel, Background::messenger()).setMethodCallHandler(answerHost);
}

QCoro::Task<qint64> ShareInbox::copy(QString id, QString dest) {
    const MethodChannel share(kChannel, Background::messenger());
    const QVariantMap argument{{QStringLiteral("id"), id}, {QStringLiteral("dest"), dest}};
    const QString method = QStringLiteral("copy");
    const QVariant answer = co_await share.invokeMethod(method, argument);
    if (answer.typeId() != QMetaType::Int && answer.typeId() != QMetaType::LongLong)
        throw std::runtime_error("The host did not copy the shared item");
    co_return answer.toLongLong();
}
