#pragma once

#include "http.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWebSocket;

// The device server on a TCP port of every IPv4 address (53530 for the product), or a free port
// when that one is taken. Every request runs as its own task; WebSocket upgrades go to the upgrade
// handler with their socket unread, everything else to the request handler. A handler that fails
// gets 500.
class SignalServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 53530;

    SignalServer(HttpServer::Handler upgrade, HttpServer::Handler request, int port = kPort,
                 QObject *parent = nullptr);

    // Listens on the port (or any other when it is taken) without taking connections yet: they
    // wait in the system's queue until start().
    QCoro::Task<> listen();
    // Listens when it does not yet, and serves.
    QCoro::Task<> start();
    // Stops listening; what waited in the queue is refused.
    void close();
    int port() const;
    HttpServer &http() { return *_http; }

private:
    QCoro::Task<> _serve(std::shared_ptr<HttpRequest> request, bool upgrade);

    HttpServer::Handler _upgrade;
    HttpServer::Handler _request;
    int _port;
    HttpServer *_http = nullptr;
};

// Sealed JSON maps between two devices over one WebSocket, one sealed map per binary frame, in
// order both ways.
class SignalChannel : public QObject {
    Q_OBJECT
public:
    // The largest frame or message taken; a larger one closes the channel.
    static constexpr qint64 kMaxFrame = 1 << 20;
    // Frames taken per second on average, and how many may come at once (the offer and the
    // candidates of a call's start arrive together). A peer that sends faster is not
    // signalling: the channel closes before opening more of them.
    static constexpr int kFramesPerSecond = 50;
    static constexpr int kFrameBurst = 100;

    using Seal = std::function<QByteArray(const QByteArray &)>;
    using Open = std::function<QByteArray(const QByteArray &)>; // throws when it cannot open

    // Wraps a connected socket (the channel takes it over) and starts listening at once.
    SignalChannel(QWebSocket *socket, Open open, Seal seal, QObject *parent = nullptr);
    ~SignalChannel() override;

    // Opens the WebSocket "/signal" of the device at host:port, waiting at most 6 s.
    static QCoro::Task<SignalChannel *> connect(QString host, int port, HttpQuery query, Seal seal,
                                                Open open);

    void send(const QJsonObject &map);
    void onMessage(std::function<void(const QJsonObject &)> handler);
    void setOnClosed(std::function<void()> handler) { _onClosed = std::move(handler); }
    QCoro::Task<> close();
    bool isClosed() const { return _closed; }
    // The channel closed because the peer sent frames faster than they are taken.
    bool flooded() const { return _flooded; }

private:
    void _receive(const QByteArray &frame);
    void _closedByPeer();
    // Takes one arriving frame out of the allowance; false (and the channel closes) when the
    // peer has used it up.
    bool _admit();

    QPointer<QWebSocket> _socket;
    Open _open;
    Seal _seal;
    QList<QJsonObject> _waiting;
    std::function<void(const QJsonObject &)> _onMessage;
    std::function<void()> _onClosed;
    bool _closed = false;
    bool _sendFailed = false;
    bool _flooded = false;
    double _allowance = kFrameBurst;
    QElapsedTimer _clock;
    qint64 _refilledAt = 0; // ns on _clock
};

// This device's IPv4 addresses, best first: real interfaces before virtual ones, and wireless
// before wired among them.
QStringList localAddresses();

// The rank of one address of an interface; lower is better.
int _addressScore(const QString &interfaceName, const QString &address);
// The IPv4 addresses of (interface name, address) pairs as the system lists them, best to reach
// first; loopback and link-local addresses are left out.
QStringList _orderAddresses(const QList<QPair<QString, QString>> &listed);
