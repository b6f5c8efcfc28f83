/*
 * Connects the relay screen to the relay hub, which is reached through the controller. Each read
 * looks the hub up again and falls back to a fixed value when there is no controller, so bindings
 * can be evaluated before one is set. Changes go the other way: a setter starts a save on the hub
 * and returns without waiting, and the screen learns of the result when the hub's change signal
 * reaches _bump. The lists for QML are rebuilt on every read, with names passed through shownName
 * at the very end.
 */
#include "relay_view.h"

#include "async.h"
#include "relay/relay.h"
#include "shown_name.h"

#include <algorithm>

RelayView::RelayView(QObject *parent) : ControllerView(parent) {}

// The relay exists once asked for and discovery only once the controller has started: both are
// picked up whenever the controller notifies.
void RelayView::_follow() {
    // _hub marks that the connection has been made. Without it, each notification of the
    // controller would add another one, and a single change of the relay would then run _bump
    // several times. As a QPointer it turns null when the hub is destroyed, so the next call
    // connects again.
    if (_controller && !_hub) {
        _hub = &_controller->relays();
        connect(&_controller->relays(), &RelayHub::changed, this, &RelayView::_bump);
    }
    ControllerView::_follow();
}

namespace {
// Null when no controller is set or the controller has been destroyed, which the QPointer notices.
// Callers test the result before using it.
RelayHub *hubOf(const QPointer<AppController> &controller) {
    return controller ? &controller->relays() : nullptr;
}
} // namespace

QString RelayView::mode() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->modeName() : QStringLiteral("off");
}
QStringList RelayView::people() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->people() : QStringList();
}
QString RelayView::holds() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->holdsName() : QStringLiteral("everything");
}
int RelayView::capMb() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->capMb() : 0;
}
int RelayView::days() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->days() : 0;
}
int RelayView::maxFileMb() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->maxFileMb() : 0;
}
int RelayView::sharePercent() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->sharePercent() : 0;
}
// A double because that is what a number is in QML; an int would overflow at 2 GiB.
double RelayView::heldBytes() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? double(hub->heldBytes()) : 0;
}
int RelayView::heldCount() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->heldCount() : 0;
}
int RelayView::heldFor() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? hub->heldFor() : 0;
}
bool RelayView::visibleNearby() const {
    return _controller && _controller->isVisible();
}

QVariantList RelayView::candidates() const {
    if (!_controller)
        return {};
    // Keyed by id, so that someone who is both a contact and nearby is listed once.
    OrderedMap<QString, QString> names;
    const QString self = _controller->selfId();
    for (const Contact &contact : _controller->contacts) {
        if (contact.id != self)
            names.insert(contact.id, contact.name);
    }
    if (_controller->discovery) {
        for (const Peer &peer : _controller->discovery->peers())
            names.insert(peer.id, peer.name);
    }
    QList<std::pair<QString, QString>> sorted;
    for (const auto &[id, name] : names)
        sorted.append({id, name});
    // Compares the stored names, not the shown ones. "anna" and "Anna" count as equal, and the
    // stable sort leaves such pairs in the order they were collected.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return a.second.toLower() < b.second.toLower();
    });
    QVariantList out;
    for (const auto &[id, name] : sorted)
        out.append(
            QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("name"), shownName(name)}});
    return out;
}

QVariantList RelayView::senders() const {
    const RelayHub *hub = hubOf(_controller);
    if (!hub)
        return {};
    QVariantList out;
    // The order of bySender() is kept. Using _controller without a test is fine here, as a hub was
    // found through it above.
    for (const RelaySenderView &view : hub->bySender()) {
        QStringList names;
        for (const QString &id : view.to)
            names.append(shownName(_controller->nameOf(id)));
        out.append(QVariantMap{{QStringLiteral("from"), view.from},
                               {QStringLiteral("name"), shownName(view.name)},
                               {QStringLiteral("count"), view.count},
                               {QStringLiteral("bytes"), double(view.bytes)},
                               {QStringLiteral("recipients"), names.join(QStringLiteral(", "))}});
    }
    return out;
}

QString RelayView::summary() const {
    const RelayHub *hub = hubOf(_controller);
    return hub ? relaySummary(*hub) : QStringLiteral("Off");
}

// A name that relayModeNamed does not know yields no value, and then nothing is saved. The saved
// change names one field and leaves the others at their defaults.
void RelayView::setMode(const QString &mode) {
    RelayHub *hub = hubOf(_controller);
    const auto value = relayModeNamed(mode);
    if (hub && value)
        spawn(hub->save({.mode = *value}));
}

void RelayView::setPerson(const QString &id, bool chosen) {
    RelayHub *hub = hubOf(_controller);
    if (!hub)
        return;
    QStringList people = hub->people();
    // Removing first keeps an id from being listed twice. Choosing someone already chosen moves
    // them to the end: with [a, b], choosing a saves [b, a]. Removing an id that is not there
    // changes nothing, yet the list is still saved.
    people.removeAll(id);
    if (chosen)
        people.append(id);
    spawn(hub->save({.people = people}));
}

void RelayView::setHolds(const QString &holds) {
    RelayHub *hub = hubOf(_controller);
    const auto value = relayHoldsNamed(holds);
    if (hub && value)
        spawn(hub->save({.holds = *value}));
}

void RelayView::setCapMb(int value) {
    if (RelayHub *hub = hubOf(_controller))
        spawn(hub->save({.capMb = value}));
}

void RelayView::setDays(int value) {
    if (RelayHub *hub = hubOf(_controller))
        spawn(hub->save({.days = value}));
}

void RelayView::setMaxFileMb(int value) {
    if (RelayHub *hub = hubOf(_controller))
        spawn(hub->save({.maxFileMb = value}));
}

void RelayView::setSharePercent(int value) {
    if (RelayHub *hub = hubOf(_controller))
        spawn(hub->save({.sharePercent = value}));
}

void RelayView::clear(const QString &from) {
    // An empty string from QML becomes nullopt, so that "no sender given" is not taken for a
    // sender whose id is empty.
    if (RelayHub *hub = hubOf(_controller))
        spawn(hub->clear(from.isEmpty() ? std::nullopt : std::optional<QString>(from)));
}
