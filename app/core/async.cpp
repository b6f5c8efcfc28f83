#include "async.h"

#include "errors.h"
#include "secure.h"

#include <exception>

namespace {
QCoro::Task<> guarded(QCoro::Task<> task, QString context) {
    try {
        co_await std::move(task);
    } catch (...) {
        keep(context, describeCurrentException(), QString());
    }
}
} // namespace

void spawn(QCoro::Task<> task, QString context) {
    // A QCoro task that is let go of keeps its coroutine alive until it completes.
    guarded(std::move(task), std::move(context));
}

QString describeCurrentException() {
    try {
        throw;
    } catch (const SecurityException &e) {
        return e.toString();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
