#pragma once

#include "top_level_window.h"
#include "view_controller.h"

#include <memory>

class DesktopFeatures;
class Notifier;
class RingerChannel;
class ShareReceiver;

// The seven platform plug-ins the engine is given, in the order they are registered.
extern const QStringList kPlatformPlugins;

// The main window: it runs the engine with the app logic in its content and owns the three
// channel objects. It is shown once the engine has drawn its first frame.
class HostWindow : public TopLevelWindow {
public:
    HostWindow(EngineProject project, DesktopFeatures &desktop);
    ~HostWindow() override;

    ViewController *viewController() const { return _viewController.get(); }
    Notifier *notifier() const { return _notifier.get(); }
    RingerChannel *ringer() const { return _ringer.get(); }
    ShareReceiver *shareReceiver() const { return _shareReceiver.get(); }

protected:
    bool OnCreate() override;
    void OnDestroy() override;
    bool MessageHandler(QEvent *event) override;

private:
    EngineProject _project;
    DesktopFeatures &_desktop;
    std::unique_ptr<ViewController> _viewController;
    std::unique_ptr<RingerChannel> _ringer;
    std::unique_ptr<Notifier> _notifier;
    std::unique_ptr<ShareReceiver> _shareReceiver;
};

// Asks the engine for the registrar of each platform plug-in, in order. The platform layers
// themselves (DNS-SD, media, ...) are linked into the app logic, which reaches them directly.
void RegisterPlugins(Engine *engine);
