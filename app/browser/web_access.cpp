/*
 * Lets a browser on the network use the app: requests are sorted into the page, its fonts and the
 * API, and the rest is left to the caller. A browser first asks to pair, the user answers, and the
 * browser's next poll turns an allowed pairing into a session known by a cookie. Sessions are kept
 * under the digest of their token and saved to the settings, while pairings live in memory and
 * expire. Paired browsers may hold an event stream open, over which controller changes are pushed.
 * Stored state has to be loaded before requests are handled, and methods that wait check
 * afterwards that the object still exists.
 */
#include "web_access.h"

#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "peer_toolkit.h"
#include "shown_name.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// One id for all pairing notices, so a cancel need not know which pairing raised the notice.
const QString kNotice = QStringLiteral("web-access");
const QByteArray kCookie = "corvane_web";
// Sent with the page only. The inline allowances cover styles and scripts written into the page
// itself, and `frame-ancestors 'none'` keeps other sites from showing it in a frame.
const QByteArray kPolicy =
    "default-src 'self'; img-src 'self' blob: data:; media-src 'self'; style-src 'self' "
    "'unsafe-inline'; script-src 'self' 'unsafe-inline'; frame-ancestors 'none'";

// The session cookie: it lasts as long as a session may go unused.
QByteArray sessionCookie(const QByteArray &token) {
    // 2592000 seconds are 30 days. `HttpOnly` keeps page scripts from reading the token, and
    // `SameSite=Strict` keeps the browser from sending it with requests that other sites start.
    return kCookie + '=' + token + "; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict";
}

// The page's fonts under the names it asks for, and where they are in the resources.
const QList<std::pair<QString, QString>> kFonts{
    {QStringLiteral("Inter-400.ttf"), QStringLiteral(":/assets/fonts/Inter-400.ttf")},
    {QStringLiteral("Inter-500.ttf"), QStringLiteral(":/assets/fonts/Inter-500.ttf")},
    {QStringLiteral("Inter-600.ttf"), QStringLiteral(":/assets/fonts/Inter-600.ttf")},
    {QStringLiteral("SpaceGrotesk-500.ttf"), QStringLiteral(":/assets/fonts/SpaceGrotesk-500.ttf")},
    {QStringLiteral("SpaceGrotesk-600.ttf"), QStringLiteral(":/assets/fonts/SpaceGrotesk-600.ttf")},
};

// Throws instead of returning, so that no token or code is ever built from bytes that were not
// filled.
void randomBytes(unsigned char *out, int n) {
    if (RAND_bytes(out, n) != 1)
        throw std::runtime_error("the secure random source failed");
}

// A resource read once and kept: the page and its fonts do not change while the app runs.
QByteArray asset(const QString &path) {
    // Shared by all calls without a lock, so this must stay on one thread. A failed read throws
    // before anything is kept, and the next call tries the file again.
    static QHash<QString, QByteArray> kept;
    const auto found = kept.constFind(path);
    if (found != kept.constEnd())
        return found.value();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot read " + path).toStdString());
    const QByteArray bytes = file.readAll();
    kept.insert(path, bytes);
    return bytes;
}

bool isDottedQuad(const QByteArray &text) {
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() != 4)
        return false;
    for (const QByteArray &part : parts) {
        // At most three characters, checked below to be digits, so `toInt` sees no more than 999
        // and cannot overflow.
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const char c : part)
            if (c < '0' || c > '9')
                return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

// The values of the request's cookies of that name, in the order the browser sent them.
QList<QByteArray> cookiesNamed(const HttpRequest &request, const QByteArray &name) {
    QList<QByteArray> out;
    // A request may carry several cookie headers, each with several pairs, as in "a=1; b=2".
    for (const QByteArray &header : request.headers().values("cookie")) {
        for (const QByteArray &pair : header.split(';')) {
            const QByteArray item = pair.trimmed();
            const qsizetype eq = item.indexOf('=');
            // Only the first "=" divides name from value, so a value may contain more of them. A
            // pair with nothing before the "=" is skipped.
            if (eq > 0 && item.left(eq).trimmed() == name)
                out.append(item.mid(eq + 1).trimmed());
        }
    }
    return out;
}

std::optional<QString> remoteOf(const HttpRequest &request) {
    QHostAddress address = request.remoteAddress();
    if (address.isNull())
        return std::nullopt;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4);
    return address.toString();
}

// Takes the request by value, so a spawned close keeps it alive after the caller has let go of it.
// An error is dropped, since a browser that has already gone leaves nothing to close.
QCoro::Task<> closeQuietly(std::shared_ptr<HttpRequest> request) {
    try {
        co_await request->response().close();
    } catch (...) {
    }
}

// Holds the request for the length of the write, like `closeQuietly`. A failed write is not
// reported here; the stream's end is noticed in `_events`.
QCoro::Task<> writeQuietly(std::shared_ptr<HttpRequest> request, QByteArray bytes) {
    try {
        co_await request->response().write(bytes);
    } catch (...) {
    }
}

// Puts `device` into the markup as it is, so the caller must escape it first. The "100%;" in the
// styles is not taken for a place marker, because no digit follows the percent sign.
QString offPage(const QString &device) {
    return QStringLiteral(
               "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>Tolvia</title><link rel=\"icon\" href=\"data:,\"><style>"
               "html,body{margin:0;height:100%;background:#0B0F0E;color:#E8EDE9;"
               "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}"
               "main{min-height:100%;display:flex;flex-direction:column;align-items:center;"
               "justify-content:center;text-align:center;padding:0 24px;box-sizing:border-box}"
               "h1{font-weight:600;font-size:40px;margin:0 0 16px}h1 span{color:#C6F432}"
               "p{margin:4px 0;font-size:16px;line-height:1.5}.muted{color:#8A958F}"
               "</style></head><body><main><h1>tolvia<span>.</span></h1>"
               "<p>Web access is off on %1.</p>"
               "<p class=\"muted\">Turn it on in Tolvia › Settings › Network › Use from a "
               "browser, then reload this page.</p></main></body></html>")
        .arg(device);
}

} // namespace

// One open event stream. It shares ownership of the request, which keeps the response usable while
// the stream is listed, and carries the session's digest so that the streams of one session can be
// found and closed.
struct WebAccess::Stream {
    std::shared_ptr<HttpRequest> request;
    QString tokenHash;
};

// A browser that gave no name has its kind as name, which is then shown once: "Firefox on Linux",
// but "Kitchen · Firefox on Linux" for a named one.
QString WebPairing::label() const {
    return name == kind ? name : name + QStringLiteral(" · ") + kind;
}

// Only the token is required. Other fields that are missing or of the wrong type fall back, and a
// time falls back to 0, which makes the session look unused since 1970.
std::optional<WebSession> WebSession::fromJson(const QJsonValue &value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject map = value.toObject();
    const QJsonValue token = map.value(QStringLiteral("token"));
    if (!token.isString())
        return std::nullopt;
    WebSession session;
    session.tokenHash = token.toString();
    const QJsonValue name = map.value(QStringLiteral("name"));
    if (name.isString())
        session.name = name.toString();
    const QJsonValue kind = map.value(QStringLiteral("kind"));
    // An entry without a kind takes its name for it, so this must come after the name is read.
    session.kind = kind.isString() ? kind.toString() : session.name;
    const auto integer = [&](const char *key) -> qint64 {
        const QJsonValue v = map.value(QLatin1String(key));
        return v.isDouble() ? qint64(v.toDouble()) : 0;
    };
    session.created = integer("created");
    session.lastUsed = integer("lastUsed");
    const QJsonValue address = map.value(QStringLiteral("address"));
    if (address.isString())
        session.address = address.toString();
    return session;
}

// Writes the digest under "token", never the token itself. Times go out as doubles, which hold
// millisecond times exactly, and an unknown address as null, which `load` accepts for that field
// alone. `cookieSent` is not written and so does not outlast the process.
QJsonObject WebSession::toJson() const {
    return QJsonObject{
        {QStringLiteral("token"), tokenHash},
        {QStringLiteral("name"), name},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("created"), double(created)},
        {QStringLiteral("lastUsed"), double(lastUsed)},
        {QStringLiteral("address"), address ? QJsonValue(*address) : QJsonValue(QJsonValue::Null)}};
}

// Being a child of the controller, it is deleted along with it, possibly while one of its
// coroutines is waiting. The `QPointer` checks after waits are there for that.
WebAccess::WebAccess(AppController &controller) : QObject(&controller), _controller(controller) {}

WebAccess::~WebAccess() = default;

void WebAccess::_notify() {
    // Raised before the signal, so a slot that reads the revision already sees the new one.
    ++_revision;
    emit changed();
}

// Every age in this class is measured with the environment's clock, in milliseconds, so a replaced
// clock moves pairings and sessions alike.
qint64 WebAccess::_now() const {
    return _controller.environment().nowMs();
}

// ---- names, tokens, codes ----

QString WebAccess::tokenDigest(const QString &token) {
    // Gives 64 hex characters. Sessions are looked up by this value, so what is stored cannot be
    // sent back as a cookie.
    return QString::fromLatin1(
        QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Makes both pairing ids and session tokens. 32 bytes give 44 base64 characters, the last of them
// padding, so the result has 43, which `load` relies on. The URL alphabet lets it stand in a
// cookie or a query without escaping.
QString WebAccess::_newToken() {
    QByteArray bytes(32, Qt::Uninitialized);
    randomBytes(reinterpret_cast<unsigned char *>(bytes.data()), int(bytes.size()));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Feeds `_codeFrom` from a pool of random bytes. The pool counts as used up at the start, so the
// first draw fills it, and it is filled again should many bytes be rejected.
QString WebAccess::_newCode() {
    unsigned char pool[32];
    int next = int(sizeof pool);
    return _codeFrom([&] {
        if (next == int(sizeof pool)) {
            randomBytes(pool, int(sizeof pool));
            next = 0;
        }
        return pool[next++];
    });
}

QString WebAccess::_codeFrom(const std::function<unsigned char()> &nextByte) {
    // A byte of 250 or more is drawn again: 250 is the largest multiple of ten a byte holds, so
    // each digit comes out equally often.
    QString code;
    while (code.size() < 6) {
        const unsigned char b = nextByte();
        // A byte of 137 gives the digit 7, while 253 is dropped. The code is text, so leading
        // zeros stay.
        if (b < 250)
            code.append(QChar(u'0' + b % 10));
    }
    return code;
}

// Builds a name such as "Edge on Windows" from the first mark found in each list, so the order of
// both lists matters. Edge and Opera also carry "Chrome/", and Chrome carries "Safari/", so the
// more particular marks come first.
QString WebAccess::_browserName(const QString &userAgent) {
    QString browser = QStringLiteral("A browser");
    for (const auto &[mark, name] :
         {std::pair{"Edg/", "Edge"}, std::pair{"OPR/", "Opera"}, std::pair{"Firefox/", "Firefox"},
          std::pair{"Chrome/", "Chrome"}, std::pair{"Safari/", "Safari"}}) {
        if (userAgent.contains(QLatin1String(mark))) {
            browser = QString::fromLatin1(name);
            break;
        }
    }
    // Android's text also contains "Linux", and an iPhone's also "Mac OS X", so those devices are
    // looked for before the systems they resemble. With no match the browser stands alone, without
    // "on".
    std::optional<QString> platform;
    for (const auto &[mark, name] :
         {std::pair{"Windows", "Windows"}, std::pair{"Android", "Android"},
          std::pair{"iPhone", "iOS"}, std::pair{"iPad", "iOS"}, std::pair{"Mac OS X", "Mac"},
          std::pair{"Linux", "Linux"}}) {
        if (userAgent.contains(QLatin1String(mark))) {
            platform = QString::fromLatin1(name);
            break;
        }
    }
    return platform ? browser + QStringLiteral(" on ") + *platform : browser;
}

// Makes a name fit for one line: control characters count as spaces, a run of spaces becomes one,
// and none is left at either end. Anything that is not a string, or is blank, gives no name, and
// the caller chooses what to use instead.
std::optional<QString> WebAccess::_cleanName(const QJsonValue &value) {
    if (!value.isString())
        return std::nullopt;
    QString out;
    bool space = false;
    for (QChar c : value.toString()) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QChar(u' ');
        if (c.isSpace()) {
            space = true;
            continue;
        }
        // A space is written only once another character follows, which drops leading and trailing
        // ones: "  a \n b " becomes "a b".
        if (space && !out.isEmpty())
            out.append(QChar(u' '));
        space = false;
        out.append(c);
    }
    if (out.isEmpty())
        return std::nullopt;
    if (out.size() > 40) {
        out.truncate(40);
        // Half of a surrogate pair is no character; it would reach the screen as a box.
        if (out.back().isHighSurrogate())
            out.chop(1);
        // The cut can fall right behind a space between two words, so the end is trimmed again.
        out = out.trimmed();
    }
    return out;
}

// The ampersand goes first; later it would also change the entities just written, turning "&lt;"
// into "&amp;lt;". The result fits element text and attributes in double quotes.
QString WebAccess::_html(const QString &text) {
    QString out = text;
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    out.replace(u'"', QStringLiteral("&quot;"));
    return out;
}

// Accepts "localhost" and literal IP addresses, with or without a port, and refuses every other
// name. A foreign site whose name is made to resolve to this device would arrive with that name as
// host, and is turned away here.
bool WebAccess::_hostAllowed(const QByteArray &host) {
    QByteArray name;
    if (host.startsWith('[')) {
        const qsizetype end = host.indexOf(']');
        if (end < 0)
            return false;
        // For "[fe80::1]:80" the bracket closes at index 8, so the seven characters between are
        // taken: "fe80::1".
        name = host.mid(1, end - 1);
        QHostAddress address;
        return name.contains(':') && address.setAddress(QString::fromLatin1(name)) &&
               address.protocol() == QAbstractSocket::IPv6Protocol;
    }
    const qsizetype colon = host.lastIndexOf(':');
    name = colon >= 0 ? host.left(colon) : host;
    if (name == "localhost")
        return true;
    if (isDottedQuad(name))
        return true;
    // An IPv6 address without brackets has lost its last group to the port split; what is
    // left may still read as an address, so it is taken as one only when it is one as a whole.
    QHostAddress address;
    return name.contains(':') && address.setAddress(QString::fromLatin1(name)) &&
           address.protocol() == QAbstractSocket::IPv6Protocol;
}

// ---- state ----

QCoro::Task<> WebAccess::load() {
    const auto &settings = _controller.environment().settings;
    // Web access stays off until it has been turned on once.
    _enabled = settings->boolean(QStringLiteral("web_enabled")).value_or(false);

    const QString stored =
        settings->string(QStringLiteral("web_sessions")).value_or(QStringLiteral("[]"));
    const QJsonDocument document = QJsonDocument::fromJson(stored.toUtf8());
    const qint64 now = _now();
    // Text that does not parse gives a document that is no array, and the start goes on without
    // sessions.
    if (document.isArray()) {
        for (const QJsonValue &entry : document.array()) {
            if (entry.isObject()) {
                // A field of the wrong type means the list was not written by us: stop there.
                const QJsonObject map = entry.toObject();
                bool wrong = false;
                for (const char *key : {"name", "kind", "address"}) {
                    const QJsonValue v = map.value(QLatin1String(key));
                    // Null is allowed for the address alone, the one key here that starts with
                    // "a", because `toJson` writes it for an unknown address.
                    if (!v.isUndefined() && !v.isString() && !(v.isNull() && key[0] == 'a'))
                        wrong = true;
                }
                for (const char *key : {"created", "lastUsed"}) {
                    const QJsonValue v = map.value(QLatin1String(key));
                    if (!v.isUndefined() &&
                        (!v.isDouble() || std::floor(v.toDouble()) != v.toDouble()))
                        wrong = true;
                }
                const QJsonValue token = map.value(QStringLiteral("token"));
                if (!token.isUndefined() && !token.isString())
                    wrong = true;
                // Leaves the loop over the entries: sessions read before this one are kept, and
                // the rest of the list is ignored.
                if (wrong)
                    break;
            }
            std::optional<WebSession> session = WebSession::fromJson(entry);
            if (!session || now - session->lastUsed >= kSessionLifeMs)
                continue;
            // A list from before tokens were kept as digests holds the token itself.
            if (session->tokenHash.size() == 43)
                session->tokenHash = tokenDigest(session->tokenHash);
            _sessions.insert(session->tokenHash, *session);
        }
    }
    _loadOutbox();
    // Done whether or not web access is on, because `setEnabled` does not connect anything itself.
    _listen();
    co_return;
}

// Turning it off forgets the pairings and the request counts and closes every stream, but leaves
// the sessions, so paired browsers work again once it is turned on.
QCoro::Task<> WebAccess::setEnabled(bool on) {
    _enabled = on;
    _controller.environment().settings->setBool(QStringLiteral("web_enabled"), on);
    if (!on) {
        _pairings.clear();
        _asked.clear();
        _made.clear();
        // Must follow the clearing, as the timer is only dropped when no pairing is left.
        _stopExpiryIfIdle();
        _closeStreams(std::nullopt);
        spawn(Background::cancel(kNotice), QStringLiteral("Web access off"));
    }
    _controller.log(on ? QStringLiteral("Browsers may now ask to use Tolvia here")
                       : QStringLiteral("Web access off"));
    _notify();
    co_return;
}

QStringList WebAccess::urls() const {
    return _urlsFor(_controller.addresses, _controller.port());
}

QStringList WebAccess::_urlsFor(const QStringList &addresses, int port) {
    QStringList out;
    for (const QString &address : addresses)
        out.append(QStringLiteral("http://") + address +
                   (port == 80 ? QString() : QStringLiteral(":") + QString::number(port)));
    return out;
}

// Streams are listed by request, not by session, since one browser may have several open; hence
// the search.
bool WebAccess::isOpen(const QString &tokenHash) const {
    for (const auto &stream : _streams)
        if (stream->tokenHash == tokenHash)
            return true;
    return false;
}

// The pairings still without an answer, oldest first. Answered ones stay in `_pairings` until the
// browser collects the decision or they expire, so that list alone does not tell who is waiting.
QList<WebPairing> WebAccess::waiting() const {
    QList<WebPairing> out;
    for (const auto &[id, pairing] : _pairings)
        if (!pairing.allowed)
            out.append(pairing);
    std::stable_sort(out.begin(), out.end(), [](const WebPairing &a, const WebPairing &b) {
        return a.created < b.created;
    });
    return out;
}

// Closes the streams of one session, or every stream when no digest is given.
void WebAccess::_closeStreams(const std::optional<QString> &tokenHash) {
    for (auto it = _streams.begin(); it != _streams.end();) {
        if (tokenHash && it.value()->tokenHash != *tokenHash) {
            ++it;
            continue;
        }
        spawn(closeQuietly(it.value()->request), QStringLiteral("Closing a browser stream"));
        // Taken out at once, without waiting for the close, so `isOpen` is right immediately. The
        // spawned close holds the request itself, and `_events` copes with its entry being gone.
        it = _streams.erase(it);
    }
}

// ---- pairing and sessions ----

void WebAccess::_stopExpiryIfIdle() {
    if (_pairings.isEmpty() && _expiryTimer) {
        // Deleted later because this can run inside the timer's own timeout, by way of
        // `_expirePairings`. The null pointer lets `_pair` make a new timer meanwhile.
        _expiryTimer->deleteLater();
        _expiryTimer = nullptr;
    }
}

// Drops pairings and counted requests older than a pairing's life. The timer runs it, and so do
// `answer` and `_pair` before they rely on the lists, so nothing outdated is used between two
// ticks.
void WebAccess::_expirePairings() {
    const qint64 now = _now();
    const qsizetype before = _pairings.size();
    // `keys()` is a separate list, so removing from the map does not disturb the loop.
    for (const QString &id : _pairings.keys())
        if (now - _pairings.value(id).created > kPairingLifeMs)
            _pairings.remove(id);
    for (auto it = _asked.begin(); it != _asked.end();) {
        it.value().removeIf([&](qint64 t) { return now - t > kPairingLifeMs; });
        // An address with no recent request loses its entry too; otherwise the map would grow with
        // each new address.
        it = it.value().isEmpty() ? _asked.erase(it) : std::next(it);
    }
    _made.removeIf([&](qint64 t) { return now - t > kPairingLifeMs; });
    _stopExpiryIfIdle();
    // Listeners hear of it only when a pairing went, not on every tick. The notice stays while
    // another browser is still waiting.
    if (_pairings.size() != before) {
        if (waiting().isEmpty())
            spawn(Background::cancel(kNotice), QStringLiteral("Pairing notice"));
        _notify();
    }
}

QCoro::Task<> WebAccess::answer(QString id, bool allow) {
    // Expiring first means that a late answer cannot revive an old pairing.
    _expirePairings();
    auto found = _pairings.find(id);
    // The first answer stands: a second one, or one for an unknown id, changes no pairing.
    if (found != _pairings.end() && !found->second.allowed) {
        WebPairing &pairing = found->second;
        pairing.allowed = allow;
        if (allow) {
            // The token waits in the pairing; the session is made when the browser next asks with
            // its id. A refused pairing has no token, which is how `_pair` tells the two apart.
            pairing.token = _newToken();
            _controller.log(QStringLiteral("Allowed %1 to use Tolvia here").arg(pairing.name));
        }
        if (waiting().isEmpty())
            spawn(Background::cancel(kNotice), QStringLiteral("Pairing notice"));
    }
    _notify();
    co_return;
}

// Finds the session behind the request's cookie, and keeps its last use, address and cookie up to
// date. It may add a header, so it has to run before the answer is sent. The caller gets a copy,
// which stays valid if the session is removed during a later wait.
std::optional<WebSession> WebAccess::_session(HttpRequest &request) {
    const QList<QByteArray> values = cookiesNamed(request, kCookie);
    if (values.isEmpty())
        return std::nullopt;
    // Only the first cookie of that name is tried, and it is hashed because the sessions are kept
    // by digest.
    const QString hash = tokenDigest(QString::fromUtf8(values.first()));
    auto found = _sessions.find(hash);
    if (found == _sessions.end())
        return std::nullopt;
    WebSession &session = found->second;
    const qint64 now = _now();
    if (now - session.lastUsed > kSessionLifeMs) {
        _sessions.remove(hash);
        _saveSoon();
        return std::nullopt;
    }
    const std::optional<QString> address = remoteOf(request);
    // Saves work: with a last use this recent and the same address, nothing is written. A request
    // from a new address is recorded at once.
    if (now - session.lastUsed <= kRefreshMs && address == session.address)
        return session;
    session.lastUsed = now;
    session.address = address;
    // Sending the same token again restarts the cookie's 30 days in the browser, so one in regular
    // use does not run out.
    if (now - session.cookieSent >= kCookieRenewMs) {
        request.response().addHeader("set-cookie", sessionCookie(values.first()));
        session.cookieSent = now;
    }
    _saveSoon();
    return session;
}

QCoro::Task<> WebAccess::_saveSessions() {
    QJsonArray list;
    // The whole list is written each time, so a removed session disappears from the settings with
    // the next save.
    for (const auto &[hash, session] : _sessions)
        list.append(session.toJson());
    _controller.environment().settings->setString(
        QStringLiteral("web_sessions"),
        QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
    co_return;
}

// For callers that cannot wait for the save, such as `_session`, which is no coroutine.
void WebAccess::_saveSoon() {
    spawn(_saveSessions(), QStringLiteral("Saving browser sessions"));
}

QCoro::Task<> WebAccess::rename(QString tokenHash, QString name) {
    auto found = _sessions.find(tokenHash);
    if (found == _sessions.end())
        co_return;
    // The same cleaning as for a name given while pairing. A blank or unchanged name ends here,
    // with nothing saved or signalled.
    const std::optional<QString> clean = _cleanName(QJsonValue(name));
    if (!clean || *clean == found->second.name)
        co_return;
    found->second.name = *clean;
    co_await _saveSessions();
    _notify();
}

QCoro::Task<> WebAccess::remove(QString tokenHash) {
    QPointer<WebAccess> self(this);
    // The session goes first, so requests that arrive during the waits below are already refused
    // as not paired.
    _sessions.remove(tokenHash);
    _closeStreams(tokenHash);
    // The ids are collected beforehand, because the outbox may change during the waits in the loop
    // below.
    QStringList mine;
    for (const WebOutFile &entry : std::as_const(_outbox))
        if (entry.to == tokenHash)
            mine.append(entry.id);
    for (const QString &id : std::as_const(mine)) {
        co_await removeFromOutbox(id);
        if (!self)
            co_return;
    }
    co_await _saveSessions();
    _notify();
}

// ---- the gate ----

QCoro::Task<bool> WebAccess::handle(std::shared_ptr<HttpRequest> request) {
    const QString path = request->path();
    // The root path counts as the page only for a client that accepts HTML. Other requests for "/"
    // get false below, before their response is touched, so the caller can serve them.
    const bool page =
        request->method() == "GET" &&
        (path == QLatin1String("/web") ||
         (path == QLatin1String("/") && request->headers().value("accept").contains("text/html")));
    if (!page && !path.startsWith(QLatin1String("/web/")) &&
        !path.startsWith(QLatin1String("/api/")))
        co_return false;

    QPointer<WebAccess> self(this);
    // The failure is only noted in the handler and dealt with after it, since C++ allows no
    // `co_await` inside a catch block.
    bool failed = false;
    QString error;
    try {
        HttpResponse &response = request->response();
        // Set before any branch, so that refusals carry these headers as well. `_serveAsset`
        // replaces the first one for fonts.
        response.setHeader("cache-control", "no-store");
        response.setHeader("x-content-type-options", "nosniff");
        response.setHeader("referrer-policy", "no-referrer");
        // Comes before the page, the fonts and the API alike, so no route can be reached under a
        // foreign host name.
        if (!_hostAllowed(request->headers().value("host"))) {
            const QStringList known = urls();
            const QString hint =
                known.isEmpty()
                    ? QStringLiteral("Open Tolvia by the address it shows under Use from a browser")
                    : QStringLiteral("Open Tolvia by its address, like ") + known.first();
            const QByteArray body = hint.toUtf8();
            response.setStatus(403);
            response.setHeader("content-type", "text/plain; charset=utf-8");
            response.setContentLength(body.size());
            co_await response.end(body);
        } else if (page) {
            co_await _servePage(request);
        } else if (path.startsWith(QLatin1String("/web/"))) {
            // "/web/" and "/api/" both have five characters, so the same cut serves both:
            // "/api/pair" becomes "pair".
            co_await _serveAsset(request, path.mid(5));
        } else {
            co_await _serveApi(request, path.mid(5));
        }
    } catch (...) {
        failed = true;
        error = describeCurrentException();
    }
    if (failed) {
        if (self)
            _controller.log(QStringLiteral("Web request %1 failed: %2").arg(path, error));
        HttpResponse &response = request->response();
        // Once the headers are out, the status can no longer say that it failed; cutting the
        // connection tells the browser that the answer is incomplete.
        if (response.headersSent() && !response.isClosed()) {
            response.abort();
        } else if (!response.isClosed()) {
            bool broken = false;
            try {
                // Clears what the failed branch had prepared, so that an error neither hands out a
                // session cookie nor announces a body that will not come.
                response.setStatus(500);
                response.removeHeader("content-type");
                response.removeHeader("set-cookie");
                response.setContentLength(0);
            } catch (...) {
                broken = true;
            }
            if (broken)
                response.abort();
            else
                co_await closeQuietly(request);
        }
    }
    co_return true;
}

QCoro::Task<> WebAccess::_servePage(std::shared_ptr<HttpRequest> request) {
    // While web access is off the browser still gets a page, one that says how to turn it on. The
    // device's name is escaped here because `offPage` does not do it.
    const QByteArray body = _enabled ? asset(QStringLiteral(":/assets/web/index.html"))
                                     : offPage(_html(_controller.selfName())).toUtf8();
    HttpResponse &response = request->response();
    response.setHeader("content-type", "text/html; charset=utf-8");
    response.setHeader("content-security-policy", kPolicy);
    response.setContentLength(body.size());
    co_await response.end(body);
}

// Serves the names listed in `kFonts` and nothing else; the requested name is only compared, never
// used as a path. No session is asked for, so the fonts also load before the browser is paired.
QCoro::Task<> WebAccess::_serveAsset(std::shared_ptr<HttpRequest> request, QString name) {
    HttpResponse &response = request->response();
    for (const auto &[font, path] : kFonts) {
        if (font != name)
            continue;
        const QByteArray bytes = asset(path);
        response.setHeader("content-type", "font/ttf");
        // Replaces the "no-store" set in `handle`: a browser may keep a font for 86400 seconds,
        // which is one day.
        response.setHeader("cache-control", "max-age=86400");
        response.setContentLength(bytes.size());
        co_await response.end(bytes);
        co_return;
    }
    response.setStatus(404);
    response.setContentLength(0);
    co_await response.close();
}

QCoro::Task<> WebAccess::_json(std::shared_ptr<HttpRequest> request, QJsonValue value, int status) {
    HttpResponse &response = request->response();
    // Takes an array or an object; any other kind of value would go out as an empty object.
    const QJsonDocument document =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    const QByteArray body = document.toJson(QJsonDocument::Compact);
    response.setStatus(status);
    response.setHeader("content-type", "application/json; charset=utf-8");
    response.setContentLength(body.size());
    co_await response.end(body);
}

QCoro::Task<> WebAccess::_refuse(std::shared_ptr<HttpRequest> request, int status, QString error) {
    // The body is dealt with before the answer, so that unread bytes do not stand in front of the
    // next request on the same connection.
    co_await _drain(request);
    const QJsonObject answer = QJsonObject{{QStringLiteral("error"), error}};
    co_await _json(request, answer, status);
}

QCoro::Task<> WebAccess::_drain(std::shared_ptr<HttpRequest> request) {
    const qint64 length = request->contentLength().value_or(0);
    if (length <= 0)
        co_return;
    std::unique_ptr<ByteSource> body = request->body();
    // A small rest is read and thrown away, which keeps the connection usable; beyond the limit it
    // is cancelled rather than read.
    if (length > kDrainBody) {
        body->cancel();
        co_return;
    }
    co_await peerkit::discardBody(std::move(body));
}

QCoro::Task<std::optional<QByteArray>> WebAccess::_readSmall(std::shared_ptr<HttpRequest> request,
                                                             qint64 limit) {
    // An empty result means that the refusal has already been sent, so the caller must return
    // without answering again.
    const qint64 length = request->contentLength().value_or(0);
    std::unique_ptr<ByteSource> body = request->body();
    if (length > limit) {
        // Nothing of it is read: the connection ends after the answer.
        body->cancel();
        const QJsonObject answer =
            QJsonObject{{QStringLiteral("error"), QStringLiteral("too large")}};
        co_await _json(request, answer, 400);
        co_return std::nullopt;
    }
    QByteArray bytes;
    while (const std::optional<QByteArray> piece = co_await body->next())
        bytes.append(*piece);
    co_return bytes;
}

QCoro::Task<> WebAccess::_serveApi(std::shared_ptr<HttpRequest> request, QString route) {
    // The checks run from general to particular: where the request comes from, whether web access
    // is on, the pairing routes, then the session. A route placed above the session check is open
    // to browsers that are not paired.
    const QByteArray method = request->method();
    const HttpHeaders &headers = request->headers();
    if (method != "GET") {
        // A page from another origin cannot add a header of its own without the browser first
        // asking this server for leave, so a plain form post from elsewhere fails here.
        if (headers.value("x-corvane") != "1") {
            co_await _refuse(request, 403, QStringLiteral("forbidden"));
            co_return;
        }
        // Another page open in the same browser may post here with the cookie; only the page
        // served from this very address may change anything.
        if (headers.contains("origin") &&
            headers.value("origin").compare("http://" + headers.value("host"),
                                            Qt::CaseInsensitive) != 0) {
            co_await _refuse(request, 403, QStringLiteral("forbidden"));
            co_return;
        }
    }
    if (!_enabled) {
        co_await _refuse(request, 403, QStringLiteral("off"));
        co_return;
    }
    // Both pairing routes come before the session check, because a browser that still has to pair
    // has no session to show.
    if (route == QLatin1String("pair")) {
        co_await _pair(request);
        co_return;
    }
    if (route == QLatin1String("pair-hint")) {
        co_await _drain(request);
        const QJsonObject answer = QJsonObject{
            {QStringLiteral("device"), _controller.selfName()},
            {QStringLiteral("kind"), _browserName(QString::fromUtf8(headers.value("user-agent")))}};
        co_await _json(request, answer);
        co_return;
    }
    const std::optional<WebSession> session = _session(*request);
    if (!session) {
        co_await _refuse(request, 401, QStringLiteral("not paired"));
        co_return;
    }
    if (method == "GET" && route == QLatin1String("me")) {
        const QJsonObject answer =
            QJsonObject{{QStringLiteral("id"), _controller.selfId()},
                        {QStringLiteral("name"), _controller.selfName()},
                        {QStringLiteral("browser"), session->name},
                        {QStringLiteral("kind"), session->kind},
                        {QStringLiteral("platform"), QStringLiteral("computer")}};
        co_await _json(request, answer);
        co_return;
    }
    if (method == "GET" && route == QLatin1String("events")) {
        co_await _events(request, session->tokenHash);
        co_return;
    }
    // True means that the route was known and has been answered; the refusal below must then not
    // follow.
    if (co_await _serveRoute(request, route, *session))
        co_return;
    co_await _refuse(request, 404, QStringLiteral("not found"));
}

// Serves both halves of pairing: a POST starts one and returns its id and code, and any other
// method asks how the pairing with the given id stands.
QCoro::Task<> WebAccess::_pair(std::shared_ptr<HttpRequest> request) {
    QPointer<WebAccess> self(this);
    _expirePairings();
    if (request->method() != "POST") {
        co_await _drain(request);
        if (!self)
            co_return;
        // Time may have passed while the body was drained, so the pairings are expired again
        // before the lookup.
        _expirePairings();
        const QString id = request->query().value(QStringLiteral("id")).value_or(QString());
        const auto found = _pairings.find(id);
        QString state;
        // Covers ids that were never given out, have run out, were replaced by a newer request, or
        // whose decision was already collected.
        if (found == _pairings.end()) {
            state = QStringLiteral("expired");
        } else if (!found->second.allowed) {
            state = QStringLiteral("waiting");
        } else {
            // The browser learns the decision once; the same id later reads as expired.
            const WebPairing pairing = *_pairings.take(id);
            _stopExpiryIfIdle();
            if (pairing.token) {
                const qint64 now = _now();
                WebSession session;
                // From here on only the digest is kept; the token itself leaves once, in the
                // cookie below.
                session.tokenHash = tokenDigest(*pairing.token);
                session.name = pairing.name;
                session.kind = pairing.kind;
                session.address = pairing.address;
                session.created = now;
                session.lastUsed = now;
                session.cookieSent = now;
                _sessions.insert(session.tokenHash, session);
                // Saved before the cookie is added, so a save that throws leaves the browser
                // without a cookie.
                co_await _saveSessions();
                _notify();
                request->response().addHeader("set-cookie", sessionCookie(pairing.token->toUtf8()));
                state = QStringLiteral("allowed");
            } else {
                state = QStringLiteral("denied");
            }
        }
        const QJsonObject answer = QJsonObject{{QStringLiteral("state"), state}};
        co_await _json(request, answer);
        co_return;
    }

    const std::optional<QByteArray> body = co_await _readSmall(request, kSmallBody);
    if (!body || !self)
        co_return;
    _expirePairings();
    const QJsonDocument parsed = QJsonDocument::fromJson(*body);
    const std::optional<QString> address = remoteOf(*request);
    // Requests without a known address share one key, and with it one allowance.
    const QString from = address.value_or(QString());

    // One address may not take every place nor keep the device notifying: it has at most one
    // pairing waiting (a new one takes its place) and may ask a few times per pairing life;
    // the device as a whole starts a few more, so that many addresses cannot either.
    if (_asked.value(from).size() >= kPairingsPerAddress || _made.size() >= kPairingsPerDevice) {
        const QJsonObject answer = QJsonObject{{QStringLiteral("error"), QStringLiteral("busy")}};
        co_await _json(request, answer, 429);
        co_return;
    }
    std::optional<QString> replaced;
    int others = 0;
    // The address's own waiting pairing is not counted, since the new one takes its place; only
    // those of other addresses can fill the list.
    for (const WebPairing &pairing : waiting()) {
        if (pairing.address == address)
            replaced = pairing.id;
        else
            ++others;
    }
    if (others >= kMaxWaiting) {
        const QJsonObject answer = QJsonObject{{QStringLiteral("error"), QStringLiteral("busy")}};
        co_await _json(request, answer, 429);
        co_return;
    }
    // Removed only after both limits are passed, so a request that is turned away leaves the
    // earlier pairing as it was.
    if (replaced)
        _pairings.remove(*replaced);

    WebPairing pairing;
    // The long id is what the browser polls with and is sent to it alone. The short code is for
    // people: it appears in the browser's answer, the log and the notice, so that the two sides
    // can be compared.
    pairing.id = _newToken();
    pairing.code = _newCode();
    pairing.kind = _browserName(QString::fromUtf8(request->headers().value("user-agent")));
    const std::optional<QString> asked =
        parsed.isObject() ? _cleanName(parsed.object().value(QStringLiteral("name")))
                          : std::nullopt;
    // With no usable name the kind stands in, and `label` then shows it only once.
    pairing.name = asked.value_or(pairing.kind);
    pairing.address = address;
    pairing.created = _now();
    _pairings.insert(pairing.id, pairing);
    _asked[from].append(pairing.created);
    _made.append(pairing.created);
    // One timer serves all pairings: the first starts it, and `_stopExpiryIfIdle` removes it when
    // none is left.
    if (!_expiryTimer) {
        _expiryTimer = new QTimer(this);
        _expiryTimer->setInterval(kExpiryCheckMs);
        connect(_expiryTimer, &QTimer::timeout, this, &WebAccess::_expirePairings);
        _expiryTimer->start();
    }
    _controller.log(QStringLiteral("%1 at %2 asks to use Tolvia (code %3)")
                        .arg(pairing.label(),
                             address.value_or(QStringLiteral("an unknown address")), pairing.code));
    _notify();
    spawn(Background::notify(
              kNotice, QStringLiteral("\"%1\" wants to use Tolvia").arg(shownName(pairing.name)),
              QStringLiteral("Open Tolvia to allow it. Code %1").arg(pairing.code)),
          QStringLiteral("Pairing notice"));
    const QJsonObject answer = QJsonObject{{QStringLiteral("id"), pairing.id},
                                           {QStringLiteral("code"), pairing.code},
                                           {QStringLiteral("device"), _controller.selfName()}};
    co_await _json(request, answer);
}

// ---- the event stream and the change push ----

QCoro::Task<> WebAccess::_events(std::shared_ptr<HttpRequest> request, QString tokenHash) {
    // The coroutine lives as long as the stream does, so this object may be gone at each point
    // where it resumes.
    QPointer<WebAccess> self(this);
    HttpResponse &response = request->response();
    response.setHeader("content-type", "text/event-stream");
    // Asks a proxy in between not to hold events back in its buffer.
    response.setHeader("x-accel-buffering", "no");
    // The length is unknown in advance, so the end of the connection marks the end of the body.
    response.setCloseDelimited();
    // Tells the browser to wait 3000 ms before it reconnects after a lost stream; the blank line
    // ends the block.
    co_await response.write("retry: 3000\n\n");
    if (!self)
        co_return;
    auto stream = std::make_shared<Stream>(Stream{request, tokenHash});
    // The request's address serves as the key, and the stream's hold on the request keeps that
    // address from being reused while the entry exists.
    _streams.insert(request.get(), stream);
    _notify();

    QTimer beat;
    beat.setInterval(kBeatMs);
    // Held weakly, so the timer does not keep the request alive; each write takes its own hold
    // while it runs.
    std::weak_ptr<HttpRequest> weak = request;
    QObject::connect(&beat, &QTimer::timeout, [weak] {
        if (const auto held = weak.lock())
            spawn(writeQuietly(held, ": beat\n\n"), QStringLiteral("Browser heartbeat"));
    });
    beat.start();
    try {
        // Waits here until the stream ends, whether the browser leaves or `_closeStreams` closes
        // it. An error counts as an end too, so the cleanup below runs either way.
        co_await response.done();
    } catch (...) {
    }
    beat.stop();
    if (!self)
        co_return;
    const auto found = _streams.constFind(request.get());
    // `_closeStreams` or `_push` may have removed the entry already, so it is erased only when it
    // is still this very stream.
    if (found != _streams.constEnd() && found.value() == stream)
        _streams.erase(found);
    _notify();
}

void WebAccess::_listen() {
    // A second connection to the same signal would make Qt call `_pushSoon` twice for each change.
    if (_listening)
        return;
    _listening = true;
    connect(&_controller, &AppController::changed, this, &WebAccess::_pushSoon);
}

void WebAccess::_pushSoon() {
    // A change that comes while the timer runs is covered by the push already due. The timer is
    // not started anew, so a steady run of changes cannot put the push off for ever.
    if (_streams.isEmpty() || _pushTimer)
        return;
    _pushTimer = new QTimer(this);
    _pushTimer->setSingleShot(true);
    connect(_pushTimer, &QTimer::timeout, this, [this] {
        _pushTimer->deleteLater();
        // Cleared before the push starts, so a change that arrives while the push is writing
        // starts a new timer and is not lost.
        _pushTimer = nullptr;
        spawn(_push(), QStringLiteral("Pushing a change to browsers"));
    });
    _pushTimer->start(kPushMs);
}

QCoro::Task<> WebAccess::_push() {
    QPointer<WebAccess> self(this);
    // A copy, because streams may come and go during the waits below; the shared pointers keep
    // each one usable until its turn.
    const QList<std::shared_ptr<Stream>> streams = _streams.values();
    for (const std::shared_ptr<Stream> &stream : streams) {
        bool failed = false;
        try {
            // Says only that something changed, not what; a page that needs the new state has to
            // ask the API for it.
            co_await stream->request->response().write("data: change\n\n");
        } catch (...) {
            failed = true;
        }
        if (!self)
            co_return;
        if (failed) {
            // Only this stream is dropped after a failed write, and the others still get theirs.
            // The comparison spares an entry that no longer belongs to it.
            const auto found = _streams.constFind(stream->request.get());
            if (found != _streams.constEnd() && found.value() == stream)
                _streams.erase(found);
        }
    }
}
