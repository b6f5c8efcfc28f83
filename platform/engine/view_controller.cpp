/*
 * Starts the app logic from a shared library and holds what came of it. The constructor makes an
 * engine and a view, hands the app its end of the messenger link, and keeps both only when the
 * entry function returns true; otherwise both stay null.
 */
#include "view_controller.h"

#include "engine_entry.h"

#include <QLibrary>

#include <cstdio>

Engine::Engine() = default;

Engine::~Engine() = default;

// Asking again for a name gives the same registrar. Each one is allocated by itself, so returned
// pointers stay valid when the vector grows.
PluginRegistrar *Engine::registrarForPlugin(const QString &name) {
    for (const auto &registrar : _registrars)
        if (registrar->name == name)
            return registrar.get();
    _registrars.push_back(
        std::make_unique<PluginRegistrar>(PluginRegistrar{name, messenger(), _view}));
    return _registrars.back().get();
}

QStringList Engine::pluginNames() const {
    QStringList names;
    for (const auto &registrar : _registrars)
        names.append(registrar->name);
    return names;
}

void Engine::setNextFrameCallback(std::function<void()> callback) {
    if (_view)
        _view->setNextFrameCallback(std::move(callback));
}

ViewController::ViewController(int width, int height, const EngineProject &project) {
    QLibrary library(project.appLibraryPath);
    auto entry = reinterpret_cast<EngineEntryFunction>(library.resolve(kEngineEntrySymbol));
    if (entry) {
        auto engine = std::make_unique<Engine>();
        auto view = std::make_unique<EngineView>();
        view->resize(width, height);
        engine->setView(view.get());
        const EngineEntry start{project.entryArguments, engine->appMessenger(), view.get()};
        // When the entry function returns false, the locals are destroyed in reverse order, the
        // view before the engine.
        if (entry(&start)) {
            _engine = std::move(engine);
            _view = std::move(view);
            return;
        }
    }
    std::fputs("Failed to create view controller.\n", stderr);
    std::fflush(stderr);
}

ViewController::~ViewController() {
    // The view (with the app's root in it) goes before the link the app talks on.
    _view.reset();
    _engine.reset();
}

void ViewController::forceRedraw() {
    if (_view)
        _view->forceRedraw();
}
