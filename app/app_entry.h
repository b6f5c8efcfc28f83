#pragma once

#include "environment.h"

#include <QUrl>

#include <functional>

struct EngineEntry;

// Starts the app logic inside the engine: the application's names and style, the root view
// (compiled first: false, with nothing started, when it cannot load), the host channels on the
// engine's messenger, then the start-up of `appMain` without waiting. The environment is made
// only once the application's names are set, since the real one derives its folders from them.
bool startApp(const EngineEntry &entry, const QUrl &root, std::function<Environment()> environment);
