#include "ringer_channel.h"

#include "channel_arguments.h"
#include "desktop.h"

#include <QWindow>

const QString RingerChannel::kChannel = QStringLiteral("corvane/ringer");

RingerChannel::RingerChannel(BinaryMessenger *messenger, QWindow *window, DesktopFeatures &desktop)
    : _channel(kChannel, messenger), _window(window), _desktop(desktop) {
    _channel.setMethodCallHandler([this](QString method, QVariant argument) {
        return HandleMethodCall(std::move(method), std::move(argument));
    });
}

RingerChannel::~RingerChannel() {
    StopRinging();
    _channel.setMethodCallHandler({});
}

void RingerChannel::StopRinging() {
    _desktop.StopSound();
    _desktop.CallAttention(_window, false);
}

QCoro::Task<QVariant> RingerChannel::HandleMethodCall(QString method, QVariant argument) {
    if (method == QLatin1String("start")) {
        StopRinging();
        // A window that is not shown yet stays hidden until the app has drawn.
        if (_window && _window->isVisible()) {
            if (_window->windowStates() & Qt::WindowMinimized)
                _window->showNormal();
            _window->raise();
            _window->requestActivate();
        }
        _desktop.CallAttention(_window, true);
        _desktop.StartRing();
    } else if (method == QLatin1String("stop")) {
        StopRinging();
    } else if (method == QLatin1String("chirp")) {
        // Every kind but "end" and "open", a missing one included, is the start sound.
        QString kind = StringArgument(argument, QStringLiteral("kind"));
        if (kind != QLatin1String("end") && kind != QLatin1String("open"))
            kind = QStringLiteral("start");
        // A sound that cannot play still makes itself heard.
        DesktopFeatures *desktop = &_desktop;
        _desktop.PlayChirp(kind, [desktop] { desktop->Beep(); });
    } else {
        throw MethodNotImplemented(kChannel, method);
    }
    co_return QVariant();
}
