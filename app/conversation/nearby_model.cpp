/*
 * Keeps a list of nearby devices in step with the controller and its discovery object. Changes of
 * contacts, of discovery and of messages with a listed device all lead to refresh, which builds
 * the complete set of rows anew and passes it to the base class through apply. The discovery
 * object can appear or be replaced after the controller is set, so follow moves the subscription
 * over whenever the controller reports a change.
 */
#include "nearby_model.h"

#include "app_controller.h"
#include "display_format.h"

#include <algorithm>

NearbyModel::NearbyModel(QObject *parent) : KeyedListModel(parent) {}

QHash<int, QByteArray> NearbyModel::roleNames() const {
    return {{IdRole, "deviceId"},
            {NameRole, "name"},
            {HostRole, "host"},
            {PortRole, "port"},
            {RelayRole, "relay"},
            {KnownRole, "known"},
            {AvatarVersionRole, "avatarVersion"}};
}

void NearbyModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (controller) {
        connect(controller, &AppController::contactChanged, this, &NearbyModel::refresh);
        connect(controller, &AppController::loaded, this, &NearbyModel::refresh);
        connect(controller, &AppController::messageAdded, this, [this](const QString &conv) {
            // A new message can only affect whether a listed device is known, so conversations
            // without a row are passed over.
            if (rowOf(conv) >= 0)
                refresh();
        });
        // Discovery is made during start-up.
        connect(controller, &AppController::changed, this, &NearbyModel::follow);
    }
    follow();
    // Needed besides follow, which returns early when the discovery object is the same, for
    // instance null before and after.
    refresh();
    emit controllerChanged();
}

void NearbyModel::follow() {
    LanDiscovery *discovery = _controller ? _controller->discovery : nullptr;
    if (discovery == _discovery)
        return;
    if (_discovery)
        disconnect(_discovery, nullptr, this, nullptr);
    _discovery = discovery;
    if (discovery)
        connect(discovery, &LanDiscovery::changed, this, &NearbyModel::refresh);
    refresh();
}

void NearbyModel::refresh() {
    QList<Peer> peers = _controller ? _controller->peersHere() : QList<Peer>();
    // Names that differ only in case compare equal; the stable sort leaves them in the order
    // peersHere gave.
    std::stable_sort(peers.begin(), peers.end(), [](const Peer &a, const Peer &b) {
        return a.name.toLower() < b.name.toLower();
    });
    QStringList keys;
    QHash<QString, Values> rows;
    for (const Peer &peer : peers) {
        // Keys must be unique: of several peers with one id, the first in sorted order gives the
        // row.
        if (rows.contains(peer.id))
            continue;
        keys.append(peer.id);
        rows.insert(peer.id, {{IdRole, peer.id},
                              {NameRole, shownName(peer.name)},
                              {HostRole, peer.host},
                              {PortRole, peer.port},
                              {RelayRole, peer.relay},
                              {KnownRole, !_controller->thread(peer.id).isEmpty()},
                              {AvatarVersionRole, peer.avatarVersion.value_or(QString())}});
    }
    apply(keys, rows);
}
