#pragma once

#include <QPointer>
#include <QQuickWindow>
#include <QWindow>

#include <functional>

// The engine's view: the native window that the host makes a child of its own window, and into
// which the app logic draws its root. The root is a Qt Quick window of its own (the app's root
// window, or the window the app put its root item in) and becomes a child of the view that
// always fills it.
//
// A frame counts as drawn when Qt Quick has rendered the content. A child of a hidden window is
// not exposed and Qt Quick does not render it, so a forced redraw of content that is not on
// screen renders one frame off screen; that lets the host keep its window hidden until the app
// has something to show.
class EngineView : public QWindow {
    Q_OBJECT

public:
    explicit EngineView(QWindow *parent = nullptr);
    ~EngineView() override;

    // The app's root window; it becomes a child of this view at the view's size. Called once,
    // when the app draws its root.
    void setContent(QQuickWindow *content);
    QQuickWindow *content() const { return _content; }

    // Called once, after the next frame has been drawn; a later call replaces an earlier one.
    void setNextFrameCallback(std::function<void()> callback);
    // Draws a frame now (or, while there is no content yet, as soon as there is).
    void forceRedraw();

    int framesDrawn() const { return _frames; }

    // Whether the host's own window is out of sight (minimised or hidden). The view and the app's
    // root are children of that window and never see its state themselves, so the host tells it
    // here and the app follows it.
    bool hostAway() const { return _hostAway; }
    void setHostAway(bool away);

signals:
    void frameDrawn();
    void hostAwayChanged(bool away);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void _fit();
    void _drawOffscreen();
    void _frameDone();

    QPointer<QQuickWindow> _content;
    std::function<void()> _nextFrame;
    bool _redrawPending = false;
    bool _offscreenQueued = false;
    int _frames = 0;
    bool _hostAway = false;
};
