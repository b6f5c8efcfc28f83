#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

// A device seen by discovery.
struct Peer {
    QString id;
    QString name;
    QString host;
    int port = 0;
    QByteArray publicKey;
    std::optional<QString> avatarVersion;
    bool relay = false;

    QString address() const { return host + QLatin1Char(':') + QString::number(port); }
};

// Nearby devices found by DNS-SD. This build has no DNS-SD client yet: starting records that
// failure (status "Discovery failed") and the peer list stays empty, so the rest of the app runs
// on stored contacts alone.
class LanDiscovery : public QObject {
    Q_OBJECT
public:
    using LogFn = std::function<void(const QString &)>;

    LanDiscovery(LogFn log, QString avatarVersion, QString id, QString encodedPublicKey,
                 QString name, QObject *parent = nullptr);

    QCoro::Task<> start(int port, bool advertise);
    QCoro::Task<> setAdvertising(bool on);
    QCoro::Task<> rename(QString name);
    QCoro::Task<> setAvatar(QString version);
    QCoro::Task<> setRelay(bool on);

    QList<Peer> peers() const;
    std::optional<Peer> peerById(const QString &id) const;

    QString avatarVersion;
    QString id;
    QString encodedPublicKey;
    QString name;
    int port = 0;
    QList<QPair<QString, Peer>> peerMap; // instance name to peer, in the order they were added
    std::function<void(const Peer &)> onPeerSeen;
    QString status = QStringLiteral("Starting");
    std::optional<QString> error;
    bool advertising = false;
    bool relay = false;

signals:
    void changed();

private:
    void _onError(const QString &error);

    LogFn _log;
};
