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
