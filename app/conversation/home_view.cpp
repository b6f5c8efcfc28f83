#include "home_view.h"

#include "async.h"
#include "errors.h"

#include <QHostAddress>
#include <QSet>
#include <QUrl>

namespace {
const QString kExample = QStringLiteral("192.168.1.20:53530");

bool allDigits(const QString &text) {
    if (text.isEmpty())
        return false;
    for (const QChar ch : text) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Four decimal parts from 0 to 255 without leading zeros: "010" means 8 to some readers.
bool isIpv4(const QString &host) {
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        if (!allDigits(part) || part.size() > 3 || (part.size() > 1 && part.startsWith('0')))
            return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

// Labels of letters, digits and hyphens, 1 to 63 long, not starting or ending with a hyphen;
// names beyond ASCII are checked in their ASCII form. A name that ends in a numeric label is
// meant as an IPv4 address and has to be one.
bool isHostName(const QString &host) {
    const QByteArray ace = QUrl::toAce(host);
    if (ace.isEmpty() || ace.size() > 253)
        return false;
    const QList<QByteArray> labels = ace.split('.');
    for (const QByteArray &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith('-') || label.endsWith('-'))
            return false;
        for (const char ch : label) {
            const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                            (ch >= '0' && ch <= '9') || ch == '-';
            if (!ok)
                return false;
        }
    }
    return !allDigits(QString::fromLatin1(labels.last()));
}

DeviceAddress failure(const QString &error) {
    DeviceAddress address;
    address.error = error;
    return address;
}

std::optional<int> portOf(const QString &text) {
    if (!allDigits(text) || text.size() > 5)
        return std::nullopt;
    const int port = text.toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}
} // namespace

DeviceAddress parseDeviceAddress(const QString &text) {
    const QString trimmed = text.trimmed();
    const QString badPort = QStringLiteral("The port must be a number from 1 to 65535.");
    if (trimmed.isEmpty())
        return failure(QStringLiteral("Enter an address like ") + kExample);

    // A web address or a path is not what the other device shows.
    for (const QChar ch : trimmed) {
        if (ch.isSpace() || ch == QLatin1Char('/') || ch == QLatin1Char('?') ||
            ch == QLatin1Char('#') || ch == QLatin1Char('@'))
            return failure(QStringLiteral("Enter only the host and the port, like ") + kExample);
    }

    QString host;
    QString portText;
    bool hasPort = false;
    bool bracketed = false;
    if (trimmed.startsWith(QLatin1Char('['))) {
        const qsizetype close = trimmed.indexOf(QLatin1Char(']'));
        if (close < 0)
            return failure(QStringLiteral("The IPv6 address has no closing bracket."));
        host = trimmed.mid(1, close - 1);
        const QString rest = trimmed.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return failure(
                    QStringLiteral("Only a port may follow the bracket, like [fe80::1]:53530."));
            hasPort = true;
            portText = rest.mid(1);
        }
        bracketed = true;
    } else {
        const qsizetype colons = trimmed.count(QLatin1Char(':'));
        if (colons > 1)
            return failure(
                QStringLiteral("Put an IPv6 address in brackets, like [fe80::1]:53530."));
        const qsizetype colon = trimmed.indexOf(QLatin1Char(':'));
        host = colon < 0 ? trimmed : trimmed.left(colon);
        if (colon >= 0) {
            hasPort = true;
            portText = trimmed.mid(colon + 1);
        }
    }

    if (host.isEmpty())
        return failure(QStringLiteral("Enter the host before the port, like ") + kExample);
    if (bracketed) {
        QHostAddress parsed;
        if (host.contains(QLatin1Char('%')) || !parsed.setAddress(host) ||
            parsed.protocol() != QAbstractSocket::IPv6Protocol)
            return failure(QLatin1Char('"') + host + QStringLiteral("\" is not an IPv6 address."));
    } else if (!isIpv4(host) && !isHostName(host)) {
        return failure(QLatin1Char('"') + host +
                       QStringLiteral("\" is not a host name or IPv4 address."));
    }

    DeviceAddress address;
    if (hasPort) {
        const auto port = portOf(portText);
        if (!port)
            return failure(badPort);
        address.port = *port;
    } else {
        address.port = kDefaultDevicePort;
    }
    address.host = host;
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

bool HomeView::discoveryFailed() const {
    const LanDiscovery *found = discovery();
    return found && found->error.has_value();
}

namespace {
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
        out.append(peer.name);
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
    if (!address.error.isEmpty())
        return _nothing();
    return _addByAddress(address.host, address.port);
}

// Both steps hold the controller rather than this object: the screen may go while they wait.
QCoro::Task<QString> HomeView::_openPeer(QString peerId) {
    QPointer<AppController> controller = _controller;
    if (!controller || !controller->discovery)
        co_return QString();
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
        if (controller)
            controller->log(QStringLiteral("Adding ") + host + QLatin1Char(':') +
                            QString::number(port) + QStringLiteral(" failed: ") + error);
    }
    co_return QString();
}

void HomeView::setPinned(const QString &conversationId, bool value) {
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
