#include "http_server.h"

#include "http_wakeup.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

namespace {

// While a head fits in this many bytes and starts like a GET it is only peeked at, so that a
// WebSocket upgrade can be handed on with its head unread. Real handshakes are far smaller; the
// bound keeps the re-reading of a head that trickles in cheap.
constexpr qint64 kPeekWindow = 8 * 1024;
// After a response that ends the connection, what the peer still sends is read and dropped for
// a while, so that the close does not reset the connection before the peer has read the answer.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr qint64 kLingerBytes = 4 * 1024 * 1024;
// Bytes a body reader may take straight from the kernel before the event loop gets a turn: a
// few milliseconds of reading. A turn per MiB made one process that both sends and receives
// markedly slower.
constexpr qint64 kDirectRun = 8 * 1024 * 1024;

bool couldBeGet(QByteArrayView bytes) {
    const QByteArrayView get("GET ");
    const qsizetype n = std::min(bytes.size(), get.size());
    return bytes.first(n) == get.first(n);
}

} // namespace

struct HttpServerConfig {
    HttpServerLimits limits;
    HttpServer::Handler handler;
    HttpServer::Handler upgradeHandler;
};

// The state of one request and its response, shared by the connection and every handle the
// handler holds (request, response, body streams), so that each can outlive the others.
struct HttpExchange {
    std::weak_ptr<HttpServerConnection> connection;
    // request
    bool headRequest = false;
    bool keepAlive = true;
    bool expectContinue = false;
    bool continueSent = false;
    int minorVersion = 1;
    qint64 bodyRemaining = 0;
    bool bodyCancelled = false;
    qsizetype headInSocket = 0; // an upgrade request's head, still unread
    bool socketTaken = false;
    // response
    int status = 200;
    HttpHeaders headers;
    std::optional<qint64> length;
    bool closeDelimited = false;
    bool headersSent = false;
    bool chunked = false;
    bool noBody = false;
    bool closed = false;
    bool closeConnection = false;
    qint64 written = 0;
};

class HttpServerConnection : public QObject,
                             public std::enable_shared_from_this<HttpServerConnection> {
public:
    HttpServerConnection(QTcpSocket *socket, std::shared_ptr<const HttpServerConfig> config,
                         HttpServer *server);
    ~HttpServerConnection() override;

    static void start(std::shared_ptr<HttpServerConnection> connection);
    void abort();
    // Hands the network what is written already (an answer given as the server goes), then
    // aborts.
    void closeNow();

    QCoro::Task<std::optional<QByteArray>> readBody(std::shared_ptr<HttpExchange> exchange);
    QCoro::Task<qsizetype> readBodyInto(std::shared_ptr<HttpExchange> exchange, char *out,
                                        qsizetype room);
    QCoro::Task<> sendHeaders(std::shared_ptr<HttpExchange> exchange);
    QCoro::Task<> write(std::shared_ptr<HttpExchange> exchange, QByteArray data);
    QCoro::Task<> close(std::shared_ptr<HttpExchange> exchange);
    QTcpSocket *takeSocket(const std::shared_ptr<HttpExchange> &exchange);
    QCoro::Task<> finished(std::shared_ptr<HttpExchange> exchange);
    void requestReleased() { _wake.wake(); }

private:
    struct Head {
        HttpRequestHead head;
        qsizetype sizeInSocket = 0;
    };

    QCoro::Task<> _run(std::shared_ptr<HttpServerConnection> self);
    QCoro::Task<std::optional<Head>> _readHead();
    QCoro::Task<> _invoke(HttpServer::Handler handler, std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _answerFailure(std::shared_ptr<HttpExchange> exchange);
    QCoro::Task<> _refuse(int status);
    QCoro::Task<bool> _drain(qint64 bytes);
    QCoro::Task<> _closeGracefully();
    QCoro::Task<> _flushTo(qint64 highWater);
    QCoro::Task<qint64> _bodyArrived(std::shared_ptr<HttpExchange> exchange, bool direct = false);
    qint64 _receiveDirect(char *out, qint64 room);

    bool _connected() const;
    void _check(const HttpExchange &exchange) const;
    [[noreturn]] void _throwClosed() const;
    void _sendHead(HttpExchange &exchange);
    void _queue(const QByteArray &bytes);
    void _skipStrayLineEnds();

    QTcpSocket *_socket;
    std::shared_ptr<const HttpServerConfig> _config;
    QPointer<HttpServer> _server;
    HttpWakeup _wake{this};
    QTimer _headerTimer, _readTimer, _writeTimer, _lingerTimer;
    bool _headerTimedOut = false, _readTimedOut = false, _writeTimedOut = false;
    bool _lingerTimedOut = false;
    bool _broken = false;
    bool _readEnded = false;     // a read straight from the socket saw its end or an error
    qint64 _directSincePass = 0; // bytes read straight from the socket since the loop last ran
    std::shared_ptr<HttpExchange> _current;
    QHostAddress _remoteAddress;
    quint16 _remotePort = 0;
};

// ---- the request body as a stream ----

namespace {

class RequestBody : public ByteSource {
public:
    explicit RequestBody(std::shared_ptr<HttpExchange> exchange) : _exchange(std::move(exchange)) {}

    QCoro::Task<std::optional<QByteArray>> next() override {
        const std::shared_ptr<HttpExchange> exchange = _exchange;
        if (_cancelled || exchange->bodyRemaining == 0)
            co_return std::nullopt;
        const std::shared_ptr<HttpServerConnection> connection = exchange->connection.lock();
        if (!connection)
            throw HttpError("the connection closed before the request body ended");
        std::optional<QByteArray> piece = co_await connection->readBody(exchange);
        co_return piece;
    }

    QCoro::Task<qsizetype> readInto(char *out, qsizetype room) override {
        const std::shared_ptr<HttpExchange> exchange = _exchange;
        if (_cancelled || exchange->bodyRemaining == 0)
            co_return 0;
        const std::shared_ptr<HttpServerConnection> connection = exchange->connection.lock();
        if (!connection)
            throw HttpError("the connection closed before the request body ended");
        const qsizetype n = co_await connection->readBodyInto(exchange, out, room);
        co_return n;
    }

    void cancel() override {
        if (!_cancelled && _exchange->bodyRemaining > 0)
            _exchange->bodyCancelled = true;
        _cancelled = true;
    }

private:
    std::shared_ptr<HttpExchange> _exchange;
    bool _cancelled = false;
};

} // namespace

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::shared_ptr<HttpExchange> exchange)
    : _exchange(std::move(exchange)) {}

int HttpResponse::status() const {
    return _exchange->status;
}

void HttpResponse::setStatus(int status) {
    if (_exchange->headersSent)
        throw HttpError("the response head was already sent");
    if (status < 200 || status > 999)
        throw HttpError(QStringLiteral("not a final status code: %1").arg(status));
    _exchange->status = status;
}

const HttpHeaders &HttpResponse::headers() const {
    return _exchange->headers;
}

namespace {
void checkField(const QByteArray &name, const QByteArray &value) {
    if (!isHttpToken(name) || !isHttpFieldValue(value))
        throw HttpError(QStringLiteral("invalid response header field: %1")
                            .arg(QString::fromLatin1(name.left(64).toPercentEncoding())));
}
} // namespace

void HttpResponse::setHeader(QByteArray name, QByteArray value) {
    if (_exchange->headersSent)
        throw HttpError("the response head was already sent");
    checkField(name, value);
    _exchange->headers.set(std::move(name), std::move(value));
}

void HttpResponse::addHeader(QByteArray name, QByteArray value) {
    if (_exchange->headersSent)
        throw HttpError("the response head was already sent");
    checkField(name, value);
    _exchange->headers.add(std::move(name), std::move(value));
}

void HttpResponse::removeHeader(QByteArrayView name) {
    if (_exchange->headersSent)
        throw HttpError("the response head was already sent");
    _exchange->headers.remove(name);
}

void HttpResponse::setContentLength(qint64 length) {
    if (_exchange->headersSent)
        throw HttpError("the response head was already sent");
    if (length < 0)
        throw HttpError("a negative content length");
    _exchange->length = length;
    _exchange->closeDelimited = false;
}

void HttpResponse::setCloseDelimited() {
    if (_exchange->headersSent)
        throw HttpError("the response head was already sent");
    _exchange->closeDelimited = true;
    _exchange->length.reset();
}

bool HttpResponse::headersSent() const {
    return _exchange->headersSent;
}

bool HttpResponse::isClosed() const {
    return _exchange->closed;
}

QCoro::Task<> HttpResponse::sendHeaders() {
    const std::shared_ptr<HttpExchange> exchange = _exchange;
    const std::shared_ptr<HttpServerConnection> connection = exchange->connection.lock();
    if (!connection)
        throw HttpError("the connection is closed");
    co_await connection->sendHeaders(exchange);
}

QCoro::Task<> HttpResponse::write(QByteArray data) {
    const std::shared_ptr<HttpExchange> exchange = _exchange;
    const std::shared_ptr<HttpServerConnection> connection = exchange->connection.lock();
    if (!connection)
        throw HttpError("the connection is closed");
    co_await connection->write(exchange, data);
}

QCoro::Task<> HttpResponse::end(QByteArray data) {
    const std::shared_ptr<HttpExchange> exchange = _exchange;
    const std::shared_ptr<HttpServerConnection> connection = exchange->connection.lock();
    if (!connection)
        throw HttpError("the connection is closed");
    if (!exchange->headersSent && !exchange->length && !exchange->closeDelimited)
        exchange->length = data.size();
    if (!data.isEmpty())
        co_await connection->write(exchange, data);
    co_await connection->close(exchange);
}

QCoro::Task<> HttpResponse::close() {
    const std::shared_ptr<HttpExchange> exchange = _exchange;
    if (exchange->closed)
        co_return;
    const std::shared_ptr<HttpServerConnection> connection = exchange->connection.lock();
    if (!connection)
        throw HttpError("the connection is closed");
    co_await connection->close(exchange);
}

void HttpResponse::abort() {
    if (const auto connection = _exchange->connection.lock())
        connection->abort();
}

QCoro::Task<> HttpResponse::done() {
    const std::shared_ptr<HttpExchange> exchange = _exchange;
    // The frame holds the connection, whose wake-up must outlive those who sleep on it.
    const std::shared_ptr<HttpServerConnection> connection = exchange->connection.lock();
    if (!connection)
        co_return;
    co_await connection->finished(exchange);
}

// ---- HttpRequest ----

HttpRequest::HttpRequest(HttpRequestHead head, std::shared_ptr<HttpExchange> exchange,
                         QHostAddress remoteAddress, quint16 remotePort)
    : _head(std::move(head)), _exchange(exchange), _response(std::move(exchange)),
      _remoteAddress(std::move(remoteAddress)), _remotePort(remotePort) {}

HttpRequest::~HttpRequest() {
    // The connection may be waiting for the last holder of a request whose response is open.
    if (const auto connection = _exchange->connection.lock())
        connection->requestReleased();
}

std::unique_ptr<ByteSource> HttpRequest::body() {
    return std::make_unique<RequestBody>(_exchange);
}

QTcpSocket *HttpRequest::takeSocket() {
    const auto connection = _exchange->connection.lock();
    return connection ? connection->takeSocket(_exchange) : nullptr;
}

namespace {
// Counts a socket that an upgrade handler took over in `open` until it closes or is deleted,
// whichever comes first: its new owner may close it and keep the object, or delete it.
void holdTaken(HttpServer *server, int &open, QTcpSocket *socket) {
    ++open;
    auto released = std::make_shared<bool>(false);
    const auto release = [&open, released] {
        if (!std::exchange(*released, true))
            --open;
    };
    // With the server as context: the count goes with it.
    QObject::connect(socket, &QObject::destroyed, server, release);
    QObject::connect(socket, &QAbstractSocket::stateChanged, server,
                     [release](QAbstractSocket::SocketState state) {
                         if (state == QAbstractSocket::UnconnectedState)
                             release();
                     });
    if (socket->state() == QAbstractSocket::UnconnectedState)
        release();
}
} // namespace

// ---- the connection ----

HttpServerConnection::HttpServerConnection(QTcpSocket *socket,
                                           std::shared_ptr<const HttpServerConfig> config,
                                           HttpServer *server)
    : _socket(socket), _config(std::move(config)), _server(server) {
    _socket->setParent(this);
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _socket->setReadBufferSize(std::max(_config->limits.readBufferSize, kPeekWindow));
    _remoteAddress = _socket->peerAddress();
    _remotePort = _socket->peerPort();

    for (QTimer *timer : {&_headerTimer, &_readTimer, &_writeTimer, &_lingerTimer})
        timer->setSingleShot(true);
    connect(&_headerTimer, &QTimer::timeout, this, [this] {
        _headerTimedOut = true;
        _wake.wake();
    });
    connect(&_readTimer, &QTimer::timeout, this, [this] {
        _readTimedOut = true;
        _wake.wake();
    });
    connect(&_writeTimer, &QTimer::timeout, this, [this] {
        // The peer has not taken a byte for the whole write time-out: give up on it.
        _writeTimedOut = true;
        abort();
    });
    connect(&_lingerTimer, &QTimer::timeout, this, [this] {
        _lingerTimedOut = true;
        _wake.wake();
    });

    connect(_socket, &QTcpSocket::readyRead, this, [this] { _wake.wakeNow(); });
    connect(_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (_socket->bytesToWrite() == 0)
            _writeTimer.stop();
        else
            _writeTimer.start(_config->limits.writeTimeout);
        _wake.wakeNow();
    });
    connect(_socket, &QTcpSocket::disconnected, this, [this] {
        _broken = true;
        _wake.wake();
    });
    connect(_socket, &QTcpSocket::errorOccurred, this, [this] {
        _broken = true;
        _wake.wake();
    });
}

HttpServerConnection::~HttpServerConnection() {
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

void HttpServerConnection::start(std::shared_ptr<HttpServerConnection> connection) {
    // The task holds the connection; it runs on its own and ends with the connection.
    HttpServerConnection *raw = connection.get();
    raw->_run(std::move(connection));
}

void HttpServerConnection::abort() {
    _broken = true;
    if (_socket)
        _socket->abort();
    _wake.wake();
}

void HttpServerConnection::closeNow() {
    if (_socket && !_broken)
        _socket->flush();
    abort();
}

bool HttpServerConnection::_connected() const {
    return _socket && !_broken && _socket->state() == QAbstractSocket::ConnectedState;
}

void HttpServerConnection::_check(const HttpExchange &exchange) const {
    if (exchange.socketTaken)
        throw HttpError("the socket was handed over");
    if (_current.get() != &exchange)
        throw HttpError("the request is over");
    if (!_connected())
        _throwClosed();
}

void HttpServerConnection::_throwClosed() const {
    if (_writeTimedOut)
        throw HttpTimeout("the peer stopped reading the response");
    throw HttpError("the connection is closed");
}

void HttpServerConnection::_queue(const QByteArray &bytes) {
    _socket->write(bytes);
    if (_socket->bytesToWrite() > 0 && !_writeTimer.isActive())
        _writeTimer.start(_config->limits.writeTimeout);
}

void HttpServerConnection::_skipStrayLineEnds() {
    char c = 0;
    while (_socket->peek(&c, 1) == 1 && (c == '\r' || c == '\n'))
        _socket->skip(1);
}

void HttpServerConnection::_sendHead(HttpExchange &exchange) {
    if (exchange.headersSent)
        return;
    HttpHeaders headers = exchange.headers;
    for (const HttpHeaders::Field &field : headers.fields()) {
        // Values often carry peer input (file names); a line break would let it add fields.
        if (!isHttpToken(field.first) || !isHttpFieldValue(field.second))
            throw HttpError(QStringLiteral("invalid response header field: %1")
                                .arg(QString::fromLatin1(field.first.left(64))));
    }
    if (headers.contains("Content-Length") && !exchange.length) {
        bool ok = false;
        const qint64 length = headers.value("Content-Length").trimmed().toLongLong(&ok);
        if (!ok || length < 0 || headers.count("Content-Length") > 1)
            throw HttpError("invalid Content-Length in the response");
        exchange.length = length;
        exchange.closeDelimited = false;
    }
    headers.remove("Content-Length");
    headers.remove("Transfer-Encoding");
    if (headers.hasToken("Connection", "close"))
        exchange.closeConnection = true;
    headers.remove("Connection");

    const int status = exchange.status;
    exchange.noBody = exchange.headRequest || status == 204 || status == 304;
    if (exchange.noBody) {
        if (exchange.length && status != 204)
            headers.add("Content-Length", QByteArray::number(*exchange.length));
    } else if (exchange.length) {
        headers.add("Content-Length", QByteArray::number(*exchange.length));
    } else if (exchange.closeDelimited || exchange.minorVersion == 0) {
        exchange.closeDelimited = true;
        exchange.closeConnection = true;
    } else {
        exchange.chunked = true;
        headers.add("Transfer-Encoding", "chunked");
    }
    if (!exchange.keepAlive || exchange.headInSocket > 0)
        exchange.closeConnection = true;
    if (exchange.closeConnection)
        headers.add("Connection", "close");

    if (exchange.headInSocket > 0) {
        // An upgrade request answered over HTTP: its head is still in the socket.
        _socket->skip(exchange.headInSocket);
        exchange.headInSocket = 0;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + "\r\n";
    for (const HttpHeaders::Field &field : headers.fields())
        head += field.first + ": " + field.second + "\r\n";
    head += "\r\n";
    exchange.headersSent = true;
    _queue(head);
}

QCoro::Task<> HttpServerConnection::_flushTo(qint64 highWater) {
    while (_socket && _socket->bytesToWrite() > highWater) {
        if (!_connected())
            _throwClosed();
        co_await _wake.wait();
    }
}

// Waits until some of the body is in the socket: how much may be taken now, 0 when the body is
// over.
QCoro::Task<qint64> HttpServerConnection::_bodyArrived(std::shared_ptr<HttpExchange> exchange,
                                                       bool direct) {
    if (exchange->bodyRemaining == 0)
        co_return 0;
    if (exchange->socketTaken || _current != exchange)
        throw HttpError("the request is over");
    if (exchange->expectContinue && !exchange->continueSent && !exchange->headersSent &&
        _connected()) {
        // The peer holds the body back until it hears that it is wanted.
        exchange->continueSent = true;
        _queue("HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (true) {
        const qint64 available = _socket ? _socket->bytesAvailable() : 0;
        if (available > 0) {
            _readTimer.stop();
            co_return std::min({available, exchange->bodyRemaining,
                                std::max<qint64>(_config->limits.readBufferSize, 4096)});
        }
        // A reader into its own buffer may find the bytes in the kernel before the socket object
        // has looked: it tries there first and waits only when nothing is there either.
        if (direct && !_readEnded && _connected())
            co_return exchange->bodyRemaining;
        if (_readEnded) {
            _readTimer.stop();
            throw HttpError("the connection closed before the request body ended");
        }
        if (!_connected()) {
            _readTimer.stop();
            throw HttpError("the connection closed before the request body ended");
        }
        if (_readTimedOut) {
            abort();
            throw HttpTimeout("the request body stopped arriving");
        }
        if (!_readTimer.isActive()) {
            _readTimedOut = false;
            _readTimer.start(_config->limits.readTimeout);
        }
        co_await _wake.wait();
        if (exchange->socketTaken || _current != exchange)
            throw HttpError("the request is over");
    }
}

QCoro::Task<std::optional<QByteArray>>
HttpServerConnection::readBody(std::shared_ptr<HttpExchange> exchange) {
    const qint64 n = co_await _bodyArrived(exchange);
    if (n == 0)
        co_return std::nullopt;
    QByteArray piece = _socket->read(n);
    exchange->bodyRemaining -= piece.size();
    co_return piece;
}

QCoro::Task<qsizetype> HttpServerConnection::readBodyInto(std::shared_ptr<HttpExchange> exchange,
                                                          char *out, qsizetype room) {
    // Bytes straight from the kernel never pass through the event loop: after a run of them the
    // loop gets its turn, so that timers, other connections and the screen are not held up
    // for as long as a fast peer keeps sending.
    if (_directSincePass >= kDirectRun) {
        _directSincePass = 0;
        co_await _wake.pass();
    }
    // The first try goes to the kernel even when the socket object holds nothing yet; after
    // that, it waits for the socket object to see bytes.
    bool tryKernel = true;
    for (;;) {
        const qint64 n = co_await _bodyArrived(exchange, tryKernel);
        if (n == 0)
            co_return 0;
        const qint64 want = std::min<qint64>(room, exchange->bodyRemaining);
        if (want <= 0)
            co_return 0;
        // What the socket object holds comes first; draining it lets it watch the network again
        // once its buffer had filled up.
        qint64 got = _socket->bytesAvailable() > 0 ? _socket->read(out, want) : 0;
        if (got < 0)
            throw HttpError("the connection closed before the request body ended");
        // The rest goes from the kernel straight into the caller's buffer, without a stop in the
        // socket object's buffer on the way: a large body is copied once in user space fewer,
        // with one system call per buffer instead of several per 256 KiB.
        if (got < want && !_readEnded) {
            const qint64 direct = _receiveDirect(out + got, want - got);
            got += direct;
            _directSincePass += direct;
        }
        if (got > 0) {
            _readTimer.stop();
            exchange->bodyRemaining -= got;
            co_return qsizetype(got);
        }
        tryKernel = false;
        _directSincePass = 0; // the wait below goes through the event loop
    }
}

qint64 HttpServerConnection::_receiveDirect(char *out, qint64 room) {
    const int fd = _socket ? int(_socket->socketDescriptor()) : -1;
    if (fd < 0)
        return 0;
    for (;;) {
        const ssize_t n = ::recv(fd, out, size_t(room), MSG_DONTWAIT);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // The peer closed or the connection broke: what came before still counts, the next
        // read fails.
        _readEnded = true;
        return 0;
    }
}

QCoro::Task<> HttpServerConnection::sendHeaders(std::shared_ptr<HttpExchange> exchange) {
    _check(*exchange);
    if (exchange->closed)
        throw HttpError("the response is closed");
    _sendHead(*exchange);
    co_await _flushTo(_config->limits.writeHighWater);
}

QCoro::Task<> HttpServerConnection::write(std::shared_ptr<HttpExchange> exchange, QByteArray data) {
    _check(*exchange);
    if (exchange->closed)
        throw HttpError("the response is closed");
    _sendHead(*exchange);
    if (exchange->noBody) {
        if (!data.isEmpty() && !exchange->headRequest)
            throw HttpError(
                QStringLiteral("a response with status %1 has no body").arg(exchange->status));
    } else if (!data.isEmpty()) {
        if (exchange->length && exchange->written + data.size() > *exchange->length)
            throw HttpError("the response body is longer than its Content-Length");
        if (exchange->chunked)
            _queue(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        else
            _queue(data);
        exchange->written += data.size();
    }
    co_await _flushTo(_config->limits.writeHighWater);
}

QCoro::Task<> HttpServerConnection::close(std::shared_ptr<HttpExchange> exchange) {
    if (exchange->closed)
        co_return;
    _check(*exchange);
    if (!exchange->headersSent && !exchange->length && !exchange->closeDelimited)
        exchange->length = 0;
    _sendHead(*exchange);
    if (!exchange->noBody && exchange->length && exchange->written < *exchange->length) {
        // Closing here would let the peer take a cut-off body for a whole one.
        abort();
        throw HttpError("the response body is shorter than its Content-Length");
    }
    if (exchange->chunked)
        _queue("0\r\n\r\n");
    exchange->closed = true;
    _wake.wake();
    co_await _flushTo(_config->limits.writeHighWater);
}

QCoro::Task<> HttpServerConnection::finished(std::shared_ptr<HttpExchange> exchange) {
    while (!exchange->closed && !exchange->socketTaken && _current == exchange && _connected())
        co_await _wake.wait();
}

QTcpSocket *HttpServerConnection::takeSocket(const std::shared_ptr<HttpExchange> &exchange) {
    if (_current != exchange || exchange->headInSocket == 0 || exchange->headersSent ||
        !_connected())
        return nullptr;
    QTcpSocket *socket = std::exchange(_socket, nullptr);
    socket->disconnect(this);
    for (QTimer *timer : {&_headerTimer, &_readTimer, &_writeTimer, &_lingerTimer})
        timer->stop();
    // The new owner reads as it likes; our bound on buffered bytes was for our own streams.
    socket->setReadBufferSize(0);
    socket->setParent(nullptr);
    exchange->socketTaken = true;
    exchange->headInSocket = 0;
    // The socket still costs what a connection costs until it is gone.
    if (_server)
        holdTaken(_server, _server->_open, socket);
    _wake.wake();
    return socket;
}

QCoro::Task<> HttpServerConnection::_run(std::shared_ptr<HttpServerConnection> self) {
    Q_UNUSED(self); // keeps the connection alive while the task runs
    try {
        while (_connected()) {
            std::optional<Head> head = co_await _readHead();
            if (!head)
                break;
            auto exchange = std::make_shared<HttpExchange>();
            exchange->connection = weak_from_this();
            exchange->headRequest = head->head.method == "HEAD";
            exchange->keepAlive = head->head.keepAlive;
            exchange->expectContinue = head->head.expectContinue;
            exchange->minorVersion = head->head.minorVersion;
            exchange->bodyRemaining = head->head.contentLength.value_or(0);
            exchange->headInSocket = head->sizeInSocket;
            _current = exchange;
            const bool upgrade = head->sizeInSocket > 0;
            std::shared_ptr<HttpRequest> request(
                new HttpRequest(std::move(head->head), exchange, _remoteAddress, _remotePort));
            HttpServer::Handler handler =
                upgrade && _config->upgradeHandler ? _config->upgradeHandler : _config->handler;
            co_await _invoke(handler, request);
            if (exchange->socketTaken)
                break;

            // A handler may keep the request to answer later; the connection waits for that.
            const std::weak_ptr<HttpRequest> held = request;
            request.reset();
            while (!exchange->closed && !held.expired() && _connected())
                co_await _wake.wait();
            if (exchange->socketTaken)
                break;
            if (!exchange->closed && _connected()) {
                bool failed = false;
                try {
                    co_await close(exchange);
                } catch (...) {
                    failed = true;
                }
                if (failed)
                    break;
            }
            if (!exchange->closed || !_connected())
                break;
            _current.reset();

            bool keep = exchange->keepAlive && !exchange->closeConnection &&
                        !exchange->closeDelimited && !upgrade;
            if (exchange->bodyRemaining > 0) {
                // An unread body stands between us and the next request. A peer that waited for
                // "100 Continue" may never send it, and a cancelled one is not wanted.
                if (keep && !exchange->bodyCancelled &&
                    exchange->bodyRemaining <= _config->limits.maxDrainBytes &&
                    (!exchange->expectContinue || exchange->continueSent)) {
                    const qint64 rest = exchange->bodyRemaining;
                    keep = co_await _drain(rest);
                } else {
                    keep = false;
                }
            }
            if (!keep) {
                co_await _closeGracefully();
                break;
            }
        }
    } catch (...) {
        // Nothing escapes into the event loop; the connection just ends.
    }
    _current.reset();
    for (QTimer *timer : {&_headerTimer, &_readTimer, &_writeTimer, &_lingerTimer})
        timer->stop();
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
    _broken = true;
    _wake.wake(); // anyone still waiting on this connection sees it gone
    if (_server)
        _server->_connectionEnded();
}

QCoro::Task<std::optional<HttpServerConnection::Head>> HttpServerConnection::_readHead() {
    const HttpServerLimits &limits = _config->limits;
    HttpRequestParser parser(limits.head);
    QByteArray taken; // head bytes read off the socket once peeking was given up
    bool peeking = true;
    bool seenBytes = false;
    _headerTimedOut = false;
    _headerTimer.start(limits.headerTimeout);
    int refusal = 0;
    while (_connected()) {
        if (peeking) {
            _skipStrayLineEnds();
            const qint64 available = _socket->bytesAvailable();
            if (available > 0) {
                seenBytes = true;
                const QByteArray window = _socket->peek(std::min(available, kPeekWindow));
                if (!couldBeGet(window)) {
                    // Only a GET can be an upgrade; read any other head off the socket.
                    peeking = false;
                    parser.reset();
                } else {
                    const auto result = parser.parse(window);
                    if (result == HttpRequestParser::Result::Complete) {
                        _headerTimer.stop();
                        Head head{parser.head(), 0};
                        if (head.head.webSocketUpgrade)
                            head.sizeInSocket = parser.headSize();
                        else
                            _socket->skip(parser.headSize());
                        co_return head;
                    }
                    if (result == HttpRequestParser::Result::Error) {
                        refusal = parser.errorStatus();
                        break;
                    }
                    if (window.size() >= kPeekWindow) {
                        // No head end in the window: everything in it belongs to the head.
                        taken = _socket->read(window.size());
                        peeking = false;
                    }
                }
            }
        }
        if (!peeking) {
            // readLine() never reads past a line end, so the body stays in the socket.
            while (parser.result() == HttpRequestParser::Result::NeedMore &&
                   _socket->bytesAvailable() > 0) {
                seenBytes = true;
                const qint64 room = limits.head.maxHeadBytes + 1 - taken.size();
                const QByteArray piece = _socket->readLine(std::max<qint64>(room, 1) + 1);
                if (piece.isEmpty())
                    break;
                taken += piece;
                if (piece.endsWith('\n') || taken.size() > limits.head.maxHeadBytes)
                    parser.parse(taken);
            }
            if (parser.result() == HttpRequestParser::Result::Complete) {
                _headerTimer.stop();
                if (parser.head().webSocketUpgrade) {
                    // Its head is no longer in the socket, so it cannot be handed over.
                    refusal = 431;
                    break;
                }
                co_return Head{parser.head(), 0};
            }
            if (parser.result() == HttpRequestParser::Result::Error) {
                refusal = parser.errorStatus();
                break;
            }
        }
        if (_headerTimedOut) {
            // A silent keep-alive connection just ends; a head that stalls half-way gets told.
            if (seenBytes)
                refusal = 408;
            break;
        }
        co_await _wake.wait();
    }
    _headerTimer.stop();
    if (refusal != 0 && _connected())
        co_await _refuse(refusal);
    co_return std::nullopt;
}

QCoro::Task<> HttpServerConnection::_invoke(HttpServer::Handler handler,
                                            std::shared_ptr<HttpRequest> request) {
    const std::shared_ptr<HttpExchange> exchange = request->_exchange;
    bool failed = false;
    try {
        if (!handler) {
            exchange->status = 404;
        } else {
            QCoro::Task<> task = handler(request);
            co_await task;
        }
    } catch (...) {
        failed = true;
    }
    if (failed)
        co_await _answerFailure(exchange);
}

QCoro::Task<> HttpServerConnection::_answerFailure(std::shared_ptr<HttpExchange> exchange) {
    if (exchange->socketTaken || exchange->closed)
        co_return;
    if (exchange->headersSent || !_connected()) {
        // Part of a response is out; the only honest end is to drop the connection.
        abort();
        co_return;
    }
    exchange->status = 500;
    exchange->headers = HttpHeaders();
    exchange->length = 0;
    exchange->closeDelimited = false;
    try {
        co_await close(exchange);
    } catch (...) {
        abort();
    }
}

QCoro::Task<> HttpServerConnection::_refuse(int status) {
    const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' +
                            httpReasonPhrase(status) +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    _queue(head);
    co_await _closeGracefully();
}

QCoro::Task<bool> HttpServerConnection::_drain(qint64 bytes) {
    qint64 left = bytes;
    _readTimedOut = false;
    while (left > 0) {
        const qint64 available = _socket ? _socket->bytesAvailable() : 0;
        if (available > 0) {
            _readTimer.stop();
            left -= _socket->skip(std::min(available, left));
            continue;
        }
        if (!_connected())
            co_return false;
        if (_readTimedOut)
            co_return false;
        if (!_readTimer.isActive())
            _readTimer.start(_config->limits.readTimeout);
        co_await _wake.wait();
    }
    _readTimer.stop();
    co_return true;
}

QCoro::Task<> HttpServerConnection::_closeGracefully() {
    // First let the answer go out, within the write time-out.
    while (_connected() && _socket->bytesToWrite() > 0)
        co_await _wake.wait();
    if (!_connected())
        co_return;
    // Then close our direction only and drop what the peer still sends for a moment: closing
    // with unread bytes would reset the connection, and the peer could lose the answer.
    ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
    _lingerTimedOut = false;
    _lingerTimer.start(kLingerTime);
    qint64 dropped = 0;
    while (_connected() && !_lingerTimedOut && dropped < kLingerBytes) {
        const qint64 available = _socket->bytesAvailable();
        if (available > 0) {
            dropped += _socket->skip(available);
            continue;
        }
        co_await _wake.wait();
    }
    _lingerTimer.stop();
    if (_socket)
        _socket->abort();
}

// ---- HttpServer ----

HttpServer::HttpServer(QObject *parent)
    : QObject(parent), _listener(new QTcpServer(this)),
      _config(std::make_shared<HttpServerConfig>()) {
    _listener->setProxy(QNetworkProxy::NoProxy);
    connect(_listener, &QTcpServer::newConnection, this, &HttpServer::_accept);
}

HttpServer::~HttpServer() {
    _listener->close();
    const auto connections = _connections;
    for (const std::weak_ptr<HttpServerConnection> &weak : connections) {
        if (const auto connection = weak.lock())
            connection->closeNow();
    }
}

void HttpServer::setHandler(Handler handler) {
    auto config = std::make_shared<HttpServerConfig>(*_config);
    config->handler = std::move(handler);
    _config = std::move(config);
}

void HttpServer::setUpgradeHandler(Handler handler) {
    auto config = std::make_shared<HttpServerConfig>(*_config);
    config->upgradeHandler = std::move(handler);
    _config = std::move(config);
}

void HttpServer::setLimits(const HttpServerLimits &limits) {
    auto config = std::make_shared<HttpServerConfig>(*_config);
    config->limits = limits;
    _config = std::move(config);
}

HttpServerLimits HttpServer::limits() const {
    return _config->limits;
}

bool HttpServer::listen(const QHostAddress &address, quint16 port) {
    return _listener->listen(address, port);
}

void HttpServer::close() {
    _listener->close();
}

void HttpServer::pauseAccepting() {
    _listener->pauseAccepting();
}

void HttpServer::resumeAccepting() {
    _listener->resumeAccepting();
}

bool HttpServer::isListening() const {
    return _listener->isListening();
}

quint16 HttpServer::serverPort() const {
    return _listener->serverPort();
}

QAbstractSocket::SocketError HttpServer::serverError() const {
    return _listener->serverError();
}

QString HttpServer::errorString() const {
    return _listener->errorString();
}

void HttpServer::_accept() {
    while (QTcpSocket *socket = _listener->nextPendingConnection()) {
        if (_open >= _config->limits.maxConnections) {
            socket->close();
            socket->deleteLater();
            continue;
        }
        _connections.removeIf(
            [](const std::weak_ptr<HttpServerConnection> &weak) { return weak.expired(); });
        ++_open;
        std::shared_ptr<HttpServerConnection> connection(
            new HttpServerConnection(socket, _config, this),
            [](HttpServerConnection *c) { c->deleteLater(); });
        _connections.append(connection);
        HttpServerConnection::start(std::move(connection));
    }
}

void HttpServer::_connectionEnded() {
    --_open;
}
