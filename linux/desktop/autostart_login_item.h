#pragma once

#include "platform/login_item.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace quorvel {

// Where the user's autostart entry lives and what it starts.
struct AutostartSettings {
    // Names the entry: <appId>.desktop.
    QString appId;
    QString appName;
    // The installed program, absolute, and the arguments that start it in the tray.
    QString program;
    QStringList arguments;
    // $XDG_CONFIG_HOME (or ~/.config); the entry goes into its "autostart" folder.
    QString configHome;
    // $XDG_CURRENT_DESKTOP, split at ':': chooses the desktop's startup-applications settings.
    QStringList desktops;
    // Starts a program without waiting for it; false when it could not be started.
    std::function<bool(const QString& program, const QStringList& arguments)> startDetached;

    // This process's program started with "--hidden", in this user's configuration.
    static AutostartSettings forCurrentUser(QString appId, QString appName);
};

// Start at login as an XDG autostart entry in the user's own configuration (never the
// system-wide one, which would start the application for every user).
// - enabled: the entry exists, is not turned off, and the program it starts exists;
// - notRegistered: there is no entry;
// - requiresApproval: the user turned the entry off in the desktop's startup settings
//   (Hidden=true or X-GNOME-Autostart-enabled=false);
// - notFound: the program the entry starts is gone;
// - unsupported: the autostart folder cannot be used.
// File work runs off the event loop. Main thread only.
class AutostartLoginItem final : public LoginItem {
public:
    explicit AutostartLoginItem(AutostartSettings settings);

    QCoro::Task<LoginItemStatus> status() override;
    // Writes the entry (replacing any, so a user's "off" mark goes too) or removes it,
    // atomically; a failure leaves the entry as it was. The status read afterwards.
    QCoro::Task<LoginItemStatus> setEnabled(bool enabled) override;
    // Opens the desktop's startup-applications settings on KDE, Xfce, Cinnamon and MATE;
    // elsewhere (GNOME has none of its own) does nothing.
    QCoro::Task<> openSettings() override;
    // Whether this desktop has such settings and their program is installed.
    QCoro::Task<bool> canOpenSettings() override;

    // The entry's path and text as written when turned on.
    QString entryPath() const;
    QByteArray entryText() const;

private:
    AutostartSettings _settings;
};

// `argument` quoted for a desktop entry's Exec key when it needs it.
QString quoteExecArgument(const QString& argument);

// The program an Exec key starts (its first argument, unquoted), or empty.
QString execProgram(const QString& exec);

} // namespace quorvel
