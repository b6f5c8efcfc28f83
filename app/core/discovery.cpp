#include "discovery.h"

#include <algorithm>

LanDiscovery::LanDiscovery(LogFn log, QString avatarVersion, QString id, QString encodedPublicKey,
                           QString name, QObject *parent)
    : QObject(parent), avatarVersion(std::move(avatarVersion)), id(std::move(id)),
      encodedPublicKey(std::move(encodedPublicKey)), name(std::move(name)), _log(std::move(log)) {}

QCoro::Task<> LanDiscovery::start(int port, bool advertise) {
    this->port = port;
    advertising = advertise;
    _onError(QStringLiteral("DNS-SD is not available in this build"));
    co_return;
}

QCoro::Task<> LanDiscovery::setAdvertising(bool on) {
    if (on == advertising)
        co_return;
    advertising = on;
    emit changed();
}

QCoro::Task<> LanDiscovery::rename(QString name) {
    this->name = std::move(name);
    co_return;
}

QCoro::Task<> LanDiscovery::setAvatar(QString version) {
    avatarVersion = std::move(version);
    co_return;
}

QCoro::Task<> LanDiscovery::setRelay(bool on) {
    relay = on;
    co_return;
}

QList<Peer> LanDiscovery::peers() const {
    QList<Peer> out;
    for (const auto &entry : peerMap)
        out << entry.second;
    std::stable_sort(out.begin(), out.end(),
                     [](const Peer &a, const Peer &b) { return a.name.toLower() < b.name.toLower(); });
    return out;
}

std::optional<Peer> LanDiscovery::peerById(const QString &id) const {
    for (const auto &entry : peerMap) {
        if (entry.second.id == id)
            return entry.second;
    }
    return std::nullopt;
}

void LanDiscovery::_onError(const QString &error) {
    this->error = error;
    status = QStringLiteral("Discovery failed");
    if (_log)
        _log(QStringLiteral("Discovery error: ") + error);
    emit changed();
}
