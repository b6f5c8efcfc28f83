/*
 * Presents browser access to a user interface: plain variant maps and lists for waiting pairings,
 * sessions and offered files, plus ready-made text lines for them. State is read from the
 * controller's WebAccess on each call and not cached here, so a getter called without a controller
 * returns false or an empty result. Change signals from the controller or its WebAccess end in one
 * bump of the revision and one changed signal, which tells listeners to read again. Actions go the
 * other way: they are started through spawn and return nothing to the caller, so their effect is
 * seen by reading the state later.
 */
#include "web_access_view.h"

#include "async.h"
#include "display_format.h"
#include "setup/app_lock.h"
#include "web_access.h"

#include <QUrl>

#include <algorithm>

WebAccessView::WebAccessView(QObject *parent) : QObject(parent) {}

void WebAccessView::setController(AppController *controller) {
    // Setting the same controller again must stop here, or listeners would be told of a change
    // that did not happen.
    if (_controller == controller)
        return;
    // The old links are cut while _controller still points to the old object, since its web() is
    // needed to find the second sender. Without this, a replaced controller would go on bumping
    // this view.
    if (_controller) {
        disconnect(_controller, nullptr, this, nullptr);
        disconnect(&_controller->web(), nullptr, this, nullptr);
    }
    _controller = controller;
    if (_controller) {
        connect(_controller, &AppController::changed, this, &WebAccessView::_bump);
        connect(&_controller->web(), &WebAccess::changed, this, &WebAccessView::_bump);
    }
    emit controllerChanged();
    // The new controller may hold different data without having signalled anything yet, so
    // listeners are made to read again at once.
    _bump();
}

void WebAccessView::_bump() {
    // Raised before the signal so that a directly connected handler already sees the new number.
    ++_revision;
    emit changed();
}

WebAccess *WebAccessView::_web() const {
    return _controller ? &_controller->web() : nullptr;
}

bool WebAccessView::enabled() const {
    const WebAccess *web = _web();
    return web && web->enabled();
}

QStringList WebAccessView::urls() const {
    const WebAccess *web = _web();
    return web ? web->urls() : QStringList();
}

namespace {
// The keys are a contract with pairingLine, which looks up name, kind and address by these
// strings. A missing address becomes an empty string, and the time goes out as a double, which is
// exact for whole numbers up to 2^53.
QVariantMap pairingMap(const WebPairing &pairing) {
    return QVariantMap{{QStringLiteral("id"), pairing.id},
                       {QStringLiteral("name"), pairing.name},
                       {QStringLiteral("kind"), pairing.kind},
                       {QStringLiteral("address"), pairing.address.value_or(QString())},
                       {QStringLiteral("code"), pairing.code},
                       {QStringLiteral("created"), double(pairing.created)}};
}
} // namespace

QVariantList WebAccessView::waiting() const {
    QVariantList out;
    if (const WebAccess *web = _web())
        for (const WebPairing &pairing : web->waiting())
            out.append(pairingMap(pairing));
    return out;
}

// An empty map means either that nobody is waiting or that there is no controller; callers can't
// tell the two apart.
QVariantMap WebAccessView::firstWaiting() const {
    const WebAccess *web = _web();
    if (!web)
        return {};
    const QList<WebPairing> waiting = web->waiting();
    return waiting.isEmpty() ? QVariantMap() : pairingMap(waiting.first());
}

QVariantList WebAccessView::sessions() const {
    const WebAccess *web = _web();
    if (!web)
        return {};
    QList<WebSession> list = web->sessions().values();
    // Most recently used first. The stable sort keeps ties in the order values() gave them:
    // lastUsed 50, 90, 50 becomes 90 followed by the two 50s in their earlier order.
    std::stable_sort(list.begin(), list.end(), [](const WebSession &a, const WebSession &b) {
        return a.lastUsed > b.lastUsed;
    });
    QVariantList out;
    for (const WebSession &session : list)
        out.append(QVariantMap{{QStringLiteral("tokenHash"), session.tokenHash},
                               {QStringLiteral("name"), session.name},
                               {QStringLiteral("kind"), session.kind},
                               {QStringLiteral("open"), web->isOpen(session.tokenHash)},
                               {QStringLiteral("lastUsed"), double(session.lastUsed)},
                               {QStringLiteral("address"), session.address.value_or(QString())}});
    return out;
}

// Takes a map shaped like an entry of sessions(). The kind is left out when it equals the name, to
// avoid showing the same word twice. With name "Laptop", kind "Firefox", open true and no address,
// the result is "Firefox · Open now"; with both "Firefox" it is just "Open now".
QString WebAccessView::sessionLine(const QVariantMap &session) const {
    const QString name = session.value(QStringLiteral("name")).toString();
    const QString kind = session.value(QStringLiteral("kind")).toString();
    const QString address = session.value(QStringLiteral("address")).toString();
    QString line = kind == name ? QString() : kind + QStringLiteral(" · ");
    line += session.value(QStringLiteral("open")).toBool()
                ? QStringLiteral("Open now")
                : QStringLiteral("Last used ") +
                      formatFullTime(qint64(session.value(QStringLiteral("lastUsed")).toDouble()));
    if (!address.isEmpty())
        line += QStringLiteral(" · ") + address;
    return line;
}

// The text ends in a colon because the code is meant to follow it, shown separately. For name
// "Laptop", kind "Firefox" and no address it reads "Firefox, at an unknown address. Allow only if
// it shows this code:".
QString WebAccessView::pairingLine(const QVariantMap &pairing) const {
    const QString name = pairing.value(QStringLiteral("name")).toString();
    const QString kind = pairing.value(QStringLiteral("kind")).toString();
    const QString address = pairing.value(QStringLiteral("address")).toString();
    return (kind == name ? QString() : kind + QStringLiteral(", ")) + QStringLiteral("at ") +
           (address.isEmpty() ? QStringLiteral("an unknown address") : address) +
           QStringLiteral(". Allow only if it shows this code:");
}

// Splits a six-character code for easier reading, "123456" to "123 456"; a code of another length
// comes back unchanged.
QString WebAccessView::spacedCode(const QString &code) const {
    return code.size() == 6 ? code.left(3) + QLatin1Char(' ') + code.mid(3) : code;
}

void WebAccessView::setEnabled(bool on) {
    if (WebAccess *web = _web())
        spawn(web->setEnabled(on), QStringLiteral("Browser access"));
}

void WebAccessView::answer(const QString &id, bool allow) {
    if (WebAccess *web = _web())
        spawn(web->answer(id, allow), QStringLiteral("Answering a browser"));
}

void WebAccessView::rename(const QString &tokenHash, const QString &name) {
    if (WebAccess *web = _web())
        spawn(web->rename(tokenHash, name), QStringLiteral("Naming a browser"));
}

void WebAccessView::remove(const QString &tokenHash) {
    if (WebAccess *web = _web())
        spawn(web->remove(tokenHash), QStringLiteral("Removing a browser"));
}

// An empty "to" stands for a file with no single recipient, which outboxLine words as "all
// browsers".
QVariantList WebAccessView::outbox() const {
    QVariantList out;
    if (const WebAccess *web = _web())
        for (const WebOutFile &entry : web->outbox())
            out.append(QVariantMap{{QStringLiteral("id"), entry.id},
                                   {QStringLiteral("name"), entry.name},
                                   {QStringLiteral("size"), double(entry.size)},
                                   {QStringLiteral("added"), double(entry.added)},
                                   {QStringLiteral("to"), entry.to.value_or(QString())}});
    return out;
}

QString WebAccessView::outboxLine(const QVariantMap &entry) const {
    const QString to = entry.value(QStringLiteral("to")).toString();
    QString whom = QStringLiteral("all browsers");
    if (!to.isEmpty()) {
        const WebAccess *web = _web();
        // The recipient is looked up as a key of the current sessions. If it is not among them, or
        // there is no controller, the line falls back to "for a browser" instead of showing the
        // raw key.
        const bool known = web && web->sessions().contains(to);
        whom = QStringLiteral("for ") +
               (known ? shownName(web->sessions().value(to).name) : QStringLiteral("a browser"));
    }
    return formatBytes(qint64(entry.value(QStringLiteral("size")).toDouble())) +
           QStringLiteral(" · ") + whom + QStringLiteral(" · ") +
           formatFullTime(qint64(entry.value(QStringLiteral("added")).toDouble()));
}

void WebAccessView::sendToBrowsers(const QVariantList &files) {
    QStringList paths;
    for (const QVariant &file : files) {
        const QUrl url = file.canConvert<QUrl>() ? file.toUrl() : QUrl(file.toString());
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    WebAccess *web = _web();
    if (web && !paths.isEmpty())
        spawn(web->sendToBrowsers(paths), QStringLiteral("Offering files to browsers"));
}

void WebAccessView::removeFromOutbox(const QString &id) {
    if (WebAccess *web = _web())
        spawn(web->removeFromOutbox(id), QStringLiteral("Removing a file offered to browsers"));
}

// Goes to the application-wide lock, so unlike the other actions it works without a controller.
void WebAccessView::expectAway() {
    AppLock::instance().expectAway();
}
