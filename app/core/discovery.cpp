/*
 * Advertises this device over DNS-SD, browses for others and turns resolved services into peers
 * whose key fits their id. start() publishes first and browses second; browser events then go
 * through _onEvent(), and a resolved one through _addResolved() into peerMap. Changes that callers
 * ask for in the advertisement pass through _refreshAdvertisement(). A service failure ends in
 * _onServiceFailure(), which drops both DNS-SD objects and the peers and leaves it to a timer to
 * run _recover(), which repeats the start steps. A QPointer taken before a wait tells a coroutine
 * afterwards whether the object still exists.
 */
#include "discovery.h"

#include "async.h"
#include "dnssd.h"
#include "secure.h"

#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <algorithm>

namespace {
// DNS-SD limits: one label of the instance name, and one TXT entry (key, "=", value).
constexpr qsizetype kMaxLabel = 63;
constexpr qsizetype kMaxTxtEntry = 255;

// Drops whole characters from the end until the UTF-8 form fits; a surrogate pair is never
// split, so what is sent is always valid UTF-8.
QString fitUtf8(QString text, qsizetype maxBytes) {
    // QString counts UTF-16 units, so one step removes one unit, or two when the first was the low
    // half of a pair. Text of 54 ASCII letters and an emoji takes 58 bytes; against a limit of 55
    // both halves go and 54 remain.
    while (!text.isEmpty() && text.toUtf8().size() > maxBytes) {
        text.chop(1);
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}
} // namespace

QString Peer::address() const {
    const QString portText = QString::number(port);
    if (host.contains(QLatin1Char(':')))
        return QLatin1Char('[') + host + QStringLiteral("]:") + portText;
    return host + QLatin1Char(':') + portText;
}

LanDiscovery::LanDiscovery(LogFn log, QString avatarVersion, QString id, QString encodedPublicKey,
                           QString name, std::unique_ptr<DnsSdBackend> backend, QObject *parent)
    : QObject(parent), avatarVersion(std::move(avatarVersion)), id(std::move(id)),
      encodedPublicKey(std::move(encodedPublicKey)), name(std::move(name)), _logFn(std::move(log)),
      _backend(std::move(backend)) {}

LanDiscovery::~LanDiscovery() {
    // Every DNS-SD object goes before the backend it was made by.
    delete _advertisement;
    delete _browser;
    for (const auto &object : std::as_const(_doomed))
        delete object.data();
}

QString LanDiscovery::instanceName() const {
    // The space, the two-byte dot and the second space take 4 bytes, so four ASCII characters of
    // the id make a suffix of 8 and leave 55 of the 63 bytes to the name.
    const QString suffix = QStringLiteral(" \u00B7 ") + id.left(4);
    return fitUtf8(name, kMaxLabel - suffix.toUtf8().size()) + suffix;
}

QList<QPair<QByteArray, QByteArray>> LanDiscovery::txtRecord() const {
    QList<QPair<QByteArray, QByteArray>> txt;
    const auto add = [&](const QByteArray &key, const QString &value) {
        // The key and the "=" count towards the limit: for "name" the value may have 255 - 4 - 1 =
        // 250 bytes.
        txt.append({key, fitUtf8(value, kMaxTxtEntry - key.size() - 1).toUtf8()});
    };
    add("id", id);
    add("name", name);
    add("pk", encodedPublicKey);
    add("av", avatarVersion);
    if (relay)
        add("relay", QStringLiteral("1"));
    return txt;
}

QString LanDiscovery::_ownName() const {
    // After a name conflict on the network the daemon publishes us under another name.
    return _advertisement ? _advertisement->name() : instanceName();
}

void LanDiscovery::_log(const QString &text) const {
    if (_logFn)
        _logFn(text);
}

QCoro::Task<> LanDiscovery::start(int port, bool advertise) {
    if (_started)
        co_return;
    _started = true;
    this->port = port;
    if (advertise)
        advertising = true;
    if (!_backend) {
        _onError(QStringLiteral("DNS-SD is not available"));
        co_return;
    }
    QPointer<LanDiscovery> self(this);
    co_await _startSteps();
    if (self)
        emit changed();
}

QCoro::Task<> LanDiscovery::_startSteps() {
    QPointer<LanDiscovery> self(this);
    // Publishing comes first so that _ownName() has a registration to ask when the browser finds
    // this device's own service.
    if (advertising) {
        const bool published = co_await _refreshAdvertisement(false);
        // A failure was already handed to _onServiceFailure(), so there is nothing left to report,
        // and browsing waits for the retry.
        if (!self || !published)
            co_return;
    }
    try {
        _browse();
    } catch (...) {
        _onServiceFailure(describeCurrentException());
        co_return;
    }
    status = QStringLiteral("Searching");
    failedAgainAt = QDateTime();
    if (error) {
        error.reset();
        _log(QStringLiteral("Discovery resumed"));
    }
}

QCoro::Task<> LanDiscovery::_advertise() {
    DnsSdServiceInfo info{instanceName(), serviceType, quint16(port), txtRecord()};
    DnsSdRegistration *registration = _backend->registration(std::move(info)).release();
    // Stored before the wait, so that _dropAdvertisement() can withdraw it while it starts; a
    // changed _advertisement afterwards tells that this happened.
    _advertisement = registration;
    connect(registration, &DnsSdRegistration::error, this, &LanDiscovery::_onServiceFailure);
    QPointer<LanDiscovery> self(this);
    try {
        co_await registration->start();
    } catch (...) {
        // A registration withdrawn while it was starting is no failure of its own.
        if (!self || _advertisement != registration)
            co_return;
        throw;
    }
    if (!self || _advertisement != registration)
        co_return;
    _log(QStringLiteral("Advertising ") + registration->name() + QStringLiteral(" on port ") +
         QString::number(port));
}

QCoro::Task<bool> LanDiscovery::_refreshAdvertisement(bool restart) {
    // One pass at a time: a change that arrives while a pass runs makes it go round again, and
    // its caller waits for that pass to finish.
    _restartAgain = _restartAgain || restart;
    if (_refreshing) {
        _refreshAgain = true;
        auto settled = qCoro(this, &LanDiscovery::_advertisementSettled);
        co_await settled;
        co_return !_failed;
    }
    _refreshing = true;
    QPointer<LanDiscovery> self(this);
    do {
        _refreshAgain = false;
        // Both flags are cleared before the wait below, so a request arriving during it is kept. A
        // rename() while a pass publishes sets both; the loop goes round, drops the registration
        // with the old name and publishes the new one.
        const bool restartNow = std::exchange(_restartAgain, false);
        // While the service is down the next attempt publishes whatever is current then.
        if (!_backend || !_started || _failed)
            break;
        if (_advertisement && (!advertising || restartNow))
            _dropAdvertisement();
        if (advertising && !_advertisement) {
            try {
                co_await _advertise();
            } catch (...) {
                if (!self)
                    co_return false;
                _onServiceFailure(describeCurrentException());
                break;
            }
            if (!self)
                co_return false;
        }
    } while (_refreshAgain);
    _refreshing = false;
    emit _advertisementSettled();
    co_return !_failed;
}

void LanDiscovery::_browse() {
    if (_browser)
        return;
    DnsSdBrowser *browser = _backend->browser(serviceType).release();
    _browser = browser;
    connect(browser, &DnsSdBrowser::event, this, &LanDiscovery::_onEvent);
    connect(browser, &DnsSdBrowser::error, this, &LanDiscovery::_onServiceFailure);
    browser->start();
}

QCoro::Task<> LanDiscovery::setAdvertising(bool on) {
    if (on == advertising)
        co_return;
    advertising = on;
    QPointer<LanDiscovery> self(this);
    co_await _refreshAdvertisement(false);
    if (!self)
        co_return;
    if (!on)
        _log(QStringLiteral("Stopped advertising; hidden from people nearby"));
    emit changed();
}

// A registration takes its name and TXT entries when it is made, so a new name needs a restart.
// While not advertising only the field changes, and the next publication picks it up. The same
// holds for setAvatar() and setRelay().
QCoro::Task<> LanDiscovery::rename(QString name) {
    this->name = std::move(name);
    if (advertising)
        co_await _refreshAdvertisement(true);
}

QCoro::Task<> LanDiscovery::setAvatar(QString version) {
    avatarVersion = std::move(version);
    if (advertising)
        co_await _refreshAdvertisement(true);
}

QCoro::Task<> LanDiscovery::setRelay(bool on) {
    relay = on;
    if (advertising)
        co_await _refreshAdvertisement(true);
}

QList<Peer> LanDiscovery::peers() const {
    QList<Peer> out = peerMap.values();
    // Names equal in lower case, such as "Ann" and "ann", keep the order they were added in.
    std::stable_sort(out.begin(), out.end(), [](const Peer &a, const Peer &b) {
        return a.name.toLower() < b.name.toLower();
    });
    return out;
}

std::optional<Peer> LanDiscovery::peerById(const QString &id) const {
    // The map is keyed by instance name, so an id has to be searched for, and it may stand under
    // more than one name.
    for (const auto &entry : peerMap) {
        if (entry.second.id == id)
            return entry.second;
    }
    return std::nullopt;
}

void LanDiscovery::_onEvent(const DnsSdEvent &event) {
    const DnsSdService &service = event.service;
    switch (event.kind) {
    case DnsSdEvent::started:
        status = QStringLiteral("Searching");
        break;
    case DnsSdEvent::found:
        // Skipping our own service here saves a resolve; _addResolved() also turns it away by id,
        // should the name differ.
        if (service.name == _ownName())
            return;
        _log(QStringLiteral("Found ") + service.name + QStringLiteral(", resolving"));
        if (_browser)
            _browser->resolve(service);
        break;
    case DnsSdEvent::resolved:
    case DnsSdEvent::updated:
        _addResolved(service);
        break;
    case DnsSdEvent::resolveFailed:
        _log(QStringLiteral("Could not resolve a service"));
        break;
    case DnsSdEvent::lost:
        if (peerMap.remove(service.name))
            _log(QStringLiteral("Lost ") + service.name);
        break;
    case DnsSdEvent::stopped:
        status = QStringLiteral("Stopped");
        break;
    }
    emit changed();
}

void LanDiscovery::_addResolved(const DnsSdService &service) {
    const auto peerId = txtValue(service.txt, "id");
    if (!peerId || *peerId == id)
        return;
    // The record comes from the network, so its id counts only with a key that keyForId() accepts
    // for it; a missing key is tried as empty text.
    const auto key = keyForId(*peerId, txtValue(service.txt, "pk").value_or(QString()));
    if (!key) {
        if (!_reportedNoKey.contains(service.name)) {
            _reportedNoKey.insert(service.name);
            _log(QStringLiteral("Ignored ") + service.name +
                 QStringLiteral(": no valid key (old version?)"));
        }
        return;
    }
    QString host;
    // The first IPv4 address wins wherever it stands in the list; then the first address of any
    // kind, then the host name.
    const auto ipv4 = std::find_if(service.addresses.begin(), service.addresses.end(),
                                   [](const QString &a) { return !a.contains(QLatin1Char(':')); });
    if (ipv4 != service.addresses.end())
        host = *ipv4;
    else if (!service.addresses.isEmpty())
        host = service.addresses.first();
    else
        host = service.hostName;
    if (host.isEmpty()) {
        _log(QStringLiteral("Resolved ") + service.name + QStringLiteral(" without an address"));
        return;
    }
    Peer peer;
    peer.relay = txtValue(service.txt, "relay") == QLatin1String("1");
    peer.id = *peerId;
    peer.avatarVersion = txtValue(service.txt, "av");
    peer.publicKey = *key;
    peer.name = txtValue(service.txt, "name").value_or(service.name);
    peer.host = host;
    peer.port = service.port;
    const std::optional<Peer> before = peerMap.contains(service.name)
                                           ? std::optional<Peer>(peerMap.value(service.name))
                                           : std::nullopt;
    peerMap.insert(service.name, peer);
    // The map already holds the new record, so a changed name or key is kept even though only a
    // new peer, or another address, picture version or relay flag, is logged and passed to
    // onPeerSeen.
    if (before && before->address() == peer.address() &&
        before->avatarVersion == peer.avatarVersion && before->relay == peer.relay)
        return;
    _log(QStringLiteral("Peer ") + peer.name + QStringLiteral(" at ") + peer.address());
    if (onPeerSeen)
        onPeerSeen(peer);
}

void LanDiscovery::_onError(const QString &error) {
    this->error = error;
    status = QStringLiteral("Discovery failed");
    _log(QStringLiteral("Discovery error: ") + error);
    emit changed();
}

// A first failure reports the error and starts the timer, for 5000 ms by default. If the attempt
// that follows fails with the same text, _attempting is set, so nothing is emitted or timed here
// and _recover() starts the timer again.
void LanDiscovery::_onServiceFailure(const QString &error) {
    // The same failure again while retrying is not news.
    const bool repeat = (_failed || _attempting) && this->error == error;
    _failed = true;
    _dropAdvertisement();
    _dropBrowser();
    // Whoever was seen cannot be followed any more; they are found again once the service is
    // back, and presence meanwhile rests on when each contact was last seen.
    peerMap.clear();
    if (repeat) {
        // An attempt under way tells its own outcome once it ends.
        if (!_attempting)
            emit changed();
    } else {
        _onError(error);
    }
    if (!_retryTimer) {
        _retryTimer = new QTimer(this);
        _retryTimer->setSingleShot(true);
        connect(_retryTimer, &QTimer::timeout, this, [this] { spawn(_recover(false)); });
    }
    if (!_attempting)
        _retryTimer->start(retryMs);
}

void LanDiscovery::retryNow() {
    if (_recovering)
        return;
    if (_attempting) {
        // The timer's attempt is already under way: it is the one the user waits for now.
        _recovering = true;
        emit changed();
        return;
    }
    if (!_failed)
        return;
    if (_retryTimer)
        _retryTimer->stop();
    spawn(_recover(true));
}

QCoro::Task<> LanDiscovery::_recover(bool asked) {
    if (!_failed)
        co_return;
    // Must be cleared before the start steps, because _refreshAdvertisement() publishes nothing
    // while it is set; a new failure sets it again, which is how the outcome is read below.
    _failed = false;
    _attempting = true;
    // An attempt the user asked for is shown while it lasts (it can take a while when the
    // daemon is still settling); the timer's attempts show only what they change.
    if (asked) {
        _recovering = true;
        emit changed();
    }
    QPointer<LanDiscovery> self(this);
    co_await _startSteps();
    if (!self)
        co_return;
    _attempting = false;
    // Also true when retryNow() was called during an attempt of the timer, so that one is shown
    // like an asked one.
    const bool shown = std::exchange(_recovering, false);
    if (_failed) {
        _retryTimer->start(retryMs);
        // Failed attempts nobody asked for stay silent and leave failedAgainAt alone.
        if (!shown)
            co_return;
        failedAgainAt = QDateTime::currentDateTime();
    }
    emit changed();
}

void LanDiscovery::_dropAdvertisement() {
    if (!_advertisement)
        return;
    // The member is emptied and the signals cut before stop(), so nothing stop() causes can be
    // taken for a failure, and a waiting _advertise() sees that it was withdrawn.
    DnsSdRegistration *registration = std::exchange(_advertisement, nullptr);
    registration->disconnect(this);
    registration->stop();
    _doom(registration);
}

void LanDiscovery::_dropBrowser() {
    if (!_browser)
        return;
    DnsSdBrowser *browser = std::exchange(_browser, nullptr);
    browser->disconnect(this);
    _doom(browser);
}

void LanDiscovery::_doom(QObject *object) {
    // Not deleted at once: the object may be the one whose signal is being handled.
    _doomed.removeAll(nullptr);
    // Kept in the list so that the destructor can delete it before the backend if the event loop
    // has not done so.
    _doomed.append(object);
    object->deleteLater();
}
