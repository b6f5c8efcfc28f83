/*
 * Answers every property by asking the controller at that moment and stores only the peer's id, so
 * a new id needs no reload: setPeerId raises the revision and bindings read again. Without a
 * controller the texts are empty, the flags false and a change does nothing.
 */
#include "contact_view.h"

#include "async.h"
#include "display_format.h"

ContactView::ContactView(QObject *parent) : ControllerView(parent) {}

void ContactView::setPeerId(const QString &id) {
    if (_peerId == id)
        return;
    _peerId = id;
    emit peerIdChanged();
    _bump();
}

// Null without a controller or when it holds no contact under the id. The pointer leads into the
// controller's own container, so callers use it at once and never store it: a change to the
// contacts may leave it dangling.
const Contact *ContactView::_contact() const {
    if (!_controller)
        return nullptr;
    const auto it = _controller->contacts.constFind(_peerId);
    return it == _controller->contacts.constEnd() ? nullptr : &*it;
}

QString ContactView::name() const {
    return _controller ? shownName(_controller->nameOf(_peerId)) : QString();
}

bool ContactView::online() const {
    return _controller && _controller->isOnline(_peerId);
}

bool ContactView::known() const {
    return _contact() != nullptr;
}

bool ContactView::allow() const {
    const Contact *contact = _contact();
    return contact && contact->allowDropIn;
}

bool ContactView::can() const {
    const Contact *contact = _contact();
    return contact && contact->canDropIn;
}

QString ContactView::securityCode() const {
    return _controller ? _controller->securityCodeWith(_peerId).value_or(QString()) : QString();
}

void ContactView::setAllowDropIn(bool on) {
    if (_controller)
        spawn(_controller->setAllowDropIn(_peerId, on));
}
