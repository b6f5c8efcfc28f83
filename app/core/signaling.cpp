/*
 * Carries signalling messages over WebSockets and ranks this machine's IPv4 addresses.
 * SignalServer binds a port with accepting paused until start() lets connections in; a request
 * then runs through _serve(), which turns a handler's exception into a 500 or a dropped
 * connection. SignalChannel wraps one connected socket: incoming frames pass a rate check, are
 * opened, parsed as JSON and given to the message handler or queued until there is one, and
 * outgoing maps are sealed and sent. Its _closed flag is shared by the flood, peer and local ways
 * of ending, so the close handler runs at most once.
 */
#include "signaling.h"

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <stdexcept>

SignalServer::SignalServer(HttpServer::Handler upgrade, HttpServer::Handler request, int port,
                           QObject *parent)
    : QObject(parent), _upgrade(std::move(upgrade)), _request(std::move(request)), _port(port) {}

QCoro::Task<> SignalServer::start() {
    co_await listen();
    // listen() leaves accepting paused, so a caller can bind and read port() first and take
    // connections only from here on.
    if (_http->isListening())
        _http->resumeAccepting();
}

void SignalServer::close() {
    if (_http)
        _http->close();
}

QCoro::Task<> SignalServer::listen() {
    if (_http)
        co_return;
    auto *http = new HttpServer(this);
    if (!http->listen(QHostAddress::AnyIPv4, quint16(_port))) {
        // A taken or forbidden port falls through to port 0, where the system picks a free one;
        // port() then reports the real number. Other errors are thrown.
        if (http->serverError() != QAbstractSocket::AddressInUseError &&
            http->serverError() != QAbstractSocket::SocketAccessError) {
            const auto text = http->errorString();
            delete http;
            throw std::runtime_error(text.toStdString());
        }
        if (!http->listen(QHostAddress::AnyIPv4, 0)) {
            const auto text = http->errorString();
            delete http;
            throw std::runtime_error(text.toStdString());
        }
    }
    // Every WebSocket, ours included, asks for the default TLS configuration when it is made,
    // and the first such call loads the TLS library: on a worker now rather than on the loop
    // when the first call's signalling channel opens.
    QThreadPool::globalInstance()->start([] { QSslSocket::supportsSsl(); });
    // Paused before the loop can see a connection.
    http->pauseAccepting();
    http->setHandler(
        [this](std::shared_ptr<HttpRequest> request) { return _serve(std::move(request), false); });
    http->setUpgradeHandler(
        [this](std::shared_ptr<HttpRequest> request) { return _serve(std::move(request), true); });
    // Assigned last, so a listen() that threw leaves it unset and can be called again.
    _http = http;
}

int SignalServer::port() const {
    return _http ? _http->serverPort() : 0;
}

QCoro::Task<> SignalServer::_serve(std::shared_ptr<HttpRequest> request, bool upgrade) {
    bool failed = false;
    try {
        if (upgrade && request->isWebSocketUpgrade())
            co_await _upgrade(request);
        else
            co_await _request(request);
    } catch (...) {
        // Only noted here, because co_await is not allowed inside a catch block.
        failed = true;
    }
    if (!failed)
        co_return;
    auto &response = request->response();
    try {
        // Once the headers are out the status can no longer change, so the connection is cut to
        // show the failure.
        if (response.headersSent()) {
            response.abort();
            co_return;
        }
        response.setStatus(500);
        response.setContentLength(0);
        co_await response.close();
    } catch (...) {
    }
}

namespace {
// Waits for a WebSocket to connect, fail or run out of time, whichever comes first.
class ConnectWait : public QObject {
    Q_OBJECT
public:
    ConnectWait(QWebSocket *socket, int timeoutMs) {
        QObject::connect(socket, &QWebSocket::connected, this, [this] { finish(QString()); });
        QObject::connect(
            socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, socket](QAbstractSocket::SocketError) { finish(socket->errorString()); });
        QObject::connect(socket, &QWebSocket::disconnected, this,
                         [this] { finish(QStringLiteral("connection closed")); });
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, this,
                         [this] { finish(QStringLiteral("timed out")); });
        _timer.start(timeoutMs);
    }
    // An empty error means connected. One failure can raise both an error and a disconnect; the
    // first to arrive decides and the rest are ignored.
    void finish(const QString &error) {
        if (_done)
            return;
        _done = true;
        _timer.stop();
        emit done(error);
    }
    bool isDone() const { return _done; }

signals:
    void done(QString error);

private:
    QTimer _timer;
    bool _done = false;
};
} // namespace

SignalChannel::SignalChannel(QWebSocket *socket, Open open, Seal seal, QObject *parent)
    : QObject(parent), _socket(socket), _open(std::move(open)), _seal(std::move(seal)) {
    socket->setParent(this);
    // A signalling map is a few kilobytes; a peer that sends more is not signalling.
    socket->setMaxAllowedIncomingFrameSize(kMaxFrame);
    socket->setMaxAllowedIncomingMessageSize(kMaxFrame);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, &SignalChannel::_receive);
    // Text frames mean nothing here, but they cost as much to take.
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this] { _admit(); });
    _clock.start();
    QObject::connect(socket, &QWebSocket::disconnected, this, &SignalChannel::_closedByPeer);
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError) { _closedByPeer(); });
}

SignalChannel::~SignalChannel() = default;

QCoro::Task<SignalChannel *> SignalChannel::connect(QString host, int port, HttpQuery query,
                                                    Seal seal, Open open) {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/signal"));
    url.setQuery(QString::fromLatin1(query.toEncoded()), QUrl::StrictMode);
    auto *socket = new QWebSocket();
    socket->setProxy(QNetworkProxy::NoProxy);
    ConnectWait wait(socket, 6000);
    socket->open(url);
    QString error;
    // If open() failed at once, done() has already been emitted and waiting for it would never
    // end. The error text is then empty, and the state check below reports "not connected".
    if (!wait.isDone()) {
        auto finished = qCoro(&wait, &ConnectWait::done);
        error = co_await finished;
    }
    if (!error.isEmpty() || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        throw HttpUnreachable(QStringLiteral("signalling channel unreachable: ") +
                              (error.isEmpty() ? QStringLiteral("not connected") : error));
    }
    co_return new SignalChannel(socket, std::move(open), std::move(seal));
}

// A token bucket: the time since the last frame refills the allowance, capped at kFrameBurst, and
// a frame costs 1. With 0.3 left and 0.5 gained, 0.8 does not pay for a frame, and the whole
// channel is closed rather than that one frame dropped.
bool SignalChannel::_admit() {
    if (_closed)
        return false;
    const qint64 now = _clock.nsecsElapsed();
    const qint64 elapsed = now - std::exchange(_refilledAt, now);
    _allowance = std::min<double>(kFrameBurst, _allowance + elapsed * 1e-9 * kFramesPerSecond);
    if (_allowance >= 1) {
        _allowance -= 1;
        return true;
    }
    // Closed before anything more is opened; the socket goes once the frame being delivered
    // has been dealt with.
    _flooded = true;
    _closed = true;
    if (_socket)
        QMetaObject::invokeMethod(_socket.data(), &QWebSocket::abort, Qt::QueuedConnection);
    // With _closed already set, the disconnect that follows the abort does not report a second
    // time. No member is used after the handler has run.
    if (auto handler = std::move(_onClosed))
        handler();
    return false;
}

void SignalChannel::_receive(const QByteArray &frame) {
    // Checked before _open(), so that a flood costs no decryption.
    if (!_admit())
        return;
    QJsonObject map;
    try {
        const QByteArray plain = _open(frame);
        // Stateless makes a sequence cut off at the end count as an error instead of being held
        // for more input.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(plain);
        if (utf8.hasError())
            return;
        const auto doc = QJsonDocument::fromJson(text.toUtf8());
        if (!doc.isObject())
            return;
        map = doc.object();
    } catch (...) {
        return; // a frame we cannot open or read is dropped
    }
    // A copy: the handler may hand the channel to another one while it runs.
    if (const auto handler = _onMessage)
        handler(map);
    else
        _waiting.append(map);
}

void SignalChannel::onMessage(std::function<void(const QJsonObject &)> handler) {
    _onMessage = std::move(handler);
    // The queue is taken first, so a handler that calls onMessage() again cannot deliver a map
    // twice; the handler is then looked up for each map, so the rest go to its replacement.
    const auto waiting = std::exchange(_waiting, {});
    for (const auto &map : waiting) {
        if (const auto handler = _onMessage)
            handler(map);
    }
}

void SignalChannel::send(const QJsonObject &map) {
    if (_closed || _sendFailed)
        return;
    const QByteArray bytes = QJsonDocument(map).toJson(QJsonDocument::Compact);
    try {
        const QByteArray sealed = _seal(bytes);
        if (!_closed && _socket)
            _socket->sendBinaryMessage(sealed);
    } catch (...) {
        // Later frames would arrive out of order, so this channel sends nothing more.
        _sendFailed = true;
    }
}

// Reached from both the error and the disconnect signal; _closed lets only the first through, and
// neither after close() or a flood.
void SignalChannel::_closedByPeer() {
    if (_closed)
        return;
    _closed = true;
    if (auto handler = std::move(_onClosed))
        handler();
}

QCoro::Task<> SignalChannel::close() {
    if (_closed && !_socket)
        co_return;
    // Set before the socket closes, so a close asked for here does not run the _onClosed handler.
    _closed = true;
    if (!_socket || _socket->state() == QAbstractSocket::UnconnectedState)
        co_return;
    QPointer<QWebSocket> socket = _socket;
    socket->close();
    // After close() the socket may already be gone or unconnected; its disconnected signal has
    // then passed, and waiting would only use up the five seconds.
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        auto gone = qCoro(socket.data(), &QWebSocket::disconnected, std::chrono::seconds(5));
        co_await gone;
    }
}

// Lower is preferred. The bands do not overlap: real adapters score -3 to 5, virtual ones 7 to 15,
// and link-local addresses 17 to 20 on real and 27 to 30 on virtual adapters. So "wlan0" in
// 192.168.1.x gets 0 - 3 = -3, and "docker0" in 172.17.x.x gets 10 + 2 = 12.
int _addressScore(const QString &interfaceName, const QString &address) {
    static const QStringList virtualNames = {
        "virtualbox", "vbox",   "vmware", "vmnet", "hyper-v", "vethernet", "docker",
        "veth",       "br-",    "wsl",    "utun",  "tun",     "tap",       "tailscale",
        "zerotier",   "bridge", "awdl",   "llw",   "virtual"};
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
    QList<QPair<QString, QString>> listed;
    for (const auto &iface : QNetworkInterface::allInterfaces()) {
        // On Windows the readable name carries words such as Wi-Fi, which _addressScore() looks
        // for; name() stands in when it is empty.
        const QString name =
            iface.humanReadableName().isEmpty() ? iface.name() : iface.humanReadableName();
        for (const auto &entry : iface.addressEntries())
            listed.append({name, entry.ip().toString()});
    }
    return _orderAddresses(listed);
}

QStringList _orderAddresses(const QList<QPair<QString, QString>> &listed) {
    struct Entry {
        QString address;
        int order;
        int score;
    };
    QList<Entry> entries;
    int order = 0;
    for (const auto &[name, address] : listed) {
        // Text that is no address has an unknown protocol, so it drops out here along with IPv6.
        const QHostAddress ip(address);
        if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal())
            continue;
        entries.append({ip.toString(), order++, _addressScore(name, ip.toString())});
    }
    // Equal scores keep the order in which they were listed. Entries scoring 0, 12 and -3 come out
    // as third, first, second.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.score != b.score ? a.score < b.score : a.order < b.order;
    });
    QStringList out;
    for (const auto &e : entries)
        out << e.address;
    return out;
}

#include "signaling.moc"
