#pragma once

#include "byte_stream.h"
#include "http_headers.h"
#include "http_parser.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class HttpClientExchange;
class QTcpSocket;
class QTimer;

// The http URL of a path on a host, with the query encoded so that the server reads back exactly
// these items ("+" and "&" inside values included). QUrlQuery is not for this: it leaves "+" as
// it is, which servers read as a space.
QUrl httpUrl(const QString &host, quint16 port, const QString &path, const HttpQuery &query = {});

// The answer to one request: status and head at once, the body as a stream read on demand.
// Holding it keeps the connection open; letting it go (with every body handle) closes it.
class HttpClientResponse {
public:
    explicit HttpClientResponse(std::shared_ptr<HttpClientExchange> exchange);
    ~HttpClientResponse();
    HttpClientResponse(const HttpClientResponse &) = delete;
    HttpClientResponse &operator=(const HttpClientResponse &) = delete;

    int status() const;
    const QByteArray &reason() const;
    const HttpHeaders &headers() const;
    // The announced length; none for a chunked body or one that ends with the connection.
    std::optional<qint64> contentLength() const;

    // A handle on the one body stream: every handle reads from the same place. The network is
    // read only as fast as pieces are taken. It fails with HttpError when the connection breaks
    // before the body is complete and with HttpTimeout when the body pauses longer than the
    // client's idle time-out; cancel() drops the connection.
    std::unique_ptr<ByteSource> body();
    // Drops the connection now.
    void abort();

private:
    std::shared_ptr<HttpClientExchange> _exchange;
};

// Idle connections kept for reuse by the clients that share the pool, so that a run of many
// small requests to one device does not pay a TCP handshake (and the server a connection) for
// each. A connection comes back here only when its response was read to its end, the server
// did not ask to close it and nothing past the response arrived; it waits at most `idle` (well
// below the server's own time-out for a silent connection) and is dropped as soon as the server
// closes it or sends anything. Requests never overlap on one connection (no pipelining). The
// pool may outlive or be outlived by its clients; dropping it closes what it holds.
class HttpConnectionPool {
public:
    explicit HttpConnectionPool(int perHost = 8,
                                std::chrono::milliseconds idle = std::chrono::seconds(5));
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool &) = delete;
    HttpConnectionPool &operator=(const HttpConnectionPool &) = delete;

    // Connections waiting to be reused.
    int idleCount() const { return int(_idle.size()); }
    // Closes every idle connection.
    void clear();

    // An idle connection to host:port, owned by the caller from then on; null when none.
    QTcpSocket *take(const QString &host, quint16 port);
    // Keeps a connection whose exchange is over; it is closed when the host already has its
    // share of idle connections.
    void give(const QString &host, quint16 port, QTcpSocket *socket);

private:
    struct Idle {
        QString key;
        QTcpSocket *socket;
        QTimer *timer; // a child of the socket: its idle time
    };
    void _drop(QTcpSocket *socket);

    int _perHost;
    std::chrono::milliseconds _idleTime;
    std::unique_ptr<QObject> _context; // parent of the idle sockets and their timers
    QList<Idle> _idle;                 // oldest first
};

// A small HTTP/1.1 client for peer traffic on the local network: no proxy, TCP_NODELAY. Without
// a pool, one connection per request (sent with "Connection: close"); with one, connections are
// kept alive and reused. A request without a body that fails on a reused connection before any
// answer came (the server closed it as it was taken) is sent once more on a new connection;
// a request with a body goes on a new one, since its body cannot be sent twice, unless the
// caller says that a second copy does no harm (postRepeatable).
//
// Failures: HttpUnreachable (its message contains "unreachable") when no connection comes about
// (refused, no route, the connect time-out); HttpTimeout when the response head does not arrive
// within the response time-out, counted from when the whole request was handed to the network,
// or when an upload or download stops moving for the idle time-out; HttpConnectionLost when the
// connection breaks or closes before the exchange is complete; HttpError for everything else (a
// malformed answer, abort()).
class HttpClient : public QObject {
    Q_OBJECT
public:
    explicit HttpClient(QObject *parent = nullptr);
    // Like close(): requests under way go on until their responses are done with.
    ~HttpClient() override;

    void setConnectTimeout(std::chrono::milliseconds timeout) { _connectTimeout = timeout; }
    void setResponseTimeout(std::chrono::milliseconds timeout) { _responseTimeout = timeout; }
    void setIdleTimeout(std::chrono::milliseconds timeout) { _idleTimeout = timeout; }
    std::chrono::milliseconds connectTimeout() const { return _connectTimeout; }
    std::chrono::milliseconds responseTimeout() const { return _responseTimeout; }
    std::chrono::milliseconds idleTimeout() const { return _idleTimeout; }
    // Connections come from and go back to this pool; none (the default): one per request.
    void setPool(std::shared_ptr<HttpConnectionPool> pool) { _pool = std::move(pool); }

    QCoro::Task<std::unique_ptr<HttpClientResponse>> get(QUrl url);
    QCoro::Task<std::unique_ptr<HttpClientResponse>> get(QUrl url, HttpHeaders headers);
    QCoro::Task<std::unique_ptr<HttpClientResponse>> post(QUrl url, QByteArray body);
    QCoro::Task<std::unique_ptr<HttpClientResponse>> post(QUrl url, QByteArray body,
                                                          HttpHeaders headers);
    // A POST whose receiver takes a second copy of the body as the first one (it knows the body
    // by an id inside), so it may go on a kept-alive connection of the pool and, should that
    // connection close before any answer came, once more on a new one.
    QCoro::Task<std::unique_ptr<HttpClientResponse>> postRepeatable(QUrl url, QByteArray body,
                                                                    HttpHeaders headers);
    // Streams a body of exactly length bytes, pulled from the source only as fast as the
    // connection takes them. A source that ends early or gives more fails the request.
    QCoro::Task<std::unique_ptr<HttpClientResponse>>
    post(QUrl url, std::unique_ptr<ByteSource> body, qint64 length, HttpHeaders headers);
    // Any method; a body (of length bytes) only when body is not null. Host, Content-Length,
    // Connection and Transfer-Encoding are the client's own and dropped from headers.
    QCoro::Task<std::unique_ptr<HttpClientResponse>> send(QByteArray method, QUrl url,
                                                          HttpHeaders headers,
                                                          std::unique_ptr<ByteSource> body,
                                                          qint64 length);

    // No new requests; the ones under way finish as usual.
    void close();
    // Drops every connection at once: requests and bodies being read fail with HttpError.
    void abort();
    bool isClosed() const { return _closed; }

private:
    // `resend`: the body once more, for a second try on a new connection; none when the request
    // may not be sent twice.
    QCoro::Task<std::unique_ptr<HttpClientResponse>>
    _send(QByteArray method, QUrl url, HttpHeaders headers, std::unique_ptr<ByteSource> body,
          qint64 length, std::optional<QByteArray> resend);

    std::chrono::milliseconds _connectTimeout{10000};
    std::chrono::milliseconds _responseTimeout{30000};
    std::chrono::milliseconds _idleTimeout{30000};
    bool _closed = false;
    std::shared_ptr<HttpConnectionPool> _pool;
    QList<std::weak_ptr<HttpClientExchange>> _exchanges;
};
