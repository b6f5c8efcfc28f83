#include "backup.h"

#include <QDir>

#include <stdexcept>

bool Backup::restorePending(const QString &supportDir) {
    return QDir(supportDir + QStringLiteral("/restore_pending")).exists();
}

QCoro::Task<bool> Backup::applyPendingRestore(QString supportDir) {
    if (!restorePending(supportDir))
        co_return false;
    throw std::runtime_error("restoring a backup is not supported by this version");
}
