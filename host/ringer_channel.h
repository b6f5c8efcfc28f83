#pragma once

#include "method_channel.h"

class DesktopFeatures;
class QWindow;

// The host side of "corvane/ringer": the looping ring of an incoming call, with the window
// brought forward and marked for attention, and the short walkie-talkie sounds.
class RingerChannel {
public:
    static const QString kChannel; // "corvane/ringer"

    RingerChannel(BinaryMessenger *messenger, QWindow *window, DesktopFeatures &desktop);
    ~RingerChannel();

    QCoro::Task<QVariant> HandleMethodCall(QString method, QVariant argument);
    void StopRinging();

private:
    MethodChannel _channel;
    QWindow *_window;
    DesktopFeatures &_desktop;
};
