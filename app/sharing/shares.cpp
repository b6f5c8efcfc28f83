#include "shares.h"

#include "app_controller.h"
#include "async.h"
#include "background.h"

#include <QJsonDocument>

namespace {
// Reads a setting that holds a JSON list; an unreadable value is logged and skipped.
QJsonArray readList(AppController &controller, const QString &key, const QString &what) {
    const auto text = controller.environment().settings->string(key);
    if (!text)
        return {};
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        const QString reason = error.error != QJsonParseError::NoError ? error.errorString()
                                                                        : QStringLiteral("not a list");
        controller.log(QStringLiteral("Could not read %1: %2").arg(what, reason));
        return {};
    }
    return doc.array();
}
} // namespace

ShareHub::ShareHub(AppController &controller) : QObject(&controller), _controller(controller) {}

QCoro::Task<> ShareHub::load() {
    _stored = readList(_controller, QStringLiteral("folder_shares"), QStringLiteral("shared folders"));
    co_return;
}

QCoro::Task<> FolderSync::loadSyncs(ShareHub &shares, AppController &controller) {
    Q_UNUSED(shares);
    readList(controller, QStringLiteral("folder_syncs"), QStringLiteral("synced folders"));
    co_return;
}

void ShareHub::_onSharedWithMe(const QString &peerId, const QString &shareName) {
    const QString name = _controller.nameOf(peerId);
    _controller.log(QStringLiteral("%1 shared \"%2\" with you").arg(name, shareName));
    if (_controller.muted.contains(peerId))
        return;
    const QString body =
        QStringLiteral("📁 Shared \"%1\" with you. Open Shared files to see it.").arg(shareName);
    spawn(Background::notify(peerId, name, body));
}
