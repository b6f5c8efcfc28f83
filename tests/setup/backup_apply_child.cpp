// backup_apply_child <device folder> <kill at> [<fail at>]
//
// Starts as the app does on the device folder (laid out as Environment::inFolder has it): applies
// a staged restore and tidies what an earlier run left, then loads the identity and opens the
// database. It is killed (SIGKILL) at the named step, or at the n-th step it passes when the
// step is "#n", or runs to the end when the step is "none"; the step named by "fail at" fails
// instead (for a disk that is full or a move that cannot be made).
//
// backup_apply_child <device folder> <kill at> --backup <file>
//
// Makes a backup of the device into the file, killed in the same way.
//
// Every step passed is printed on its own line as it is reached; a start that came up ends
// with "up <device id> <number of messages>". Exit code 0 when a restore was applied, 1 when
// there was none, 2 when it failed, 4 when the device did not come up afterwards.
#include "environment.h"
#include "identity.h"
#include "setup/backup.h"
#include "store.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace {
QCoro::Task<> start(Environment env, int *result) {
    try {
        auto applying = Backup::applyPendingRestore(env.supportDir, env.settings);
        *result = co_await applying ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        *result = 2;
    }
    try {
        auto loading = Identity::load(env.settings);
        const auto identity = co_await loading;
        auto opening = Store::openAt(env.supportDir);
        const auto store = co_await opening;
        auto reading = store->messages();
        const auto messages = co_await reading;
        std::printf("up %s %lld\n", qPrintable(identity->id()), qlonglong(messages.size()));
        std::fflush(stdout);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "did not come up: %s\n", e.what());
        *result = 4;
    }
}

QCoro::Task<> backup(Environment env, QString file, int *result) {
    try {
        auto loading = Identity::load(env.settings);
        const auto identity = co_await loading;
        auto opening = Store::openAt(env.supportDir);
        const auto store = co_await opening;
        auto making = Backup::create(identity->id(), true, identity->name, file,
                                     QStringLiteral("a passphrase"), {}, store, env.settings);
        co_await making;
        *result = 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        *result = 2;
    }
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3 || argc > 5)
        return 64;
    const QString killAt = QString::fromLocal8Bit(argv[2]);
    const bool making = argc == 5 && QByteArray(argv[3]) == "--backup";
    const QString failAt = argc == 4 ? QString::fromLocal8Bit(argv[3]) : QString();
    const int killAtCount = killAt.startsWith(QLatin1Char('#')) ? killAt.mid(1).toInt() : 0;
    static std::atomic<int> passed{0};
    static std::atomic<bool> failed{false};
    Backup::stepHook() = [killAt, killAtCount, failAt](const QString &step) {
        std::printf("%s\n", qPrintable(step));
        std::fflush(stdout);
        if (step == killAt || ++passed == killAtCount)
            std::raise(SIGKILL);
        // Once: the same name may come again while the failure is undone.
        if (step == failAt && !failed.exchange(true))
            throw std::runtime_error("No space left on device");
    };
    const Environment env = Environment::inFolder(QString::fromLocal8Bit(argv[1]));
    int result = 3;
    if (making)
        QCoro::waitFor(backup(env, QString::fromLocal8Bit(argv[4]), &result));
    else
        QCoro::waitFor(start(env, &result));
    return result;
}
