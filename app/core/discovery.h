#pragma once

#include "models.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class DnsSdBackend;
class DnsSdBrowser;
class DnsSdRegistration;
struct DnsSdEvent;
struct DnsSdService;
struct DnsSdServiceInfo;
class QTimer;

// A device seen by discovery, whose key was checked against its id.
struct Peer {
    bool relay = false;
    QString id;
    std::optional<QString> avatarVersion;
    QByteArray publicKey;
    QString name;
    QString host;
    int port = 0;

    // host:port, an IPv6 host in square brackets.
    QString address() const;

    bool operator==(const Peer &) const = default;
};

// Nearby devices over DNS-SD: advertises this device as "_corvane._tcp", browses for the others
// and keeps a Peer for each one it could resolve. When the DNS-SD service fails or goes away the
// failure is reported and everything is tried again every retryMs, so the rest of the app keeps
// working on stored contacts meanwhile.
class LanDiscovery : public QObject {
    Q_OBJECT
public:
    using LogFn = std::function<void(const QString &)>;

    static inline const QString serviceType = QStringLiteral("_corvane._tcp");

    // Without a backend, starting reports that DNS-SD is not available.
    LanDiscovery(LogFn log, QString avatarVersion, QString id, QString encodedPublicKey,
                 QString name, std::unique_ptr<DnsSdBackend> backend = nullptr,
                 QObject *parent = nullptr);
    ~LanDiscovery() override;

    QCoro::Task<> start(int port, bool advertise);
    QCoro::Task<> setAdvertising(bool on);
    QCoro::Task<> rename(QString name);
    QCoro::Task<> setAvatar(QString version);
    QCoro::Task<> setRelay(bool on);
    // After a failure of the DNS-SD service, tries it again now rather than at the next retry
    // (the user has started the daemon); nothing while it works or an attempt is under way.
    void retryNow();
    // Whether an attempt to bring the failed service back is under way.
    bool retrying() const { return _recovering; }

    // All peers, sorted by lower-case name.
    QList<Peer> peers() const;
    // The first peer, in the order they were added, with this id.
    std::optional<Peer> peerById(const QString &id) const;

    // The name this device advertises under: "<name> · <first four characters of the id>",
    // the name shortened so that the whole fits in one DNS label.
    QString instanceName() const;
    // The TXT entries of this device's record, in their order.
    QList<QPair<QByteArray, QByteArray>> txtRecord() const;

    QString avatarVersion;
    QString id;
    QString encodedPublicKey;
    QString name;
    int port = 0;
    OrderedMap<QString, Peer> peerMap; // instance name to peer, in the order they were added
    std::function<void(const Peer &)> onPeerSeen;
    QString status = QStringLiteral("Starting");
    std::optional<QString> error;
    bool advertising = false;
    bool relay = false;
    int retryMs = 5000; // between attempts after a failure of the DNS-SD service
    // When the last attempt to bring the service back ended with it still failing; null while
    // it works, and after a failure until the first attempt.
    QDateTime failedAgainAt;

signals:
    void changed();
    void _advertisementSettled();

private:
    QCoro::Task<> _startSteps();
    QCoro::Task<> _advertise();
    QCoro::Task<bool> _refreshAdvertisement(bool restart);
    QCoro::Task<> _recover(bool asked);
    void _browse();
    void _onEvent(const DnsSdEvent &event);
    void _addResolved(const DnsSdService &service);
    void _onError(const QString &error);
    void _onServiceFailure(const QString &error);
    void _dropAdvertisement();
    void _dropBrowser();
    void _doom(QObject *object);
    QString _ownName() const;
    void _log(const QString &text) const;

    LogFn _logFn;
    std::unique_ptr<DnsSdBackend> _backend;
    DnsSdRegistration *_advertisement = nullptr;
    DnsSdBrowser *_browser = nullptr;
    QList<QPointer<QObject>> _doomed;
    QSet<QString> _reportedNoKey;
    QTimer *_retryTimer = nullptr;
    bool _started = false;
    bool _failed = false;     // the DNS-SD service failed; an attempt to recover is due
    bool _attempting = false; // such an attempt is under way
    bool _recovering = false; // and the user asked for it
    bool _refreshing = false;
    bool _refreshAgain = false;
    bool _restartAgain = false;
};
