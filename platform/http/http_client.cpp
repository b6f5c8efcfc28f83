/*
 * Sends HTTP/1.1 requests and streams the answers back, as coroutines over QTcpSocket.
 * HttpClient::_send() checks the request, builds its head and takes one HttpClientExchange through
 * open() or adopt(), then sendRequest() and receiveHead(); the body is pulled afterwards, piece by
 * piece, through readBody(). An exchange's socket signals and timer carry no data: they wake the
 * waiting coroutine, which looks at the state again. When a body ends with the connection still
 * usable, _finishBody() gives the socket to HttpConnectionPool, where a later repeatable request
 * can take it.
 */
#include "http_client.h"

#include "http_wakeup.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// Bytes the client takes from the network ahead of a reader, and queues ahead of the network.
constexpr qint64 kReadBuffer = 256 * 1024;
constexpr qint64 kWriteHighWater = 256 * 1024;

} // namespace

// One request on a connection of its own or one taken from a pool, shared by the request task,
// the response and its body handles. With a pool, the connection goes back to it once the
// response has been read to its end and may carry another request.
class HttpClientExchange : public QObject, public std::enable_shared_from_this<HttpClientExchange> {
public:
    // connect limits open() and response the wait for the head. idle limits a pause: in the upload
    // it restarts whenever bytes leave, and in the body it runs only while a reader waits.
    struct Timeouts {
        std::chrono::milliseconds connect, response, idle;
    };

    HttpClientExchange(Timeouts timeouts, std::weak_ptr<HttpConnectionPool> pool);
    ~HttpClientExchange() override;

    QCoro::Task<> open(QString host, quint16 port);
    // Goes on over an idle connection of the pool.
    void adopt(QTcpSocket *socket, const QString &host, quint16 port);
    // Whether any byte of an answer arrived: a request that failed before that on a reused
    // connection never reached a handler and may be sent again. An answer still unread in the
    // socket counts: its handler ran.
    bool heardAnything() const {
        return _headComplete || !_buffer.isEmpty() || (_socket && _socket->bytesAvailable() > 0);
    }
    QCoro::Task<> sendRequest(QByteArray head, std::unique_ptr<ByteSource> body, qint64 length);
    QCoro::Task<> receiveHead(bool headRequest);
    QCoro::Task<std::optional<QByteArray>> readBody();
    void abort();

    HttpResponseHead head;

private:
    // How the end of the body is found: None has no body whatever the headers say, Length counts
    // _remaining down, Chunked asks the decoder, and UntilClose ends with the connection, which
    // therefore cannot be used again.
    enum class Body { None, Length, Chunked, UntilClose };

    bool _pumpHead();
    void _throwIfBroken(const char *doing);
    void _finishBody();
    void _wire(QTcpSocket *socket);
    bool _reusable() const;
    bool _connected() const {
        return _socket && _socket->state() == QAbstractSocket::ConnectedState;
    }

    Timeouts _timeouts;
    std::weak_ptr<HttpConnectionPool>
        _pool; // expired or empty: the connection is closed at the end
    QString _host;
    quint16 _port = 0;
    bool _requestCut = false; // the server answered before it had the whole request body
    bool _strayBytes = false; // bytes past the response arrived
    // A child of this object while held. It is null before open() or adopt(), and again once the
    // pool has the socket, so code that can run after the body ended must test it.
    QTcpSocket *_socket = nullptr;
    HttpWakeup _wake{this};
    QTimer _timer;
    QString _where;
    // Set by the one timer that all phases share; each phase clears it before starting the timer
    // for its own wait.
    bool _timedOut = false;
    bool _aborted = false;
    // While true, written bytes restart the idle time-out.
    bool _uploading = false;
    bool _headComplete = false;
    QByteArray _buffer; // received bytes not yet handed on
    HttpResponseParser _parser;
    Body _body = Body::None;
    // Bytes of a Length body not yet handed to the reader.
    qint64 _remaining = 0;
    HttpChunkDecoder _chunks;
    bool _bodyDone = false;
};

namespace {

// Keeps the exchange alive, so a body can outlive the response it came from. Handles of the same
// response share one stream: a piece goes to whichever reads first.
class ResponseBody : public ByteSource {
public:
    explicit ResponseBody(std::shared_ptr<HttpClientExchange> exchange)
        : _exchange(std::move(exchange)) {}

    QCoro::Task<std::optional<QByteArray>> next() override {
        // The copy lives in the coroutine's frame, so the exchange lasts through the wait even if
        // this body is destroyed meanwhile.
        const std::shared_ptr<HttpClientExchange> exchange = _exchange;
        std::optional<QByteArray> piece = co_await exchange->readBody();
        co_return piece;
    }

    void cancel() override { _exchange->abort(); }

private:
    std::shared_ptr<HttpClientExchange> _exchange;
};

QByteArray hostHeader(const QUrl &url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() >= 0)
        host += ':' + QByteArray::number(url.port());
    return host;
}

} // namespace

HttpClientExchange::HttpClientExchange(Timeouts timeouts, std::weak_ptr<HttpConnectionPool> pool)
    : _timeouts(timeouts), _pool(std::move(pool)) {
    _timer.setSingleShot(true);
    // Only notes the time-out and wakes the waiter; the exception is thrown in the coroutine,
    // which knows what it was waiting for.
    connect(&_timer, &QTimer::timeout, this, [this] {
        _timedOut = true;
        _wake.wake();
    });
}

// Shared by open() and adopt(). The connections all have this object as receiver, so one
// disconnect(this) cuts them when the socket moves on.
void HttpClientExchange::_wire(QTcpSocket *socket) {
    _socket = socket;
    _socket->setParent(this);
    connect(_socket, &QTcpSocket::connected, this, [this] { _wake.wake(); });
    connect(_socket, &QTcpSocket::readyRead, this, [this] { _wake.wakeNow(); });
    connect(_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (_uploading)
            _timer.start(_timeouts.idle); // the upload moves
        _wake.wakeNow();
    });
    connect(_socket, &QTcpSocket::disconnected, this, [this] { _wake.wake(); });
    connect(_socket, &QTcpSocket::errorOccurred, this, [this] { _wake.wake(); });
}

// The signals are cut first because abort() can emit disconnected, which would wake a waiter from
// an object that is being destroyed.
HttpClientExchange::~HttpClientExchange() {
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

// The flag is set before the socket is aborted, so a waiter woken by the socket's signals finds
// the abort and does not report a lost connection. Once the pool has the socket, this leaves the
// connection alone.
void HttpClientExchange::abort() {
    _aborted = true;
    _timer.stop();
    if (_socket)
        _socket->abort();
    _wake.wake();
}

// Does not wait, unlike open(): take() gives out sockets that are in ConnectedState, so
// sendRequest() can follow at once.
void HttpClientExchange::adopt(QTcpSocket *socket, const QString &host, quint16 port) {
    _host = host;
    _port = port;
    _where = QStringLiteral("%1:%2").arg(host).arg(port);
    _wire(socket);
}

QCoro::Task<> HttpClientExchange::open(QString host, quint16 port) {
    _host = host;
    _port = port;
    _where = QStringLiteral("%1:%2").arg(host).arg(port);
    auto *socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    // With a limited buffer Qt stops reading when it is full, and TCP flow control then slows the
    // server down to the reader's pace.
    socket->setReadBufferSize(kReadBuffer);
    _wire(socket);
    _socket->connectToHost(host, port);
    _timedOut = false;
    _timer.start(_timeouts.connect);
    while (!_connected()) {
        // Tested before the socket state, because an aborted socket is unconnected too and would
        // be reported as unreachable.
        if (_aborted)
            throw HttpError("the request was aborted");
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            throw HttpUnreachable(
                QStringLiteral("%1 is unreachable: %2").arg(_where, _socket->errorString()));
        if (_timedOut) {
            _socket->abort();
            throw HttpUnreachable(QStringLiteral("%1 is unreachable: no connection within %2 ms")
                                      .arg(_where)
                                      .arg(_timeouts.connect.count()));
        }
        co_await _wake.wait();
    }
    _timer.stop();
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// Takes what has arrived and never waits; true means that the final head is in head, and later
// calls then return true at once. At most one byte more than the head limit is moved into _buffer.
// Body bytes that came along with the head stay there for readBody().
bool HttpClientExchange::_pumpHead() {
    if (_headComplete)
        return true;
    const HttpParserLimits limits;
    while (true) {
        const qint64 available = _socket->bytesAvailable();
        const qint64 room = limits.maxHeadBytes + 1 - _buffer.size();
        if (available > 0 && room > 0)
            _buffer += _socket->read(std::min(available, room));
        const auto result = _parser.parse(_buffer);
        if (result == HttpResponseParser::Result::Error)
            throw HttpError(
                QStringLiteral("malformed response from %1: %2").arg(_where, _parser.errorText()));
        if (result == HttpResponseParser::Result::NeedMore)
            return false;
        const HttpResponseHead &parsed = _parser.head();
        const qsizetype size = _parser.headSize();
        // 101 is final although it is below 200: the connection changes protocol and no other HTTP
        // head follows.
        if (parsed.status < 200 && parsed.status != 101) {
            // An interim answer ("100 Continue"); the real one follows.
            _buffer.remove(0, size);
            // The real head may already be in _buffer with no further signal to come, so the loop
            // parses again at once. After "HTTP/1.1 100 Continue" and its blank line, 25 bytes are
            // removed and parsing starts at the next status line.
            _parser.reset();
            continue;
        }
        head = parsed;
        _buffer.remove(0, size);
        _headComplete = true;
        return true;
    }
}

// Used during the upload. The order matters: an abort or a time-out leaves the socket disconnected
// as well, and HttpConnectionLost is the one failure that _send() may answer with a second try.
void HttpClientExchange::_throwIfBroken(const char *doing) {
    if (_aborted)
        throw HttpError("the request was aborted");
    if (_timedOut) {
        _socket->abort();
        throw HttpTimeout(QStringLiteral("%1 stopped taking the request for %2 ms")
                              .arg(_where)
                              .arg(_timeouts.idle.count()));
    }
    if (!_connected())
        throw HttpConnectionLost(QStringLiteral("the connection to %1 broke while %2: %3")
                                     .arg(_where, QLatin1String(doing), _socket->errorString()));
}

QCoro::Task<> HttpClientExchange::sendRequest(QByteArray head, std::unique_ptr<ByteSource> body,
                                              qint64 length) {
    _socket->write(head);
    _uploading = true;
    _timedOut = false;
    _timer.start(_timeouts.idle);
    bool answered = false; // the server answered before taking the whole body
    if (body) {
        qint64 sent = 0;
        // Each round looks for an early answer first, then for a broken connection, and only then
        // asks for more body. A server that refuses an upload and closes is thus still heard: its
        // answer wins over the lost connection.
        while (!answered) {
            // Keeps a fast source from filling memory. The limit is tested before a piece is
            // fetched, so up to 256 KiB plus one piece can be queued.
            while (_socket->bytesToWrite() > kWriteHighWater) {
                if ((answered = _pumpHead()))
                    break;
                _throwIfBroken("sending the request");
                co_await _wake.wait();
            }
            if (answered || (answered = _pumpHead()))
                break;
            _throwIfBroken("sending the request");
            if (sent == length)
                break;
            std::optional<QByteArray> piece = co_await body->next();
            // next() may have waited a long time, so the connection is tested again before
            // anything is written to it.
            _throwIfBroken("sending the request");
            if (!piece)
                throw HttpError(QStringLiteral("the upload body ended after %1 of %2 bytes")
                                    .arg(sent)
                                    .arg(length));
            // Tested before the piece is written, so the body sent never exceeds the announced
            // length: with a length of 10 and 8 bytes sent, a piece of 3 fails.
            if (piece->size() > length - sent)
                throw HttpError("the upload body is longer than its length");
            _socket->write(*piece);
            sent += piece->size();
        }
        // The rest of the body would stand in front of the next request.
        if (sent < length)
            _requestCut = true;
        if (!answered) {
            // A source that has more than it announced is as wrong as one that has less.
            std::optional<QByteArray> extra = co_await body->next();
            if (extra && !extra->isEmpty())
                throw HttpError("the upload body is longer than its length");
        }
        body->cancel();
    }
    // The response time-out counts from when the whole request is with the network.
    while (!answered && _socket->bytesToWrite() > 0) {
        if ((answered = _pumpHead()))
            break;
        _throwIfBroken("sending the request");
        co_await _wake.wait();
    }
    // From here on written bytes no longer restart the timer, which would put the idle time-out in
    // place of the response time-out.
    _uploading = false;
    _timer.stop();
}

// If sendRequest() already found the head, the loop ends without waiting. Otherwise one time-out
// covers the whole wait; interim answers do not restart it.
QCoro::Task<> HttpClientExchange::receiveHead(bool headRequest) {
    _timedOut = false;
    _timer.start(_timeouts.response);
    while (!_pumpHead()) {
        if (_aborted)
            throw HttpError("the request was aborted");
        if (_timedOut) {
            abort();
            throw HttpTimeout(QStringLiteral("no response from %1 within %2 ms")
                                  .arg(_where)
                                  .arg(_timeouts.response.count()));
        }
        if (!_connected() && _socket->bytesAvailable() == 0)
            throw HttpConnectionLost(
                QStringLiteral("the connection to %1 closed before the response arrived: %2")
                    .arg(_where, _socket->errorString()));
        co_await _wake.wait();
    }
    _timer.stop();
    // The order of these tests decides. An answer to HEAD may say Content-Length: 5000 and still
    // send none of it, so the cases without a body come first; chunked comes before a length, and
    // with neither the close marks the end.
    if (headRequest || head.status == 204 || head.status == 304 || head.status == 101) {
        _body = Body::None;
    } else if (head.chunked) {
        _body = Body::Chunked;
    } else if (head.contentLength) {
        _body = Body::Length;
        _remaining = *head.contentLength;
    } else {
        _body = Body::UntilClose;
    }
    // With nothing to read, the exchange ends here, so the connection can go back to the pool even
    // if nobody calls readBody().
    if (_body == Body::None || (_body == Body::Length && _remaining == 0))
        _finishBody();
}

// A cut request leaves the server waiting for the rest of the body, and HTTP/1.0 closes after an
// answer by default, so both rule reuse out, as does a server that announces the close.
bool HttpClientExchange::_reusable() const {
    // Only a connection whose every byte so far belongs to this exchange may carry the next.
    return !_pool.expired() && !_aborted && !_timedOut && _connected() && !_requestCut &&
           !_strayBytes && _buffer.isEmpty() && _socket->bytesAvailable() == 0 &&
           _socket->bytesToWrite() == 0 && _body != Body::UntilClose && head.minorVersion >= 1 &&
           head.status != 101 && !head.headers.hasToken("Connection", "close");
}

void HttpClientExchange::_finishBody() {
    _bodyDone = true;
    _timer.stop();
    // Must be asked before _buffer is cleared, because bytes left there are one of the things that
    // rule reuse out.
    const bool reuse = _reusable();
    _buffer.clear();
    if (!_socket)
        return;
    // Holding the pool here keeps it alive until give() has returned.
    const std::shared_ptr<HttpConnectionPool> pool = reuse ? _pool.lock() : nullptr;
    if (!pool) {
        _socket->disconnectFromHost();
        return;
    }
    // The exchange lets go completely before the pool gets the socket: with _socket null, a later
    // abort() or the destructor cannot break the connection, and after disconnect(this) its
    // signals no longer wake this exchange.
    QTcpSocket *socket = std::exchange(_socket, nullptr);
    socket->disconnect(this);
    socket->setParent(nullptr);
    pool->give(_host, _port, socket);
}

// Gives one piece per call and nullopt at the end, also when called again. Received bytes are
// handled before the connection state is looked at, so what the server sent before closing still
// reaches the reader.
QCoro::Task<std::optional<QByteArray>> HttpClientExchange::readBody() {
    while (!_bodyDone) {
        if (_aborted)
            throw HttpError("the request was aborted");
        // Buffered bytes first, then what the socket holds.
        QByteArray input;
        if (!_buffer.isEmpty()) {
            input = std::exchange(_buffer, QByteArray());
        } else {
            const qint64 available = _socket->bytesAvailable();
            if (available > 0)
                input = _socket->read(std::min(available, kReadBuffer));
        }
        if (!input.isEmpty()) {
            // The idle time-out runs only while a call waits for data, so the time a reader spends
            // between calls does not count against the server.
            _timer.stop();
            if (_body == Body::Length) {
                // With 3 bytes remaining and 5 arriving, the reader gets 3, and the stray mark
                // makes _finishBody() close the connection instead of pooling it.
                if (input.size() > _remaining) {
                    input.truncate(qsizetype(_remaining)); // bytes past the body are not ours
                    _strayBytes = true;
                }
                _remaining -= input.size();
                // Done along with the last piece, so the connection is free for another request
                // before the reader asks again and gets nullopt.
                if (_remaining == 0)
                    _finishBody();
                co_return input;
            }
            if (_body == Body::Chunked) {
                QByteArray out;
                qsizetype consumed = 0;
                const auto result = _chunks.feed(input, out, consumed);
                if (result == HttpChunkDecoder::Result::Error) {
                    abort();
                    throw HttpError(QStringLiteral("malformed chunked body from %1: %2")
                                        .arg(_where, _chunks.errorText()));
                }
                if (result == HttpChunkDecoder::Result::Done) {
                    if (consumed < input.size())
                        _strayBytes = true;
                    _finishBody();
                }
                // The input may have held only framing, such as a chunk size line. The loop then
                // goes on instead of giving an empty piece, or ends with nullopt if the body is
                // done.
                if (!out.isEmpty())
                    co_return out;
                continue;
            }
            co_return input;
        }
        if (!_connected()) {
            // Here the close is the regular end of the body; for the other kinds it means that
            // part of the body is missing.
            if (_body == Body::UntilClose) {
                _finishBody();
                break;
            }
            throw HttpConnectionLost(
                QStringLiteral("the connection to %1 closed before the response body ended")
                    .arg(_where));
        }
        // Reached only when there is nothing to read, so data that arrived together with the
        // time-out is still delivered.
        if (_timedOut) {
            abort();
            throw HttpTimeout(QStringLiteral("the response body from %1 stopped for %2 ms")
                                  .arg(_where)
                                  .arg(_timeouts.idle.count()));
        }
        // A wake-up without data must not start the idle time anew, so a running timer is left
        // alone.
        if (!_timer.isActive()) {
            _timedOut = false;
            _timer.start(_timeouts.idle);
        }
        co_await _wake.wait();
    }
    co_return std::nullopt;
}

// The path is plain text, not percent-encoded: "status" becomes "/status", and a '%' or '?' in it
// is a literal character. The query arrives encoded. The port is set even when it is 80, so it
// also appears in the Host header.
QUrl httpUrl(const QString &host, quint16 port, const QString &path, const HttpQuery &query) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(path.startsWith(u'/') ? path : u'/' + path);
    if (!query.isEmpty())
        url.setQuery(QString::fromLatin1(query.toEncoded()));
    return url;
}

// ---- HttpClientResponse ----

HttpClientResponse::HttpClientResponse(std::shared_ptr<HttpClientExchange> exchange)
    : _exchange(std::move(exchange)) {}

HttpClientResponse::~HttpClientResponse() = default;

int HttpClientResponse::status() const {
    return _exchange->head.status;
}

const QByteArray &HttpClientResponse::reason() const {
    return _exchange->head.reason;
}

const HttpHeaders &HttpClientResponse::headers() const {
    return _exchange->head.headers;
}

std::optional<qint64> HttpClientResponse::contentLength() const {
    // For a chunked body the length is not known in advance, whatever a Content-Length header
    // says.
    return _exchange->head.chunked ? std::nullopt : _exchange->head.contentLength;
}

std::unique_ptr<ByteSource> HttpClientResponse::body() {
    return std::make_unique<ResponseBody>(_exchange);
}

void HttpClientResponse::abort() {
    _exchange->abort();
}

// ---- HttpClient ----

HttpClient::HttpClient(QObject *parent) : QObject(parent) {}

HttpClient::~HttpClient() = default;

QCoro::Task<std::unique_ptr<HttpClientResponse>> HttpClient::get(QUrl url) {
    return send(QByteArrayLiteral("GET"), std::move(url), HttpHeaders(), nullptr, 0);
}

QCoro::Task<std::unique_ptr<HttpClientResponse>> HttpClient::get(QUrl url, HttpHeaders headers) {
    return send(QByteArrayLiteral("GET"), std::move(url), std::move(headers), nullptr, 0);
}

QCoro::Task<std::unique_ptr<HttpClientResponse>> HttpClient::post(QUrl url, QByteArray body) {
    return post(std::move(url), std::move(body), HttpHeaders());
}

QCoro::Task<std::unique_ptr<HttpClientResponse>> HttpClient::post(QUrl url, QByteArray body,
                                                                  HttpHeaders headers) {
    // Read before the body is moved into its source, which may leave it empty.
    const qint64 length = body.size();
    return send(QByteArrayLiteral("POST"), std::move(url), std::move(headers),
                std::make_unique<BytesSource>(std::move(body), 256 * 1024), length);
}

// The bytes go along twice, as the source for the first try and as the copy for a second;
// QByteArray shares the data, so it is not duplicated. Having that copy is what makes _send()
// treat a POST as repeatable, so the receiver must cope with getting it twice.
QCoro::Task<std::unique_ptr<HttpClientResponse>>
HttpClient::postRepeatable(QUrl url, QByteArray body, HttpHeaders headers) {
    const qint64 length = body.size();
    auto source = std::make_unique<BytesSource>(body, 256 * 1024);
    return _send(QByteArrayLiteral("POST"), std::move(url), std::move(headers), std::move(source),
                 length, std::move(body));
}

QCoro::Task<std::unique_ptr<HttpClientResponse>>
HttpClient::post(QUrl url, std::unique_ptr<ByteSource> body, qint64 length, HttpHeaders headers) {
    return send(QByteArrayLiteral("POST"), std::move(url), std::move(headers), std::move(body),
                length);
}

QCoro::Task<std::unique_ptr<HttpClientResponse>> HttpClient::send(QByteArray method, QUrl url,
                                                                  HttpHeaders headers,
                                                                  std::unique_ptr<ByteSource> body,
                                                                  qint64 length) {
    return _send(std::move(method), std::move(url), std::move(headers), std::move(body), length,
                 std::nullopt);
}

// Being a coroutine, it reports even the early checks through the task, not by throwing at the
// caller. The parameters are taken by value so that they live in its frame across the waits.
QCoro::Task<std::unique_ptr<HttpClientResponse>>
HttpClient::_send(QByteArray method, QUrl url, HttpHeaders headers,
                  std::unique_ptr<ByteSource> body, qint64 length,
                  std::optional<QByteArray> resend) {
    if (_closed)
        throw HttpError("the HTTP client is closed");
    if (!isHttpToken(method))
        throw HttpError("not an HTTP method");
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty())
        throw HttpError(QStringLiteral("not an http URL: %1").arg(url.toDisplayString()));
    if (body && length < 0)
        throw HttpError("a negative body length");

    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    // Without a pool the connection ends with the exchange, and the server is told so.
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader(url) + "\r\n";
    if (!_pool)
        head += "Connection: close\r\n";
    for (const HttpHeaders::Field &field : headers.fields()) {
        // Names and values are copied into the head as they stand, and a line break in one would
        // begin a header line of its own.
        if (!isHttpToken(field.first) || !isHttpFieldValue(field.second))
            throw HttpError(QStringLiteral("invalid request header field: %1")
                                .arg(QString::fromLatin1(field.first.left(64))));
        // These four are decided here from the URL, the body and the pool. A caller's own copy is
        // dropped without an error, since a second, different length would contradict the body
        // that is sent.
        const QByteArray name = field.first.toLower();
        if (name == "host" || name == "content-length" || name == "connection" ||
            name == "transfer-encoding")
            continue;
        head += field.first + ": " + field.second + "\r\n";
    }
    // A POST or PUT without a body says 0 explicitly; a GET without one gets no length at all.
    if (body || method == "POST" || method == "PUT")
        head += "Content-Length: " + QByteArray::number(body ? length : 0) + "\r\n";
    head += "\r\n";

    const HttpClientExchange::Timeouts timeouts{_connectTimeout, _responseTimeout, _idleTimeout};
    const QString host = url.host();
    const quint16 port = quint16(url.port(80));
    // The last reference may be dropped while one of the exchange's own signals is being handled,
    // so the deleter leaves the deletion to the event loop. The client's list holds weak
    // references and keeps no exchange alive.
    const auto made = [&] {
        std::shared_ptr<HttpClientExchange> exchange(
            new HttpClientExchange(timeouts, _pool),
            [](HttpClientExchange *e) { e->deleteLater(); });
        _exchanges.append(exchange);
        return exchange;
    };
    // Finished exchanges are cleared out with each new request, which keeps the list from growing.
    _exchanges.removeIf([](const std::weak_ptr<HttpClientExchange> &w) { return w.expired(); });
    // Only a request that can be sent twice (no body, and one that asks and changes nothing, or
    // one whose receiver knows a second copy) goes on an idle connection that the server may be
    // closing at this very moment. Its second try, on a connection of its own, is made ready
    // here.
    const bool repeatable = (!body && (method == "GET" || method == "HEAD")) || resend.has_value();
    QTcpSocket *idle = _pool && repeatable ? _pool->take(host, port) : nullptr;
    std::shared_ptr<HttpClientExchange> exchange = made();
    std::shared_ptr<HttpClientExchange> retry = idle ? made() : nullptr;
    // Nothing of the client is used past this point: it may be gone when the request ends.
    const bool headRequest = method == "HEAD";
    if (idle)
        exchange->adopt(idle, host, port);
    bool again = false;
    try {
        if (!idle)
            co_await exchange->open(host, port);
        co_await exchange->sendRequest(head, std::move(body), length);
        co_await exchange->receiveHead(headRequest);
    } catch (const HttpConnectionLost &) {
        // Asked before the abort, which drops what the socket still holds.
        const bool heard = exchange->heardAnything();
        exchange->abort();
        // No second try on a connection that was opened for this request, nor when part of an
        // answer had arrived.
        if (!retry || heard)
            throw;
        // co_await is not allowed inside a catch block, so the second try must wait until the
        // handler is left.
        again = true;
    } catch (...) {
        exchange->abort();
        throw;
    }
    // There is no third try: a failure here goes to the caller. The second exchange has been on
    // the client's list since the start, so an HttpClient::abort() during the first try has marked
    // it too, and its open() throws.
    if (again) {
        exchange = std::move(retry);
        try {
            co_await exchange->open(host, port);
            if (resend)
                co_await exchange->sendRequest(
                    head, std::make_unique<BytesSource>(std::move(*resend), 256 * 1024), length);
            else
                co_await exchange->sendRequest(head, nullptr, 0);
            co_await exchange->receiveHead(headRequest);
        } catch (...) {
            exchange->abort();
            throw;
        }
    }
    co_return std::make_unique<HttpClientResponse>(exchange);
}

// ---- HttpConnectionPool ----

namespace {
// Lets an idle connection go. Its idle timer may be what called: it goes with the socket.
void releaseIdle(QObject *context, QTcpSocket *socket, QTimer *timer) {
    timer->stop();
    timer->disconnect(context);
    // Cut before abort(), whose disconnected signal would otherwise lead back into _drop().
    socket->disconnect(context);
    // Never deleted at once, nor with the pool: the pool may go while the socket is in the
    // middle of telling its last exchange something.
    socket->setParent(nullptr);
    socket->abort();
    socket->deleteLater();
}
} // namespace

// At least one connection per host is allowed; with 0, give() would drop the very socket it was
// just given.
HttpConnectionPool::HttpConnectionPool(int perHost, std::chrono::milliseconds idle)
    : _perHost(std::max(1, perHost)), _idleTime(idle), _context(std::make_unique<QObject>()) {}

// Idle sockets are children of _context. clear() takes them out, so they are deleted by the event
// loop and not along with it.
HttpConnectionPool::~HttpConnectionPool() {
    clear();
}

void HttpConnectionPool::clear() {
    const QList<Idle> idle = std::exchange(_idle, {});
    for (const Idle &item : idle)
        releaseIdle(_context.get(), item.socket, item.timer);
}

// An error and a disconnect can both report the same socket. The second finds it no longer listed
// and does nothing.
void HttpConnectionPool::_drop(QTcpSocket *socket) {
    for (qsizetype i = 0; i < _idle.size(); ++i) {
        if (_idle.at(i).socket == socket) {
            QTimer *timer = _idle.at(i).timer;
            _idle.removeAt(i);
            releaseIdle(_context.get(), socket, timer);
            return;
        }
    }
}

QTcpSocket *HttpConnectionPool::take(const QString &host, quint16 port) {
    const QString key = host + QLatin1Char(' ') + QString::number(port);
    // The newest first: it is the least likely to be timed out by the server.
    for (qsizetype i = _idle.size() - 1; i >= 0; --i) {
        if (_idle.at(i).key != key)
            continue;
        QTcpSocket *socket = _idle.at(i).socket;
        // A close or stray bytes the loop has not yet reported are in the kernel already.
        char c = 0;
        const int fd = int(socket->socketDescriptor());
        // Of the possible results only "would block" means open and silent: 0 is a close by the
        // server, and a positive count is an unexpected byte. MSG_PEEK leaves that byte in place,
        // and a missing descriptor counts as closed.
        const ssize_t peeked = fd >= 0 ? ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) : 0;
        const bool quiet = peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!quiet || socket->state() != QAbstractSocket::ConnectedState ||
            socket->bytesAvailable() > 0) {
            // Walking downwards keeps i right after the removal, since only entries above it move.
            _drop(socket);
            continue;
        }
        delete _idle.at(i).timer; // only ours: the socket has timers of its own
        _idle.removeAt(i);
        // Without this, the first bytes of the next answer would reach the pool's readyRead
        // handler, and its other handlers would stay attached to a socket it no longer owns.
        socket->disconnect(_context.get());
        socket->setParent(nullptr);
        return socket;
    }
    return nullptr;
}

void HttpConnectionPool::give(const QString &host, quint16 port, QTcpSocket *socket) {
    const QString key = host + QLatin1Char(' ') + QString::number(port);
    socket->setParent(_context.get());
    // A child of the socket, so releasing the socket also takes the timer.
    auto *timer = new QTimer(socket);
    _idle.append(Idle{key, socket, timer});
    // Past its host's share, the oldest idle connection of that host goes.
    const auto held = std::count_if(_idle.cbegin(), _idle.cend(),
                                    [&key](const Idle &item) { return item.key == key; });
    // New entries go to the end, so the first match is the oldest: with a share of 2 and A and B
    // held, giving C drops A. One removal is enough, as each call adds one entry.
    if (held > _perHost) {
        for (const Idle &item : std::as_const(_idle)) {
            if (item.key == key) {
                _drop(item.socket);
                // Needed as well because _drop() has just changed the list being walked.
                break;
            }
        }
    }
    QObject *context = _context.get();
    const auto gone = [this, socket] { _drop(socket); };
    // With _context as receiver, take() and releaseIdle() can remove the pool's handlers alone and
    // leave any others on the socket.
    QObject::connect(socket, &QTcpSocket::disconnected, context, gone);
    QObject::connect(socket, &QTcpSocket::errorOccurred, context, gone);
    // An idle connection has nothing to say; whatever arrives ends it.
    QObject::connect(socket, &QTcpSocket::readyRead, context, [this, socket] {
        if (socket->bytesAvailable() > 0)
            _drop(socket);
    });
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, gone);
    timer->start(_idleTime);
}

// Refuses new requests only; those under way go on until they end or abort() stops them.
void HttpClient::close() {
    _closed = true;
}

// Stops running requests but does not close the client. The list is swapped out first, because a
// coroutine woken by an abort may send a new request and change _exchanges during the loop. The
// locked pointer keeps each exchange alive during its own abort.
void HttpClient::abort() {
    const auto exchanges = std::exchange(_exchanges, {});
    for (const std::weak_ptr<HttpClientExchange> &weak : exchanges) {
        if (const auto exchange = weak.lock())
            exchange->abort();
    }
}
