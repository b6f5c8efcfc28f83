/*
 * Gathers the notices of the controller and its discovery into one revision and one signal.
 * setController moves the connections over and runs _follow, which runs again at each
 * AppController::changed to pick up a discovery that came, went or was replaced, and ends in
 * _bump.
 */
#include "controller_view.h"

ControllerView::ControllerView(QObject *parent) : QObject(parent) {}

ControllerView::ControllerView(bool followsContacts, QObject *parent)
    : QObject(parent), _followsContacts(followsContacts) {}

void ControllerView::setController(AppController *controller) {
    if (_controller == controller)
        return;
    // Without this the former controller, if it lives on, would still raise the revision.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (_controller) {
        connect(_controller, &AppController::changed, this, &ControllerView::_follow);
        if (_followsContacts)
            connect(_controller, &AppController::contactChanged, this, &ControllerView::_bump);
    }
    // Comes before controllerChanged, so that its handlers already find the new controller's
    // discovery connected.
    _follow();
    emit controllerChanged();
}

void ControllerView::_follow() {
    LanDiscovery *discovery = _controller ? _controller->discovery : nullptr;
    // Connects only when the discovery is another one: a further connection at each notice would
    // multiply every later bump.
    if (_discovery != discovery) {
        if (_discovery)
            disconnect(_discovery, nullptr, this, nullptr);
        _discovery = discovery;
        if (discovery)
            connect(discovery, &LanDiscovery::changed, this, &ControllerView::_bump);
    }
    _bump();
}

void ControllerView::_bump() {
    ++_revision;
    emit changed();
}
