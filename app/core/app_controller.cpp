// Start-up, the housekeeping tick, preferences and the activity log.
#include "app_controller.h"

#include "async.h"
#include "avatars.h"
#include "background.h"
#include "dnssd.h"
#include "errors.h"
#include "signaling.h"

#include "browser/web_access.h"
#include "calls/call.h"
#include "relay/relay.h"
#include "sharing/shares.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTime>

#include <cmath>
#include <malloc.h>

namespace {
const QString kTheme = QStringLiteral("theme");
const QString kBackground = QStringLiteral("background");
const QString kOnboarded = QStringLiteral("onboarded");
const QString kVisible = QStringLiteral("visible");
const QString kWalkie = QStringLiteral("walkie");
const QString kReceipts = QStringLiteral("receipts");
const QString kMuted = QStringLiteral("muted");
const QString kPinned = QStringLiteral("pinned");
const QString kDisappearing = QStringLiteral("disappearing");
constexpr int kMaxLogLines = 300;

ThemeMode themeModeFromName(const std::optional<QString> &name) {
    if (name == QLatin1String("system"))
        return ThemeMode::system;
    if (name == QLatin1String("light"))
        return ThemeMode::light;
    return ThemeMode::dark;
}
// The requests of each controller that wait until it serves them (AppController::_untilServing),
// resumed once when it does or when its start failed first. Start-up happens once per controller.
QHash<const AppController *, QList<std::coroutine_handle<>>> &servingWaiters() {
    static QHash<const AppController *, QList<std::coroutine_handle<>>> waiters;
    return waiters;
}

// Controllers being destroyed: what still waits for their start-up is turned away.
QSet<const AppController *> &closingControllers() {
    static QSet<const AppController *> closing;
    return closing;
}

void wakeServingWaiters(const AppController *controller) {
    for (const auto waiting : servingWaiters().take(controller))
        waiting.resume();
}
} // namespace

QString themeModeName(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::system:
        return QStringLiteral("system");
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        break;
    }
    return QStringLiteral("dark");
}

void ThemeModeHolder::setValue(ThemeMode mode) {
    if (mode == _value)
        return;
    _value = mode;
    emit changed();
}

AppController::AppController(Environment env, QObject *parent)
    : QObject(parent), _env(std::move(env)),
      _avatarImages(_env.avatarImages ? _env.avatarImages : std::make_shared<AvatarImages>()) {}

AppController::~AppController() {
    // Requests still waiting to be served are turned away while the server that holds their
    // connections is still there; each then ends on its own.
    closingControllers().insert(this);
    wakeServingWaiters(this);
    // A live call says goodbye to its peers and lets go of the devices before anything it
    // reaches back to goes.
    if (call) {
        Call *current = std::exchange(call, nullptr);
        disconnect(current, nullptr, this, nullptr);
        current->dispose();
        delete current;
    }
    // Closing the device server drops its connections, and the requests under way resume to
    // fail: they must still find the controller whole, so the server goes first.
    delete _server;
    _server = nullptr;
    closingControllers().remove(this);
}

void AppController::_notify() {
    ++_revision;
    emit changed();
}

SignalServer &AppController::server() {
    if (!_server)
        _server = new SignalServer(
            [this](std::shared_ptr<HttpRequest> request) { return _onUpgrade(std::move(request)); },
            [this](std::shared_ptr<HttpRequest> request) { return _onRequest(std::move(request)); },
            _env.serverPort, this);
    return *_server;
}

ShareHub &AppController::shares() {
    if (!_shares)
        _shares = new ShareHub(*this);
    return *_shares;
}

RelayHub &AppController::relays() {
    if (!_relays)
        _relays = new RelayHub(*this);
    return *_relays;
}

WebAccess &AppController::web() {
    if (!_web)
        _web = new WebAccess(*this);
    return *_web;
}

int AppController::port() const {
    return _server ? _server->port() : 0;
}

QString AppController::selfId() const {
    return identity ? identity->id() : QString();
}

QString AppController::selfName() const {
    return identity ? identity->name : QString();
}

bool AppController::isSelfNamed() const {
    return identity && identity->named;
}

std::shared_ptr<DeviceKeys> AppController::keys() const {
    return identity ? identity->keys : nullptr;
}

QString AppController::avatarVersion() const {
    return identity ? _avatarImages->versionOf(identity->id()) : QString();
}

QString AppController::discoveryStatus() const {
    return discovery ? discovery->status : QString();
}

QCoro::Task<> AppController::start() {
    // Stored tables asked for before the controller was made; until they are taken in, every
    // failure below settles them first.
    std::shared_ptr<StoreLoading> load = std::exchange(_env.storedLoad, nullptr);
    try {
        // 1. Theme; 2-3. identity, then the database. Everything stored is asked for at once,
        // before the open has even completed (or earlier still, by whoever made the environment:
        // the app's start does, so that the tables are read while its root view compiles). The
        // worker reads them in order right after the open, while the loop goes on with the steps
        // before them and with the window's first frames, and each result is still taken in at
        // its own step below. The deliveries are read while the loop files the messages. If the
        // open fails, the reads fail with it and start-up stops here with the open's own error; a
        // failure before then (the theme's or the identity's) stops it too, once the reads have
        // ended.
        std::exception_ptr loadFailure;
        // The loaded messages in their block's order, while start-up still walks them all.
        QList<std::shared_ptr<Message>> loadedInOrder;
        try {
            themeMode.setValue(themeModeFromName(_env.settings->string(kTheme)));
            identity = co_await Identity::load(_env.settings);
            // 13, 18. The device server listens and serves from here on, so that the device can
            // be reached while the rest loads and while the window is made: everything above is
            // at hand at once, and the open and the reads below run on the store's worker. Who
            // this device is (GET "/") is answered at once; every other request waits until
            // everything stored is taken in (step 13 below, _untilServing).
            _holdingRequests = true;
            co_await server().listen();
            addresses = localAddresses();
            log(QStringLiteral("Listening on port %1 (%2)")
                    .arg(port())
                    .arg(addresses.join(QStringLiteral(", "))));
            if (!load)
                load = Store::beginLoadAt(_env.supportDir);
            // 4. Pictures, before the first answer: who this device is names its own picture.
            // The files folder is known before the open completes.
            _loadAvatars(load->opening.store->filesDir());
            co_await server().start();
            co_await std::move(load->opening.opened);
            store = load->opening.store;
            // 5. The notice for a device whose seed had to be made anew.
            if (identity->previousId)
                log(QStringLiteral("Created encryption keys; this device has a new id. Chats "
                                   "from before stay readable but cannot be continued."));
            // 6-9. Everything stored.
            const QList<Contact> storedContacts = co_await std::move(load->contacts);
            for (const auto &contact : storedContacts)
                contacts.insert(contact.id, contact);
            const QList<Group> storedGroups = co_await std::move(load->groups);
            for (const auto &group : storedGroups)
                groups.insert(group.id, group);
            StoredMessages storedMessages = co_await std::move(load->messages);
            loadedInOrder = std::move(storedMessages.byTime);
            _takeIn(std::move(storedMessages));
            // A row no version of the app could have written is left out and named, once each.
            for (const QString &skipped : load->opening.store->takeSkipped()) {
                const QString line =
                    QStringLiteral("Skipped a damaged row of the database: ") + skipped;
                log(line);
                appendErrorEntry(_env.supportDir, errorEntry(QDateTime::currentDateTime(), 0,
                                                             QStringLiteral("Loading the database"),
                                                             line, QString()));
            }
        } catch (...) {
            loadFailure = std::current_exception();
        }
        if (loadFailure) {
            // The reads still under way belong to this frame: they end before the failure
            // passes on.
            if (load)
                co_await load->settle();
            std::rethrow_exception(loadFailure);
        }
        QHash<QString, QList<Delivery>> storedDeliveries = co_await std::move(load->deliveries);
        if (deliveries.isEmpty()) {
            deliveries = std::move(storedDeliveries);
        } else {
            for (auto it = storedDeliveries.cbegin(); it != storedDeliveries.cend(); ++it)
                deliveries[it.key()].append(it.value());
        }
        // 10. Delivery status of every outgoing item. When every item is a loaded one, they are
        // walked in the order they lie in memory rather than the table's.
        if (loadedInOrder.size() == messages.size()) {
            for (const auto &message : std::as_const(loadedInOrder)) {
                if (message->outgoing)
                    _recomputeStatus(*message);
            }
        } else {
            for (const auto &message : std::as_const(messages)) {
                if (message->outgoing)
                    _recomputeStatus(*message);
            }
        }
        loadedInOrder.clear();
        // The load's passing tables and lists are free now; their pages go back to the system
        // rather than stay with malloc until the next load, which never comes.
        if (!messages.isEmpty())
            malloc_trim(0);
        _reindexPending();
        // One notice for everything loaded.
        emit loaded();
        // 11. The other subsystems' state.
        co_await shares().load();
        co_await FolderSync::loadSyncs(shares(), *this);
        co_await relays().load();
        co_await web().load();
        // 12. Discovery object.
        auto *lan = new LanDiscovery([this](const QString &text) { log(text); }, avatarVersion(),
                                     identity->id(), identity->keys->encodedPublicKey(),
                                     identity->name, _env.dnsSd ? _env.dnsSd() : nullptr, this);
        lan->relay = relays().mode() != RelayMode::off;
        lan->onPeerSeen = [this](const Peer &peer) { _onPeerSeen(peer); };
        connect(lan, &LanDiscovery::changed, this, &AppController::_notify);
        discovery = lan;
        // 14. Preferences.
        auto &settings = *_env.settings;
        backgroundEnabled = settings.boolean(kBackground).value_or(true);
        onboarded = settings.boolean(kOnboarded).value_or(false);
        visible = settings.boolean(kVisible).value_or(true);
        walkieEnabled = settings.boolean(kWalkie).value_or(true);
        readReceipts = settings.boolean(kReceipts).value_or(true);
        for (const auto &id : settings.stringList(kMuted).value_or(QStringList()))
            muted.insert(id);
        for (const auto &id : settings.stringList(kPinned).value_or(QStringList()))
            pinned.insert(id);
        const auto timers = QJsonDocument::fromJson(
            settings.string(kDisappearing).value_or(QStringLiteral("{}")).toUtf8());
        if (timers.isObject()) {
            const auto object = timers.object();
            for (auto it = object.begin(); it != object.end(); ++it) {
                const double value = it.value().toDouble(0.5);
                if (it.value().isDouble() && std::abs(value) <= 9007199254740992.0 &&
                    value == std::trunc(value))
                    disappearing.insert(it.key(), static_cast<qint64>(value));
            }
        }
        // 13. The requests that waited for all this are served, the first come first. They are
        // let in once the preferences are read too, so that none of them goes by the defaults
        // (a notice for a muted chat, a receipt that is not to be sent).
        _serving = true;
        _holdingRequests = false;
        wakeServingWaiters(this);
        // 15. Expired items go, without waiting.
        spawn(_purgeExpired());
        // 16-17. The host's background channel.
        QPointer<AppController> self(this);
        Background::setHandlers(
            [self] {
                if (self && self->call)
                    self->call->hangUp();
            },
            [self](const QString &id) {
                if (self && self->openConversation)
                    self->openConversation(id);
            },
            [self] {
                if (self)
                    self->setBackgroundEnabled();
            });
        if (backgroundEnabled && onboarded)
            co_await Background::start(anyDropIns());
        // 19. Ready.
        ready = true;
        _notify();
        // 20. Discovery.
        co_await discovery->start(port(), onboarded && visible);
        // 21. The housekeeping tick.
        _tickTimer = new QTimer(this);
        _tickTimer->setInterval(_env.tickMs);
        connect(_tickTimer, &QTimer::timeout, this, &AppController::_onTick);
        _tickTimer->start();
    } catch (...) {
        startError = describeCurrentException();
        // A server that did not serve everything yet refuses what comes next; the requests that
        // wait are told (_untilServing).
        if (_server && !_serving)
            _server->close();
        log(QStringLiteral("Start failed: ") + *startError);
        _holdingRequests = false;
        wakeServingWaiters(this);
    }
    _notify();
}

QCoro::Task<bool> AppController::_untilServing() {
    struct Wait {
        AppController *controller;
        bool await_ready() const {
            return !controller->_holdingRequests || closingControllers().contains(controller);
        }
        void await_suspend(std::coroutine_handle<> waiting) {
            servingWaiters()[controller].append(waiting);
        }
        void await_resume() const {}
    };
    co_await Wait{this};
    co_return !startError && !closingControllers().contains(this);
}

void AppController::_onTick() {
    ++tickCount;
    spawn(_purgeExpired());
    spawn(relays().tick());
    const bool third = tickCount % 3 == 0;
    if (third)
        _checkHeldSoon();
    _reindexPending();
    for (const auto &id : _pendingRecipients())
        spawn(_flush(id));
    if (third && discovery) {
        for (const auto &peer : discovery->peers()) {
            if (!_sharedGroups(peer.id).isEmpty())
                spawn(_syncWith(peer.id));
        }
    }
}

void AppController::log(const QString &text) {
    logLines.append(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                    QStringLiteral("  ") + text);
    while (logLines.size() > kMaxLogLines)
        logLines.removeFirst();
    qDebug().noquote() << QStringLiteral("[corvane] ") + text;
    emit logAppended(logLines.last());
    _notify();
}

QString AppController::nameOf(const QString &id, const std::optional<QString> &fallback) const {
    if (identity && id == identity->id())
        return identity->name;
    if (const auto it = contacts.constFind(id); it != contacts.constEnd())
        return it->name;
    if (discovery) {
        if (const auto peer = discovery->peerById(id))
            return peer->name;
    }
    return fallback.value_or(QStringLiteral("Unknown"));
}

bool AppController::isLegacyChat(const QString &id) const {
    return !isGroupId(id) && id.size() != 32;
}

bool AppController::anyDropIns() const {
    return std::any_of(contacts.begin(), contacts.end(),
                       [](const Contact &c) { return c.allowDropIn; });
}

void AppController::_repaintSoon() {
    if (repaintTimer)
        return;
    repaintTimer = new QTimer(this);
    repaintTimer->setSingleShot(true);
    connect(repaintTimer, &QTimer::timeout, this, [this] {
        repaintTimer->deleteLater();
        repaintTimer = nullptr;
        const QSet<QString> moved = std::exchange(_progressPending, {});
        for (const QString &id : moved)
            emit messageChanged(id, ProgressAspect);
        _notify();
    });
    repaintTimer->start(_env.repaintMs);
}

void AppController::_progressSoon(const QString &messageId) {
    _progressPending.insert(messageId);
    _repaintSoon();
}

QCoro::QmlTask AppController::finishOnboarding(bool background, const QString &name, bool visible) {
    return _tryOnboarding(background, name, visible);
}

QCoro::Task<QString> AppController::_tryOnboarding(bool background, QString name, bool visible) {
    try {
        co_await completeOnboarding(background, std::move(name), visible);
    } catch (...) {
        const QString error = describeCurrentException();
        co_return error;
    }
    co_return QString();
}

void AppController::setThemeName(const QString &name) {
    setThemeMode(themeModeFromName(name));
}

void AppController::markReadLater(const QString &conversationId) {
    spawn(markRead(conversationId));
}

void AppController::requestOpen(const QString &conversationId) {
    if (openConversation)
        openConversation(conversationId);
}

void AppController::setThemeMode(ThemeMode mode) {
    themeMode.setValue(mode);
    _env.settings->setString(kTheme, themeModeName(mode));
}

QCoro::Task<> AppController::setVisible(bool value) {
    if (value == visible)
        co_return;
    visible = value;
    _env.settings->setBool(kVisible, value);
    if (onboarded && discovery)
        co_await discovery->setAdvertising(value);
    log(value ? QStringLiteral("Visible to people nearby")
              : QStringLiteral("Hidden from people nearby"));
    _notify();
}

void AppController::setWalkieEnabled(bool value) {
    walkieEnabled = value;
    _env.settings->setBool(kWalkie, value);
    _notify();
}

void AppController::setReadReceipts(bool value) {
    readReceipts = value;
    _env.settings->setBool(kReceipts, value);
    _notify();
}

void AppController::setBackgroundEnabled() {
    if (!backgroundEnabled)
        return;
    backgroundEnabled = false;
    _env.settings->setBool(kBackground, false);
    Background::stop();
    log(QStringLiteral("Background receiving off"));
    _notify();
}

QCoro::Task<> AppController::completeOnboarding(bool background, QString name, bool visible) {
    co_await rename(name);
    this->visible = visible;
    _env.settings->setBool(kVisible, visible);
    backgroundEnabled = background;
    _env.settings->setBool(kBackground, background);
    if (background)
        co_await Background::start(anyDropIns());
    onboarded = true;
    _env.settings->setBool(kOnboarded, true);
    if (discovery)
        co_await discovery->setAdvertising(visible);
    _notify();
}

QCoro::Task<> AppController::rename(QString name) {
    name = name.trimmed();
    if (name.isEmpty() || !identity)
        co_return;
    if (name == identity->name && identity->named)
        co_return;
    identity->rename(name);
    if (discovery)
        co_await discovery->rename(name);
    _notify();
}

std::optional<QString> AppController::securityCodeWith(const QString &id) const {
    if (!identity)
        return std::nullopt;
    std::optional<QByteArray> key;
    if (const auto it = contacts.constFind(id); it != contacts.constEnd())
        key = it->publicKey;
    if (!key && discovery) {
        if (const auto peer = discovery->peerById(id); peer && peer->publicKey.size() == 32)
            key = peer->publicKey;
    }
    if (!key)
        return std::nullopt;
    return securityCode(identity->keys->publicKey(), *key);
}

void AppController::refreshAddresses() {
    addresses = localAddresses();
    _notify();
}
