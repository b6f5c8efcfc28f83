/*
 * Publishes and browses DNS-SD services through the Avahi client library. Registrations and
 * browsers share one connection object, which makes the Avahi client on first use and tells them
 * through its signals when the daemon changes state or when everything made on the client is gone.
 * Avahi's callbacks arrive as static functions that hand over to the object behind their user
 * pointer. Work that frees a group, a browser or the client, and events for the outside, are
 * posted to the event loop instead of being done inside the callback.
 */
#include "avahi_backend.h"

#include "avahi_poll.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <net/if.h>

#include <algorithm>
#include <list>
#include <map>

namespace {

constexpr int kReadyMs = 10000;       // a daemon that is still starting up is waited for this long
constexpr int kEstablishMs = 15000;   // publishing that takes longer goes on without the caller
constexpr int kAddressGraceMs = 1000; // an IPv6 answer waits this long for the IPv4 one
constexpr int kMaxRenames = 12;

const QString kNotRunning = QStringLiteral("avahi-daemon is not running");
const QString kStopped = QStringLiteral("avahi-daemon stopped");
const QString kWithdrawn = QStringLiteral("the service was withdrawn");

QString errorText(int error) {
    return QString::fromUtf8(avahi_strerror(error));
}

// Avahi's lists read in the order entries were added; each entry goes on the wire as
// key "=" value.
AvahiStringList *toStringList(const DnsSdTxt &txt) {
    // Each add returns the new head of the list, hence the reassignment. The caller owns the
    // result and frees it with avahi_string_list_free; an empty record gives null, which is how
    // Avahi writes an empty list.
    AvahiStringList *list = nullptr;
    for (const auto &entry : txt) {
        const QByteArray text = entry.first + '=' + entry.second;
        list = avahi_string_list_add_arbitrary(
            list, reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()));
    }
    return list;
}

DnsSdTxt fromStringList(AvahiStringList *list) {
    DnsSdTxt txt;
    for (auto *item = list; item; item = avahi_string_list_get_next(item)) {
        const QByteArray text(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                              qsizetype(avahi_string_list_get_size(item)));
        // Only the first equals sign splits, so "path=/a=b" gives the key "path" and the value
        // "/a=b". An entry without one, such as "flag", becomes a key with an empty value and
        // reads the same as "flag=".
        const auto equals = text.indexOf('=');
        if (equals == 0)
            continue; // an entry without a key means nothing
        if (equals < 0)
            txt.append({text, QByteArray()});
        else
            txt.append({text.left(equals), text.mid(equals + 1)});
    }
    // The linked list holds the newest entry first.
    std::reverse(txt.begin(), txt.end());
    return txt;
}

// The numeric form of an address. A link-local IPv6 address is only usable with its interface,
// so that one carries the interface name as its scope.
QString addressText(const AvahiAddress *address, AvahiIfIndex interface) {
    char buffer[AVAHI_ADDRESS_STR_MAX];
    if (!avahi_address_snprint(buffer, sizeof buffer, address))
        return QString();
    QString text = QString::fromLatin1(buffer);
    // Link-local is fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
    // So febf counts (0xbf & 0xc0 is 0x80) and fec0 does not. An unspecified interface is negative
    // and has no name to add; if the name lookup fails, the address goes out without a scope.
    if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
        (address->data.ipv6.address[1] & 0xc0) == 0x80 && interface >= 0) {
        char name[IF_NAMESIZE];
        if (if_indextoname(unsigned(interface), name))
            text += QLatin1Char('%') + QString::fromLocal8Bit(name);
    }
    return text;
}

// Runs `fn` on the event loop later, unless `context` is gone by then. Avahi calls back from
// deep inside its D-Bus dispatch, where our listeners must not free Avahi objects.
template <typename Fn> void later(QObject *context, Fn fn) {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// One AvahiClient, made when first needed. With AVAHI_CLIENT_NO_FAIL the client outlives the
// daemon: it waits for the daemon to come back on the bus, while everything made on it is lost.
class AvahiConnection : public QObject {
    Q_OBJECT
public:
    ~AvahiConnection() override {
        // The order matters. The pointer is cleared first, so that current() no longer gives out a
        // dying client; then listeners free their groups, browsers and resolvers; the client goes
        // last, because avahi_client_free also frees whatever is still attached to it and would
        // leave the listeners with dangling pointers.
        if (_client) {
            AvahiClient *client = _client;
            _client = nullptr;
            emit lost(kWithdrawn);
            avahi_client_free(client);
        }
    }

    // The client, made when there is none yet; throws DnsSdError unless the daemon is there.
    AvahiClient *client() {
        if (!_client) {
            int error = 0;
            // avahi_client_new calls onState before it returns, when _client is not set yet. The
            // flag makes _onState record the state and nothing more; the state is then read afresh
            // below.
            _creating = true;
            AvahiClient *client =
                avahi_client_new(qtAvahiPoll(), AVAHI_CLIENT_NO_FAIL, &onState, this, &error);
            _creating = false;
            if (!client)
                throw DnsSdError(error == AVAHI_ERR_NO_DAEMON
                                     ? kNotRunning
                                     : QStringLiteral("Avahi: ") + errorText(error));
            _client = client;
            _state = avahi_client_get_state(client);
            // The failed client is dropped at once, so the next call starts with a new one.
            if (_state == AVAHI_CLIENT_FAILURE) {
                const int failure = avahi_client_errno(client);
                _client = nullptr;
                avahi_client_free(client);
                throw DnsSdError(QStringLiteral("Avahi: ") + errorText(failure));
            }
        }
        // The client is kept here: it goes on waiting for the daemon, and a later call succeeds
        // once the daemon has appeared.
        if (_state == AVAHI_CLIENT_CONNECTING)
            throw DnsSdError(kNotRunning);
        // This holds between the failure callback and the posted cleanup in _onState; after that
        // cleanup _client is null and a call makes a new client.
        if (_state == AVAHI_CLIENT_FAILURE)
            throw DnsSdError(kStopped);
        return _client;
    }

    // False also while the daemon is registering its host name or has a collision on it, although
    // client() does not throw then.
    bool running() const { return _client && _state == AVAHI_CLIENT_S_RUNNING; }
    AvahiClient *current() const { return _client; }

signals:
    void stateChanged();
    // Everything made on the client is gone; listeners drop their Avahi objects at once.
    void lost(const QString &message);

private:
    static void onState(AvahiClient *client, AvahiClientState state, void *self) {
        static_cast<AvahiConnection *>(self)->_onState(client, state);
    }

    void _onState(AvahiClient *client, AvahiClientState state) {
        const AvahiClientState before = _state;
        _state = state;
        if (_creating)
            return;
        if (state == AVAHI_CLIENT_FAILURE) {
            const int error = avahi_client_errno(client);
            // The client cannot be freed inside its own callback. By the time this runs it may
            // have been freed or replaced, hence the comparison. As in the destructor, the pointer
            // is cleared, listeners let go, and only then is the client freed.
            later(this, [this, client, error] {
                if (_client != client)
                    return;
                _client = nullptr;
                emit lost(error == AVAHI_ERR_DISCONNECTED ? kStopped : errorText(error));
                avahi_client_free(client);
                emit stateChanged();
            });
            return;
        }
        // The daemon went away but the client stays and reconnects by itself. Only the change into
        // this state counts, so a repeated report does not announce the loss twice. This is posted
        // before stateChanged below, so listeners have dropped their objects by the time they look
        // at the new state.
        if (state == AVAHI_CLIENT_CONNECTING && before != AVAHI_CLIENT_CONNECTING) {
            later(this, [this, client] {
                if (_client == client)
                    emit lost(kStopped);
            });
        }
        later(this, [this] { emit stateChanged(); });
    }

    AvahiClient *_client = nullptr;
    AvahiClientState _state = AVAHI_CLIENT_CONNECTING;
    bool _creating = false;
};

// What a waiting start() shares with the object it waits on. It may outlive that object: the
// coroutine checks `gone` before it touches anything else.
struct Waiter {
    // The timer is both the timeout and the wake-up: the coroutine awaits its one timeout, which
    // comes after the armed time or, once settle() restarts it with 0, on the next turn of the
    // event loop. Afterwards `failure` holds the reason if there was one; when `settled` is still
    // false, the time ran out.
    Waiter() { timer.setSingleShot(true); }
    void arm(int ms) {
        settled = false;
        failure.reset();
        timer.start(ms);
    }
    void settle(std::optional<QString> why = std::nullopt) {
        // The first outcome wins; a later call must not overwrite the reason before the coroutine
        // has read it.
        if (settled)
            return;
        settled = true;
        failure = std::move(why);
        timer.start(0); // resumes the waiting coroutine from the event loop, never from here
    }

    QTimer timer;
    bool settled = false;
    bool gone = false;
    std::optional<QString> failure;
};

// One published service, held in an Avahi entry group. _group is set while the service is
// published or being published, _waiter while start() runs, and _suspended while the group is kept
// but emptied because the daemon is not running normally. Group callbacks and connection signals
// either settle the waiter or, when nobody waits, act on the group directly.
class AvahiRegistration : public DnsSdRegistration {
    Q_OBJECT
public:
    AvahiRegistration(AvahiConnection &connection, DnsSdServiceInfo info)
        : _connection(connection), _info(std::move(info)), _name(_info.name) {
        connect(&connection, &AvahiConnection::stateChanged, this,
                &AvahiRegistration::_onConnectionState);
        connect(&connection, &AvahiConnection::lost, this, &AvahiRegistration::_lose);
    }

    ~AvahiRegistration() override {
        if (_waiter) {
            // Set before settling, because the resumed coroutine finds this object destroyed. The
            // waiter itself survives, since the coroutine holds its own shared pointer to it.
            _waiter->gone = true;
            _waiter->settle(kWithdrawn);
        }
        _free();
    }

    QCoro::Task<> start() override {
        // A call while the service is published or another start() is waiting returns at once and
        // leaves that one alone.
        if (_group || _waiter)
            co_return;
        auto waiter = std::make_shared<Waiter>();
        _waiter = waiter;
        try {
            _connection.client();
            // _waitingForDaemon tells _onConnectionState that the waiter stands for the daemon's
            // readiness and not for the group's. The state is checked again after the wait, which
            // can also end by timeout or see the daemon change before the coroutine resumes.
            if (!_connection.running()) {
                // The daemon is still settling its own host name.
                _waitingForDaemon = true;
                waiter->arm(kReadyMs);
                co_await &waiter->timer;
                if (waiter->gone)
                    throw DnsSdError(kWithdrawn);
                _waitingForDaemon = false;
                if (waiter->failure)
                    throw DnsSdError(*waiter->failure);
                if (!_connection.running())
                    throw DnsSdError(QStringLiteral("avahi-daemon is not ready"));
            }
            // A fresh start tries the requested name again, even if an earlier run ended up with
            // an alternative, and gets the full number of renames.
            _renames = 0;
            _name = _info.name;
            AvahiClient *client = _connection.client();
            _group = avahi_entry_group_new(client, &onGroupState, this);
            if (!_group)
                throw DnsSdError(errorText(avahi_client_errno(client)));
            _commit();
            // A timeout here is no failure: neither check below throws, the waiter is dropped and
            // the group stays in place. A problem that shows up later is then reported by the
            // error signal instead of an exception.
            waiter->arm(kEstablishMs);
            co_await &waiter->timer;
            if (waiter->gone)
                throw DnsSdError(kWithdrawn);
            if (waiter->failure)
                throw DnsSdError(*waiter->failure);
            _waiter.reset();
        } catch (...) {
            // When the object is gone, only the local waiter may be touched, so the members are
            // left alone and the exception just goes on to the caller.
            if (!waiter->gone) {
                _waitingForDaemon = false;
                _waiter.reset();
                _free();
            }
            throw;
        }
    }

    QCoro::Task<> update(DnsSdTxt txt) override {
        // Stored first, so that without a group, or while it is suspended, the new text goes out
        // with the next _commit. Otherwise the record is replaced in place, without withdrawing
        // the service.
        _info.txt = std::move(txt);
        if (!_group || _suspended)
            co_return;
        AvahiStringList *list = toStringList(_info.txt);
        const QByteArray name = _name.toUtf8();
        const QByteArray type = _info.type.toUtf8();
        // Interface, protocol, name and type must be those the service was added with in _commit,
        // so the name is the current one and not the one asked for. Avahi does not take over the
        // list, which is freed before the result is looked at.
        const int result = avahi_entry_group_update_service_txt_strlst(
            _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.constData(),
            type.constData(), nullptr, list);
        avahi_string_list_free(list);
        if (result < 0)
            throw DnsSdError(errorText(result));
    }

    void stop() override {
        if (_waiter)
            _waiter->settle(kWithdrawn);
        _free();
    }

    QString name() const override { return _name; }

private:
    static void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self) {
        static_cast<AvahiRegistration *>(self)->_onGroupState(group, state);
    }

    void _onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state) {
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            // There is no waiter when the group is established again after a later rename or a
            // suspension, or after start() gave up waiting.
            if (_waiter)
                _waiter->settle();
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another device holds the name: the next alternative ("Name #2", ...) is taken in
            // the same group, as Avahi asks, so that its traffic limits keep working.
            later(this, [this, group] {
                // stop() or a lost daemon may have freed the group since the callback.
                if (_group != group)
                    return;
                // The counter is shared with _commit and is reset only by start(). With a limit of
                // 12, the thirteenth collision ends the registration, wherever the collisions were
                // noticed.
                if (++_renames > kMaxRenames) {
                    _fail(QStringLiteral("no free name for the service"));
                    return;
                }
                _rename();
                try {
                    // The reset empties the group but keeps it, so that _commit can add the
                    // service under the new name.
                    avahi_entry_group_reset(_group);
                    _commit();
                } catch (const DnsSdError &e) {
                    _fail(e.message());
                }
            });
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: {
            AvahiClient *client = avahi_entry_group_get_client(group);
            // Read now, because the client's last error may be a different one by the time the
            // posted call runs.
            const QString text = errorText(avahi_client_errno(client));
            later(this, [this, group, text] {
                if (_group == group)
                    _fail(text);
            });
            break;
        }
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void _rename() {
        const QByteArray current = _name.toUtf8();
        // Gives "Name #2" for "Name" and "Name #3" for "Name #2". The string is allocated by Avahi
        // and has to go back through avahi_free.
        char *next = avahi_alternative_service_name(current.constData());
        _name = QString::fromUtf8(next);
        avahi_free(next);
    }

    // Adds the service under the current name and commits; throws DnsSdError.
    void _commit() {
        // Needs a group that is new or has just been reset. A collision on this host shows up at
        // once as the result of adding, and the loop retries with the next name; one with another
        // device is reported later through the group's callback. Any other error, or a collision
        // past the limit, is thrown.
        const QByteArray type = _info.type.toUtf8();
        for (;;) {
            const QByteArray name = _name.toUtf8();
            AvahiStringList *list = toStringList(_info.txt);
            // Published on all interfaces and protocols; the null domain and host stand for the
            // daemon's defaults.
            const int added = avahi_entry_group_add_service_strlst(
                _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.constData(),
                type.constData(), nullptr, nullptr, _info.port, list);
            avahi_string_list_free(list);
            if (added == AVAHI_ERR_COLLISION && ++_renames <= kMaxRenames) {
                // A service of this name is already registered on this host.
                _rename();
                continue;
            }
            if (added < 0)
                throw DnsSdError(errorText(added));
            break;
        }
        const int committed = avahi_entry_group_commit(_group);
        if (committed < 0)
            throw DnsSdError(errorText(committed));
    }

    void _onConnectionState() {
        // start() makes the group only after this wait, so there is nothing else to bring up to
        // date here.
        if (_waitingForDaemon && _waiter && _connection.running()) {
            _waiter->settle();
            return;
        }
        if (!_group)
            return;
        if (_connection.running()) {
            // The group was emptied when it was suspended, so the service is added again, under
            // the name it had by then and with any text update() stored meanwhile.
            if (_suspended) {
                _suspended = false;
                try {
                    _commit();
                } catch (const DnsSdError &e) {
                    _fail(e.message());
                }
            }
        } else if (_connection.current() && !_suspended) {
            // The daemon is renaming its own host: services come back once it is done.
            avahi_entry_group_reset(_group);
            // Keeps further state changes on the way back to running from resetting the group
            // again, and makes update() store its text without sending it.
            _suspended = true;
        }
    }

    void _fail(const QString &message) {
        // The group goes first, then the failure is told in one of two ways: a waiting start()
        // throws it, otherwise the error signal carries it. The signal is posted, so that a
        // listener may delete this object in response.
        _free();
        if (_waiter)
            _waiter->settle(message);
        else
            later(this, [this, message] { emit error(message); });
    }

    void _lose(const QString &message) {
        // A registration that was not started, or has already been stopped, has lost nothing and
        // reports nothing.
        if (!_group && !_waiter)
            return;
        _fail(message);
    }

    void _free() {
        if (_group) {
            avahi_entry_group_free(_group);
            _group = nullptr;
        }
        // The flag describes the group just freed; left set, it would hold back update() on the
        // next one.
        _suspended = false;
    }

    AvahiConnection &_connection;
    DnsSdServiceInfo _info;
    QString _name;
    AvahiEntryGroup *_group = nullptr;
    std::shared_ptr<Waiter> _waiter;
    int _renames = 0;
    bool _waitingForDaemon = false;
    bool _suspended = false;
};

// Avahi reports a service once for each interface and protocol it is seen on; this class gathers
// those sightings by name. A service seen over IPv4 and IPv6 on one interface is one Entry with
// two Records: it is announced as found with the first sighting and as lost when the last one
// goes. After resolve() each record runs its own resolver, and _consider turns their answers into
// events.
class AvahiBrowser : public DnsSdBrowser {
    Q_OBJECT
public:
    AvahiBrowser(AvahiConnection &connection, QString type)
        : _connection(connection), _type(std::move(type)) {
        connect(&connection, &AvahiConnection::lost, this, &AvahiBrowser::_lose);
    }

    ~AvahiBrowser() override { _free(); }

    void start() override {
        if (_browser)
            return;
        AvahiClient *client = _connection.client();
        const QByteArray type = _type.toUtf8();
        _browser =
            avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.constData(),
                                      nullptr, AvahiLookupFlags(0), &onBrowse, this);
        if (!_browser)
            throw DnsSdError(errorText(avahi_client_errno(client)));
        _emit({DnsSdEvent::started, {}});
    }

    void resolve(const DnsSdService &service) override {
        const auto found = _entries.find(service.name);
        // Only a service this browser currently sees can be resolved, and it is looked up by name
        // alone.
        if (found == _entries.end() || !_browser) {
            _emit({DnsSdEvent::resolveFailed, service});
            return;
        }
        Entry &entry = *found->second;
        // Asking again starts the reporting over: the next usable answer goes out as resolved,
        // even if it was sent before. Resolvers still running are kept with their results, and
        // records without one, such as those that failed, get a new try. Results already there are
        // reported by _consider straight away.
        entry.wanted = true;
        entry.reported = false;
        entry.graceOver = false;
        for (auto &record : entry.records) {
            if (!record->resolver) {
                record->failed = false;
                _startResolver(*record);
            }
        }
        _consider(entry);
    }

    void stop() override {
        if (!_browser)
            return;
        // Entries and resolvers go before the event is posted, so no new answer can follow it.
        _free();
        _emit({DnsSdEvent::stopped, {}});
    }

private:
    struct Result {
        QString host;
        QString address;
        int port = 0;
        DnsSdTxt txt;
        // Taken from a counter for the whole browser, so the highest number marks the newest
        // answer among the records.
        quint64 order = 0;
    };

    struct Entry;

    // The service as seen on one interface over one protocol, and its resolver there.
    struct Record {
        // Avahi holds the address of a record as its resolver's user pointer, and the record
        // points to its entry. Neither may move, which is why both are held by unique_ptr in their
        // containers.
        AvahiBrowser *owner = nullptr;
        Entry *entry = nullptr;
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
        AvahiServiceResolver *resolver = nullptr;
        bool failed = false;
        std::optional<Result> result;
    };

    struct Entry {
        DnsSdService service;
        std::list<std::unique_ptr<Record>> records;
        // `wanted` is set by resolve() and lets answers through. `reported` means that resolved
        // has been sent, after which changes go out as updated, compared against `last`.
        // `graceOver` means the wait for IPv4 has run out.
        bool wanted = false;
        bool reported = false;
        bool graceOver = false;
        DnsSdService last;
        // Owned by the entry, so that it stops when the entry is erased; its handler holds a plain
        // pointer to the entry.
        std::unique_ptr<QTimer> grace;
    };

    static void onBrowse(AvahiServiceBrowser *avahiBrowser, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiBrowserEvent event, const char *name,
                         const char *type, const char *domain, AvahiLookupResultFlags, void *self) {
        auto *browser = static_cast<AvahiBrowser *>(self);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            browser->_onNew(interface, protocol, QString::fromUtf8(name), QString::fromUtf8(type),
                            QString::fromUtf8(domain));
            break;
        case AVAHI_BROWSER_REMOVE:
            browser->_onRemove(interface, protocol, QString::fromUtf8(name));
            break;
        case AVAHI_BROWSER_FAILURE: {
            const QString text =
                errorText(avahi_client_errno(avahi_service_browser_get_client(avahiBrowser)));
            // _lose frees the Avahi browser this callback is running for, so it has to wait for
            // the event loop. The text is fetched before that, while the browser is sure to exist.
            later(browser, [browser, text] { browser->_lose(text); });
            break;
        }
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW:
            break;
        }
    }

    static void onResolve(AvahiServiceResolver *, AvahiIfIndex interface, AvahiProtocol,
                          AvahiResolverEvent event, const char *, const char *, const char *,
                          const char *hostName, const AvahiAddress *address, uint16_t port,
                          AvahiStringList *txt, AvahiLookupResultFlags, void *data) {
        // A resolver keeps running after its first answer, so a changed address, port or text
        // comes here again and replaces the record's result.
        auto *record = static_cast<Record *>(data);
        AvahiBrowser *browser = record->owner;
        if (event == AVAHI_RESOLVER_FOUND) {
            Result result;
            result.host = QString::fromUtf8(hostName);
            if (address)
                result.address = addressText(address, interface);
            result.port = port;
            result.txt = fromStringList(txt);
            result.order = ++browser->_order;
            record->result = std::move(result);
        } else {
            // A resolver that failed is done; freeing it from its own callback is allowed.
            record->failed = true;
            avahi_service_resolver_free(record->resolver);
            record->resolver = nullptr;
        }
        browser->_consider(*record->entry);
    }

    void _onNew(AvahiIfIndex interface, AvahiProtocol protocol, const QString &name,
                const QString &type, const QString &domain) {
        // The lookup creates an empty slot for an unknown name, which marks the first sighting.
        auto &slot = _entries[name];
        const bool first = !slot;
        if (first) {
            slot = std::make_unique<Entry>();
            slot->service.name = name;
            slot->service.type = type;
            slot->service.domain = domain;
        }
        Entry &entry = *slot;
        for (const auto &record : entry.records) {
            // A second record for the same interface and protocol would start a second resolver,
            // and the service would not count as lost until both were gone.
            if (record->interface == interface && record->protocol == protocol)
                return;
        }
        auto record = std::make_unique<Record>();
        record->owner = this;
        record->entry = &entry;
        record->interface = interface;
        record->protocol = protocol;
        // Taken before the pointer is moved into the list; the record itself stays where it is.
        Record &added = *record;
        entry.records.push_back(std::move(record));
        // For a service already asked for, the new sighting is resolved at once, so its addresses
        // can join the ones reported. Otherwise nothing is looked up before resolve().
        if (first)
            _emit({DnsSdEvent::found, entry.service});
        else if (entry.wanted)
            _startResolver(added);
    }

    void _onRemove(AvahiIfIndex interface, AvahiProtocol protocol, const QString &name) {
        const auto found = _entries.find(name);
        if (found == _entries.end())
            return;
        Entry &entry = *found->second;
        entry.records.remove_if([&](const std::unique_ptr<Record> &record) {
            if (record->interface != interface || record->protocol != protocol)
                return false;
            // Must come before the record is destroyed, because the resolver would go on calling
            // back with its address.
            if (record->resolver)
                avahi_service_resolver_free(record->resolver);
            return true;
        });
        if (entry.records.empty()) {
            // Copied, because erasing the entry destroys the original.
            const DnsSdService service = entry.service;
            _entries.erase(found);
            _emit({DnsSdEvent::lost, service});
            return;
        }
        // The addresses of the removed record drop out. If a service was reported with an IPv4 and
        // an IPv6 address and its IPv6 record goes, an updated event with only the IPv4 address
        // follows.
        if (entry.reported)
            _consider(entry);
    }

    void _startResolver(Record &record) {
        // current() is used and not client(), because this also runs inside Avahi's callbacks,
        // where an exception must not escape and no new client should be made.
        AvahiClient *client = _connection.current();
        if (!client)
            return;
        const QByteArray name = record.entry->service.name.toUtf8();
        const QByteArray type = record.entry->service.type.toUtf8();
        const QByteArray domain = record.entry->service.domain.toUtf8();
        // The address family follows the protocol the service was seen on: A records come
        // over IPv4, AAAA records over IPv6.
        record.resolver = avahi_service_resolver_new(
            client, record.interface, record.protocol, name.constData(), type.constData(),
            domain.constData(), record.protocol, AvahiLookupFlags(0), &onResolve, &record);
        // Counted as failed, so that _consider does not wait for an answer that cannot come.
        if (!record.resolver)
            record.failed = true;
    }

    // Addresses are collected from all records in list order, without duplicates; host, port and
    // text come from the newest answer. With order 3 on the IPv6 record and 5 on the IPv4 one,
    // both addresses are listed but the port is the one from answer 5.
    static DnsSdService aggregate(const Entry &entry) {
        DnsSdService service = entry.service;
        const Result *latest = nullptr;
        for (const auto &record : entry.records) {
            if (!record->result)
                continue;
            const Result &result = *record->result;
            if (!result.address.isEmpty() && !service.addresses.contains(result.address))
                service.addresses.append(result.address);
            if (!latest || result.order > latest->order)
                latest = &result;
        }
        if (latest) {
            service.hostName = latest->host;
            service.port = latest->port;
            service.txt = latest->txt;
        }
        return service;
    }

    // Called after each change to an entry that may matter: a request, an answer or failure, a
    // removed record, the end of the grace time. It either keeps waiting or sends one event:
    // resolveFailed, resolved or updated.
    void _consider(Entry &entry) {
        if (!entry.wanted)
            return;
        const bool anyResult = std::any_of(entry.records.begin(), entry.records.end(),
                                           [](const auto &record) { return record->result; });
        if (!anyResult) {
            // One record still without a verdict is enough to keep waiting. Once all have failed
            // the request is over, and a later sighting is not resolved until resolve() is called
            // again.
            const bool allFailed = std::all_of(entry.records.begin(), entry.records.end(),
                                               [](const auto &record) { return record->failed; });
            if (allFailed) {
                entry.wanted = false;
                _emit({DnsSdEvent::resolveFailed, entry.service});
            }
            return;
        }
        DnsSdService service = aggregate(entry);
        if (!entry.reported) {
            // In the numeric form only IPv6 addresses contain a colon.
            const bool hasIpv4 = std::any_of(service.addresses.begin(), service.addresses.end(),
                                             [](const QString &a) { return !a.contains(':'); });
            const bool ipv4Pending =
                std::any_of(entry.records.begin(), entry.records.end(), [](const auto &record) {
                    return record->protocol == AVAHI_PROTO_INET && !record->failed &&
                           !record->result;
                });
            // Say IPv6 answers first. If IPv4 answers 300 ms later, resolved goes out then with
            // both addresses; if IPv4 fails at that point, it goes out with IPv6 alone; if IPv4
            // stays silent, the timer sends it after 1000 ms.
            if (!hasIpv4 && ipv4Pending && !entry.graceOver) {
                // The timer is started once and not restarted by further answers, so they cannot
                // stretch the wait.
                if (!entry.grace) {
                    entry.grace = std::make_unique<QTimer>();
                    entry.grace->setSingleShot(true);
                    Entry *target = &entry;
                    connect(entry.grace.get(), &QTimer::timeout, this, [this, target] {
                        target->graceOver = true;
                        _consider(*target);
                    });
                    entry.grace->start(kAddressGraceMs);
                }
                return;
            }
            if (entry.grace) // this may run from the timer's own timeout
                entry.grace.release()->deleteLater();
            // `last` is what the listener knows. A repeated answer, or the same address seen on
            // another interface with the same host, port and text, leaves the aggregate equal to
            // it and causes no event.
            entry.reported = true;
            entry.last = service;
            _emit({DnsSdEvent::resolved, std::move(service)});
        } else if (service != entry.last) {
            entry.last = service;
            _emit({DnsSdEvent::updated, std::move(service)});
        }
    }

    void _emit(DnsSdEvent e) {
        // Posted with its own copy of the data, so a listener may stop or delete the browser from
        // its handler, and events arrive in the order they were sent.
        later(this, [this, e = std::move(e)] { emit event(e); });
    }

    void _lose(const QString &message) {
        // Both a lost connection and a failure of the browser itself end here; whichever comes
        // second finds no browser, so there is one error for each run. No stopped event is sent in
        // this case.
        if (!_browser)
            return;
        _free();
        later(this, [this, message] { emit error(message); });
    }

    void _free() {
        // Resolvers first, as they point into the records that clear() destroys. The grace timers
        // go with their entries.
        for (auto &[name, entry] : _entries) {
            for (auto &record : entry->records) {
                if (record->resolver)
                    avahi_service_resolver_free(record->resolver);
            }
        }
        _entries.clear();
        if (_browser) {
            avahi_service_browser_free(_browser);
            _browser = nullptr;
        }
    }

    AvahiConnection &_connection;
    QString _type;
    AvahiServiceBrowser *_browser = nullptr;
    std::map<QString, std::unique_ptr<Entry>> _entries;
    quint64 _order = 0;
};

// Holds the one connection that its registrations and browsers share. They keep a plain reference
// to it, so the backend has to be alive whenever they are started. Creating the backend does not
// contact the daemon; the first start() does.
class AvahiBackend : public DnsSdBackend {
public:
    std::unique_ptr<DnsSdRegistration> registration(DnsSdServiceInfo info) override {
        return std::make_unique<AvahiRegistration>(*_connection, std::move(info));
    }
    std::unique_ptr<DnsSdBrowser> browser(QString type) override {
        return std::make_unique<AvahiBrowser>(*_connection, std::move(type));
    }

private:
    std::unique_ptr<AvahiConnection> _connection = std::make_unique<AvahiConnection>();
};

} // namespace

std::unique_ptr<DnsSdBackend> makeAvahiBackend() {
    return std::make_unique<AvahiBackend>();
}

#include "avahi_backend.moc"
