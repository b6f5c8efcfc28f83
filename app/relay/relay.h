#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

class AppController;
struct Peer;
struct Message;
struct Sender;
struct Group;

// The admission type under which a relay is asked to hold an item.
QString relayTypeOf(const Message &message);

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
    // Offers an item for an unreachable peer to the relays; the id of the relay that took it,
    // or none. Without relaying nobody takes it.
    QCoro::Task<std::optional<QString>> handOff(std::shared_ptr<Message> message, Sender peer,
                                                std::optional<Group> group);

signals:
    void changed();

private:
    AppController &_controller;
    RelayMode _mode = RelayMode::off;
};
