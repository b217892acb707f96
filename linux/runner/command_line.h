#pragma once

#include "config/environment.h"
#include "settings/app_settings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvel {

// What the program was asked to do, read from its arguments before any application object
// exists: the tray application (with its options), the service (--headless), or a command
// for the admin, which runs without a display.
struct Invocation {
    enum class Kind { app, command, help, version, usageError };
    Kind kind = Kind::app;
    bool hidden = false;
    bool log = false;
    bool headless = false;
    std::optional<QString> printerId;
    // Where the tokens are kept from now on (remembered in the settings).
    std::optional<TokenStorage> tokenStorage;
    // A command and its arguments ("set-printer", {"Office"}).
    QString command;
    QStringList arguments;
    // What is wrong with the arguments, for usageError.
    QString error;

    static Invocation parse(const QStringList& arguments);
};

// The text of --help: options, commands and exit codes.
QString helpText();

// The name of the one running copy's lock and socket: a sandbox copy runs beside a real one.
QString instanceName(const QString& appId, const AppEnvironment& environment);

// Runs `invocation`'s command, or prints the help, the version or the usage error, and
// returns the exit code (control::ExitCode). A command asks the running copy over its
// control channel; with none running, status, printers, set-printer, pause, resume and
// sign-out work on the stored settings, CUPS and the keyring directly. Needs a
// QCoreApplication, whose event loop it runs until the command ends.
int runCommandLine(const Invocation& invocation);

} // namespace quorvel
