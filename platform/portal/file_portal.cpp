/*
 * Opens the desktop's file chooser in asynchronous steps: ask() probes for the interface, _call()
 * subscribes to the request's Response signal and sends OpenFile, and _onResponse() turns the
 * result into chosen() or cancelled(). An error from either call ends in unavailable(). The number
 * _asked ties replies to their question, so those to an older one are ignored, while _request
 * holds the single object path being listened to.
 */
#include "file_portal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QRandomGenerator>
#include <QRegularExpression>

// The portal's filter: a name and its patterns, each a type (0 a glob, 1 a MIME type) and the
// pattern; a(sa(us)) on the bus.
struct PortalPattern {
    uint type = 0;
    QString pattern;
};
struct PortalFilter {
    QString name;
    QList<PortalPattern> patterns;
};
Q_DECLARE_METATYPE(PortalPattern)
Q_DECLARE_METATYPE(PortalFilter)

QDBusArgument &operator<<(QDBusArgument &out, const PortalPattern &pattern) {
    // The begin and end calls make the two fields one structure, (us); without them they would be
    // written as separate values and the signature would differ. The field order is the order on
    // the bus, and the reading operator must keep to it.
    out.beginStructure();
    out << pattern.type << pattern.pattern;
    out.endStructure();
    return out;
}

const QDBusArgument &operator>>(const QDBusArgument &in, PortalPattern &pattern) {
    in.beginStructure();
    in >> pattern.type >> pattern.pattern;
    in.endStructure();
    return in;
}

QDBusArgument &operator<<(QDBusArgument &out, const PortalFilter &filter) {
    out.beginStructure();
    out << filter.name << filter.patterns;
    out.endStructure();
    return out;
}

const QDBusArgument &operator>>(const QDBusArgument &in, PortalFilter &filter) {
    in.beginStructure();
    in >> filter.name >> filter.patterns;
    in.endStructure();
    return in;
}

namespace {

constexpr int kProbeMs = 5000;

// The static's initializer runs once per process, however many portals are constructed. The lists
// are registered beside their elements because the signature a(sa(us)) nests one array in another,
// and this has to happen before filters are sent.
void registerTypes() {
    static const bool once = [] {
        qDBusRegisterMetaType<PortalPattern>();
        qDBusRegisterMetaType<QList<PortalPattern>>();
        qDBusRegisterMetaType<PortalFilter>();
        qDBusRegisterMetaType<QList<PortalFilter>>();
        return true;
    }();
    Q_UNUSED(once);
}

// "Photos (*.jpg *.png)" as the portal takes it; a filter without parentheses is its own
// pattern list.
PortalFilter filterOf(const QString &text) {
    // The second group admits no parentheses and is tied to the end of the text, so "Photos (old)
    // (*.jpg)" gives the name "Photos (old)" and the pattern "*.jpg".
    static const QRegularExpression form(QStringLiteral("^(.*?)\\s*\\(([^()]*)\\)\\s*$"));
    const QRegularExpressionMatch match = form.match(text);
    PortalFilter filter;
    // "(*.png)" has an empty name part, so the whole text serves as the name while the pattern is
    // still "*.png".
    filter.name = match.hasMatch() && !match.captured(1).isEmpty() ? match.captured(1) : text;
    const QString patterns = match.hasMatch() ? match.captured(2) : text;
    for (const QString &glob : patterns.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        filter.patterns.append({0, glob});
    return filter;
}

// The list may arrive still marshalled or already as strings, and both are taken. A missing key
// gives an invalid variant and so an empty list.
QStringList urisOf(const QVariant &value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QStringList>(value.value<QDBusArgument>());
    return value.toStringList();
}

} // namespace

FilePortal::FilePortal(QDBusConnection bus, QObject *parent)
    : QObject(parent), _bus(std::move(bus)) {
    registerTypes();
}

void FilePortal::ask(const Question &question) {
    // Dropping the old request and raising the number together retire the last question: the first
    // stops its Response, the second its pending replies.
    _forget();
    const quint64 asked = ++_asked;
    if (!_bus.isConnected()) {
        // Emitted before ask() returns, so the signals must be connected beforehand.
        emit unavailable();
        return;
    }
    // Asking for the interface's version starts the portal where the bus starts it on demand,
    // and fails where there is none or it offers no file chooser.
    QDBusMessage probe = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    probe << QString::fromLatin1(kInterface) << QStringLiteral("version");
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(probe, kProbeMs), this);
    // The question is captured by value, since the caller's object may be gone when the reply
    // comes.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, question, asked] {
        watcher->deleteLater();
        if (asked != _asked)
            return;
        if (watcher->isError()) {
            emit unavailable();
            return;
        }
        _call(question, asked);
    });
}

void FilePortal::_call(const Question &question, quint64 asked) {
    // A random token gives each request a path of its own, so answers to different questions are
    // not mixed up.
    const QString token =
        QStringLiteral("tolvia%1").arg(QRandomGenerator::global()->generate64(), 0, 16);
    // Object paths allow neither colons nor dots, so the bus name ":1.42" becomes "1_42" in the
    // request's path.
    QString sender = _bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0)
        .replace(QLatin1Char('.'), QLatin1Char('_'));
    // Listened to before asking, so that an answer that comes at once is not missed.
    _listen(QStringLiteral("%1/request/%2/%3").arg(kPath, sender, token));

    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("multiple"), question.multiple},
                        {QStringLiteral("directory"), question.directory},
                        {QStringLiteral("modal"), true}};
    // Left out when there are no filters, as first() needs a list that is not empty.
    if (!question.nameFilters.isEmpty()) {
        QList<PortalFilter> filters;
        for (const QString &text : question.nameFilters)
            filters.append(filterOf(text));
        options.insert(QStringLiteral("filters"), QVariant::fromValue(filters));
        options.insert(QStringLiteral("current_filter"), QVariant::fromValue(filters.first()));
    }
    if (!question.folder.isEmpty()) {
        // A path of bytes ending in a NUL, as file names are on the bus.
        QByteArray folder = question.folder.toUtf8();
        // The NUL is counted in the array's size and so is sent: "/tmp" goes out as five bytes.
        folder.append('\0');
        options.insert(QStringLiteral("current_folder"), folder);
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("OpenFile"));
    call << question.parentWindow << question.title << options;
    // This reply only names the request; the user's choice comes later through Response, so the
    // call's time-out does not limit how long the chooser stays open.
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, asked] {
        watcher->deleteLater();
        if (asked != _asked)
            return;
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            _forget();
            emit unavailable();
            return;
        }
        // A portal older than handle tokens names its own request.
        const QString path = reply.value().path();
        // An empty _request means that the Response has already been handled; listening again
        // would wait for an answer that has come and gone.
        if (!_request.isEmpty() && path != _request)
            _listen(path);
    });
}

// Moves the subscription to another path, letting the old one go first so that only one request
// can reach _onResponse().
void FilePortal::_listen(const QString &path) {
    if (!_request.isEmpty())
        _bus.disconnect(kService, _request, kRequestInterface, QStringLiteral("Response"), this,
                        SLOT(_onResponse(uint, QVariantMap)));
    _request = path;
    _bus.connect(kService, path, kRequestInterface, QStringLiteral("Response"), this,
                 SLOT(_onResponse(uint, QVariantMap)));
}

// Harmless to repeat, as an empty _request returns at once. The connection's arguments must match
// those in _listen(), or the slot would stay connected.
void FilePortal::_forget() {
    if (_request.isEmpty())
        return;
    _bus.disconnect(kService, _request, kRequestInterface, QStringLiteral("Response"), this,
                    SLOT(_onResponse(uint, QVariantMap)));
    _request.clear();
}

void FilePortal::_onResponse(uint response, const QVariantMap &results) {
    // The request is let go before any signal is sent, so a slot that calls ask() again starts
    // with none held.
    _forget();
    // 0: chosen; 1: cancelled by the user; 2: ended some other way, which leaves nothing chosen
    // either.
    QList<QUrl> files;
    // URLs that are not local files are skipped, so an accepted choice made up only of remote ones
    // ends in cancelled().
    if (response == 0) {
        for (const QString &uri : urisOf(results.value(QStringLiteral("uris")))) {
            const QUrl url(uri);
            if (url.isLocalFile())
                files.append(url);
        }
    }
    if (files.isEmpty())
        emit cancelled();
    else
        emit chosen(files);
}
