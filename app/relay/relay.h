#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

class AppController;
struct Peer;

enum class RelayMode { off, everyone, chosen };

// Holding messages for devices that are away. Relaying is not built yet: the hub is always off,
// holds nothing, and offers no relay for an unreachable peer, so such deliveries stay pending.
class RelayHub : public QObject {
    Q_OBJECT
public:
    explicit RelayHub(AppController &controller);

    QCoro::Task<> load();
    RelayMode mode() const { return _mode; }
    QCoro::Task<> tick();
    QCoro::Task<> checkHeld();
    QCoro::Task<> deliverTo(Peer peer);

signals:
    void changed();

private:
    AppController &_controller;
    RelayMode _mode = RelayMode::off;
};
