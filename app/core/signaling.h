#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

// The device server on TCP port 53530 of every IPv4 address, or a free port when that one is
// taken. Until the HTTP layer and the peer routes exist it answers every request with
// 503 {"error":"not ready"} and closes the connection, so peers see an honest refusal to retry.
class SignalServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 53530;

    explicit SignalServer(QObject *parent = nullptr);

    QCoro::Task<> start();
    int port() const;

private:
    void _serve(QTcpSocket *socket);

    QTcpServer *_server = nullptr;
};

// This device's IPv4 addresses, best first: real interfaces before virtual ones, and wireless
// before wired among them.
QStringList localAddresses();

// The rank of one address of an interface; lower is better.
int _addressScore(const QString &interfaceName, const QString &address);
