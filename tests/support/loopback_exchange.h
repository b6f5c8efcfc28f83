#pragma once

// One request written by hand to a device server on loopback, as another computer sends it.
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTest>

// Sends `bytes` from `from` (any address of 127.0.0.0/8 stands for another computer) and reads
// until the server closes: the whole answer, head and body, or empty when no connection came.
inline QByteArray exchange(int port, const QString &from, const QByteArray &bytes) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.bind(QHostAddress(from));
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(bytes);
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        30000);
    return received;
}

// The body of a whole answer; empty when the head never ended.
inline QByteArray bodyOf(const QByteArray &answer) {
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}
