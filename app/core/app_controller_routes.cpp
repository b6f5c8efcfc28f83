// The route table of the device server.
#include "app_controller.h"

#include "browser/web_access.h"

namespace {
QJsonObject errorBody(const QString &reason) { return {{QStringLiteral("error"), reason}}; }
} // namespace

QJsonObject AppController::deviceInfo() const {
    return QJsonObject{{QStringLiteral("app"), QStringLiteral("corvane")},
                       {QStringLiteral("id"), selfId()},
                       {QStringLiteral("name"), selfName()},
                       {QStringLiteral("pk"), identity->keys->encodedPublicKey()},
                       {QStringLiteral("av"), avatarVersion()}};
}

QCoro::Task<> AppController::_onRequest(std::shared_ptr<HttpRequest> request) {
    if (web().handle(*request))
        co_return;
    const QByteArray method = request->method();
    const QString path = request->path();
    if (method == "GET" && path == QLatin1String("/")) {
        const QJsonObject info = deviceInfo();
        co_await _reply(request, 200, info);
        co_return;
    }
    const auto sender = _sender(*request);
    if (!sender) {
        const QJsonObject body = errorBody(QStringLiteral("missing or wrong key"));
        co_await _reply(request, 400, body);
        co_return;
    }
    bool refused = false;
    QString reason;
    try {
        // The peer routes (messages, files, sync, relay, shares) join this table as they are
        // built; until then every other path is unknown.
        const QJsonObject body = errorBody(QStringLiteral("not found"));
        co_await _reply(request, 404, body);
    } catch (const SecurityException &e) {
        refused = true;
        reason = e.message;
    }
    if (refused) {
        log(QStringLiteral("Refused data claiming to be from %1: %2").arg(sender->name, reason));
        const QJsonObject body = errorBody(QStringLiteral("could not decrypt"));
        co_await _reply(request, 403, body);
    }
}

QCoro::Task<> AppController::_onUpgrade(std::shared_ptr<HttpRequest> request) {
    auto &response = request->response();
    const auto sender = _sender(*request);
    if (!sender) {
        response.setStatus(400);
        response.setContentLength(0);
        co_await response.close();
        co_return;
    }
    // Calls are not built yet, so nothing takes a signalling channel.
    const QJsonObject body = errorBody(QStringLiteral("calls are not available"));
    co_await _reply(request, 503, body);
}
