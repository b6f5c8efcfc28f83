#pragma once

// DNS-SD inside one process: several devices publish into one FakeDnsSdNetwork and browse it,
// with events delivered from the event loop as a daemon would. Tests can also put services on
// the network by hand and stop a device's "daemon".

#include "dnssd.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class FakeDnsSdBackend;

class FakeDnsSdNetwork : public QObject {
    Q_OBJECT
public:
    struct Service {
        QString name;
        QString type;
        int port = 0;
        DnsSdTxt txt;
        QStringList addresses;
        QString hostName;
        QString owner; // label of the publishing device; empty when put there by hand

        bool operator==(const Service &) const = default;
    };

    // A factory for Environment::dnsSd: each call makes a backend for the device `label`,
    // whose services carry these addresses.
    std::function<std::unique_ptr<DnsSdBackend>()> factory(QString label, QStringList addresses,
                                                           QString hostName = QString());
    // The newest live backend made for `label`, or null.
    FakeDnsSdBackend *device(const QString &label) const;

    // Adds a service, or replaces the one of that name (browsers that resolved it see an update).
    void publish(const Service &service);
    void withdraw(const QString &name);
    std::optional<Service> service(const QString &name) const;
    QList<Service> services() const { return _services; }
    // "+name" and "-name" for every service published and withdrawn, in order.
    QStringList history;

signals:
    void added(const FakeDnsSdNetwork::Service &service);
    void replaced(const FakeDnsSdNetwork::Service &service);
    void removed(const QString &name);

private:
    friend class FakeDnsSdBackend;
    QList<Service> _services;
    QList<QPointer<FakeDnsSdBackend>> _backends;
};

class FakeDnsSdBackend : public QObject, public DnsSdBackend {
    Q_OBJECT
public:
    FakeDnsSdBackend(FakeDnsSdNetwork &network, QString label, QStringList addresses,
                     QString hostName);

    std::unique_ptr<DnsSdRegistration> registration(DnsSdServiceInfo info) override;
    std::unique_ptr<DnsSdBrowser> browser(QString type) override;

    // A stopped daemon: its services leave the network, its objects report "avahi-daemon
    // stopped", and new requests fail with "avahi-daemon is not running" until it runs again.
    void setRunning(bool running);
    bool running() const { return _running; }

    FakeDnsSdNetwork &network;
    const QString label;
    const QStringList addresses;
    const QString hostName;
    int requests = 0; // registrations and browsers asked for, failed ones included

signals:
    void daemonStopped();

private:
    bool _running = true;
};
