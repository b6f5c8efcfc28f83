#include "signaling.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace {
constexpr qsizetype kMaxHeader = 64 * 1024;
constexpr int kIdleMs = 10000;
} // namespace

SignalServer::SignalServer(QObject *parent) : QObject(parent) {}

QCoro::Task<> SignalServer::start() {
    if (_server)
        co_return;
    auto *server = new QTcpServer(this);
    if (!server->listen(QHostAddress::AnyIPv4, kPort)) {
        if (server->serverError() != QAbstractSocket::AddressInUseError &&
            server->serverError() != QAbstractSocket::SocketAccessError) {
            const auto text = server->errorString();
            delete server;
            throw std::runtime_error(text.toStdString());
        }
        if (!server->listen(QHostAddress::AnyIPv4, 0)) {
            const auto text = server->errorString();
            delete server;
            throw std::runtime_error(text.toStdString());
        }
    }
    connect(server, &QTcpServer::newConnection, this, [this, server] {
        while (auto *socket = server->nextPendingConnection())
            _serve(socket);
    });
    _server = server;
}

int SignalServer::port() const { return _server ? _server->serverPort() : 0; }

void SignalServer::_serve(QTcpSocket *socket) {
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->start(kIdleMs);
    connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [socket, idle] {
        idle->start(kIdleMs);
        const bool complete = socket->peek(kMaxHeader).contains("\r\n\r\n");
        if (!complete && socket->bytesAvailable() < kMaxHeader)
            return;
        disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
        const QByteArray body = R"({"error":"not ready"})";
        socket->write("HTTP/1.1 503 Service Unavailable\r\n"
                      "Content-Type: application/json; charset=utf-8\r\n"
                      "Content-Length: " +
                      QByteArray::number(body.size()) +
                      "\r\n"
                      "Connection: close\r\n\r\n" +
                      body);
        socket->disconnectFromHost();
    });
}

int _addressScore(const QString &interfaceName, const QString &address) {
    static const QStringList virtualNames = {
        "virtualbox", "vbox",   "vmware", "vmnet",     "hyper-v",  "vethernet", "docker",
        "veth",       "br-",    "wsl",    "utun",      "tun",      "tap",       "tailscale",
        "zerotier",   "bridge", "awdl",   "llw",       "virtual"};
    static const QStringList wirelessNames = {"wi-fi", "wifi", "wlan", "wireless"};
    const QString name = interfaceName.toLower();
    const bool isVirtual = std::any_of(virtualNames.begin(), virtualNames.end(),
                                       [&](const QString &v) { return name.contains(v); });
    const QHostAddress host(address);
    const quint32 ip = host.toIPv4Address();
    const int b0 = (ip >> 24) & 0xff;
    const int b1 = (ip >> 16) & 0xff;
    const int b2 = (ip >> 8) & 0xff;

    int score;
    if (b0 == 169 && b1 == 254)
        score = isVirtual ? 30 : 20;
    else
        score = isVirtual ? 10 : 0;
    if (b0 == 192 && b1 == 168 && b2 == 56)
        score += 5;
    if (b0 == 100 && b1 >= 64 && b1 <= 127)
        score += 5;
    if (b0 == 172 && b1 >= 16 && b1 <= 31)
        score += 2;
    const bool wireless = name == QLatin1String("en0") ||
                          std::any_of(wirelessNames.begin(), wirelessNames.end(),
                                      [&](const QString &w) { return name.contains(w); });
    if (wireless)
        score -= 3;
    return score;
}

QStringList localAddresses() {
    struct Entry {
        QString address;
        int order;
        int score;
    };
    QList<Entry> entries;
    int order = 0;
    for (const auto &iface : QNetworkInterface::allInterfaces()) {
        const QString name = iface.humanReadableName().isEmpty() ? iface.name()
                                                                 : iface.humanReadableName();
        for (const auto &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() ||
                ip.isLinkLocal())
                continue;
            const QString text = ip.toString();
            entries.append({text, order++, _addressScore(name, text)});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.score != b.score ? a.score < b.score : a.order < b.order;
    });
    QStringList out;
    for (const auto &e : entries)
        out << e.address;
    return out;
}
