#include "relay.h"

#include "app_controller.h"

RelayHub::RelayHub(AppController &controller) : QObject(&controller), _controller(controller) {}

QCoro::Task<> RelayHub::load() { co_return; }

QCoro::Task<> RelayHub::tick() { co_return; }

QCoro::Task<> RelayHub::checkHeld() { co_return; }

QCoro::Task<> RelayHub::deliverTo(Peer peer) {
    Q_UNUSED(peer);
    co_return;
}

QCoro::Task<std::optional<QString>> RelayHub::handOff(std::shared_ptr<Message> message,
                                                      Sender peer, std::optional<Group> group) {
    Q_UNUSED(message);
    Q_UNUSED(peer);
    Q_UNUSED(group);
    co_return std::nullopt;
}

QString relayTypeOf(const Message &message) {
    if (!message.isFile())
        return QStringLiteral("text");
    if (message.isImage())
        return QStringLiteral("photo");
    if (message.isVideo())
        return QStringLiteral("video");
    if (message.kindOfFile().value_or(QString()).startsWith(QLatin1String("audio/")))
        return QStringLiteral("voice");
    return QStringLiteral("file");
}
