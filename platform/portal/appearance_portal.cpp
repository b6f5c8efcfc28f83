/*
 * Learns the desktop's colour scheme over D-Bus without blocking and keeps following it. A reply
 * to read() and a SettingChanged signal both pass their variant through schemeOf() and end in
 * _set(), which emits changed() only for a real difference. The counter _asked orders the two: a
 * read that is sent and a matching signal both raise it, and a reply is applied only while its own
 * number is still the newest.
 */
#include "appearance_portal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
// A desktop without a portal answers at once; one that starts it on demand within this time.
constexpr int kReadMs = 5000;

// Read (the method every version of the interface has) wraps the value in one more variant than
// ReadOne; unwrap however many there are.
QVariant unwrapped(QVariant value) {
    // Two nested variants around 1 take two rounds, and the third finds a plain number and stops.
    // The bound ends the loop on deeper nesting, which is then returned still wrapped.
    for (int depth = 0; depth < 4; ++depth) {
        if (value.canConvert<QDBusVariant>() &&
            value.metaType() == QMetaType::fromType<QDBusVariant>()) {
            value = value.value<QDBusVariant>().variant();
            continue;
        }
        if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
            const QDBusArgument argument = value.value<QDBusArgument>();
            if (argument.currentType() == QDBusArgument::VariantType) {
                QDBusVariant inner;
                argument >> inner;
                value = inner.variant();
                continue;
            }
        }
        break;
    }
    return value;
}
} // namespace

AppearancePortal::AppearancePortal(QDBusConnection bus, QObject *parent)
    : QObject(parent), _bus(std::move(bus)) {
    // Subscribing here means that changes are followed even if read() is never called.
    if (_bus.isConnected())
        _bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                     QString::fromLatin1(kInterface), QStringLiteral("SettingChanged"), this,
                     SLOT(_onSettingChanged(QString, QString, QDBusVariant)));
}

AppearancePortal::Scheme AppearancePortal::schemeOf(const QVariant &value) {
    const QVariant plain = unwrapped(value);
    bool ok = false;
    const uint number = plain.toUInt(&ok);
    if (!ok)
        return Scheme::unknown;
    return number == 1 ? Scheme::dark : number == 2 ? Scheme::light : Scheme::unknown;
}

void AppearancePortal::read() {
    // Without a bus, answered() comes before read() returns, so callers connect to it first.
    if (!_bus.isConnected()) {
        emit answered();
        return;
    }
    const quint64 asked = ++_asked;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kInterface), QStringLiteral("Read"));
    call << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, kReadMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, asked] {
        watcher->deleteLater();
        // A later question, or a change told meanwhile, knows better.
        if (asked == _asked) {
            const QDBusMessage reply = watcher->reply();
            // An error, a time-out or an empty reply sets unknown, even over a scheme known
            // before.
            _set(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                     ? schemeOf(reply.arguments().constFirst())
                     : Scheme::unknown);
        }
        // Sent for an outdated reply too, so a caller waiting on it is not left hanging.
        emit answered();
    });
}

void AppearancePortal::_onSettingChanged(const QString &space, const QString &key,
                                         const QDBusVariant &value) {
    if (space != QLatin1String(kNamespace) || key != QLatin1String(kKey))
        return;
    // Outdates a read under way: if that was number 3, the counter is now 4 and its reply is not
    // applied.
    ++_asked;
    _set(schemeOf(value.variant()));
}

void AppearancePortal::_set(Scheme scheme) {
    if (scheme == _scheme)
        return;
    // Stored before the signal, so slots that call scheme() see the new value.
    _scheme = scheme;
    emit changed();
}
