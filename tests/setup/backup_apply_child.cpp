// backup_apply_child <device folder> <step>
//
// Applies the restore staged in the device folder (laid out as Environment::inFolder has it)
// and is killed (SIGKILL) at the named step, or runs to the end when the step is "none".
// Exit code 0 when the restore was applied, 1 when there was none, 2 when it failed.
#include "environment.h"
#include "setup/backup.h"

#include <QCoreApplication>
#include <QDebug>

#include <csignal>
#include <cstdio>

namespace {
QCoro::Task<> apply(Environment env, int *result) {
    try {
        auto applying = Backup::applyPendingRestore(env.supportDir, env.settings);
        *result = co_await applying ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        *result = 2;
    }
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 64;
    const QString killAt = QString::fromLocal8Bit(argv[2]);
    Backup::stepHook() = [killAt](const QString &step) {
        if (step == killAt)
            std::raise(SIGKILL);
    };
    int result = 3;
    QCoro::waitFor(apply(Environment::inFolder(QString::fromLocal8Bit(argv[1])), &result));
    return result;
}
