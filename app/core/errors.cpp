/*
 * Collects errors from explicit keep() calls, from Qt's critical and fatal messages and from the
 * terminate handler, and writes them all through appendErrorEntry(). keep() also queues a line for
 * the controller's activity log. _keepErrors() has to run first: until it has bound a controller,
 * the folder is empty and entries for the file are dropped.
 */
#include "errors.h"

#include "app_controller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <exception>

namespace {
constexpr qint64 kRotateAbove = 524288;

// Turns null by itself when the controller is destroyed, so a line still queued then is dropped.
// The folder below is a copy and outlives the controller, so the file goes on being written.
QPointer<AppController> boundController;
QString boundFolder;
QtMessageHandler previousHandler = nullptr;
// Recording an error can make Qt report another one on the same thread. The flag keeps that one
// from being recorded in its turn, which could recurse without end or deadlock on the file lock.
// Being per thread, it does not hide errors from other threads.
thread_local bool inHandler = false;

QString errorFolder() {
    return boundFolder;
}

void onFrameworkMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    const bool isError = type == QtCriticalMsg || type == QtFatalMsg;
    if (isError && !inHandler) {
        inHandler = true;
        QString where = QStringLiteral("Framework error");
        if (context.category && qstrcmp(context.category, "default") != 0)
            where += QStringLiteral(" (%1)").arg(QString::fromUtf8(context.category));
        keep(where, text, QString());
        inHandler = false;
    }
    // Every message is passed on, nested ones too. Qt ends the process after a fatal message once
    // this handler returns, so the entry must be in the file by now.
    if (previousHandler)
        previousHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

void onTerminate() {
    QString error = QStringLiteral("unknown error");
    // terminate can also run with no exception in flight, for example when a joinable thread is
    // destroyed; the text then stays "unknown error", as it does for a thrown type not derived
    // from std::exception.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
        }
    }
    // The process ends right after this, so the entry is written at once.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    appendErrorEntry(errorFolder(), errorEntry(QDateTime::fromMSecsSinceEpoch(micros / 1000),
                                               static_cast<int>(micros % 1000),
                                               QStringLiteral("Uncaught error"), error, QString()));
    std::abort();
}
} // namespace

QString errorEntry(const QDateTime &localTime, int microseconds, const QString &context,
                   const QString &error, const QString &stack) {
    QString time = localTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The last three digits follow the milliseconds directly: .123 with 7 becomes .123007. Zero
    // adds nothing and leaves .123.
    if (microseconds != 0)
        time += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    return QStringLiteral("--- ") + time + QLatin1Char(' ') + context + QLatin1Char('\n') + error +
           QLatin1Char('\n') + stack + QLatin1Char('\n');
}

void appendErrorEntry(const QString &folder, const QString &entry) {
    // Framework errors can be reported from any thread (the database worker among them).
    static QMutex fileLock;
    // Held over the size check, the move and the write together. Otherwise a second thread that
    // had also seen a large file could delete the log just moved aside.
    QMutexLocker locker(&fileLock);
    try {
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/errors.log");
        QFile file(path);
        if (file.exists() && file.size() > kRotateAbove) {
            const QString old = folder + QStringLiteral("/errors.old.log");
            // QFile::rename() does not replace an existing file, so the older log has to go first.
            // One older log is kept.
            QFile::remove(old);
            QFile::rename(path, old);
        }
        if (!file.open(QIODevice::Append | QIODevice::WriteOnly))
            return;
        file.write(entry.toUtf8());
        file.flush();
    } catch (...) {
    }
}

void keep(const QString &context, const QString &error, const QString &stack) {
    try {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        const QString entry = errorEntry(QDateTime::fromMSecsSinceEpoch(micros / 1000),
                                         static_cast<int>(micros % 1000), context, error, stack);
        // The log belongs to the main thread; errors from other threads are handed over to it.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            // Queued even when the error comes from the main thread, so the controller is not
            // entered from within the code that reported it. The controller is looked up when the
            // call runs, not when it is queued.
            QMetaObject::invokeMethod(
                app,
                [error] {
                    if (AppController *controller = boundController.data())
                        controller->log(QStringLiteral("Error: ") + error);
                },
                Qt::QueuedConnection);
        }
        appendErrorEntry(errorFolder(), entry);
    } catch (...) {
    }
}

// A later call rebinds the controller and folder but does not install the handlers again:
// previousHandler would then be onFrameworkMessage itself, which would call itself forever. A null
// controller stops the writing to the file.
void _keepErrors(AppController *controller) {
    boundController = controller;
    boundFolder = controller ? controller->environment().supportDir : QString();
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    previousHandler = qInstallMessageHandler(onFrameworkMessage);
    std::set_terminate(onTerminate);
}
