/*
 * Reads the program's arguments into an Invocation and, when they name a command, carries it out.
 * The command goes as one JSON request to the copy listening on the instance's socket, and the
 * replies are printed until one brings an exit code. When no connection is made, the command's
 * entry in the table either works on the stored settings, CUPS and the token store, or is empty
 * and the user is told to start the program. That table also gives the argument counts for parsing
 * and the lines of the help. Parsing has to come first, because the later steps look up the
 * command and use its arguments unchecked.
 */
#include "command_line.h"

#include "auth/token_store.h"
#include "common/error.h"
#include "common/off_loop.h"
#include "common/start_detached.h"
#include "control_commands.h"
#include "control_protocol.h"
#include "control_server.h"
#include "keychain_secret_store.h"
#include "printing_service/cups_printing_service.h"
#include "private_file_secret_store.h"
#include "routing/route_command.h"
#include "settings/settings_store.h"
#include "single_instance.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroLocalSocket>
#include <QDir>
#include <QJsonArray>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace quorvel {

namespace {

using namespace std::chrono_literals;

// How long the running copy may take for one message: a command may wait on CUPS, the
// keyring or the service, each with limits of their own below this.
constexpr auto answerLimit = 120s;

// Text written without Qt::endl or Qt::flush can stay in the stream's buffer, so each use ends
// with one of them.
QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

// Errors and questions go here, which keeps the output of a command such as `printers` fit for a
// pipe.
QTextStream& err() {
    static QTextStream stream(stderr);
    return stream;
}

// The same definitions serve the parser that reads the arguments and the one that prints the help.
// The members are also what isSet() and value() are asked with, so an option's name is spelled in
// one place.
struct Options {
    QCommandLineOption hidden{QStringLiteral("hidden"),
                              QStringLiteral("Start in the tray, without the window.")};
    QCommandLineOption log{
        QStringLiteral("log"),
        QStringLiteral("Write what the window shows to the terminal (always without a display).")};
    QCommandLineOption headless{
        QStringLiteral("headless"),
        QStringLiteral("Run as a service: no display, window or tray; every line goes to "
                       "standard output.")};
    QCommandLineOption printer{QStringLiteral("printer"),
                               QStringLiteral("Print on this CUPS queue when no printer is "
                                              "chosen yet."),
                               QStringLiteral("queue")};
    QCommandLineOption tokenStore{
        QStringLiteral("token-store"),
        QStringLiteral("Keep the sign-in in the desktop keyring (keyring, the default) or in a "
                       "private file of this user (file); remembered."),
        QStringLiteral("keyring|file")};
    // Ordinary options instead of Qt's addHelpOption() and addVersionOption(), so that both end up
    // as a kind of Invocation like any other request.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version.")};

    void addTo(QCommandLineParser& parser) const {
        parser.addOptions({hidden, log, headless, printer, tokenStore, help, version});
        // Affects the help text only: the parser does not check positional arguments against it.
        // The counts are checked in Invocation::parse, from the command table.
        parser.addPositionalArgument(QStringLiteral("command"),
                                     QStringLiteral("A command for the running copy (below)."),
                                     QStringLiteral("[command [argument]]"));
    }
};

// AppDataLocation contains the organization and application names, so these must be set before the
// first call. Without a writable location the result is empty; joining anyway would give
// "/settings.json" at the root of the file system.
QString settingsFile() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/settings.json");
}

// ---------------------------------------------------------------- the running copy

// The command's conversation with the running copy; nothing when no copy listens.
QCoro::Task<std::optional<int>> askRunningCopy(QString socketPath, QJsonObject request) {
    QLocalSocket socket;
    // A local socket connects at once or fails at once; only a busy listener keeps it waiting.
    socket.connectToServer(socketPath);
    // If the two seconds run out, the socket is still not connected and the next check takes it as
    // no copy listening.
    if (socket.state() == QLocalSocket::ConnectingState)
        co_await qCoro(socket).waitForConnected(2s);
    // Nothing has been sent yet, so the caller may do the work itself. From here on each way out
    // returns a number, because the copy may already have acted on the request and it must not be
    // done twice.
    if (socket.state() != QLocalSocket::ConnectedState) co_return std::nullopt;
    socket.write(control::encode(request));
    while (true) {
        // The limit counts anew for each line, so a conversation with several messages may last
        // longer than 120 seconds in all.
        const std::optional<QByteArray> line = co_await readControlLine(&socket, answerLimit);
        if (!line) break;
        const std::optional<QJsonObject> message = control::decode(*line);
        // A line that does not decode is passed over, and the conversation goes on.
        if (!message) continue;
        // The keys are tested one after another, not as alternatives, so one message may carry
        // several. `exit` comes last because it returns: text in the same message is printed
        // first.
        if (message->contains(QStringLiteral("say")))
            out() << message->value(QStringLiteral("say")).toString() << Qt::endl;
        if (message->contains(QStringLiteral("error")))
            err() << message->value(QStringLiteral("error")).toString() << Qt::endl;
        if (message->contains(QStringLiteral("ask"))) {
            // The question ends without a newline so that the answer is typed behind it, hence the
            // explicit flush.
            err() << message->value(QStringLiteral("ask")).toString() << ' ' << Qt::flush;
            // Waiting on the terminal must not hold up the socket's loop.
            const std::optional<QString> answer = co_await runOffLoop([] {
                // getline fails at the end of the input, for example with stdin from /dev/null,
                // and that gives no answer at all. Just pressing Enter gives an empty string,
                // which is an answer and is sent.
                std::string typed;
                if (!std::getline(std::cin, typed)) return std::optional<QString>();
                return std::optional<QString>(QString::fromStdString(typed));
            });
            // With no one to answer, the conversation ends here and the command counts as failed.
            if (!answer) break;
            socket.write(control::encode({{QStringLiteral("answer"), *answer}}));
        }
        // An `exit` that is not a number counts as failed, not as 0, which would read as success.
        if (message->contains(QStringLiteral("exit")))
            co_return message->value(QStringLiteral("exit")).toInt(control::failed);
    }
    err() << "The running copy of Quorvel Connect stopped answering." << Qt::endl;
    co_return control::failed;
}

// ---------------------------------------------------------------- no copy running

QCoro::Task<QList<ServicePrinter>> installedPrinters() {
    // `cups` lives in this coroutine's frame, so the query is awaited here; handing its task on to
    // the caller would destroy `cups` before the answer came.
    CupsPrintingService cups;
    co_return co_await cups.printers();
}

// Prints what the settings tell and still returns notRunning, so a script can tell from the exit
// code alone that no copy is up. A printer stored without a name shows its id twice: "Printer:
// Office (Office)".
QCoro::Task<int> offlineStatus() {
    const AppSettings settings = co_await SettingsStore(settingsFile()).load();
    out() << "Quorvel Connect is not running" << Qt::endl;
    if (settings.printerId)
        out() << "Printer: " << settings.printerName.value_or(*settings.printerId) << " ("
              << *settings.printerId << ")" << Qt::endl;
    else
        out() << "Printer: none chosen" << Qt::endl;
    out() << "Paused: " << (settings.paused ? "yes" : "no") << Qt::endl;
    co_return control::notRunning;
}

// The settings are read only to mark the chosen queue. With none chosen the optional is empty,
// equals no id, and no line gets that mark.
QCoro::Task<int> offlinePrinters() {
    const AppSettings settings = co_await SettingsStore(settingsFile()).load();
    const QList<ServicePrinter> printers = co_await installedPrinters();
    for (const ServicePrinter& p : printers)
        out() << printerLine(p.id, p.name, settings.printerId == p.id, p.isDefault) << Qt::endl;
    co_return control::ok;
}

// Changes the stored settings; the copy that starts next reads them.
QCoro::Task<int> offlineChange(QString command, QStringList arguments) {
    // The settings are loaded whole, changed in the fields the command concerns and saved whole,
    // so everything else in them is kept.
    SettingsStore store(settingsFile());
    auto settings = std::make_shared<AppSettings>(co_await store.load());
    // The queue is looked up in CUPS before anything is stored: a mistyped name returns
    // noSuchPrinter and leaves the settings as they were.
    if (command == u"set-printer") {
        const QList<ServicePrinter> printers = co_await installedPrinters();
        const auto found =
            std::find_if(printers.cbegin(), printers.cend(),
                         [&](const ServicePrinter& p) { return p.id == arguments.first(); });
        if (found == printers.cend()) {
            err() << "No printer \"" << arguments.first()
                  << "\" is installed. See: quorvel-connect printers" << Qt::endl;
            co_return control::noSuchPrinter;
        }
        settings->printerId = found->id;
        settings->printerName = found->name;
        QDir().mkpath(QFileInfo(store.file()).absolutePath());
        co_await store.save(settings);
        out() << "Printer: " << found->name << " (" << found->id << ")" << Qt::endl;
    } else {
        // The command table sends only pause and resume down this branch, so anything other than
        // "pause" means resume. A further command sent here would need a branch of its own.
        settings->paused = command == u"pause";
        co_await store.save(settings);
        out() << (settings->paused ? "Printing is paused" : "Printing goes on") << Qt::endl;
    }
    out() << "(Quorvel Connect is not running; it starts with this setting.)" << Qt::endl;
    co_return control::ok;
}

QCoro::Task<int> offlineSignOut(QString environmentName) {
    // From the store the settings name, as the app would.
    const AppSettings settings = co_await SettingsStore(settingsFile()).load();
    std::shared_ptr<SecretStore> secrets;
    // Storage other than `file` means the keyring, which is also the default of --token-store.
    if (settings.tokenStorage == TokenStorage::file)
        secrets = std::make_shared<PrivateFileSecretStore>(PrivateFileSecretStore::defaultPath(
            QProcessEnvironment::systemEnvironment(), QCoreApplication::applicationName()));
    else
        secrets = std::make_shared<KeychainSecretStore>(appIdentifier());
    const auto tokens = std::make_shared<TokenStore>(std::move(secrets), environmentName);
    // An exception from the deletion goes up to runAndQuit, so the line below is printed only
    // after the deletion has returned normally.
    co_await tokens->deleteTokens();
    out() << "Signed out; the tokens are deleted" << Qt::endl;
    co_return control::ok;
}

// The rules in the stored settings; the copy that starts next routes by them.
QCoro::Task<int> offlineRoute(QStringList words) {
    // Invocation::parse has already tried these words and turned wrong ones into a usage error;
    // this second parse is for the values.
    const RouteCommand command = RouteCommand::parse(words);
    SettingsStore store(settingsFile());
    auto settings = std::make_shared<AppSettings>(co_await store.load());
    // Returns an iterator into the list it was given, so the caller must keep that list in a
    // variable while using the result.
    const auto installed = [](const QList<ServicePrinter>& printers, const QString& id) {
        return std::find_if(printers.cbegin(), printers.cend(),
                            [&id](const ServicePrinter& p) { return p.id == id; });
    };
    // With three rules, `route remove 5` gives "There is no rule 5: the rules are 1 to 3". An
    // empty list has its own text, since the range would read "1 to 0".
    const auto noRule = [&](int number) {
        err() << (settings->routes.isEmpty()
                      ? QStringLiteral("There are no rules")
                      : QStringLiteral("There is no rule %1: the rules are 1 to %2")
                            .arg(number)
                            .arg(settings->routes.size()))
              << Qt::endl;
    };
    switch (command.kind) {
    case RouteCommand::Kind::list:
        break;
    case RouteCommand::Kind::add:
    case RouteCommand::Kind::setDefault: {
        // `add` carries the queue inside its rule, `default` beside it; both have to name an
        // installed queue before anything is changed.
        const QString id =
            command.kind == RouteCommand::Kind::add ? command.rule->printerId : command.printerId;
        const QList<ServicePrinter> printers = co_await installedPrinters();
        const auto found = installed(printers, id);
        if (found == printers.cend()) {
            err() << "No printer \"" << id << "\" is installed. See: quorvel-connect printers"
                  << Qt::endl;
            co_return control::noSuchPrinter;
        }
        if (command.kind == RouteCommand::Kind::add) {
            // The command is const, so a copy of the rule takes the name CUPS gives the queue. It
            // is appended at the end and, as the first match wins, applies only to what the
            // earlier rules leave over.
            RouteRule rule = *command.rule;
            rule.printerName = found->name;
            settings->routes.append(rule);
        } else {
            // The default route is the same setting that set-printer changes, not a rule in the
            // list.
            settings->printerId = found->id;
            settings->printerName = found->name;
        }
        break;
    }
    case RouteCommand::Kind::remove:
        // Users count rules from 1, the list from 0: `route remove 1` removes index 0. The range
        // is checked first because removeAt() must not be given an index outside the list.
        if (command.index < 1 || command.index > settings->routes.size()) {
            noRule(command.index);
            co_return control::failed;
        }
        settings->routes.removeAt(command.index - 1);
        break;
    case RouteCommand::Kind::move:
        // Both numbers are checked before the list is touched, and the error names the first one
        // out of range. With three rules, `route move 3 1` becomes move(2, 0): the third rule goes
        // to the top and the other two slide down.
        for (const int number : {command.index, command.to}) {
            if (number < 1 || number > settings->routes.size()) {
                noRule(number);
                co_return control::failed;
            }
        }
        settings->routes.move(command.index - 1, command.to - 1);
        break;
    }
    // Refused commands have returned before this point, so only a completed change is written;
    // `list` leaves the file alone.
    if (command.kind != RouteCommand::Kind::list) {
        QDir().mkpath(QFileInfo(store.file()).absolutePath());
        co_await store.save(settings);
    }
    // Printed after a change as well, because adding, removing or moving a rule can shift the
    // numbers the next command has to use.
    out() << formatRoutes(settings->routes, settings->printerId) << Qt::flush;
    if (command.kind != RouteCommand::Kind::list)
        out() << "(Quorvel Connect is not running; it starts with these rules.)" << Qt::endl;
    co_return control::ok;
}

// What a command does with no copy running; empty for one that needs the running copy.
using Offline = std::function<QCoro::Task<int>(const Invocation&, const AppEnvironment&)>;

// The two limits are inclusive and count the words after the command's name. The longest form of
// route, `add sender VALUE QUEUE`, has four. Both texts are read as Latin-1, so they must stay
// within it.
struct CommandInfo {
    qsizetype minArguments;
    qsizetype maxArguments;
    const char* usage;
    const char* help;
    Offline offline;
};

// Every command. One that needs the running copy has no offline part; the running copy's side
// is added to its control server (control_commands.h).
const std::map<QString, CommandInfo>& commands() {
    // Built at the first call and kept until the program ends, so references into it stay valid
    // across waits. The map is sorted by name, which is also the order in the help. Each lambda
    // only starts a coroutine that takes its parameters by value, so the returned task does not
    // depend on the lambda's own arguments.
    static const std::map<QString, CommandInfo> all{
        {QStringLiteral("status"),
         {0, 0, "status", "Signed in as, printer, state, waiting faxes, last poll, last events.",
          [](const Invocation&, const AppEnvironment&) { return offlineStatus(); }}},
        {QStringLiteral("printers"),
         {0, 0, "printers", "The CUPS queues: QUEUE<tab>name[<tab>chosen,default].",
          [](const Invocation&, const AppEnvironment&) { return offlinePrinters(); }}},
        {QStringLiteral("set-printer"),
         {1, 1, "set-printer QUEUE", "Print on this CUPS queue.",
          [](const Invocation& i, const AppEnvironment&) {
              return offlineChange(i.command, i.arguments);
          }}},
        {QStringLiteral("pause"),
         {0, 0, "pause", "Stop printing until resumed.",
          [](const Invocation& i, const AppEnvironment&) {
              return offlineChange(i.command, i.arguments);
          }}},
        {QStringLiteral("resume"),
         {0, 0, "resume", "Print again.",
          [](const Invocation& i, const AppEnvironment&) {
              return offlineChange(i.command, i.arguments);
          }}},
        {QStringLiteral("sign-out"),
         {0, 0, "sign-out", "Stop printing and delete the stored sign-in tokens.",
          [](const Invocation&, const AppEnvironment& environment) {
              return offlineSignOut(environment.name());
          }}},
        {QStringLiteral("route"),
         {1, 4,
          "route list | route add inbox|sender|sender-exact VALUE QUEUE | route remove N | "
          "route move N M | route default QUEUE",
          "The routing rules: by inbox or sender number to a printer, first match wins; the "
          "default printer takes the rest.",
          [](const Invocation& i, const AppEnvironment&) { return offlineRoute(i.arguments); }}},
        {QStringLiteral("options"),
         {1,
          4,
          "options QUEUE [copies=N] [sides=KEYWORD] [paper-source=KEYWORD] | options QUEUE none",
          "A printer's job options: what its queue offers, or set them (running copy only).",
          {}}},
        {QStringLiteral("sign-in"),
         {0,
          0,
          "sign-in",
          "Sign in: prints the link to open in any browser, then takes the address the browser was "
          "sent back to (running copy only).",
          {}}},
    };
    return all;
}

// Tries the running copy first and works on the stored settings only when none took the
// connection. The other way round, a running copy could go on with settings that no longer match
// the stored ones.
QCoro::Task<int> runCommand(Invocation invocation) {
    const AppEnvironment environment = AppEnvironment::forProcess();
    SingleInstance instance(instanceName(appIdentifier(), environment),
                            SingleInstance::defaultRuntimeDir());
    const QJsonObject request{
        {QStringLiteral("command"), invocation.command},
        {QStringLiteral("arguments"), QJsonArray::fromStringList(invocation.arguments)}};
    // Tests whether a code came, not its value, so an answer of 0 ends the command here too.
    if (const std::optional<int> code = co_await askRunningCopy(instance.socketPath(), request))
        co_return *code;

    // at() finds the entry because Invocation::parse gives the kind `command` only to names in
    // this table.
    const Offline& offline = commands().at(invocation.command).offline;
    // An empty function marks a command that needs the running copy, such as sign-in. It is
    // refused before the lock is tried, as there is nothing to guard.
    if (!offline) {
        err() << "Quorvel Connect is not running. Start it with: systemctl --user start "
                 "quorvel-connect"
              << Qt::endl;
        co_return control::notRunning;
    }
    // No copy answers. Held while the settings change, so that none starts meanwhile; a copy
    // holding it without answering is one this command cannot reach.
    QLockFile lock(instance.lockPath());
    // Zero turns off staleness by age, which Qt otherwise assumes after 30 seconds; a copy that
    // has been running for days must not lose its lock to a command.
    lock.setStaleLockTime(0);
    // tryLock(0) does not wait. Only LockFailedError means that someone else holds the lock; after
    // another failure, such as a folder that cannot be written, the command goes on without it.
    if (!lock.tryLock(0) && lock.error() == QLockFile::LockFailedError) {
        err() << "Quorvel Connect is running but does not answer on " << instance.socketPath()
              << Qt::endl;
        co_return control::failed;
    }
    // Awaited here, not handed on, so that `lock`, `invocation` and `environment` in this frame
    // outlast the work.
    co_return co_await offline(invocation, environment);
}

// Ends the event loop that runCommandLine started. Whatever is thrown is caught and printed,
// because exit() must be reached: without it the loop would run on and the command would never
// return. The code starts as `failed` and keeps that value after an exception.
QCoro::Task<> runAndQuit(Invocation invocation) {
    int code = control::failed;
    try {
        code = co_await runCommand(std::move(invocation));
    } catch (...) {
        err() << messageOf(std::current_exception()) << Qt::endl;
    }
    QCoreApplication::exit(code);
}

} // namespace

// Expects the program's name as the first argument, which the parser skips. The checks run in a
// fixed order: unknown options, help, version, option values, then the command. So `--help nosuch`
// shows the help, not an error about the command.
Invocation Invocation::parse(const QStringList& arguments) {
    // parse() only records what it finds; process() would print messages and end the program by
    // itself.
    QCommandLineParser parser;
    const Options options;
    options.addTo(parser);
    Invocation invocation;
    if (!parser.parse(arguments)) {
        invocation.kind = Kind::usageError;
        invocation.error = parser.errorText();
        return invocation;
    }
    if (parser.isSet(options.help)) {
        invocation.kind = Kind::help;
        return invocation;
    }
    if (parser.isSet(options.version)) {
        invocation.kind = Kind::version;
        return invocation;
    }
    invocation.hidden = parser.isSet(options.hidden);
    invocation.log = parser.isSet(options.log);
    invocation.headless = parser.isSet(options.headless);
    if (parser.isSet(options.printer)) invocation.printerId = parser.value(options.printer);
    // Without the option tokenStorage stays empty, which differs from an explicit `keyring`: empty
    // asks for no change.
    if (parser.isSet(options.tokenStore)) {
        const QString store = parser.value(options.tokenStore);
        if (store != u"keyring" && store != u"file") {
            invocation.kind = Kind::usageError;
            invocation.error = QStringLiteral("--token-store takes keyring or file");
            return invocation;
        }
        invocation.tokenStorage = store == u"file" ? TokenStorage::file : TokenStorage::keyring;
    }
    QStringList positional = parser.positionalArguments();
    // With no command the kind keeps its default, `app`, and the options read above go with it.
    if (positional.isEmpty()) return invocation;
    // Taking the name off the list leaves only the arguments to count: `set-printer Office` leaves
    // one, within 1 to 1, while `set-printer` alone leaves none and gets the usage text.
    invocation.command = positional.takeFirst();
    invocation.arguments = positional;
    const auto found = commands().find(invocation.command);
    if (found == commands().end()) {
        invocation.kind = Kind::usageError;
        invocation.error = QStringLiteral("Unknown command \"%1\"").arg(invocation.command);
    } else if (positional.size() < found->second.minArguments ||
               positional.size() > found->second.maxArguments) {
        invocation.kind = Kind::usageError;
        invocation.error = QStringLiteral("Usage: quorvel-connect %1")
                               .arg(QString::fromLatin1(found->second.usage));
    } else {
        invocation.kind = Kind::command;
        // Words a command checks itself: wrong ones are a usage error before anything runs.
        try {
            // Both are called for the Error they throw on wrong words; what they return is
            // dropped.
            if (invocation.command == u"route") RouteCommand::parse(invocation.arguments);
            if (invocation.command == u"options") jobOptionWords(invocation.arguments);
        } catch (const Error& e) {
            invocation.kind = Kind::usageError;
            invocation.error = e.message();
        }
    }
    return invocation;
}

QString helpText() {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Quorvel Connect: prints every fax your Quorvel account receives."));
    Options().addTo(parser);
    QString text = parser.helpText();
    text += QStringLiteral("\nCommands (to the running copy; with none running, on the stored "
                           "settings):\n");
    for (const auto& [name, info] : commands())
        text += QStringLiteral("  %1%2\n")
                    .arg(QString::fromLatin1(info.usage), -20)
                    .arg(QString::fromLatin1(info.help));
    // Written out by hand, so a change to the control exit codes has to be repeated here.
    text += QStringLiteral("\nExit codes:\n"
                           "  0  done\n"
                           "  1  failed (the message says why)\n"
                           "  2  wrong arguments\n"
                           "  3  Quorvel Connect is not running (status, and the commands\n"
                           "     that need the running copy)\n"
                           "  4  no such printer (set-printer, route, options)\n");
    return text;
}

// The environment "prod" uses the bare id; any other adds its name, so "app" in "test" becomes
// "app.test". A command reaches a copy only if both derive the same name, since the socket and
// lock paths come from it.
QString instanceName(const QString& appId, const AppEnvironment& environment) {
    return environment.name() == u"prod" ? appId : appId + u'.' + environment.name();
}

int runCommandLine(const Invocation& invocation) {
    // Help, version and usage errors return without starting the event loop; only a command goes
    // on to exec().
    switch (invocation.kind) {
    case Invocation::Kind::help:
        out() << helpText() << Qt::flush;
        return control::ok;
    case Invocation::Kind::version:
        out() << QCoreApplication::applicationName() << ' '
              << QCoreApplication::applicationVersion() << Qt::endl;
        return control::ok;
    case Invocation::Kind::usageError:
        err() << invocation.error << "\nSee: quorvel-connect --help" << Qt::endl;
        return control::usage;
    // The application is not started from here; a caller that passes this kind just gets the usage
    // code.
    case Invocation::Kind::app:
        return control::usage;
    case Invocation::Kind::command:
        break;
    }
    // From inside the loop: a command that ends without waiting must find it there to end.
    QTimer::singleShot(
        0, [invocation] { startDetached(runAndQuit(invocation), QStringLiteral("The command")); });
    // Returns the code that runAndQuit hands to QCoreApplication::exit().
    return QCoreApplication::exec();
}

} // namespace quorvel
