#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Encrypted backup and restore. Restoring is not built yet: a staged restore is left in place and
// reported as a failure, so nothing is lost and a later version can still apply it.
class Backup {
public:
    // Whether a restore is staged in the folder; the database must not be opened before it is
    // applied.
    static bool restorePending(const QString &supportDir);
    static QCoro::Task<bool> applyPendingRestore(QString supportDir);
};
