// The app logic library as the host tests load it: the real start of the app, with a device
// folder of its own instead of the user's, and a root chosen by the test.
//   --folder=<path>        the device folder (Environment::inFolder)
//   --root=<url>           the root view; the product's when absent
//   --refuse-shared=<n>    once the app listens for shared files, it answers the first n
//                          "shared" calls not implemented and takes the later ones; every call
//                          is written to standard error as "shared: <paths> refused|taken"
#include "app_entry.h"
#include "engine_entry.h"
#include "main.h"
#include "method_channel.h"
#include "sharing/share.h"

#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace {
QCoro::Task<QVariant> answerShared(std::shared_ptr<int> refusals, QString method,
                                   QVariant argument) {
    const bool refused = *refusals > 0;
    if (refused)
        --*refusals;
    const QString line = QStringLiteral("shared: %1 %2\n")
                             .arg(argument.toMap()
                                      .value(QStringLiteral("paths"))
                                      .toStringList()
                                      .join(QLatin1Char('|')),
                                  refused ? QStringLiteral("refused") : QStringLiteral("taken"));
    if (method == QLatin1String("shared")) {
        std::fputs(line.toUtf8().constData(), stderr);
        std::fflush(stderr);
    }
    if (refused || method != QLatin1String("shared"))
        throw MethodNotImplemented(ShareInbox::kChannel, method);
    co_return QVariant();
}

// Takes over the share channel once the app has put its own handler on it.
void refuseShared(BinaryMessenger *messenger, int count) {
    auto *poll = new QTimer(messenger);
    QPointer<BinaryMessenger> target(messenger);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, target, count] {
        if (!target || !target->hasMessageHandler(ShareInbox::kChannel))
            return;
        poll->deleteLater();
        auto refusals = std::make_shared<int>(count);
        MethodChannel(ShareInbox::kChannel, target)
            .setMethodCallHandler([refusals](QString method, QVariant argument) {
                return answerShared(refusals, std::move(method), std::move(argument));
            });
    });
    poll->start(10);
}
} // namespace

extern "C" __attribute__((visibility("default"))) bool
corvane_engine_entry(const EngineEntry *entry) {
    QString folder;
    QUrl root(QString::fromLatin1(kRootView));
    int refusals = -1;
    for (const QString &argument : entry->arguments) {
        if (argument.startsWith(QLatin1String("--folder=")))
            folder = argument.mid(9);
        else if (argument.startsWith(QLatin1String("--root=")))
            root = QUrl(argument.mid(7));
        else if (argument.startsWith(QLatin1String("--refuse-shared=")))
            refusals = argument.mid(16).toInt();
    }
    if (!startApp(*entry, root, [folder] { return Environment::inFolder(folder); }))
        return false;
    if (refusals >= 0)
        refuseShared(entry->messenger, refusals);
    return true;
}
