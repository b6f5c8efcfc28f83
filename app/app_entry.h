#pragma once

#include "environment.h"

#include <QUrl>

#include <functional>

struct EngineEntry;

// Starts the app logic inside the engine: the application's names and style, the stored tables
// asked for, the root view (compiled meanwhile: false, with the tables let go and nothing else
// started, when it cannot load), the host channels on the engine's messenger, then the start-up
// of `appMain` without waiting. The environment is made only once the application's names are
// set, since the real one derives its folders from them.
bool startApp(const EngineEntry &entry, const QUrl &root, std::function<Environment()> environment);
