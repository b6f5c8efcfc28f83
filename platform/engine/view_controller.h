#pragma once

#include "engine_view.h"
#include "method_channel.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// What the host asks the engine to run: the app logic library and the entry arguments for it.
struct EngineProject {
    QString appLibraryPath;
    QStringList entryArguments;
};

// Given to a platform plug-in when the host registers it: the plug-in's name and what it may
// reach of the engine.
struct PluginRegistrar {
    QString name;
    BinaryMessenger *messenger = nullptr;
    EngineView *view = nullptr;
};

// The running engine: the messenger link between host and app logic, and the registrars of the
// platform plug-ins in the order they were asked for.
class Engine {
public:
    Engine();
    ~Engine();

    // The host's end of the link; the app logic has the other.
    BinaryMessenger *messenger() { return &_link.host; }
    BinaryMessenger *appMessenger() { return &_link.app; }

    PluginRegistrar *registrarForPlugin(const QString &name);
    QStringList pluginNames() const;

    void setView(EngineView *view) { _view = view; }
    // Called once after the view's next frame.
    void setNextFrameCallback(std::function<void()> callback);

private:
    MessengerLink _link;
    std::vector<std::unique_ptr<PluginRegistrar>> _registrars;
    QPointer<EngineView> _view;
};

// Loads the app logic library, starts it with the entry arguments and the app's end of a linked
// messenger pair, and gives the host the engine (with the host's end) and the view the app
// draws into. When any of that fails, it writes "Failed to create view controller." to standard
// error and has neither engine nor view.
//
// The library stays loaded for the rest of the process: the app logic's objects outlive the
// view, and code that is still referenced must not be unmapped.
class ViewController {
public:
    ViewController(int width, int height, const EngineProject &project);
    ~ViewController();

    Engine *engine() const { return _engine.get(); }
    EngineView *view() const { return _view.get(); }

    // Draws a frame even when nothing changed, so that a next-frame callback set after the
    // first frame still runs.
    void forceRedraw();

private:
    std::unique_ptr<Engine> _engine;
    std::unique_ptr<EngineView> _view;
};
