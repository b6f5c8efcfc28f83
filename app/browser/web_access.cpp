#include "web_access.h"

#include "app_controller.h"

WebAccess::WebAccess(AppController &controller) : QObject(&controller), _controller(controller) {}

QCoro::Task<> WebAccess::load() {
    _enabled = _controller.environment().settings->boolean(QStringLiteral("web_enabled")).value_or(false);
    co_return;
}

bool WebAccess::handle(HttpRequest &request) {
    Q_UNUSED(request);
    return false;
}
