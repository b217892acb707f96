/*
 * Turns start at login on and off by writing or removing one desktop entry, and tells its state by
 * reading that file back. setEnabled passes the path and text to setEntry, which ends in the same
 * statusAt and readStatus steps that status uses, so the answer tells what is on disk and not what
 * was asked for. Writing quotes each argument and then escapes the whole string; reading undoes
 * the two layers in reverse, unescapeString first and execProgram second. The settings program is
 * chosen separately, from the desktop names.
 */
#include "autostart_login_item.h"

#include "common/atomic_file.h"
#include "common/off_loop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel {

namespace {

// The keys of a desktop entry's main group, with string escapes resolved.
using EntryKeys = QHash<QString, QString>;

// Takes each backslash together with the character after it, so an escaped backslash followed by n
// gives a backslash and an n, not a line break. An unknown escape keeps its character and loses
// the backslash; a single backslash at the very end stays.
QString unescapeString(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        if (next == u's')
            out += u' ';
        else if (next == u'n')
            out += u'\n';
        else if (next == u't')
            out += u'\t';
        else if (next == u'r')
            out += u'\r';
        else
            out += next;
    }
    return out;
}

// Backslashes must be doubled first: done later, that step would also double the ones just added
// for line breaks and tabs.
QString escapeString(QString value) {
    return value.replace(u'\\', QStringLiteral("\\\\"))
        .replace(u'\n', QStringLiteral("\\n"))
        .replace(u'\t', QStringLiteral("\\t"))
        .replace(u'\r', QStringLiteral("\\r"));
}

// Keys of other groups are skipped, and a key that comes twice keeps its last value.
EntryKeys parseEntry(const QByteArray& bytes) {
    EntryKeys keys;
    bool inMainGroup = false;
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            inMainGroup = line == u"[Desktop Entry]";
            continue;
        }
        // Skips lines without an equals sign and lines with nothing before it.
        const qsizetype eq = line.indexOf(u'=');
        if (!inMainGroup || eq <= 0) continue;
        // Trimmed before unescaping, so a space written as \s at either end of a value survives.
        keys.insert(line.left(eq).trimmed(), unescapeString(line.mid(eq + 1).trimmed()));
    }
    return keys;
}

// A missing key reads as empty text, so isTrue and isFalse are both false for it. Case counts:
// "True" is not true.
bool isTrue(const EntryKeys& keys, const QString& key) {
    return keys.value(key).trimmed() == u"true";
}

bool isFalse(const EntryKeys& keys, const QString& key) {
    return keys.value(key).trimmed() == u"false";
}

// Whether `program` (absolute, or looked up in PATH as the desktop would) can be started.
bool programExists(const QString& program) {
    if (program.isEmpty()) return false;
    if (QDir::isAbsolutePath(program)) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// Whether the autostart folder can be placed at all: XDG wants an absolute config home.
bool usableConfigHome(const QString& configHome) {
    return !configHome.isEmpty() && QDir::isAbsolutePath(configHome);
}

// Runs off the event loop.
LoginItemStatus readStatus(const QString& path) {
    const QFileInfo folder(QFileInfo(path).path());
    if (folder.exists() && !folder.isDir()) return LoginItemStatus::unsupported;
    const QFileInfo info(path);
    // exists() follows links, so a dangling link needs the second test. It then fails to open
    // below and reads as unsupported, not as an absent entry.
    if (!info.exists() && !info.isSymLink()) return LoginItemStatus::notRegistered;
    QFile file(path);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) return LoginItemStatus::unsupported;
    const EntryKeys keys = parseEntry(file.readAll());
    const QString tryExec = keys.value(QStringLiteral("TryExec"));
    // Tested before the off marks, so an entry that is both turned off and missing its program
    // reads as notFound. An absent Exec gives an empty program, which does not exist either; an
    // absent TryExec is no obstacle.
    if (!programExists(execProgram(keys.value(QStringLiteral("Exec")))) ||
        (!tryExec.isEmpty() && !programExists(tryExec)))
        return LoginItemStatus::notFound;
    if (isTrue(keys, QStringLiteral("Hidden")) ||
        isFalse(keys, QStringLiteral("X-GNOME-Autostart-enabled")))
        return LoginItemStatus::requiresApproval;
    return LoginItemStatus::enabled;
}

// The strings are taken by value because the coroutine may still be suspended when the caller's
// own are gone.
QCoro::Task<LoginItemStatus> statusAt(QString configHome, QString path) {
    if (!usableConfigHome(configHome)) co_return LoginItemStatus::unsupported;
    co_return co_await runOffLoop([path] { return readStatus(path); });
}

// The startup-applications settings of the first desktop in `desktops` that has them.
std::optional<std::pair<QString, QStringList>> startupSettings(const QStringList& desktops) {
    for (const QString& desktop : desktops) {
        // Compared in upper case, so "X-Cinnamon" matches. The list's order decides when several
        // names would match.
        const QString name = desktop.trimmed().toUpper();
        if (name == u"KDE")
            return std::pair(QStringLiteral("systemsettings"),
                             QStringList{QStringLiteral("kcm_autostart")});
        if (name == u"XFCE")
            return std::pair(QStringLiteral("xfce4-session-settings"), QStringList());
        if (name == u"X-CINNAMON" || name == u"CINNAMON")
            return std::pair(QStringLiteral("cinnamon-settings"),
                             QStringList{QStringLiteral("startup")});
        if (name == u"MATE")
            return std::pair(QStringLiteral("mate-session-properties"), QStringList());
    }
    return std::nullopt;
}

// Writes `text` as the entry at `path`, or removes the entry when there is none.
QCoro::Task<LoginItemStatus> setEntry(QString configHome, QString path,
                                      std::optional<QByteArray> text) {
    if (!usableConfigHome(configHome)) co_return LoginItemStatus::unsupported;
    try {
        if (text)
            co_await writeFileAtomically(path, *text);
        else
            co_await runOffLoop([path] { QFile::remove(path); });
    } catch (const std::exception&) {
        // What happened is told by the status read below.
    }
    // Read after a failure too: if a removal did not work, the entry is still found and its real
    // state is returned.
    co_return co_await statusAt(configHome, path);
}

} // namespace

// Gives an argument that execProgram can turn back into the original. "/opt/my app" comes back
// inside double quotes, "/opt/app" unchanged, and an empty argument as a pair of quotes, since it
// would otherwise vanish from the command line.
QString quoteExecArgument(const QString& argument) {
    QString text = argument;
    // A single percent sign starts a field code in an Exec key, so "50%" becomes "50%%". This
    // applies whether or not quotes are needed.
    text.replace(u'%', QStringLiteral("%%"));
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    const bool needsQuotes = text.isEmpty() || std::any_of(text.cbegin(), text.cend(), [](QChar c) {
                                 return reserved.contains(c);
                             });
    if (!needsQuotes) return text;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        // Only these four are escaped inside the quotes. The backslash added here is doubled later
        // by escapeString: a$b is "a\$b" after this function and "a\\$b" in the file.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// Expects the value with its string escapes already resolved, as parseEntry leaves it. A quoted
// program ends at the first quote that has no backslash before it, an unquoted one at the first
// space; the arguments after it are ignored.
QString execProgram(const QString& exec) {
    qsizetype i = 0;
    while (i < exec.size() && exec.at(i).isSpace())
        ++i;
    QString program;
    if (i < exec.size() && exec.at(i) == u'"') {
        for (++i; i < exec.size() && exec.at(i) != u'"'; ++i) {
            if (exec.at(i) == u'\\' && i + 1 < exec.size()) ++i;
            program += exec.at(i);
        }
        if (i == exec.size()) return {}; // unterminated quote: the entry is broken
    } else {
        for (; i < exec.size() && !exec.at(i).isSpace(); ++i)
            program += exec.at(i);
    }
    // Undoes the doubling done by quoteExecArgument; without it a program with a percent sign in
    // its path would be looked up under the wrong name.
    return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

// Needs the QCoreApplication to exist already, as the program's path is asked of it.
AutostartSettings AutostartSettings::forCurrentUser(QString appId, QString appName) {
    AutostartSettings settings;
    settings.appId = std::move(appId);
    settings.appName = std::move(appName);
    settings.program = QCoreApplication::applicationFilePath();
    settings.arguments = {QStringLiteral("--hidden")};
    settings.configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // An unset variable gives an empty list, for which startupSettings finds nothing.
    settings.desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
    settings.startDetached = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments);
    };
    return settings;
}

AutostartLoginItem::AutostartLoginItem(AutostartSettings settings)
    : _settings(std::move(settings)) {}

QString AutostartLoginItem::entryPath() const {
    return _settings.configHome + QStringLiteral("/autostart/") + _settings.appId +
           QStringLiteral(".desktop");
}

QByteArray AutostartLoginItem::entryText() const {
    // Each part is quoted before the join, so the spaces put between parts stay the only unquoted
    // ones.
    QStringList command{quoteExecArgument(_settings.program)};
    for (const QString& argument : _settings.arguments)
        command << quoteExecArgument(argument);
    // All four values go into a single arg call, which fills the places in one pass; chained calls
    // would also replace a "%1" that happened to stand in a name or path. TryExec takes the plain
    // path without Exec quoting, because it holds one program and no command line.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Exec=%2\n"
                                        "TryExec=%3\n"
                                        "Icon=%4\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n"
                                        "X-GNOME-Autostart-Delay=5\n")
                             .arg(escapeString(_settings.appName), escapeString(command.join(u' ')),
                                  escapeString(_settings.program), escapeString(_settings.appId));
    return text.toUtf8();
}

QCoro::Task<LoginItemStatus> AutostartLoginItem::status() {
    return statusAt(_settings.configHome, entryPath());
}

// Turning on writes a fresh text without a Hidden key and with the GNOME key set to true, so
// readStatus then gives enabled if the program exists.
QCoro::Task<LoginItemStatus> AutostartLoginItem::setEnabled(bool enabled) {
    // Everything the work needs is copied first: this object may go while it waits.
    return setEntry(_settings.configHome, entryPath(),
                    enabled ? std::optional(entryText()) : std::nullopt);
}

QCoro::Task<bool> AutostartLoginItem::canOpenSettings() {
    const auto settings = startupSettings(_settings.desktops);
    // An empty startDetached means nothing can be launched, so the answer is no even on a desktop
    // with known settings.
    if (!settings || !_settings.startDetached) co_return false;
    // Copied for the lambda, which runs off the event loop and so must not reach into this object.
    const QString program = settings->first;
    co_return co_await runOffLoop([program] { return programExists(program); });
}

QCoro::Task<> AutostartLoginItem::openSettings() {
    if (const auto settings = startupSettings(_settings.desktops);
        settings && _settings.startDetached)
        _settings.startDetached(settings->first, settings->second);
    co_return;
}

} // namespace quorvel
