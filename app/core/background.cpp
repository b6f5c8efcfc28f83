#include "background.h"

namespace {
Background::Handlers installed;
bool serviceRunning = false;
Background::Host host;
QString state = QStringLiteral("resumed");
} // namespace

void Background::setHost(Host value) { host = std::move(value); }

void Background::setLifecycle(const QString &value) { state = value; }

QString Background::lifecycle() { return state; }

bool Background::appVisible() { return state == QLatin1String("resumed"); }

QCoro::Task<> Background::_notice(QString method, QVariant argument) {
    if (!host)
        co_return;
    const Host call = host;
    co_await call(method, argument);
}

QCoro::Task<> Background::notify(QString conversation, QString title, QString body) {
    const QVariantMap argument{{QStringLiteral("conversation"), conversation},
                               {QStringLiteral("title"), title},
                               {QStringLiteral("body"), body}};
    co_await _notice(QStringLiteral("notify"), argument);
}

QCoro::Task<> Background::cancel(QString conversation) {
    const QVariantMap argument{{QStringLiteral("conversation"), conversation}};
    co_await _notice(QStringLiteral("cancel"), argument);
}

void Background::setHandlers(std::function<void()> endCall,
                             std::function<void(const QString &)> open,
                             std::function<void()> serviceStopped) {
    installed = {std::move(endCall), std::move(open), std::move(serviceStopped)};
}

const Background::Handlers &Background::handlers() { return installed; }

QCoro::Task<> Background::start(bool microphone) {
    Q_UNUSED(microphone);
    serviceRunning = true;
    co_return;
}

void Background::stop() { serviceRunning = false; }

bool Background::running() { return serviceRunning; }
