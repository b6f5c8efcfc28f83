#pragma once

// DNS-SD as the app logic sees it: publish one service, browse one service type, resolve what
// was found. The product uses the Avahi daemon (avahi_backend.h); tests use an in-process fake.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

// TXT entries in the order they are written: key and value, both bytes as they travel.
using DnsSdTxt = QList<QPair<QByteArray, QByteArray>>;

// The value of the first entry with this key (any case), as UTF-8 text; none without one.
std::optional<QString> txtValue(const DnsSdTxt &txt, const QByteArray &key);

// What a registration publishes.
struct DnsSdServiceInfo {
    QString name; // instance name
    QString type; // e.g. "_corvane._tcp"
    quint16 port = 0;
    DnsSdTxt txt;

    bool operator==(const DnsSdServiceInfo &) const = default;
};

// A service that browsing found; the host, addresses, port and TXT are filled once resolved.
struct DnsSdService {
    QString name;
    QString type;
    QString domain;
    QString hostName;
    QStringList addresses; // numeric, in the order they were learned; IPv6 link-local with %scope
    int port = 0;
    DnsSdTxt txt;

    bool operator==(const DnsSdService &) const = default;
};

struct DnsSdEvent {
    enum Kind { started, found, resolved, updated, lost, resolveFailed, stopped };
    Kind kind = started;
    DnsSdService service; // empty for started and stopped
};

// A failed DNS-SD request, with a message fit for the activity log.
class DnsSdError : public std::runtime_error {
public:
    explicit DnsSdError(const QString &message);
    QString message() const { return QString::fromUtf8(what()); }
};

// One published service. Destroying it withdraws the service.
class DnsSdRegistration : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Publishes the service; completes once the network has it. Throws DnsSdError.
    virtual QCoro::Task<> start() = 0;
    // Replaces the TXT entries of the published service. Throws DnsSdError.
    virtual QCoro::Task<> update(DnsSdTxt txt) = 0;
    // Withdraws the service; never fails.
    virtual void stop() = 0;
    // The instance name on the network: the requested one unless another device held it.
    virtual QString name() const = 0;

signals:
    // The service is no longer published and will not be again by this object (the daemon
    // went away, or the name could not be settled).
    void error(const QString &message);
};

// Browsing one service type. Destroying it stops browsing and all resolving.
class DnsSdBrowser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts browsing; a started event follows, then found and lost events. Throws DnsSdError.
    virtual void start() = 0;
    // Asks for the host, addresses, port and TXT of a found service: a resolved (later, on
    // changes, updated) or a resolveFailed event answers.
    virtual void resolve(const DnsSdService &service) = 0;
    // Stops browsing; a stopped event follows.
    virtual void stop() = 0;

signals:
    void event(const DnsSdEvent &event);
    // Browsing has stopped for good (the daemon went away or failed).
    void error(const QString &message);
};

class DnsSdBackend {
public:
    virtual ~DnsSdBackend() = default;
    // The objects must not outlive their backend.
    virtual std::unique_ptr<DnsSdRegistration> registration(DnsSdServiceInfo info) = 0;
    virtual std::unique_ptr<DnsSdBrowser> browser(QString type) = 0;
};
