#pragma once

#include <QString>
#include <QStringList>

// The program's arguments without the program name, read before the application object exists
// so that Qt's own options (-platform, -style, ...) cannot take any of them away from the app.
QStringList GetCommandLineArguments(int argc, char **argv);

// One argument as text: its bytes must be UTF-8; an argument that is not becomes an empty string
// (and is kept, as a path that leads nowhere).
QString TextFromArgument(const char *argument);

// An argument whose first character is "-" is an entry argument for the app logic; every other
// one, an empty one included, is a path of a file to share. Both keep the command line's order.
struct SplitArguments {
    QStringList entryArguments;
    QStringList paths;
};
SplitArguments SplitCommandLine(const QStringList &arguments);
