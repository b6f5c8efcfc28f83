#pragma once

#include <QString>
#include <QStringList>

class DesktopFeatures;

// The program's start-up with the arguments (without the program name) and the folder that
// holds the app logic library "app.so": the split into entry arguments and paths, the hand-over
// to a running instance, the pending shared paths, the window "Tolvia" with the engine, and the
// event loop. Needs the application object; returns the exit code: 0 after the window was
// closed or the paths were handed over, 1 when the window or its view could not be made, or when
// another instance runs but did not take the paths.
int RunHost(const QStringList &arguments, const QString &dataFolder, DesktopFeatures &desktop);
