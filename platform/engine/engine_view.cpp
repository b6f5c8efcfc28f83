#include "engine_view.h"

#include <QResizeEvent>

EngineView::EngineView(QWindow *parent) : QWindow(parent) {}

EngineView::~EngineView() = default;

void EngineView::setContent(QQuickWindow *content) {
    if (_content == content)
        return;
    if (_content)
        disconnect(_content, nullptr, this, nullptr);
    _content = content;
    if (!content)
        return;
    content->setParent(this);
    _fit();
    // The root may place and size its window itself when it completes; the view decides.
    for (auto signal :
         {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
        connect(content, signal, this, [this] { _fit(); });
    connect(content, &QQuickWindow::frameSwapped, this, &EngineView::_frameDone);
    if (_redrawPending) {
        _redrawPending = false;
        forceRedraw();
    }
}

void EngineView::setHostAway(bool away) {
    if (_hostAway == away)
        return;
    _hostAway = away;
    emit hostAwayChanged(away);
}

void EngineView::setNextFrameCallback(std::function<void()> callback) {
    _nextFrame = std::move(callback);
}

void EngineView::forceRedraw() {
    if (!_content) {
        _redrawPending = true;
        return;
    }
    if (_content->isExposed()) {
        _content->update();
        return;
    }
    // Later, so that a root that is still being completed draws complete.
    if (_offscreenQueued)
        return;
    _offscreenQueued = true;
    QMetaObject::invokeMethod(this, &EngineView::_drawOffscreen, Qt::QueuedConnection);
}

void EngineView::_drawOffscreen() {
    _offscreenQueued = false;
    if (!_content)
        return;
    if (_content->isExposed()) {
        _content->update();
        return;
    }
    const int before = _frames;
    // Renders polish, sync and one frame of the scene. A platform that cannot render a hidden
    // window at all gives an empty image; the frame still counts, so that the app is not kept
    // from ever appearing, and its real first frame follows on screen.
    _content->grabWindow();
    // Some render loops report the off-screen frame as swapped themselves.
    if (_frames == before)
        _frameDone();
}

void EngineView::_frameDone() {
    ++_frames;
    emit frameDrawn();
    if (_nextFrame) {
        auto callback = std::move(_nextFrame);
        _nextFrame = {};
        callback();
    }
}

void EngineView::_fit() {
    if (!_content)
        return;
    const QRect area(QPoint(0, 0), size());
    if (_content->geometry() != area)
        _content->setGeometry(area);
}

void EngineView::resizeEvent(QResizeEvent *event) {
    QWindow::resizeEvent(event);
    _fit();
}

void EngineView::focusInEvent(QFocusEvent *event) {
    QWindow::focusInEvent(event);
    if (_content)
        _content->requestActivate();
}
