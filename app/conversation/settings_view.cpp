/*
 * Gives the settings screens their values straight from the controller: a getter reads it when
 * called and a setter hands the change on, so nothing is copied here that could go stale. Without
 * a controller the getters give false or empty values and the setters do nothing. `_follow` ties
 * changes in the relay and browser access to `_bump`.
 */
#include "settings_view.h"

#include "async.h"
#include "browser/web_access.h"
#include "relay/relay.h"

SettingsView::SettingsView(QObject *parent) : ControllerView(false, parent) {}

// The relay and browser access are made when first asked for: both are picked up whenever the
// controller notifies.
void SettingsView::_follow() {
    // `_relays` also marks that the signal is connected: without this test a second run would
    // connect again, and one change would call `_bump` twice. The QPointer turns null when the hub
    // is destroyed.
    if (_controller && !_relays) {
        _relays = &_controller->relays();
        connect(&_controller->relays(), &RelayHub::changed, this, &SettingsView::_bump);
    }
    if (_controller && !_web) {
        _web = &_controller->web();
        connect(&_controller->web(), &WebAccess::changed, this, &SettingsView::_bump);
    }
    ControllerView::_follow();
}

bool SettingsView::readReceipts() const {
    return _controller && _controller->readReceipts;
}
bool SettingsView::walkieEnabled() const {
    return _controller && _controller->walkieEnabled;
}
bool SettingsView::visibleNearby() const {
    return _controller && _controller->visible;
}
bool SettingsView::webEnabled() const {
    return _controller && _controller->web().enabled();
}

QString SettingsView::relaySummary() const {
    // The leading `::` picks the free function; the plain name would find this method, which takes
    // no argument.
    return _controller ? ::relaySummary(_controller->relays()) : QString();
}

QString SettingsView::addressWithPort(const QString &host, int port) {
    // A colon in the host means IPv6: "::1" with port 80 gives "[::1]:80", while "host" gives
    // "host:80".
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

QStringList SettingsView::addresses() const {
    QStringList out;
    if (!_controller)
        return out;
    const int port = _controller->port();
    for (const QString &host : _controller->addresses)
        out << addressWithPort(host, port);
    return out;
}

QString SettingsView::addressText() const {
    const QStringList all = addresses();
    return all.isEmpty() ? QStringLiteral("Not connected to a network")
                         : all.join(QLatin1Char('\n'));
}

QString SettingsView::firstAddress() const {
    const QStringList all = addresses();
    return all.isEmpty() ? QString() : all.first();
}

void SettingsView::setReadReceipts(bool on) {
    if (_controller)
        _controller->setReadReceipts(on);
}

void SettingsView::setWalkieEnabled(bool on) {
    if (_controller)
        _controller->setWalkieEnabled(on);
}

void SettingsView::setVisible(bool on) {
    // The controller's `setVisible` gives a task, which is started here without waiting for its
    // end.
    if (_controller)
        spawn(_controller->setVisible(on));
}

void SettingsView::setThemeMode(const QString &mode) {
    if (_controller)
        _controller->setThemeName(mode);
}

void SettingsView::refreshAddresses() {
    if (_controller)
        _controller->refreshAddresses();
}

namespace {
// Both parameters are taken by value, so the coroutine's frame owns them after the caller has
// returned. The QPointer reads null if the controller is already gone when the task starts.
QCoro::Task<> renameOn(QPointer<AppController> controller, QString name) {
    if (controller)
        co_await controller->rename(name.trimmed());
}
} // namespace

QCoro::QmlTask SettingsView::rename(const QString &name) {
    return renameOn(_controller, name);
}
