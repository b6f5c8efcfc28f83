// The app logic library as the host tests load it: the real start of the app, with a device
// folder of its own instead of the user's, and a root chosen by the test.
//   --folder=<path>  the device folder (Environment::inFolder)
//   --root=<url>     the root view; StatusWindow when absent
#include "app_entry.h"
#include "engine_entry.h"

extern "C" __attribute__((visibility("default"))) bool
corvane_engine_entry(const EngineEntry *entry) {
    QString folder;
    QUrl root(QStringLiteral("qrc:/Tolvia/Core/StatusWindow.qml"));
    for (const QString &argument : entry->arguments) {
        if (argument.startsWith(QLatin1String("--folder=")))
            folder = argument.mid(9);
        else if (argument.startsWith(QLatin1String("--root=")))
            root = QUrl(argument.mid(7));
    }
    return startApp(*entry, root, [folder] { return Environment::inFolder(folder); });
}
