/*
 * Builds the main window's content and takes it down again. OnCreate starts the engine through a
 * view controller, then attaches the ringer, the notifier and the share receiver to that engine's
 * messenger, so the engine has to exist before them. While it is open, the window passes its own
 * visibility on to the view and hands waiting notification clicks to the notifier.
 */
#include "host_window.h"

#include "notifier.h"
#include "ringer_channel.h"
#include "share_receiver.h"

#include <QEvent>

const QStringList kPlatformPlugins{
    QStringLiteral("AudioPlayerPlugin"),  QStringLiteral("DnsSdPlugin"),
    QStringLiteral("FileSelectorPlugin"), QStringLiteral("WebRtcPlugin"),
    QStringLiteral("LocalAuthPlugin"),    QStringLiteral("AudioRecorderPlugin"),
    QStringLiteral("VideoPlayerPlugin")};

void RegisterPlugins(Engine *engine) {
    for (const QString &name : kPlatformPlugins)
        engine->registrarForPlugin(name);
}

HostWindow::HostWindow(EngineProject project, DesktopFeatures &desktop)
    : _project(std::move(project)), _desktop(desktop) {}

HostWindow::~HostWindow() {
    _shareReceiver.reset();
    _notifier.reset();
    _ringer.reset();
    _viewController.reset();
}

bool HostWindow::OnCreate() {
    if (!TopLevelWindow::OnCreate())
        return false;
    QWindow *window = GetHandle();
    _viewController.reset();
    _viewController = std::make_unique<ViewController>(window->width(), window->height(), _project);
    if (!_viewController->engine() || !_viewController->view())
        return false;
    Engine *engine = _viewController->engine();
    RegisterPlugins(engine);

    BinaryMessenger *messenger = engine->messenger();
    _ringer = std::make_unique<RingerChannel>(messenger, window, _desktop);
    _notifier = std::make_unique<Notifier>(messenger, window, _desktop);
    _shareReceiver = std::make_unique<ShareReceiver>(messenger, window);

    SetChildContent(_viewController->view());
    // The app lock counts the window minimised or hidden as away; only this window has that
    // state, the view inside it has none.
    EngineView *view = _viewController->view();
    // The view is the context of this connection, so Qt drops the connection when the view is
    // destroyed and the lambda cannot run with a dangling pointer.
    QObject::connect(
        window, &QWindow::visibilityChanged, view, [view](QWindow::Visibility visibility) {
            view->setHostAway(visibility == QWindow::Minimized || visibility == QWindow::Hidden);
        });
    engine->setNextFrameCallback([this] { Show(); });
    // A frame must be due even when the first one was drawn before the callback was set.
    _viewController->forceRedraw();
    return true;
}

void HostWindow::OnDestroy() {
    // The notifier and the ringer go before the view controller, because their destructors still
    // take their handlers off the channels built on its engine's messenger.
    _notifier.reset();
    _ringer.reset();
    _viewController.reset();
    _shareReceiver.reset();
}

bool HostWindow::MessageHandler(QEvent *event) {
    // A posted event can arrive when OnDestroy has already emptied the notifier, hence the check;
    // it counts as handled either way.
    if (event->type() == kActivationsEvent) {
        if (_notifier)
            _notifier->DrainActivations();
        return true;
    }
    return TopLevelWindow::MessageHandler(event);
}
