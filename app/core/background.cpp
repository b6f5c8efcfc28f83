#include "background.h"

namespace {
Background::Handlers installed;
bool serviceRunning = false;
} // namespace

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
