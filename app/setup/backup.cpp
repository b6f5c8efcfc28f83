#include "backup.h"

#include <QDir>

#include <stdexcept>

QCoro::Task<bool> Backup::applyPendingRestore(QString supportDir) {
    if (!QDir(supportDir + QStringLiteral("/restore_pending")).exists())
        co_return false;
    throw std::runtime_error("restoring a backup is not supported by this version");
}
