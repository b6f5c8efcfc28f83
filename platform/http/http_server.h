#pragma once

#include "byte_stream.h"
#include "http_headers.h"
#include "http_parser.h"

#include <QAbstractSocket>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class HttpServerConnection;
struct HttpExchange;
struct HttpServerConfig;

// What one peer may cost the server. Changes apply to connections accepted afterwards.
struct HttpServerLimits {
    HttpParserLimits head;
    // Connections over this bound are closed as soon as they are accepted.
    int maxConnections = 512;
    // The time one request head may take to arrive, counted from when the server starts waiting
    // for it (the connection was accepted or the previous response was sent): a keep-alive
    // connection that stays silent, or a head that trickles in, is dropped after it.
    std::chrono::milliseconds headerTimeout{30000};
    // The longest pause in a request body while a handler waits for more of it.
    std::chrono::milliseconds readTimeout{30000};
    // The longest time that written response bytes may sit without the peer taking any.
    std::chrono::milliseconds writeTimeout{30000};
    // An unread rest of a request body up to this size is read and dropped so that the
    // connection can carry the next request; a larger one closes the connection instead.
    qint64 maxDrainBytes = 1024 * 1024;
    // Bytes the server takes from the network ahead of a handler that reads a body; past this
    // the socket is no longer read and TCP slows the sender down.
    qint64 readBufferSize = 256 * 1024;
    // Response bytes queued in the process before write() waits for the peer to take them.
    qint64 writeHighWater = 256 * 1024;
};

// The response to one request. Status and header fields may be set until the head goes out,
// which happens on the first write, sendHeaders() or close(). The framing follows from what the
// handler set: a Content-Length (setContentLength or the header field) is then exact, no length
// gives a chunked body (HTTP/1.1) or one that ends with the connection (setCloseDelimited, as for
// event streams, or an HTTP/1.0 peer). HEAD requests and the statuses 204 and 304 carry no body.
//
// Every operation fails with HttpError once the connection is gone; write() waits while the peer
// is not taking the bytes and fails with HttpTimeout when it takes none for the write time-out.
class HttpResponse {
public:
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;

    int status() const;
    // Throws HttpError for a code outside 200..999 or when the head was already sent.
    void setStatus(int status);
    const HttpHeaders &headers() const;
    // Replaces every field of that name; throws HttpError once the head was sent, and for a
    // name that is no token or a value with a control character (CR, LF and NUL among them):
    // values often carry outside input, and a line break in one would add fields of its own.
    void setHeader(QByteArray name, QByteArray value);
    void addHeader(QByteArray name, QByteArray value);
    void removeHeader(QByteArrayView name);
    // An exact body length; a body that comes out longer or shorter fails and drops the
    // connection, so that the peer never takes a cut-off body for a whole one.
    void setContentLength(qint64 length);
    // The body ends when the connection closes (server-sent events).
    void setCloseDelimited();

    bool headersSent() const;
    bool isClosed() const;

    QCoro::Task<> sendHeaders();
    QCoro::Task<> write(QByteArray data);
    // Writes the body's last bytes and closes; with nothing sent yet and no length set, the
    // length is that of data.
    QCoro::Task<> end(QByteArray data);
    // Finishes the body (with a length of 0 when nothing was sent and no length set). Closing
    // twice does nothing.
    QCoro::Task<> close();
    // Drops the connection at once, for a response that cannot be finished.
    void abort();
    // Completes once the response is closed or its connection is gone (the peer went away), for
    // a handler that holds a response open, as an event stream does.
    QCoro::Task<> done();

private:
    friend class HttpRequest;
    explicit HttpResponse(std::shared_ptr<HttpExchange> exchange);

    std::shared_ptr<HttpExchange> _exchange;
};

// One request received by the server, with its response. The handler gets it as a shared
// pointer and may keep it past its own end (an event stream written later): the connection then
// waits until the response is closed or the last copy of the request is let go of, and finishes
// the response itself in the latter case.
class HttpRequest {
public:
    ~HttpRequest();
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    const QByteArray &method() const { return _head.method; }
    const QByteArray &target() const { return _head.target; }
    const QString &path() const { return _head.path; }
    const HttpQuery &query() const { return _head.query; }
    const HttpHeaders &headers() const { return _head.headers; }
    // The Content-Length the request announced; none when it sent none (and so has no body).
    std::optional<qint64> contentLength() const { return _head.contentLength; }
    int minorVersion() const { return _head.minorVersion; }
    const HttpRequestHead &head() const { return _head; }
    QHostAddress remoteAddress() const { return _remoteAddress; }
    quint16 remotePort() const { return _remotePort; }

    // A handle on the one body stream of the request: every handle reads from the same place.
    // Pieces arrive as the peer sends them, no faster than they are taken. The stream fails with
    // HttpError when the connection breaks before the announced length, with HttpTimeout when
    // the peer pauses longer than the read time-out. cancel() gives up the rest, which closes the
    // connection after the response.
    std::unique_ptr<ByteSource> body();

    HttpResponse &response() { return _response; }

    // A GET that asks for a WebSocket under RFC 6455. Its head is still unread in the socket.
    bool isWebSocketUpgrade() const { return _head.webSocketUpgrade; }
    // For an upgrade request whose response was not started: hands over the connection's socket
    // with the request head unread in it (as QWebSocketServer::handleConnection wants it). The
    // caller owns it from then on; the server no longer watches it. Null for any other request,
    // or when the socket is gone or was taken before.
    QTcpSocket *takeSocket();

private:
    friend class HttpServerConnection;
    HttpRequest(HttpRequestHead head, std::shared_ptr<HttpExchange> exchange,
                QHostAddress remoteAddress, quint16 remotePort);

    HttpRequestHead _head;
    std::shared_ptr<HttpExchange> _exchange;
    HttpResponse _response;
    QHostAddress _remoteAddress;
    quint16 _remotePort = 0;
};

// An HTTP/1.1 server on QTcpServer. Each connection reads one request head at a time and runs
// the handler for it as its own task; requests on different connections are served side by side.
// A handler that throws gets a 500 answer when its response head was not sent yet, otherwise its
// connection is dropped; the server goes on serving. Malformed heads are answered 400 (or 414,
// 417, 431, 505, 411 for a body without a length) and the connection is closed.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<>(std::shared_ptr<HttpRequest>)>;

    explicit HttpServer(QObject *parent = nullptr);
    // Stops listening and drops every open connection.
    ~HttpServer() override;

    void setHandler(Handler handler);
    // Gets the valid WebSocket upgrade requests; without one they go to the request handler.
    void setUpgradeHandler(Handler handler);
    void setLimits(const HttpServerLimits &limits);
    HttpServerLimits limits() const;

    bool listen(const QHostAddress &address = QHostAddress::AnyIPv4, quint16 port = 0);
    // Stops taking connections; the open ones go on.
    void close();
    // While paused, connections wait in the system's queue of the listening socket (their
    // requests with them) and are taken once accepting resumes.
    void pauseAccepting();
    void resumeAccepting();
    bool isListening() const;
    quint16 serverPort() const;
    QAbstractSocket::SocketError serverError() const;
    QString errorString() const;

    // Connections accepted and not yet finished.
    int connectionCount() const { return _open; }

private:
    friend class HttpServerConnection;
    void _accept();
    void _connectionEnded();

    QTcpServer *_listener;
    std::shared_ptr<HttpServerConfig> _config;
    QList<std::weak_ptr<HttpServerConnection>> _connections;
    int _open = 0;
};
