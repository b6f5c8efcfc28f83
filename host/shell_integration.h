#pragma once

#include <QString>

// Makes the desktop know the program: the app id of its windows and notifications, a desktop
// entry for the user that starts it and offers it in "Open with" for any file (the files arrive
// as paths on the command line), and the program's icon in the user's icon theme beside it.
// Rewritten at every start, so a moved program repairs its entry by being started once; an entry
// under the program's older name goes. Skipped inside a sandbox, which brings an entry and an
// icon of its own. Failures are silent.
void RegisterShellIntegration();

// The user's "hicolor" icon theme, where the program's icon goes: "icons/hicolor" in the user's
// data folder.
QString IconThemeFolder();

// The entry's file: "<app id>.desktop" in the user's applications folder.
QString DesktopEntryPath();

// The text of the entry for the program at that path.
QString DesktopEntryText(const QString &program);

// True inside Flatpak or Snap.
bool RunsInSandbox();
