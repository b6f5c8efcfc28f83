#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The operating system's user authentication by a biometric (a fingerprint). Neither operation
// fails outwards: whatever goes wrong counts as "not available" or "not authenticated".
class UserAuthenticator {
public:
    virtual ~UserAuthenticator() = default;

    // A reader is there and the user has enrolled at least one biometric.
    virtual QCoro::Task<bool> available() = 0;
    // Asks the user to authenticate; true when they did. `reason` says what for, where the
    // platform shows it.
    virtual QCoro::Task<bool> authenticate(QString reason) = 0;
    // Ends a running request, which then answers false; nothing when none runs.
    virtual void cancel() = 0;
};
