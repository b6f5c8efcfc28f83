#pragma once

// Requests written by hand, byte for byte, against a device server on loopback, and a browser
// paired with a device through them: for the tests of browser access.
#include "browser/web_access.h"
#include "test_devices.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace raw_http {

struct RawReply {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    bool closed = false; // the server ended the connection after the answer
};

// A connection from `from` (any address of 127.0.0.0/8 stands for another computer).
class RawClient {
public:
    explicit RawClient(int port, const QString &from = QStringLiteral("127.0.0.1")) {
        socket.setProxy(QNetworkProxy::NoProxy);
        if (from != QLatin1String("127.0.0.1"))
            socket.bind(QHostAddress(from));
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        socket.waitForConnected(5000);
    }
    void send(const QByteArray &bytes) {
        socket.write(bytes);
        socket.flush();
    }
    // Reads until the head and a body of its Content-Length are in, or until the server closes.
    std::optional<RawReply> reply(bool bodiless = false) {
        std::optional<RawReply> out;
        eventually([&] {
            received += socket.readAll();
            const bool gone = socket.state() == QAbstractSocket::UnconnectedState;
            HttpResponseParser parser;
            if (parser.parse(received) != HttpResponseParser::Result::Complete)
                return gone;
            const QByteArray rest = received.mid(parser.headSize());
            const auto length = parser.head().headers.value("content-length");
            RawReply r{parser.head().status, parser.head().headers, {}, gone};
            if (bodiless) {
                out = r;
                return true;
            }
            if (!length.isNull()) {
                if (rest.size() < length.toLongLong())
                    return gone;
                r.body = rest.left(length.toLongLong());
            } else {
                if (!gone)
                    return false;
                r.body = rest;
            }
            out = r;
            return true;
        });
        if (out && !out->closed) {
            // A refusal that ends the connection does so right after the answer.
            (void)QTest::qWaitFor(
                [&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                out->headers.hasToken("connection", "close") ? kWait : 0);
            out->closed = socket.state() == QAbstractSocket::UnconnectedState;
        }
        return out;
    }
    // Waits until the stream holds `n` copies of `text` (and says how many it holds then).
    int waitFor(const QByteArray &text, int n) {
        eventually([&] {
            received += socket.readAll();
            return received.count(text) >= n || socket.state() == QAbstractSocket::UnconnectedState;
        });
        return int(received.count(text));
    }
    bool waitClosed() {
        return eventually([&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
    }

    QTcpSocket socket;
    QByteArray received;
};

inline QByteArray request(const QByteArray &method, const QByteArray &target,
                          const QByteArray &host, const QByteArray &extra = {},
                          const QByteArray &body = {}) {
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\n";
    if (!host.isNull())
        out += "Host: " + host + "\r\n";
    out += extra;
    if (!body.isNull())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + body;
    return out;
}

inline std::optional<RawReply> ask(int port, const QByteArray &bytes,
                                   const QString &from = QStringLiteral("127.0.0.1"),
                                   bool bodiless = false) {
    RawClient client(port, from);
    client.send(bytes);
    return client.reply(bodiless);
}

inline QJsonObject jsonOf(const RawReply &reply) {
    return QJsonDocument::fromJson(reply.body).object();
}

inline const QByteArray kApi = "x-corvane: 1\r\n";
inline const QByteArray kFirefox =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n";

// The cookie value of a reply's "corvane_web", and its attributes as the reply wrote them.
inline QByteArray cookieLine(const RawReply &reply) {
    for (const QByteArray &line : reply.headers.values("set-cookie"))
        if (line.startsWith("corvane_web="))
            return line;
    return {};
}

inline QByteArray tokenOf(const QByteArray &line) {
    return line.mid(12, line.indexOf(';') - 12);
}

// Pairs a browser at `from` with the device and gives its session token.
inline QByteArray pairBrowser(Node &node, const QString &from = QStringLiteral("127.0.0.1"),
                              const QByteArray &body = "{}") {
    const QByteArray host = "127.0.0.1:" + QByteArray::number(node->port());
    const auto asked =
        ask(node->port(), request("POST", "/api/pair", host, kApi + kFirefox, body), from);
    if (!asked || asked->status != 200)
        return {};
    const QString id = jsonOf(*asked).value("id").toString();
    await(node->web().answer(id, true));
    const auto polled =
        ask(node->port(), request("GET", "/api/pair?id=" + id.toLatin1(), host), from);
    return polled ? tokenOf(cookieLine(*polled)) : QByteArray();
}

} // namespace raw_http
using namespace raw_http;
