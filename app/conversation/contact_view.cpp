#include "contact_view.h"

#include "async.h"
#include "background.h"
#include "store.h"

namespace {
QString dropInNote(bool allow) {
    return allow ? QStringLiteral(" can now drop in") : QStringLiteral(" can no longer drop in");
}
std::shared_ptr<Message> dropInMessage(AppController &controller, const QString &to, bool allow) {
    auto meta = std::make_shared<Message>(
        newId(), to, true, QStringLiteral("meta"), controller._nextTs(), MessageStatus::pending,
        controller.selfId(), allow ? QStringLiteral("dropin:on") : QStringLiteral("dropin:off"));
    meta->senderName = controller.selfName();
    return meta;
}

// Stores whether the person may start calls that connect without being answered and tells
// their device, so that it can offer them. Nothing happens without a contact or when the
// permission already stands.
QCoro::Task<> storeDropIn(QPointer<AppController> controller, QString peerId, bool allow) {
    if (!controller)
        co_return;
    const auto it = controller->contacts.find(peerId);
    if (it == controller->contacts.end() || it->allowDropIn == allow)
        co_return;
    it->allowDropIn = allow;
    const Contact contact = *it;
    co_await controller->store->saveContact(contact);
    if (!controller)
        co_return;
    controller->log(contact.name + dropInNote(allow));
    emit controller->contactChanged(contact.id);
    controller->_notify();
    if (controller->backgroundEnabled)
        co_await Background::start(controller->anyDropIns());
    if (!controller)
        co_return;
    const auto meta = dropInMessage(*controller, contact.id, allow);
    // g++ 12 cannot keep a braced list alive across a suspension: the list is built first.
    QStringList to;
    to.append(contact.id);
    co_await controller->_queue(meta, to);
}
} // namespace

ContactView::ContactView(QObject *parent) : ControllerView(parent) {}

void ContactView::setPeerId(const QString &id) {
    if (_peerId == id)
        return;
    _peerId = id;
    emit peerIdChanged();
    _bump();
}

const Contact *ContactView::_contact() const {
    if (!_controller)
        return nullptr;
    const auto it = _controller->contacts.constFind(_peerId);
    return it == _controller->contacts.constEnd() ? nullptr : &*it;
}

QString ContactView::name() const {
    return _controller ? _controller->nameOf(_peerId) : QString();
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
        spawn(storeDropIn(_controller, _peerId, on));
}
