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

// A small HTTP/1.1 client for peer traffic on the local network: no proxy, no pooling, one
// connection per request (sent with "Connection: close"), TCP_NODELAY.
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

    QCoro::Task<std::unique_ptr<HttpClientResponse>> get(QUrl url);
    QCoro::Task<std::unique_ptr<HttpClientResponse>> get(QUrl url, HttpHeaders headers);
    QCoro::Task<std::unique_ptr<HttpClientResponse>> post(QUrl url, QByteArray body);
    QCoro::Task<std::unique_ptr<HttpClientResponse>> post(QUrl url, QByteArray body,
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
    std::chrono::milliseconds _connectTimeout{10000};
    std::chrono::milliseconds _responseTimeout{30000};
    std::chrono::milliseconds _idleTimeout{30000};
    bool _closed = false;
    QList<std::weak_ptr<HttpClientExchange>> _exchanges;
};
