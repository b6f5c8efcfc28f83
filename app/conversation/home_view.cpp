/*
 * Reads typed addresses, words the list of nearby devices and passes the home screen's actions to
 * the controller. Both peerIds and peerNames are built from nearby(), which drops repeated ids, so
 * the same index means the same device in both while the peers stay unchanged. The discovery
 * getters treat missing discovery as no failure. Opening or adding a device ends in a contact id
 * or an empty text, with exceptions from the controller caught here, while the conversation
 * options are spawned and not waited for.
 */
#include "home_view.h"

#include "async.h"
#include "errors.h"
#include "shown_name.h"

#include <QSet>

DeviceAddress parseDeviceAddress(const QString &text) {
    DeviceAddress address;
    const QString trimmed = text.trimmed();
    // The port is what follows the last colon, so that an IPv6 host keeps its own colons; a
    // colon first leaves no host.
    const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
    if (colon > 0) {
        bool ok = false;
        // Only the form is checked here: 99999 passes and is turned down later by addByAddress. An
        // empty text or a number too large for 64 bits clears ok and ends in the error below.
        const qlonglong port = trimmed.mid(colon + 1).toLongLong(&ok, 10);
        if (ok) {
            address.host = trimmed.left(colon);
            address.port = port;
            return address;
        }
    }
    address.error = QStringLiteral("Enter an address like 192.168.1.20:53530");
    return address;
}

QString nearbyNamesLine(const QStringList &names) {
    switch (names.size()) {
    case 0:
        return QStringLiteral("Nobody else yet");
    case 1:
        return names.first();
    case 2:
        return names.at(0) + QStringLiteral(" and ") + names.at(1);
    default:
        // At least three names are left for this case, so both lookups are in range; five names
        // give two of them "and 3 more".
        return names.at(0) + QStringLiteral(", ") + names.at(1) + QStringLiteral(" and ") +
               QString::number(names.size() - 2) + QStringLiteral(" more");
    }
}

// The home screen shows no contact's details, so contact changes alone do not refresh it.
HomeView::HomeView(QObject *parent) : ControllerView(false, parent) {}

QString HomeView::discoveryError() const {
    const LanDiscovery *found = discovery();
    return found ? found->error.value_or(QString()) : QString();
}

void HomeView::retryDiscovery() {
    LanDiscovery *found = discovery();
    if (!found)
        return;
    // Noted before the retry starts, so that a failure during the call itself does not look older
    // than the request.
    _retryAskedAt = QDateTime::currentDateTime();
    found->retryNow();
}

bool HomeView::discoveryFailed() const {
    const LanDiscovery *found = discovery();
    // Tests for the presence of an error, not its text, so a failure with an empty message still
    // counts.
    return found && found->error.has_value();
}

bool HomeView::discoveryRetrying() const {
    const LanDiscovery *found = discovery();
    return found && found->retrying();
}

QString HomeView::discoveryRetriedAt() const {
    const LanDiscovery *found = discovery();
    // An attempt from before the user asked says nothing about their Retry.
    if (!found || !found->error || !_retryAskedAt.isValid() || !found->failedAgainAt.isValid() ||
        found->failedAgainAt < _retryAskedAt)
        return QString();
    // If the user asked at 10:00:05, a failure at 10:00:03 is ignored and one at 10:00:07 is shown
    // as "10:00:07".
    return found->failedAgainAt.toString(QStringLiteral("HH:mm:ss"));
}

namespace {
// A device may be listed more than once under one id; the first entry wins and the order is kept.
QList<Peer> nearby(const AppController *controller) {
    QList<Peer> out;
    if (!controller)
        return out;
    QSet<QString> seen;
    for (const Peer &peer : controller->peersHere()) {
        if (!seen.contains(peer.id)) {
            seen.insert(peer.id);
            out.append(peer);
        }
    }
    return out;
}
} // namespace

QStringList HomeView::peerIds() const {
    QStringList out;
    for (const Peer &peer : nearby(_controller))
        out.append(peer.id);
    return out;
}

QStringList HomeView::peerNames() const {
    QStringList out;
    for (const Peer &peer : nearby(_controller))
        out.append(shownName(peer.name));
    return out;
}

QString HomeView::addressError(const QString &text) const {
    return parseDeviceAddress(text).error;
}

QCoro::QmlTask HomeView::openPeer(const QString &peerId) {
    return _openPeer(peerId);
}

QCoro::QmlTask HomeView::addByAddress(const QString &text) {
    const DeviceAddress address = parseDeviceAddress(text);
    // A port no socket can reach fails like an address where nothing answers.
    if (!address.error.isEmpty() || address.port < 1 || address.port > 65535)
        return _nothing();
    // The check above holds the port within 1 to 65535, so narrowing it to int loses nothing.
    return _addByAddress(address.host, int(address.port));
}

// Both steps hold the controller rather than this object: the screen may go while they wait.
QCoro::Task<QString> HomeView::_openPeer(QString peerId) {
    // This copy lives in the coroutine's frame. After the co_await, use it and not _controller,
    // which goes with the view.
    QPointer<AppController> controller = _controller;
    if (!controller || !controller->discovery)
        co_return QString();
    // The peer is held by value, so it stays usable during the wait even if discovery drops the
    // device.
    const std::optional<Peer> peer = controller->discovery->peerById(peerId);
    if (!peer)
        co_return QString();
    try {
        const Contact contact = co_await controller->contactForPeer(*peer);
        co_return contact.id;
    } catch (...) {
        keep(QStringLiteral("Opening a device nearby"), describeCurrentException(), QString());
    }
    co_return QString();
}

// Gives callers a task to await even when there is nothing to do, with the same empty text as a
// failed attempt.
QCoro::Task<QString> HomeView::_nothing() {
    co_return QString();
}

QCoro::Task<QString> HomeView::_addByAddress(QString host, int port) {
    QPointer<AppController> controller = _controller;
    if (!controller)
        co_return QString();
    try {
        const Contact contact = co_await controller->addByAddress(host, port);
        co_return contact.id;
    } catch (...) {
        const QString error = describeCurrentException();
        // The controller may have been destroyed during the wait, so it is tested again before
        // logging.
        if (controller)
            controller->log(QStringLiteral("Adding ") + host + QLatin1Char(':') +
                            QString::number(port) + QStringLiteral(" failed: ") + error);
    }
    co_return QString();
}

void HomeView::setPinned(const QString &conversationId, bool value) {
    // Returns before the change is done; the caller gets no result.
    if (_controller)
        spawn(_controller->setPinned(conversationId, value));
}

void HomeView::setMuted(const QString &conversationId, bool value) {
    if (_controller)
        spawn(_controller->setMuted(conversationId, value));
}

void HomeView::markRead(const QString &conversationId) {
    if (_controller)
        spawn(_controller->markRead(conversationId));
}
