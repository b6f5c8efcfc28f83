#include "top_level_window.h"

#include "program_icon.h"

#include <QCoreApplication>
#include <QPainter>
#include <QRasterWindow>

#include <algorithm>

class TopLevelWindow::NativeWindow : public QRasterWindow {
public:
    explicit NativeWindow(TopLevelWindow *owner) : _owner(owner) {}

    TopLevelWindow *_owner;

protected:
    bool event(QEvent *event) override {
        if (_owner && _owner->MessageHandler(event))
            return true;
        // A repaint that was due when the window was closed has nowhere to go.
        if ((event->type() == QEvent::UpdateRequest || event->type() == QEvent::Expose) &&
            !handle())
            return true;
        return QRasterWindow::event(event);
    }

    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(0, 0), size()), kBackground);
    }
};

QRect PlaceOnScreen(const QRect &available, const QSize &size) {
    const QSize fitted = size.boundedTo(available.size());
    QRect frame(QPoint(0, 0), fitted);
    frame.moveCenter(available.center());
    // QRect's centre rounds down; an odd spare pixel must not push the window past the edge.
    frame.moveTopLeft(
        QPoint(std::max(frame.left(), available.left()), std::max(frame.top(), available.top())));
    return frame;
}

TopLevelWindow::TopLevelWindow() = default;

TopLevelWindow::~TopLevelWindow() {
    Destroy();
}

bool TopLevelWindow::Create(const QString &title, const QPoint &origin, const QSize &size) {
    Destroy();
    auto window = std::make_unique<NativeWindow>(this);
    window->setTitle(title);
    window->setIcon(ProgramIcon());
    window->setPosition(origin);
    window->resize(size);
    window->create();
    if (!window->handle())
        return false;
    _window = std::move(window);
    return OnCreate();
}

bool TopLevelWindow::Show() {
    if (!_window)
        return false;
    _window->showNormal();
    return true;
}

void TopLevelWindow::Destroy() {
    if (!_window)
        return;
    OnDestroy();
    if (_window) {
        _window->_owner = nullptr;
        _window.reset();
    }
}

QWindow *TopLevelWindow::GetHandle() const {
    return _window.get();
}

void TopLevelWindow::SetChildContent(QWindow *content) {
    if (!_window || !content)
        return;
    _child = content;
    content->setParent(_window.get());
    _fitChild();
    content->setVisible(true);
    content->requestActivate();
}

void TopLevelWindow::_fitChild() {
    if (_window && _child)
        _child->setGeometry(QRect(QPoint(0, 0), _window->size()));
}

void TopLevelWindow::_closed() {
    // The window stays until this object goes (it cannot be deleted inside its own event), but
    // everything it holds is released now, as on any destruction.
    OnDestroy();
    if (_quitOnClose)
        QCoreApplication::quit();
}

bool TopLevelWindow::MessageHandler(QEvent *event) {
    switch (event->type()) {
    case QEvent::Close:
        // Closing is not refused; after this event Qt takes the window off the screen.
        _closed();
        break;
    case QEvent::Resize:
        _fitChild();
        break;
    case QEvent::FocusIn:
        if (_child)
            _child->requestActivate();
        break;
    default:
        break;
    }
    return false;
}
