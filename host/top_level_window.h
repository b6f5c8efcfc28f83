#pragma once

#include <QColor>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWindow>

#include <memory>

class QEvent;

// Where a window that would be `size` goes on a screen whose free area (without panels and docks)
// is `available`: cut down to fit inside it, and centred in it.
QRect PlaceOnScreen(const QRect &available, const QSize &size);

// A top-level window of the host: made hidden by Create, filled with the host's background
// colour, and carrying one child content window that always fills it and gets the keyboard
// focus when the window is activated. Events of the window reach MessageHandler first.
class TopLevelWindow {
public:
    inline static const QColor kBackground{11, 15, 14};

    TopLevelWindow();
    virtual ~TopLevelWindow();

    TopLevelWindow(const TopLevelWindow &) = delete;
    TopLevelWindow &operator=(const TopLevelWindow &) = delete;

    // Makes the window (hidden) with the title, origin and size in device-independent pixels,
    // then OnCreate; false when either fails.
    bool Create(const QString &title, const QPoint &origin, const QSize &size);
    bool Show();
    // OnDestroy, then the window goes.
    void Destroy();

    void SetChildContent(QWindow *content);
    void SetQuitOnClose(bool quitOnClose) { _quitOnClose = quitOnClose; }

    QWindow *GetHandle() const;

protected:
    // True when the event was handled and must go no further.
    virtual bool MessageHandler(QEvent *event);
    virtual bool OnCreate() { return true; }
    virtual void OnDestroy() {}

private:
    class NativeWindow;
    void _closed();
    void _fitChild();

    std::unique_ptr<NativeWindow> _window;
    QPointer<QWindow> _child;
    bool _quitOnClose = false;
};
