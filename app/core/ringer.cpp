/*
 * Turns start, stop and chirp into method calls through one helper, which builds its channel anew
 * each time and so uses the messenger Background gives at that moment.
 */
#include "ringer.h"

#include "background.h"
#include "method_channel.h"

const QString Ringer::kChannel = QStringLiteral("corvane/ringer");

namespace {
QCoro::Task<> ring(QString method, QVariant argument) {
    const MethodChannel ringer(Ringer::kChannel, Background::messenger());
    if (!ringer.messenger())
        co_return;
    co_await ringer.invokeMethod(method, argument);
}
} // namespace

QCoro::Task<> Ringer::start() {
    const QString method = QStringLiteral("start");
    const QVariant none;
    co_await ring(method, none);
}

QCoro::Task<> Ringer::stop() {
    const QString method = QStringLiteral("stop");
    const QVariant none;
    co_await ring(method, none);
}

QCoro::Task<> Ringer::chirp(QString kind) {
    try {
        const QVariantMap argument{{QStringLiteral("kind"), kind}};
        const QString method = QStringLiteral("chirp");
        // Awaited inside the try, since a failed call throws here; start() and stop() let it
        // through.
        co_await ring(method, argument);
    } catch (...) {
    }
}
