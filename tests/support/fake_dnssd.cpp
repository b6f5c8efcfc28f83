/*
 * Implements DNS-SD in memory: one network object holds the shared list of services, and each
 * device reaches it through a backend. A registration publishes into the network or withdraws from
 * it; the network changes its list first and then emits a signal, which started browsers turn into
 * events of their own. Those signals run synchronously, but what browsers and registrations report
 * is queued, so a test must let the event loop run to see it. Registrations and browsers hold
 * plain references to their backend, and backends to the network, so they must be destroyed in
 * that order.
 */
#include "fake_dnssd.h"

#include <QSet>

namespace {
const QString kNotRunning = QStringLiteral("avahi-daemon is not running");
const QString kStopped = QStringLiteral("avahi-daemon stopped");

// The call is queued on the context object: it runs once control is back in the event loop, and is
// dropped if the context is destroyed before that.
template <typename Fn> void later(QObject *context, Fn fn) {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// What browsing alone reveals. Host name, addresses, port and TXT data stay unset until the
// service is resolved.
DnsSdService found(const FakeDnsSdNetwork::Service &service) {
    DnsSdService out;
    out.name = service.name;
    out.type = service.type;
    out.domain = QStringLiteral("local");
    return out;
}

DnsSdService resolved(const FakeDnsSdNetwork::Service &service) {
    DnsSdService out = found(service);
    out.hostName = service.hostName;
    out.addresses = service.addresses;
    out.port = service.port;
    out.txt = service.txt;
    return out;
}

class FakeRegistration : public DnsSdRegistration {
public:
    FakeRegistration(FakeDnsSdBackend &backend, DnsSdServiceInfo info)
        : _backend(backend), _info(std::move(info)), _name(_info.name) {
        // setRunning() has already withdrawn the service when this signal comes, so only the flag
        // is left to clear. A later stop() or the destructor then cannot withdraw another service
        // that has taken the name since.
        connect(&backend, &FakeDnsSdBackend::daemonStopped, this, [this] {
            if (!_published)
                return;
            _published = false;
            later(this, [this] { emit error(kStopped); });
        });
    }
    ~FakeRegistration() override { stop(); }

    QCoro::Task<> start() override {
        if (!_backend.running())
            throw DnsSdError(kNotRunning);
        if (_published)
            co_return;
        // Like a daemon after a conflict: the next free "Name #n".
        _name = _info.name;
        // Names are unique across the network, whatever the type: with "Printer" and "Printer #2"
        // taken, the result is "Printer #3". Each start() searches from the wanted name again, so
        // a restart can regain it.
        for (int n = 2; _backend.network.service(_name); ++n)
            _name = _info.name + QStringLiteral(" #") + QString::number(n);
        _backend.network.publish(_service());
        _published = true;
    }

    QCoro::Task<> update(DnsSdTxt txt) override {
        _info.txt = std::move(txt);
        // Unpublished, the new data just waits for the next start(). Published, the entry of the
        // same name is replaced in place, which reaches browsers as an update rather than as lost
        // and found.
        if (_published)
            _backend.network.publish(_service());
        co_return;
    }

    void stop() override {
        if (!_published)
            return;
        _published = false;
        _backend.network.withdraw(_name);
    }

    QString name() const override { return _name; }

private:
    FakeDnsSdNetwork::Service _service() const {
        // The label goes in as the owner, by which setRunning() finds the services to withdraw.
        return {_name,         _info.type,         _info.port,
                _info.txt,     _backend.addresses, _backend.hostName,
                _backend.label};
    }

    FakeDnsSdBackend &_backend;
    DnsSdServiceInfo _info;
    QString _name;
    bool _published = false;
};

class FakeBrowser : public DnsSdBrowser {
public:
    FakeBrowser(FakeDnsSdBackend &backend, QString type)
        : _backend(backend), _type(std::move(type)) {
        connect(&backend, &FakeDnsSdBackend::daemonStopped, this, [this] {
            if (!_browsing)
                return;
            _halt();
            later(this, [this] { emit error(kStopped); });
        });
    }

    void start() override {
        if (!_backend.running())
            throw DnsSdError(kNotRunning);
        if (_browsing)
            return;
        _browsing = true;
        auto &network = _backend.network;
        _connections << connect(&network, &FakeDnsSdNetwork::added, this, &FakeBrowser::_onAdded);
        _connections << connect(&network, &FakeDnsSdNetwork::replaced, this,
                                &FakeBrowser::_onReplaced);
        _connections << connect(&network, &FakeDnsSdNetwork::removed, this,
                                &FakeBrowser::_onRemoved);
        // Queued first, so that started arrives before the services already present, which take
        // the same path as later arrivals.
        _send({DnsSdEvent::started, {}});
        for (const auto &service : network.services())
            _onAdded(service);
    }

    void resolve(const DnsSdService &service) override {
        const auto current = _browsing ? _backend.network.service(service.name) : std::nullopt;
        if (!current) {
            _send({DnsSdEvent::resolveFailed, service});
            return;
        }
        // From now on a replacement of this service is reported as updated. The answer is built
        // from the network's current entry, not from the caller's copy.
        _resolved.insert(service.name);
        _send({DnsSdEvent::resolved, resolved(*current)});
    }

    void stop() override {
        if (!_browsing)
            return;
        // Events queued earlier are still delivered, ahead of the stopped event.
        _halt();
        _send({DnsSdEvent::stopped, {}});
    }

private:
    void _onAdded(const FakeDnsSdNetwork::Service &service) {
        if (service.type != _type || _found.contains(service.name))
            return;
        _found.insert(service.name);
        _send({DnsSdEvent::found, found(service)});
    }

    void _onReplaced(const FakeDnsSdNetwork::Service &service) {
        if (service.type != _type)
            return;
        // A name not reported yet counts as new, as when an entry of another type is replaced by
        // one of this type. A service found but not resolved changes silently, since its found
        // event would read the same.
        if (!_found.contains(service.name))
            _onAdded(service);
        else if (_resolved.contains(service.name))
            _send({DnsSdEvent::updated, resolved(service)});
    }

    void _onRemoved(const QString &name) {
        // The signal carries only a name, so the set of reported names decides whether this
        // browser has anything to take back.
        if (!_found.remove(name))
            return;
        _resolved.remove(name);
        DnsSdService service;
        service.name = name;
        service.type = _type;
        service.domain = QStringLiteral("local");
        _send({DnsSdEvent::lost, service});
    }

    void _halt() {
        _browsing = false;
        for (const auto &connection : std::as_const(_connections))
            disconnect(connection);
        _connections.clear();
        // With the names forgotten, a later start() reports the services present as found again.
        _found.clear();
        _resolved.clear();
    }

    void _send(DnsSdEvent e) {
        later(this, [this, e] { emit event(e); });
    }

    FakeDnsSdBackend &_backend;
    QString _type;
    bool _browsing = false;
    QSet<QString> _found;
    QSet<QString> _resolved;
    QList<QMetaObject::Connection> _connections;
};
} // namespace

std::function<std::unique_ptr<DnsSdBackend>()>
FakeDnsSdNetwork::factory(QString label, QStringList addresses, QString hostName) {
    if (hostName.isEmpty())
        hostName = label + QStringLiteral(".local");
    // A factory can outlive the network and then gives null. Backends belong to the caller; the
    // network keeps weak pointers to them and drops the dead ones at each call.
    QPointer<FakeDnsSdNetwork> self(this);
    return [self, label, addresses, hostName]() -> std::unique_ptr<DnsSdBackend> {
        if (!self)
            return nullptr;
        auto backend = std::make_unique<FakeDnsSdBackend>(*self, label, addresses, hostName);
        self->_backends.removeAll(nullptr);
        self->_backends.append(backend.get());
        return backend;
    };
}

FakeDnsSdBackend *FakeDnsSdNetwork::device(const QString &label) const {
    // Searched from the back, because a label has several entries when its factory was called more
    // than once.
    for (auto it = _backends.crbegin(); it != _backends.crend(); ++it) {
        if (*it && (*it)->label == label)
            return it->data();
    }
    return nullptr;
}

void FakeDnsSdNetwork::publish(const Service &service) {
    // The name is the key. A replacement keeps its place in the list and adds nothing to the
    // history.
    for (auto &existing : _services) {
        if (existing.name == service.name) {
            existing = service;
            emit replaced(service);
            return;
        }
    }
    _services.append(service);
    history << QLatin1Char('+') + service.name;
    emit added(service);
}

void FakeDnsSdNetwork::withdraw(const QString &name) {
    for (qsizetype i = 0; i < _services.size(); ++i) {
        if (_services[i].name == name) {
            _services.removeAt(i);
            history << QLatin1Char('-') + name;
            emit removed(name);
            return;
        }
    }
}

std::optional<FakeDnsSdNetwork::Service> FakeDnsSdNetwork::service(const QString &name) const {
    for (const auto &service : _services) {
        if (service.name == name)
            return service;
    }
    return std::nullopt;
}

FakeDnsSdBackend::FakeDnsSdBackend(FakeDnsSdNetwork &network, QString label, QStringList addresses,
                                   QString hostName)
    : network(network), label(std::move(label)), addresses(std::move(addresses)),
      hostName(std::move(hostName)) {}

std::unique_ptr<DnsSdRegistration> FakeDnsSdBackend::registration(DnsSdServiceInfo info) {
    // Counted on asking; whether the daemon runs is checked only in start().
    ++requests;
    return std::make_unique<FakeRegistration>(*this, std::move(info));
}

std::unique_ptr<DnsSdBrowser> FakeDnsSdBackend::browser(QString type) {
    ++requests;
    return std::make_unique<FakeBrowser>(*this, std::move(type));
}

void FakeDnsSdBackend::setRunning(bool running) {
    if (running == _running)
        return;
    _running = running;
    if (running)
        return;
    // services() returns a copy, so withdrawing does not disturb the loop.
    for (const auto &service : network.services()) {
        if (service.owner == label)
            network.withdraw(service.name);
    }
    // Comes after the withdrawals, so this device's own browsers queue the lost events before they
    // halt and queue the error. Running again restores nothing by itself: each object needs a new
    // start().
    emit daemonStopped();
}
