#include "share.h"

#include <QFileInfo>

namespace {
std::shared_ptr<SharedPayload> pending;
} // namespace

void ShareInbox::launchedWith(const QStringList &arguments) {
    if (arguments.isEmpty())
        return;
    auto payload = std::make_shared<SharedPayload>();
    for (const auto &argument : arguments) {
        const QFileInfo info(argument);
        if (info.isFile())
            payload->items.append({info.absoluteFilePath()});
    }
    if (!payload->items.isEmpty())
        pending = payload;
}

QCoro::Task<std::shared_ptr<SharedPayload>> ShareInbox::take() {
    auto payload = std::move(pending);
    pending.reset();
    co_return payload;
}
