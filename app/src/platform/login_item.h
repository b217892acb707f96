#pragma once

#include <QCoroTask>
#include <QString>

namespace quorvel {

// Whether the application starts at login.
enum class LoginItemStatus {
    enabled,          // registered and allowed by the user
    notRegistered,    // not registered to start at login
    requiresApproval, // registered, but the user must still allow it
    notFound,         // the login-item service cannot find the application
    unsupported,      // no login-item service, or its state could not be had
};

// The status's text form on the system channel: exactly the value's name.
QString loginItemStatusText(LoginItemStatus status);

// The start-at-login setting. Main thread only; no operation ever fails: what cannot be
// learnt reads as `unsupported`.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual QCoro::Task<LoginItemStatus> status() = 0;
    // Registers or unregisters; the status after the change.
    virtual QCoro::Task<LoginItemStatus> setEnabled(bool enabled) = 0;
    // Opens the system's login-items settings, if it has them.
    virtual QCoro::Task<> openSettings() = 0;
    // Whether openSettings() can open anything here.
    virtual QCoro::Task<bool> canOpenSettings() { co_return false; }
};

} // namespace quorvel
