#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Encrypted backup and restore. Restoring is not built yet: a staged restore is left in place and
// reported as a failure, so nothing is lost and a later version can still apply it.
class Backup {
public:
    static QCoro::Task<bool> applyPendingRestore(QString supportDir);
};
