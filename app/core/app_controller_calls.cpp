// Calls: starting them, the signalling channels peers open, the current call and what follows
// from it (ringing, notices, the record in the conversation), and who may drop in.
#include "app_controller.h"
#include "heard_from.h"

#include "async.h"
#include "background.h"
#include "calls/peer_link.h"
#include "ringer.h"
#include "shown_name.h"
#include "signaling.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QCoro/QCoroSignal>

#include <cmath>

namespace {
constexpr int kOfferWaitMs = 10000;
constexpr int kClearMs = 3000;
constexpr int kWalkieClearMs = 2000;
constexpr int kDropInRingMs = 1400;
// Used as it is, unlike the four waits above, which go through _callMs.
constexpr int kHandshakeMs = 10000;
// Two links to one peer are the most a call needs (when both dial at once), and a closing one may
// linger beside a new one.
constexpr int kSignalSocketsPerPeer = 4;
// A peer flipping its microphone faster than this is not talking; the rest go unheard.
constexpr int kChirpsPerSecond = 4;
// How long a call id is remembered. An offer carries no time of its own, so a recording of one
// could be sent at any later moment; a month covers the replays that anyone would still take
// for the caller, and the list stays small.
constexpr qint64 kSeenCallMs = 30LL * 24 * 60 * 60 * 1000;
// When more ids than this are remembered, the oldest are dropped first.
constexpr int kSeenCallsKept = 1024;
const QString kSeenCalls = QStringLiteral("seen_calls");

// Call ids come from peers: kept as short digests, whatever their length.
QString callDigest(const QString &callId) {
    // Cuts to 16 bytes before the hex conversion, giving 32 digits. Hex holds no colon, so a
    // stored "digest:time" entry splits cleanly.
    return QString::fromLatin1(
        QCryptographicHash::hash(callId.toUtf8(), QCryptographicHash::Sha256).left(16).toHex());
}

// Says why (when there is something to say), closes the channel and lets it go.
QCoro::Task<> refuse(QPointer<SignalChannel> channel, std::optional<QString> reply) {
    // The channel is held by a QPointer because it may be deleted by its own closed handler while
    // close() is awaited; hence the second check at the end.
    if (!channel)
        co_return;
    if (reply)
        channel->send({{QStringLiteral("type"), *reply}});
    // A failed close is swallowed so that the channel is still deleted below.
    try {
        co_await channel->close();
    } catch (...) {
    }
    if (channel)
        channel->deleteLater();
}

// Turns the optional refusal of startCall into the plain string QML receives: empty when the call
// was started, or when the controller is already gone. The id is taken by value because the
// coroutine can outlast the caller's reference.
QCoro::Task<QString> refusalOf(QPointer<AppController> controller, QString conversationId,
                               bool dropIn, bool video) {
    if (!controller)
        co_return QString();
    const std::optional<QString> refusal =
        co_await controller->startCall(conversationId, dropIn, video);
    co_return refusal.value_or(QString());
}

QCoro::Task<QString> walkieRefusalOf(QPointer<AppController> controller, QString conversationId) {
    if (!controller)
        co_return QString();
    const std::optional<QString> refusal = co_await controller->startWalkie(conversationId);
    co_return refusal.value_or(QString());
}

// Waits for the WebSocket handshake of one upgraded connection; null when it fails.
class Handshake : public QObject {
    Q_OBJECT
public:
    explicit Handshake(QObject *parent = nullptr) : QObject(parent) {
        // Several events can end the wait: a new connection, a server error, a lost socket or the
        // timer. All of them go to finish(), where the first one decides the result.
        _server.setHandshakeTimeout(kHandshakeMs);
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            if (QWebSocket *socket = _server.nextPendingConnection())
                finish(socket);
        });
        connect(&_server, &QWebSocketServer::acceptError, this, [this] { finish(nullptr); });
        connect(&_server, &QWebSocketServer::serverError, this, [this] { finish(nullptr); });
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { finish(nullptr); });
    }
    void take(QTcpSocket *socket) {
        // One second longer than the server's own handshake timeout (11 s against 10 s), so this
        // timer is a fallback for when the server reports nothing.
        _timer.start(kHandshakeMs + 1000);
        connect(socket, &QTcpSocket::disconnected, this, [this] { finish(nullptr); });
        _server.handleConnection(socket);
    }
    // Must be checked before waiting for done(): if the outcome came while take() was running, the
    // signal has already been emitted and a wait would not end.
    bool isDone() const { return _done; }
    QWebSocket *socket() const { return _socket; }

signals:
    void done();

private:
    void finish(QWebSocket *socket) {
        // A socket that arrives after the outcome is settled has no taker, so it is deleted here.
        if (_done) {
            if (socket)
                socket->deleteLater();
            return;
        }
        _done = true;
        _timer.stop();
        _socket = socket;
        // A pending socket is a child of the server and would be destroyed with this object.
        // Detaching it lets it live on; whoever reads socket() then owns it.
        if (socket)
            socket->setParent(nullptr);
        emit done();
    }

    QWebSocketServer _server{QStringLiteral("corvane"), QWebSocketServer::NonSecureMode};
    QTimer _timer;
    // A QPointer, so the reader gets null if the socket is destroyed between done() and the read.
    QPointer<QWebSocket> _socket;
    bool _done = false;
};

// What the signalling route keeps between one offer and the next, one per controller (its
// child): the call ids seen, who has offered for the current call, and how many "/signal"
// sockets each sender holds open.
class CallGuard : public QObject {
    Q_OBJECT
public:
    // Finds the controller's guard or makes it on first use. As a child object it is destroyed
    // with the controller, so the reference must not be used after a wait that the controller may
    // not survive.
    static CallGuard &of(AppController *controller) {
        if (auto *found = controller->findChild<CallGuard *>(QString(), Qt::FindDirectChildrenOnly))
            return *found;
        return *new CallGuard(controller);
    }

    // Call ids this device has made, been offered or refused, as digests with the time they
    // were first seen, kept under "seen_calls" for kSeenCallMs: an offer is sealed but carries
    // no time, so one recorded earlier and sent again is told apart only by its id.
    bool seen(const QString &callId, SettingsStore *settings, qint64 now) {
        // The stored list is read on the first call only; from then on the map in memory is what
        // counts, and remember() writes it back.
        if (!_seen) {
            _seen.emplace();
            const QStringList kept =
                settings ? settings->stringList(kSeenCalls).value_or(QStringList()) : QStringList();
            for (const QString &entry : kept) {
                const qsizetype colon = entry.indexOf(QLatin1Char(':'));
                bool ok = false;
                const qint64 at = entry.mid(colon + 1).toLongLong(&ok);
                // Drops malformed and expired entries. Without a colon the index is -1, and with
                // an empty digest it is 0, so both fail the first test; a time that is not a
                // number fails the second.
                if (colon > 0 && ok && now - at < kSeenCallMs)
                    _seen->insert(entry.left(colon), at);
            }
        }
        return _seen->contains(callDigest(callId));
    }
    // Written at once: a device started again right after a call must still know its id.
    void remember(const QString &callId, SettingsStore *settings, qint64 now) {
        // A known id keeps the time it was first seen, so repeating an offer does not prolong its
        // entry. The call also makes sure that the map is loaded before it is used below.
        if (seen(callId, settings, now))
            return;
        _seen->insert(callDigest(callId), now);
        QList<std::pair<qint64, QString>> entries;
        for (auto it = _seen->cbegin(); it != _seen->cend(); ++it)
            if (now - it.value() < kSeenCallMs)
                entries.append({it.value(), it.key()});
        // Newest first, so that cutting the list to its limit removes the oldest ids.
        std::sort(entries.begin(), entries.end(), std::greater<>());
        if (entries.size() > kSeenCallsKept)
            entries.resize(kSeenCallsKept);
        // Memory is rebuilt from the same trimmed list that is written, so both hold the same ids.
        _seen->clear();
        QStringList kept;
        for (const auto &[at, digest] : entries) {
            _seen->insert(digest, at);
            kept.append(digest + QLatin1Char(':') + QString::number(at));
        }
        if (settings)
            settings->setStringList(kSeenCalls, kept);
    }

    // The senders that have offered, by call id; kept for the current call and this offer's
    // only (every other id is among the seen ones).
    QHash<QString, QSet<QString>> offerers;

    int socketsOf(const QString &senderId) const { return _sockets.value(senderId); }
    // Whether this refusal is the first since the sender's count last fell: one log line a burst.
    bool firstRefusal(const QString &senderId) {
        // The mark set here is cleared when the sender's last counted socket is released, not at
        // each release: going from 4 sockets to 3 leaves it in place.
        if (_refused.contains(senderId))
            return false;
        _refused.insert(senderId);
        return true;
    }
    // Counts a "/signal" socket of the sender until it closes or is deleted, whichever comes
    // first.
    void hold(const QString &senderId, QTcpSocket *socket) {
        ++_sockets[senderId];
        // Shared by the two connections below. A socket usually both disconnects and is destroyed
        // later, and without the flag it would be counted down twice.
        auto released = std::make_shared<bool>(false);
        const auto release = [this, senderId, released] {
            if (std::exchange(*released, true))
                return;
            if (--_sockets[senderId] <= 0) {
                _sockets.remove(senderId);
                _refused.remove(senderId);
            }
        };
        connect(socket, &QObject::destroyed, this, release);
        connect(socket, &QAbstractSocket::stateChanged, this,
                [release](QAbstractSocket::SocketState state) {
                    if (state == QAbstractSocket::UnconnectedState)
                        release();
                });
        // A socket that is already unconnected will not report that change again, so its place is
        // given back at once. The check follows the connections so that no change falls between
        // them.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            release();
    }

private:
    explicit CallGuard(QObject *parent) : QObject(parent) {}

    std::optional<QHash<QString, qint64>> _seen;
    QHash<QString, int> _sockets;
    QSet<QString> _refused;
};

// Remembers a call id; a settings store that cannot be written costs the memory of it only.
void rememberCall(AppController *controller, const QString &callId, SettingsStore *settings,
                  qint64 now) {
    // The map in memory is updated before the list is written, so after a failed write the id is
    // still known until the program ends. The call itself goes on.
    try {
        CallGuard::of(controller).remember(callId, settings, now);
    } catch (const std::exception &e) {
        controller->log(
            QStringLiteral("Could not keep the call id: %1").arg(QString::fromUtf8(e.what())));
    }
}
} // namespace

// Scales a wait by the configured factor, rounded, and at least 1 ms. With a factor of 0.01, 3000
// ms becomes 30 ms, and 10 ms becomes 1 ms instead of 0.
int AppController::_callMs(int ms) const {
    return std::max(1, int(std::lround(ms * _env.callTimeScale)));
}

QCoro::QmlTask AppController::placeCall(const QString &conversationId, bool dropIn, bool video) {
    return refusalOf(QPointer<AppController>(this), conversationId, dropIn, video);
}

// Returns the reason for a refusal, or nothing once the call has been started.
QCoro::Task<std::optional<QString>> AppController::startCall(QString conversationId, bool dropIn,
                                                             bool video) {
    // Every refusal is decided before a running walkie-talkie is given up for this call.
    if (call && !call->walkie)
        co_return QStringLiteral("Already on a call");
    const bool group = isGroupId(conversationId);
    // A drop-in needs a single contact that has granted it to this device (canDropIn). The grant
    // in the other direction, allowDropIn, is checked when an offer arrives.
    if (dropIn) {
        const auto contact = contacts.constFind(conversationId);
        if (group || contact == contacts.constEnd() || !contact->canDropIn)
            co_return QStringLiteral("%1 has not allowed drop-ins").arg(titleOf(conversationId));
    }
    if (group) {
        const auto it = groups.constFind(conversationId);
        if (it == groups.constEnd() || it->left)
            co_return QStringLiteral("You are not in this group");
    }
    // Invitees are those with a known address, so an empty list means that there is nobody to
    // dial.
    if (_callInvitees(conversationId).isEmpty()) {
        if (group)
            co_return QStringLiteral("Nobody else in %1 is on this network right now.")
                .arg(titleOf(conversationId));
        co_return QStringLiteral("%1 is not on this network right now.")
            .arg(nameOf(conversationId));
    }
    // _setCall replaces the pointer without disposing of the old call, so the walkie-talkie has to
    // be cleared first.
    if (call && call->walkie) {
        call->hangUp();
        clearCall();
    }
    // A drop-in starts without video even when video was asked for; _onOffer applies the same rule
    // on the receiving side.
    Call *made = _newCall(conversationId, newId(), false, video && !dropIn, dropIn, false);
    log(QStringLiteral("Starting %1 call: %2")
            .arg(made->video ? QStringLiteral("video") : QStringLiteral("voice"), made->title));
    // Connected before start(), so that state changes made while starting are already seen.
    _setCall(made);
    QPointer<Call> started(made);
    co_await made->start();
    Q_UNUSED(started);
    co_return std::nullopt;
}

QCoro::QmlTask AppController::placeWalkie(const QString &conversationId) {
    return walkieRefusalOf(QPointer<AppController>(this), conversationId);
}

// Returns nothing on success, like startCall, but a live walkie-talkie for the same conversation
// also counts as success and is left running.
QCoro::Task<std::optional<QString>> AppController::startWalkie(QString conversationId) {
    if (call && call->walkie && call->conversationId == conversationId && call->live())
        co_return std::nullopt;
    if (call && !call->walkie)
        co_return QStringLiteral("Already on a call");
    // Unlike an ordinary call, this does not replace another live walkie-talkie; the user has to
    // close that one.
    if (call && call->live())
        co_return QStringLiteral("Close the other walkie-talkie first");
    const bool group = isGroupId(conversationId);
    if (group) {
        const auto it = groups.constFind(conversationId);
        if (it == groups.constEnd() || it->left)
            co_return QStringLiteral("You are not in this group");
    }
    // Uses the stricter list: a peer with an address that discovery does not currently know is not
    // counted.
    if (_walkieInvitees(conversationId).isEmpty()) {
        if (group)
            co_return QStringLiteral("Nobody else in %1 is on this network right now.")
                .arg(titleOf(conversationId));
        co_return QStringLiteral("%1 is not on this network right now.")
            .arg(nameOf(conversationId));
    }
    // A walkie-talkie that rings or has ended gives way, once this one is sure to open.
    if (call)
        clearCall();
    Call *made = _newCall(conversationId, newId(), false, false, false, true);
    log(QStringLiteral("Opening walkie-talkie: %1").arg(made->title));
    _setCall(made);
    co_await made->start();
    co_return std::nullopt;
}

// Builds a call but does not make it the current one. The caller hands it to _setCall, and
// clearCall later disposes of it and deletes it.
Call *AppController::_newCall(QString conversationId, QString callId, bool incoming, bool video,
                              bool dropIn, bool walkie) {
    // Covers ids made here as well, so an own id offered back later is recognised as seen. For an
    // incoming call _onOffer has already stored it, and this does nothing.
    rememberCall(this, callId, _env.settings.get(), _env.nowMs());
    CallSetup setup;
    setup.title = titleOf(conversationId);
    setup.conversationId = conversationId;
    setup.callId = std::move(callId);
    setup.incoming = incoming;
    setup.video = video;
    setup.dropIn = dropIn;
    setup.walkie = walkie;
    setup.myId = selfId();
    setup.myName = selfName();
    // The callbacks below are kept by the call and may run after the controller is gone, so each
    // one checks this pointer first.
    QPointer<AppController> self(this);
    // Worked out when asked and not stored, so the call gets the peers that can be reached at that
    // moment.
    setup.invitees = [self, conversationId, walkie]() -> QList<Invitee> {
        if (!self)
            return {};
        return walkie ? self->_walkieInvitees(conversationId) : self->_callInvitees(conversationId);
    };
    setup.dial = [self](QString peerId) -> QCoro::Task<SignalChannel *> {
        // The outer lambda is a plain function that returns a task, so without a controller it
        // needs a small coroutine that yields null. That one captures nothing, so nothing can
        // dangle after the temporary lambda is gone.
        if (!self)
            return []() -> QCoro::Task<SignalChannel *> { co_return nullptr; }();
        return self->_dialForCall(std::move(peerId));
    };
    setup.log = [self](const QString &text) {
        if (self)
            self->log(text);
    };
    CallEnvironment env;
    env.rtc = _env.rtc;
    env.now = _env.now;
    env.timeScale = _env.callTimeScale;
    return new Call(std::move(setup), std::move(env));
}

// Lists who can be dialled: the members of a group without this device, or the single contact. An
// unknown id gives an empty list. In a group of this device, A and B, where B has no known
// address, the result is just A.
QList<Invitee> AppController::_callInvitees(const QString &conversationId) const {
    QStringList ids;
    if (isGroupId(conversationId)) {
        const auto it = groups.constFind(conversationId);
        if (it == groups.constEnd())
            return {};
        for (const auto &[id, name] : it->members)
            if (id != selfId())
                ids.append(id);
    } else if (contacts.contains(conversationId)) {
        ids.append(conversationId);
    }
    QList<Invitee> out;
    for (const QString &id : ids)
        if (_addressOf(id))
            out.append({id, nameOf(id)});
    return out;
}

// Narrows the call list to peers that discovery knows right now; without discovery it is empty.
QList<Invitee> AppController::_walkieInvitees(const QString &conversationId) const {
    QList<Invitee> out;
    for (const Invitee &invitee : _callInvitees(conversationId))
        if (discovery && discovery->peerById(invitee.id))
            out.append(invitee);
    return out;
}

// Opens an outgoing channel for a call. A missing address or a failure gives null instead of an
// exception, so the caller must check the result.
QCoro::Task<SignalChannel *> AppController::_dialForCall(QString peerId) {
    const auto address = _addressOf(peerId);
    if (!address)
        co_return nullptr;
    QPointer<AppController> self(this);
    // Taken before the first wait, so that the log line below need not look it up afterwards.
    const QString name = nameOf(peerId);
    QString error;
    try {
        const QByteArray key = co_await _keyOf(peerId, *address);
        // Fetching the key suspends, and the controller may be destroyed meanwhile; its members
        // are used again just below.
        if (!self)
            co_return nullptr;
        // The seal and open functions share ownership of the keys, so the channel can go on using
        // them after the controller is gone. The label "signal" must be the same on both ends.
        const std::shared_ptr<DeviceKeys> own = keys();
        SignalChannel::Seal seal = [own, peerId, key](const QByteArray &bytes) {
            return own->seal(peerId, key, QStringLiteral("signal"), bytes);
        };
        SignalChannel::Open open = [own, peerId, key](const QByteArray &sealed) {
            return own->open(peerId, key, QStringLiteral("signal"), sealed);
        };
        SignalChannel *channel = co_await SignalChannel::connect(
            address->host, address->port, _fromParams(), std::move(seal), std::move(open));
        co_return channel;
    } catch (...) {
        error = describeCurrentException();
    }
    if (self)
        self->log(QStringLiteral("Could not reach %1 for a call: %2").arg(name, error));
    co_return nullptr;
}

// Turns an upgrade request into a sealed signalling channel. Refusals before the socket is taken
// are answered with an HTTP status; after that a failure just drops the connection.
QCoro::Task<> AppController::_onUpgrade(std::shared_ptr<HttpRequest> request) {
    auto &response = request->response();
    // While requests are held back, this waits until the device is serving, and answers 503 if
    // that does not come about.
    if (_holdingRequests && !co_await _untilServing()) {
        response.setStatus(503);
        response.setContentLength(0);
        co_await response.close();
        co_return;
    }
    const auto sender = _sender(*request);
    if (!sender || request->path() != QLatin1String("/signal")) {
        response.setStatus(400);
        response.setContentLength(0);
        co_await response.close();
        co_return;
    }
    CallGuard &guard = CallGuard::of(this);
    // Checked before the socket is taken, while an HTTP answer can still be sent. With a limit of
    // 4, the fifth open socket of a sender gets 429.
    if (guard.socketsOf(sender->id) >= kSignalSocketsPerPeer) {
        // One line per burst: a peer that keeps trying would push everything else out of the log.
        if (guard.firstRefusal(sender->id)) {
            log(QStringLiteral("Refused a call channel from %1: %2 of its channels are open")
                    .arg(nameOf(sender->id, sender->name))
                    .arg(kSignalSocketsPerPeer));
        }
        response.setStatus(429);
        response.setContentLength(0);
        co_await response.close();
        co_return;
    }
    QTcpSocket *socket = request->takeSocket();
    if (!socket)
        co_return;
    // Counted before the handshake is awaited. Otherwise many upgrades could pass the limit
    // together while none of them had finished.
    guard.hold(sender->id, socket);
    // The handshake can fail because this socket went away, so it is watched instead of being kept
    // as a bare pointer.
    QPointer<QTcpSocket> taken(socket);
    QPointer<AppController> self(this);
    // Has no parent, so it does not vanish with the controller during the wait; it is deleted by
    // hand once its socket has been read.
    auto *handshake = new Handshake;
    handshake->take(socket);
    if (!handshake->isDone())
        co_await qCoro(handshake, &Handshake::done);
    QWebSocket *webSocket = handshake->socket();
    handshake->deleteLater();
    if (!webSocket) {
        // A handshake that failed or never came must not keep its socket (and its place).
        if (taken) {
            taken->abort();
            taken->deleteLater();
        }
        co_return;
    }
    // The controller may have been destroyed during the handshake. The detached WebSocket then has
    // no other owner and is dropped here.
    if (!self) {
        webSocket->abort();
        webSocket->deleteLater();
        co_return;
    }
    const std::shared_ptr<DeviceKeys> own = keys();
    const QString peerId = sender->id;
    const QByteArray key = sender->key;
    // The constructor takes the opening function first and the sealing one second, while
    // SignalChannel::connect takes them the other way round. Both map bytes to bytes, so a swap is
    // easy to overlook.
    auto *channel = new SignalChannel(
        webSocket,
        [own, peerId, key](const QByteArray &sealed) {
            return own->open(peerId, key, QStringLiteral("signal"), sealed);
        },
        [own, peerId, key](const QByteArray &bytes) {
            return own->seal(peerId, key, QStringLiteral("signal"), bytes);
        });
    _onIncomingChannel(channel, *sender);
}

// Waits for the first message of a new channel and passes it to _onOffer. If none comes in time,
// the channel is closed without a reply.
void AppController::_onIncomingChannel(SignalChannel *channel, Sender sender) {
    // A channel that never offers would hold its socket for good.
    auto *wait = new QTimer(channel);
    // The timer is a child of the channel, so it goes when the channel is deleted.
    wait->setSingleShot(true);
    QPointer<SignalChannel> guarded(channel);
    connect(wait, &QTimer::timeout, channel, [guarded] { spawn(refuse(guarded, std::nullopt)); });
    wait->start(_callMs(kOfferWaitMs));
    channel->setOnClosed([guarded] {
        if (guarded)
            guarded->deleteLater();
    });
    QPointer<AppController> self(this);
    auto first = std::make_shared<bool>(true);
    channel->onMessage([self, guarded, sender, first, wait](const QJsonObject &map) {
        // This handler treats just the first message as an offer. The test of the channel comes
        // before the timer is touched, because the timer dies with it.
        if (!*first || !guarded)
            return;
        *first = false;
        wait->stop();
        if (!self) {
            spawn(refuse(guarded, std::nullopt));
            return;
        }
        self->_onOffer(guarded, sender, map);
    });
}

// Decides what an offer leads to: a refusal, one more link in the current call, or a new call.
// Checks that need no call come first, so a refused offer leaves the current call alone unless
// that one has already ended.
void AppController::_onOffer(SignalChannel *channel, Sender sender, QJsonObject offer) {
    const QPointer<SignalChannel> guarded(channel);
    if (offer.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("offer")) ||
        !offer.value(QStringLiteral("callId")).isString()) {
        spawn(refuse(guarded, std::nullopt));
        return;
    }
    const QString callId = offer.value(QStringLiteral("callId")).toString();
    // A sealed offer carries no time: one recorded from an earlier call opens as well as it did
    // then. Its id gives it away: an id seen before never rings again, and a sender that has
    // offered for the current call already does not offer for it a second time.
    CallGuard &guard = CallGuard::of(this);
    auto &offerers = guard.offerers;
    // Drops the entries of all ids except this offer's and the current call's, so the map stays
    // small.
    for (auto it = offerers.begin(); it != offerers.end();)
        it = it.key() == callId || (call && it.key() == call->callId) ? std::next(it)
                                                                      : offerers.erase(it);
    // Both questions are asked before the offer is recorded below; asked afterwards, even a first
    // offer would look like a repetition.
    const bool repeated = offerers.value(callId).contains(sender.id);
    const bool seen = guard.seen(callId, _env.settings.get(), _env.nowMs());
    offerers[callId].insert(sender.id);
    // Stored even when the offer is refused further down, for example for an unknown group, so the
    // same id cannot ring later.
    rememberCall(this, callId, _env.settings.get(), _env.nowMs());
    // Say A offers X in a group: it is new and rings. B offers X: the id is seen, but it is the
    // current call, so B goes on. A offers X again: repeated, refused. Once X has been cleared, an
    // offer of X from C is seen without a matching call and is refused too.
    if (repeated || (seen && !(call && call->callId == callId))) {
        log(QStringLiteral("Ignored a call offer from %1 that was sent before")
                .arg(nameOf(sender.id, sender.name)));
        spawn(refuse(guarded, call ? QStringLiteral("busy") : QStringLiteral("bye")));
        return;
    }
    const QJsonValue groupValue = offer.value(QStringLiteral("group"));
    QString conversationId = sender.id;
    if (groupValue.isString()) {
        const auto it = groups.constFind(groupValue.toString());
        // The group must be known here and not left, and the sender must be a member; otherwise
        // anyone could ring in the name of a group.
        if (it == groups.constEnd() || it->left || !it->members.contains(sender.id)) {
            spawn(refuse(guarded, QStringLiteral("bye")));
            return;
        }
        conversationId = it->id;
    }
    // Only a JSON true counts. A missing value or another type means no, and the same goes for the
    // drop-in and video flags below.
    const bool walkie = offer.value(QStringLiteral("walkie")) == QJsonValue(true);
    // A walkie-talkie opens without being answered, so it must be switched on here and come from a
    // group member or a contact.
    if (walkie && !(walkieEnabled && (groupValue.isString() || contacts.contains(sender.id)))) {
        spawn(refuse(guarded, QStringLiteral("walkie-off")));
        return;
    }
    // An ended call that is still shown gives way to a new one. With the same id it stays, and the
    // check below answers "busy", so an ended call is not joined again.
    if (call && call->ended() && call->callId != callId)
        clearCall();
    if (call) {
        // Only a member of this very call joins it: the same id in another conversation, or a
        // walkie-talkie offer for a call (or the other way round), is another call.
        const bool same = call->callId == callId && call->conversationId == conversationId &&
                          call->walkie == walkie;
        if (!same || call->ended()) {
            spawn(refuse(guarded, QStringLiteral("busy")));
            return;
        }
    }
    const QJsonValue from = offer.value(QStringLiteral("from"));
    const QJsonValue fromName = from.toObject().value(QStringLiteral("name"));
    // The contact learns only what the sealed, fresh offer says: the name in it.
    spawn(peerkit::heardSealed(
        this, sender, fromName.isString() ? std::optional(fromName.toString()) : std::nullopt));
    // The name in the sealed offer takes precedence over the one that came with the request.
    const QString name = nameOf(sender.id, fromName.isString() ? fromName.toString() : sender.name);
    // Noted before a call is made below: a peer that joins an existing call adds a link but must
    // not ring or set up the call again.
    const bool existed = call != nullptr;
    Call *target = call;
    if (!target) {
        const auto contact = contacts.constFind(sender.id);
        // A drop-in is honoured only from a single contact that has been allowed it. Otherwise the
        // flag is ignored and the offer rings like a normal call.
        const bool dropIn = offer.value(QStringLiteral("dropIn")) == QJsonValue(true) &&
                            !groupValue.isString() && contact != contacts.constEnd() &&
                            contact->allowDropIn && !walkie;
        const bool video =
            offer.value(QStringLiteral("video")) == QJsonValue(true) && !dropIn && !walkie;
        target = _newCall(conversationId, callId, true, video, dropIn, walkie);
    }
    // The first peer to offer stays the inviter; later members do not replace it. _recordCall
    // reads these fields for incoming calls only.
    if (!target->inviterName) {
        target->inviterName = name;
        target->inviterId = sender.id;
    }
    auto *link = new PeerLink(target, channel, false, sender.id, name, offer);
    target->addIncoming(link);
    if (existed)
        return;
    // Walkie-talkies and drop-ins are accepted at once, an ordinary call waits for the user. In
    // each case _setCall comes before accept(), so the watchers see the changes that accepting
    // brings.
    if (target->walkie) {
        log(QStringLiteral("%1: walkie-talkie opened").arg(target->title));
        _setCall(target);
        spawn(target->accept(), QStringLiteral("Call"));
    } else if (target->dropIn) {
        log(QStringLiteral("%1 dropped in").arg(target->title));
        _setCall(target);
        spawn(target->accept(), QStringLiteral("Call"));
    } else {
        log(QStringLiteral("Incoming %1 call: %2")
                .arg(target->video ? QStringLiteral("video") : QStringLiteral("voice"),
                     target->title));
        target->_startRingTimer();
        _setCall(target);
    }
}

// Makes a call the current one and ties ringing, notices, the record and the later cleanup to its
// changes. The previous call must already be cleared, since its pointer is simply overwritten.
void AppController::_setCall(Call *made) {
    call = made;
    QPointer<Call> watched(made);
    QPointer<AppController> self(this);
    // At a time scale of 1, an ended walkie-talkie stays for 2 s and any other call for 3 s.
    const int clearAfter = _callMs(made->walkie ? kWalkieClearMs : kClearMs);
    // What has been done for this call: each happens once.
    struct Watch {
        bool ended = false;
        bool announced = false;
    };
    auto watch = std::make_shared<Watch>();
    // Runs on each change, so it compares the state with what has already been done. The shared
    // Watch keeps that between runs.
    const auto react = [self, watched, watch, clearAfter] {
        if (!self || !watched)
            return;
        Call *c = watched;
        // Only an ordinary incoming call rings until it is answered. Drop-ins and walkie-talkies
        // have their own sounds in _announceDropIn and _watchWalkie.
        if (!c->walkie && c->incoming && !c->dropIn) {
            if (c->state == CallState::ringing && !watch->announced) {
                watch->announced = true;
                // The notice is for an app that is out of sight; the ringing below happens either
                // way.
                if (!Background::appVisible()) {
                    const QString name = c->isGroup()
                                             ? shownName(c->inviterName) + QStringLiteral(" · ") +
                                                   shownName(c->title)
                                             : shownName(c->title);
                    spawn(Background::notifyCall(name, c->video), QStringLiteral("Notification"));
                }
                // Covers every way out of ringing, whether answered, declined or ended, and runs
                // only if ringing was started.
                spawn(Ringer::start(), QStringLiteral("Ringer"));
            } else if (c->state != CallState::ringing && watch->announced) {
                watch->announced = false;
                spawn(Ringer::stop(), QStringLiteral("Ringer"));
                spawn(Background::cancelCall(), QStringLiteral("Notification"));
            }
        }
        // The record is started now, while the call still exists; the call itself is cleared later
        // so that its ending can still be seen.
        if (c->ended() && !watch->ended) {
            watch->ended = true;
            if (!c->walkie)
                spawn(self->_recordCall(watched), QStringLiteral("Call record"));
            QTimer::singleShot(clearAfter, self.data(), [self, watched] {
                // Another call may have taken its place during the delay; it must not be cleared
                // by the timer of the old one.
                if (self && watched && self->call == watched.data())
                    self->clearCall();
            });
        }
    };
    connect(made, &Call::changed, this, [this, react] {
        react();
        _notify();
    });
    if (made->walkie)
        _watchWalkie(made);
    else if (made->incoming && made->dropIn)
        _announceDropIn(made);
    // A call may already be ringing before the connection above is made, so its present state is
    // handled once by hand.
    react();
    _notify();
}

// Announces a drop-in with a short ring that a timer stops, 1.4 s at a time scale of 1, instead of
// ringing until an answer.
void AppController::_announceDropIn(Call *made) {
    if (!Background::appVisible())
        spawn(Background::notifyDropIn(shownName(made->title)), QStringLiteral("Notification"));
    spawn(Ringer::start(), QStringLiteral("Ringer"));
    QTimer::singleShot(_callMs(kDropInRingMs), this,
                       [] { spawn(Ringer::stop(), QStringLiteral("Ringer")); });
    auto cancelled = std::make_shared<bool>(false);
    // The bare pointer holds because the call is itself the sender: when it is destroyed, the
    // connection goes with it.
    connect(made, &Call::changed, this, [made, cancelled] {
        if (made->ended() && !*cancelled) {
            *cancelled = true;
            spawn(Background::cancelCall(), QStringLiteral("Notification"));
        }
    });
}

// Gives a walkie-talkie its sounds and its notice: a chirp on opening, on talk changes and on
// closing.
void AppController::_watchWalkie(Call *made) {
    struct Chirps {
        QElapsedTimer clock;
        QList<qint64> recent; // ms on the clock, within the last second
    };
    auto chirps = std::make_shared<Chirps>();
    chirps->clock.start();
    made->onTalk = [chirps](PeerLink *, bool on) {
        const qint64 now = chirps->clock.elapsed();
        // A sliding window of one second. Talk changes at 0, 100, 200 and 300 ms sound, one at 400
        // ms is dropped, and at 1000 ms the first has left the window, so the next sounds again.
        while (!chirps->recent.isEmpty() && now - chirps->recent.first() >= 1000)
            chirps->recent.removeFirst();
        if (chirps->recent.size() >= kChirpsPerSecond)
            return;
        // Only changes that sounded are recorded, so a stream of dropped ones does not prolong the
        // silence.
        chirps->recent.append(now);
        spawn(Ringer::chirp(on ? QStringLiteral("start") : QStringLiteral("end")));
    };
    struct Watch {
        bool opened = false;
        bool ended = false;
    };
    auto watch = std::make_shared<Watch>();
    QPointer<AppController> self(this);
    connect(made, &Call::changed, this, [made, watch] {
        if (watch->ended)
            return;
        // Happens once, when the connection is first made. Only an incoming walkie-talkie gives a
        // notice, and only while the app is out of sight.
        if (!watch->opened && made->state == CallState::connected) {
            watch->opened = true;
            spawn(Ringer::chirp(QStringLiteral("open")));
            if (made->incoming && !Background::appVisible())
                spawn(Background::notifyWalkie(shownName(made->title)),
                      QStringLiteral("Notification"));
        }
        if (made->ended()) {
            watch->ended = true;
            // One that never connected made no opening sound, so it closes without one too. The
            // notice is cancelled in both cases.
            if (watch->opened)
                spawn(Ringer::chirp(QStringLiteral("end")));
            spawn(Background::cancelCall(), QStringLiteral("Notification"));
        }
    });
}

// Writes an ended call into its conversation as a message of kind "call", and gives a notice if it
// was missed.
QCoro::Task<> AppController::_recordCall(QPointer<Call> ended) {
    if (!ended || ended->walkie)
        co_return;
    // A reference into the call, usable only up to the first wait, since the call may be deleted
    // during it. Everything needed later is copied into locals before then.
    const Call &c = *ended;
    CallRecord record;
    // A call that connected counts as answered however it ended; the other results are for calls
    // that never connected.
    if (c.connectedAt)
        record.result = QStringLiteral("answered");
    else if (c.incoming)
        record.result = c.declined ? QStringLiteral("declined") : QStringLiteral("missed");
    // An outgoing call ends "Declined" only when the other side turned it down.
    else if (c.endReason == QLatin1String("Declined"))
        record.result = QStringLiteral("declined");
    else if (c.unreachable)
        record.result = QStringLiteral("unreachable");
    else
        record.result = QStringLiteral("unanswered");
    record.video = c.video;
    record.dropIn = c.dropIn;
    if (c.connectedAt)
        record.seconds =
            std::max<qint64>(0, (c.endedAt.value_or(_env.nowMs()) - *c.connectedAt) / 1000);
    record.people = c.isGroup() ? c.peakLinks : 0;
    const bool missed = record.result == QLatin1String("missed");
    const bool inFront = activeConversation == c.conversationId && Background::appVisible();
    // An incoming call is credited to its inviter, falling back to the conversation id if none was
    // noted; an outgoing one to this device.
    const QString senderId = c.incoming ? c.inviterId.value_or(c.conversationId) : selfId();
    const QString senderName = c.incoming ? c.inviterName.value_or(nameOf(senderId)) : selfName();
    auto message = std::make_shared<Message>(
        newId(), c.conversationId, !c.incoming, QStringLiteral("call"), c.startedAt,
        c.incoming ? MessageStatus::received : MessageStatus::delivered, senderId, record.encode());
    message->senderName = senderName;
    // Only a missed call is left unread, and not even that when its conversation is open in a
    // visible app.
    message->read = !missed || inFront;
    const bool group = c.isGroup();
    const QString notifyTitle =
        group ? shownName(senderName) + QStringLiteral(" · ") + shownName(c.title)
              : shownName(c.title);
    QPointer<AppController> self(this);
    const Message row = *message;
    // If the store does not take the row, nothing is indexed and no notice is given.
    if (!co_await store->insertMessage(row))
        co_return;
    if (!self)
        co_return;
    _index(message);
    _notify();
    if (missed && !inFront)
        spawn(Background::notify(message->conv, notifyTitle, record.label(group, false)),
              QStringLiteral("Notification"));
}

// Lets go of the current call; it does nothing when there is none, so it can be called twice.
void AppController::clearCall() {
    if (!call)
        return;
    // The member is emptied first, so code that runs during the disposal finds no current call.
    Call *current = std::exchange(call, nullptr);
    // Cut before dispose(), so that changes it may signal no longer reach the ringing and record
    // handlers of this controller.
    disconnect(current, nullptr, this, nullptr);
    current->dispose();
    // Deleted later rather than at once, as this can run from code that the call itself has
    // called.
    current->deleteLater();
    _notify();
}

// Grants or withdraws a contact's right to drop in, stores it and tells the contact. An unknown
// contact or an unchanged value ends it here, so no needless message is sent.
QCoro::Task<> AppController::setAllowDropIn(QString peerId, bool allowed) {
    const auto it = contacts.find(peerId);
    if (it == contacts.end() || it->allowDropIn == allowed)
        co_return;
    it->allowDropIn = allowed;
    // A copy, because the iterator may no longer be valid after the waits below.
    const Contact contact = *it;
    QPointer<AppController> self(this);
    co_await store->saveContact(contact);
    if (!self)
        co_return;
    log(contact.name +
        (allowed ? QStringLiteral(" can now drop in") : QStringLiteral(" can no longer drop in")));
    emit contactChanged(contact.id);
    _notify();
    // The flag is already changed in memory, so anyDropIns() takes the new value into account.
    if (backgroundEnabled)
        co_await Background::start(anyDropIns());
    if (!self)
        co_return;
    // The change travels as a message of kind "meta", queued as pending for this one contact.
    auto meta = std::make_shared<Message>(
        newId(), contact.id, true, QStringLiteral("meta"), _nextTs(), MessageStatus::pending,
        selfId(), allowed ? QStringLiteral("dropin:on") : QStringLiteral("dropin:off"));
    meta->senderName = selfName();
    // g++ 12 cannot keep a braced list alive across a suspension: the list is built first.
    QStringList to;
    to.append(contact.id);
    co_await _queue(meta, to);
}

#include "app_controller_calls.moc"
