#pragma once

// Taking the pictures of the screens at rest: with the pointer off the window, so that no control
// shows the highlight of a pointer over it, and once the window has stopped drawing, so that no
// transition, fade or image still loading is caught half-way.
#include <QCursor>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QtTest>

namespace screen_shots {
// How long the window must go without a new frame to count as at rest, and how long a screen with
// an animation that never ends (a spinner, a level meter) is given before it is taken as it is.
constexpr int kQuietMs = 450;
constexpr int kLongestMs = 6000;

inline bool anyHovered(QQuickItem *item) {
    if (!item || !item->isVisible())
        return false;
    if (item->property("hovered").toBool() || item->property("containsMouse").toBool())
        return true;
    const auto children = item->childItems();
    return std::any_of(children.begin(), children.end(),
                       [](QQuickItem *c) { return anyHovered(c); });
}

// Puts the pointer on a corner of the screen outside the window and waits until no item of the
// window is hovered any more.
inline void pointerAway(QQuickWindow *window) {
    QScreen *screen = window->screen();
    const QRect frame = window->frameGeometry();
    const QRect all = screen->geometry();
    if (frame.contains(QCursor::pos(screen))) {
        for (const QPoint corner :
             {all.bottomRight(), all.bottomLeft(), all.topRight(), all.topLeft()}) {
            if (!frame.contains(corner)) {
                QCursor::setPos(screen, corner);
                break;
            }
        }
    }
    if (!QTest::qWaitFor([&] { return !anyHovered(window->contentItem()); }, kLongestMs))
        qWarning("a control of the window stays hovered with the pointer away");
}

// Waits until the window has drawn no frame for a while, or gives up after kLongestMs.
inline void waitAtRest(QQuickWindow *window) {
    QElapsedTimer quiet;
    quiet.start();
    // The frames are swapped on the render thread and told here through the event loop; the
    // receiver ends with this function, and with it the calls still on their way.
    QObject receiver;
    QObject::connect(window, &QQuickWindow::frameSwapped, &receiver, [&] { quiet.restart(); });
    (void)QTest::qWaitFor([&] { return quiet.elapsed() >= kQuietMs; }, kLongestMs);
    if (quiet.elapsed() < kQuietMs)
        qInfo("the window is still animating; taken as it is");
}

// The window's picture, at rest and without a hovered control.
inline QImage atRest(QQuickWindow *window) {
    pointerAway(window);
    waitAtRest(window);
    return window->grabWindow();
}
} // namespace screen_shots
