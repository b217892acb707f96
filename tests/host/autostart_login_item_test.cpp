/*
 * Checks a login item that works through a desktop entry in an autostart folder: which status it
 * reads from the entry, what enabling and disabling do to the file, how program paths are quoted,
 * and which settings program a desktop gets. Most cases build a Profile, make an
 * AutostartLoginItem from its settings, change files or settings, and compare the status that
 * runTask brings back. The item's starter callback records into the Profile instead of launching
 * anything, so the Profile has to outlive the item. Two tests send the same questions through a
 * SystemChannelHandler and a PlatformLoginItem joined by an in-memory transport.
 */
#include "autostart_login_item.h"
#include "platform/platform_login_item.h"
#include "platform/system_channel.h"
#include "support/run_task.h"
#include "system_channel_handler.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace quorvel {
// Googletest finds this by argument-dependent lookup, so it has to stand in the namespace of
// LoginItemStatus. Failed comparisons then show the status as text.
void PrintTo(LoginItemStatus status, std::ostream* out) {
    *out << loginItemStatusText(status).toStdString();
}
} // namespace quorvel

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

const QString appId = QStringLiteral("com.quorvel.connect");

// Creates missing parent folders and replaces what the file held. ASSERT_TRUE needs a void
// function and leaves this function alone, so after a failed open the calling test still goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A missing or unreadable file gives the same empty result as an empty one, so a test that cares
// about the difference has to ask for existence separately.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A temporary XDG config home and an installed program to start at login.
struct Profile {
    // Declared first because configHome's initializer and the constructor both build paths from
    // it. Its destructor deletes the folder with everything the test wrote.
    QTemporaryDir root;
    // Only a path: the folder is not created here, so a test can tell whether the item made it.
    QString configHome = root.filePath(QStringLiteral("config"));
    QString program;
    QList<QStringList> started; // programs openSettings started, with their arguments

    // The name may contain folders, such as "bin/quorvel-connect"; writeFile makes them below
    // root. The program is a real file because an entry whose program is gone gets a status of its
    // own.
    explicit Profile(const QString& programName = QStringLiteral("bin/quorvel-connect")) {
        program = root.filePath(programName);
        writeFile(program, "#!/bin/sh\nexit 0\n");
        // A newly written file has no execute permission, and the program has to count as
        // something that can be started.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The returned callback holds a pointer to this Profile, so a Profile must not be moved or
    // destroyed while an item made from these settings can still call it.
    AutostartSettings settings(QStringList desktops = {}) {
        AutostartSettings s;
        s.appId = appId;
        s.appName = text("Quorvel Connect");
        s.program = program;
        s.arguments = {QStringLiteral("--hidden")};
        s.configHome = configHome;
        s.desktops = std::move(desktops);
        // Puts program and arguments into one list, so {"systemsettings", "kcm_autostart"} stands
        // for one start with one argument. Returning true reports the start as successful.
        s.startDetached = [this](const QString& program, const QStringList& arguments) {
            started << (QStringList{program} + arguments);
            return true;
        };
        return s;
    }

    // Worked out here independently of the item, so that comparing it with the item's own
    // entryPath() checks the file name and folder.
    QString entryPath() const {
        return configHome + QStringLiteral("/autostart/") + appId + QStringLiteral(".desktop");
    }
};

LoginItemStatus statusOf(LoginItem& item) {
    return runTask(item.status());
}

} // namespace

TEST(AutostartLoginItem, WithoutAnEntryItIsNotRegistered) {
    Profile profile;
    AutostartLoginItem item(profile.settings());
    EXPECT_EQ(statusOf(item), LoginItemStatus::notRegistered);
    EXPECT_EQ(item.entryPath(), profile.entryPath());
    // Asking created nothing.
    EXPECT_FALSE(QFileInfo::exists(profile.configHome));
}

// Follows one entry from creation to removal, repeating both steps to show that neither depends on
// the state before it.
TEST(AutostartLoginItem, EnablingWritesAnEntryThatStartsTheProgramHiddenAndDisablingRemovesIt) {
    Profile profile;
    AutostartLoginItem item(profile.settings());
    EXPECT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::enabled);
    const QString entry = QString::fromUtf8(readFile(profile.entryPath()));
    const QStringList lines = entry.split(u'\n', Qt::SkipEmptyParts);
    // value(0) gives an empty string when there are no lines, so a missing entry fails the
    // comparison instead of reading past the list. The group header has to come before any key.
    EXPECT_EQ(lines.value(0), text("[Desktop Entry]"));
    // The keys are looked up as whole lines in any position, so their order may change but their
    // spelling and values may not.
    for (const QString& line :
         {text("Type=Application"), text("Name=Quorvel Connect"),
          QStringLiteral("Exec=%1 --hidden").arg(profile.program),
          QStringLiteral("TryExec=%1").arg(profile.program), QStringLiteral("Icon=%1").arg(appId),
          text("X-GNOME-Autostart-enabled=true"), text("X-GNOME-Autostart-Delay=5")})
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << " in\n" << entry.toStdString();
    // No temporary file may be left beside the entry once enabling has finished.
    EXPECT_FALSE(QFileInfo::exists(profile.entryPath() + QStringLiteral(".tmp")));
    EXPECT_EQ(statusOf(item), LoginItemStatus::enabled);

    // Enabling again keeps it so.
    EXPECT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::enabled);

    // Turning it off deletes the file instead of marking it off, which is why the status is
    // notRegistered and not requiresApproval. A second time, with nothing left to delete, gives
    // the same answer.
    EXPECT_EQ(runTask(item.setEnabled(false)), LoginItemStatus::notRegistered);
    EXPECT_FALSE(QFileInfo::exists(profile.entryPath()));
    EXPECT_EQ(runTask(item.setEnabled(false)), LoginItemStatus::notRegistered);
}

TEST(AutostartLoginItem, TheWrittenEntryIsAValidDesktopEntry) {
    if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed";
    Profile profile;
    AutostartLoginItem item(profile.settings());
    ASSERT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::enabled);
    QProcess validate;
    // Joins error output to standard output, so the readAll() in the failure message below shows
    // whatever the validator printed on either.
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {profile.entryPath()});
    // The exit code means something only after the process has ended, so a timeout stops the test
    // here.
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
}

TEST(AutostartLoginItem, AnEntryTheUserTurnedOffRequiresApprovalUntilEnabledAgain) {
    const struct {
        const char* name;
        // Appended at the end of the entry, so it belongs to the last group there. A new group
        // header in front of Hidden=true therefore takes that key out of [Desktop Entry], and the
        // entry still counts as enabled.
        const char* extra;
        LoginItemStatus expected;
    } cases[] = {
        {"Hidden=true", "Hidden=true\n", LoginItemStatus::requiresApproval},
        {"X-GNOME-Autostart-enabled=false", "X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::requiresApproval},
        {"Hidden=false", "Hidden=false\n", LoginItemStatus::enabled},
        {"the off mark in another group", "[Desktop Action x]\nHidden=true\n",
         LoginItemStatus::enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile;
        AutostartLoginItem item(profile.settings());
        ASSERT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::enabled);
        // What the desktop's startup settings do: the entry stays, marked off.
        QByteArray entry = readFile(profile.entryPath());
        // The line written by enabling goes first; otherwise the case that adds
        // X-GNOME-Autostart-enabled=false would leave the key in the group twice with opposite
        // values.
        entry.replace("X-GNOME-Autostart-enabled=true\n", "");
        writeFile(profile.entryPath(), entry + c.extra);
        EXPECT_EQ(statusOf(item), c.expected);

        // Enabling replaces the whole entry and does not just add to it: even the Hidden=true in
        // the foreign group of the last case is gone afterwards.
        EXPECT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::enabled);
        EXPECT_FALSE(readFile(profile.entryPath()).contains("Hidden=true"));
    }
}

TEST(AutostartLoginItem, AnEntryWhoseProgramIsGoneIsNotFound) {
    const struct {
        const char* name;
        // Null means that the item writes its own entry and the program is deleted afterwards; any
        // other text is put in place as the entry itself. In the TryExec case Exec=sh can be
        // found, so the missing TryExec alone decides. In the last case the missing program
        // outweighs the off mark: notFound, not requiresApproval. Bare names such as sh are looked
        // up on PATH.
        const char* entry;
        LoginItemStatus expected;
    } cases[] = {
        {"program removed", nullptr, LoginItemStatus::notFound},
        {"TryExec missing", "[Desktop Entry]\nType=Application\nExec=sh\nTryExec=/nonexistent/x\n",
         LoginItemStatus::notFound},
        {"Exec missing", "[Desktop Entry]\nType=Application\nExec=/nonexistent/x --hidden\n",
         LoginItemStatus::notFound},
        {"no Exec", "[Desktop Entry]\nType=Application\n", LoginItemStatus::notFound},
        {"unterminated quote", "[Desktop Entry]\nType=Application\nExec=\"sh\n",
         LoginItemStatus::notFound},
        {"program on PATH", "[Desktop Entry]\nType=Application\nExec=sh -c true\nTryExec=sh\n",
         LoginItemStatus::enabled},
        {"turned off too", "[Desktop Entry]\nExec=/nonexistent/x\nHidden=true\n",
         LoginItemStatus::notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile;
        AutostartLoginItem item(profile.settings());
        if (c.entry) {
            writeFile(profile.entryPath(), c.entry);
        } else {
            ASSERT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::enabled);
            ASSERT_TRUE(QFile::remove(profile.program));
        }
        EXPECT_EQ(statusOf(item), c.expected);
    }
}

TEST(AutostartLoginItem, AnAutostartFolderThatCannotBeUsedIsUnsupported) {
    {
        SCOPED_TRACE("autostart is a file");
        Profile profile;
        // A plain file where the folder should be leaves no place for the entry. Enabling has to
        // report that and leave the file's content as it was.
        writeFile(profile.configHome + QStringLiteral("/autostart"), "not a folder");
        AutostartLoginItem item(profile.settings());
        EXPECT_EQ(statusOf(item), LoginItemStatus::unsupported);
        EXPECT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::unsupported);
        EXPECT_EQ(readFile(profile.configHome + QStringLiteral("/autostart")), "not a folder");
    }
    {
        SCOPED_TRACE("the entry is a folder");
        Profile profile;
        // Makes a folder at the very path of the entry. Disabling must then answer unsupported
        // too, since claiming notRegistered would hide that something is still there.
        QDir().mkpath(profile.entryPath());
        AutostartLoginItem item(profile.settings());
        EXPECT_EQ(statusOf(item), LoginItemStatus::unsupported);
        EXPECT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::unsupported);
        EXPECT_EQ(runTask(item.setEnabled(false)), LoginItemStatus::unsupported);
    }
    // With an empty config home, appending "/autostart" would point at the root of the file
    // system, and a relative one would depend on the current folder. Both are refused, and the two
    // existence checks show that nothing was created in those places.
    for (const char* configHome : {"", "relative/config"}) {
        SCOPED_TRACE(std::string("config home \"") + configHome + "\"");
        Profile profile;
        AutostartSettings settings = profile.settings();
        settings.configHome = text(configHome);
        AutostartLoginItem item(settings);
        EXPECT_EQ(statusOf(item), LoginItemStatus::unsupported);
        EXPECT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::unsupported);
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/autostart")));
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative")));
    }
}

TEST(AutostartLoginItem, ProgramPathsThatNeedQuotingStartTheSameProgram) {
    // Covers a space, the characters that need a backslash inside quotes, the percent sign that
    // starts a field code, and the semicolon.
    for (const char* name : {"Quorvel Connect/bin/quorvel-connect", "a$b/c`d/e\"f\\g/x",
                             "100%/quorvel-connect", "semi;colon/quorvel-connect"}) {
        SCOPED_TRACE(name);
        Profile profile{text(name)};
        AutostartLoginItem item(profile.settings());
        EXPECT_EQ(runTask(item.setEnabled(true)), LoginItemStatus::enabled);
        const QString entry = QString::fromUtf8(readFile(profile.entryPath()));
        // Matching from the start of the line keeps TryExec= out, and mid(5) drops the five
        // characters of "Exec=".
        QString exec;
        for (const QString& line : entry.split(u'\n'))
            if (line.startsWith(u"Exec=")) exec = line.mid(5);
        // The file's string escapes undone, as a desktop reads it.
        exec.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        // Reading must undo writing. One backslash in the path becomes two by quoting and four by
        // the file's string escapes; the replacement above brings it back to two and execProgram
        // to one. Likewise 100% is written as 100%% and read as 100%.
        EXPECT_EQ(execProgram(exec), profile.program) << exec.toStdString();
    }
}

TEST(AutostartLoginItem, ExecQuotingFollowsTheDesktopEntryRules) {
    EXPECT_EQ(quoteExecArgument(text("/usr/bin/quorvel-connect")),
              text("/usr/bin/quorvel-connect"));
    EXPECT_EQ(quoteExecArgument(text("--hidden")), text("--hidden"));
    EXPECT_EQ(quoteExecArgument(text("/opt/My App/run")), text("\"/opt/My App/run\""));
    // Quotes go around the argument and a backslash before each of the four special characters, so
    // a$b"c`d\e becomes "a\$b\"c\`d\\e".
    EXPECT_EQ(quoteExecArgument(text("a$b\"c`d\\e")), text("\"a\\$b\\\"c\\`d\\\\e\""));
    // A percent sign is doubled but needs no quotes by itself.
    EXPECT_EQ(quoteExecArgument(text("100%")), text("100%%"));
    // Leading spaces are skipped, the closing quote ends the program, and what follows is ignored.
    EXPECT_EQ(execProgram(text("  \"/opt/My App/run\" --hidden")), text("/opt/My App/run"));
    EXPECT_EQ(execProgram(text("/usr/bin/x %u")), text("/usr/bin/x"));
    EXPECT_EQ(execProgram(text("")), QString());
}

TEST(AutostartLoginItem, OpenSettingsStartsTheDesktopsStartupSettingsWhereThereAreAny) {
    const struct {
        // Names as in a desktop's list, more than one allowed. The list {"Unity", "kde"} shows
        // that later names are tried too and that case does not matter; GNOME and an empty list
        // start nothing.
        QStringList desktops;
        QList<QStringList> expected;
    } cases[] = {
        {{text("KDE")}, {{text("systemsettings"), text("kcm_autostart")}}},
        {{text("XFCE")}, {{text("xfce4-session-settings")}}},
        {{text("X-Cinnamon")}, {{text("cinnamon-settings"), text("startup")}}},
        {{text("MATE")}, {{text("mate-session-properties")}}},
        {{text("ubuntu"), text("GNOME")}, {}},
        {{text("GNOME-Flashback"), text("GNOME")}, {}},
        {{text("Unity"), text("kde")}, {{text("systemsettings"), text("kcm_autostart")}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktops.join(u':').toStdString());
        Profile profile;
        AutostartLoginItem item(profile.settings(c.desktops));
        runTask(item.openSettings());
        EXPECT_EQ(profile.started, c.expected);
    }
}

TEST(AutostartLoginItem, TheLibraryReadsAndSetsItThroughTheSystemChannel) {
    Profile profile;
    MessageTransport transport;
    SystemChannelHandler handler(text("Quorvel Connect"),
                                 std::make_shared<AutostartLoginItem>(profile.settings()), {});
    // The host end has to be answering before the library end asks its first question.
    handler.open(systemChannel(transport.hostEnd()));
    PlatformLoginItem library(systemChannel(transport.libraryEnd()));

    EXPECT_EQ(runTask(library.status()), LoginItemStatus::notRegistered);
    EXPECT_EQ(runTask(library.setEnabled(true)), LoginItemStatus::enabled);
    EXPECT_TRUE(QFileInfo::exists(profile.entryPath()));
    // Changes the entry behind the item's back. The next status has to come from the file, not
    // from what enabling returned before.
    writeFile(profile.entryPath(), readFile(profile.entryPath()) + "Hidden=true\n");
    EXPECT_EQ(runTask(library.status()), LoginItemStatus::requiresApproval);
    // Disabling also removes an entry that is already marked off, so the answer is notRegistered
    // and no longer requiresApproval.
    EXPECT_EQ(runTask(library.setEnabled(false)), LoginItemStatus::notRegistered);
}

// The window offers to open the startup applications only where something will open them: a
// desktop with such settings, whose program is installed. Asked as the library asks, over the
// system channel.
TEST(AutostartLoginItem, SaysWhetherTheStartupSettingsCanBeOpenedHere) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    writeFile(bin.filePath(text("xfce4-session-settings")), "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(bin.filePath(text("xfce4-session-settings")),
                          QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // Replaces PATH instead of extending it, so settings programs installed on the test machine
    // cannot be found. Of the programs asked for here, just the XFCE one exists.
    qputenv("PATH", QFile::encodeName(bin.path()));
    const struct {
        QStringList desktops;
        bool canOpen;
    } cases[] = {
        {{text("XFCE")}, true},
        {{text("KDE")}, false}, // systemsettings is not installed
        {{text("ubuntu"), text("GNOME")}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktops.join(u':').toStdString());
        Profile profile;
        MessageTransport transport;
        SystemChannelHandler handler(
            text("Quorvel Connect"),
            std::make_shared<AutostartLoginItem>(profile.settings(c.desktops)), {});
        handler.open(systemChannel(transport.hostEnd()));
        PlatformLoginItem library(systemChannel(transport.libraryEnd()));
        EXPECT_EQ(runTask(library.canOpenSettings()), c.canOpen);
    }
    // The environment belongs to the whole process, so later tests that look up programs such as
    // sh need the old value back.
    qputenv("PATH", path);
}

TEST(AutostartLoginItem, ForTheCurrentUserItStartsThisProgramHiddenFromXdgConfigHome) {
    const AutostartSettings settings =
        AutostartSettings::forCurrentUser(appId, text("Quorvel Connect"));
    EXPECT_EQ(settings.program, QCoreApplication::applicationFilePath());
    EXPECT_EQ(settings.arguments, QStringList{text("--hidden")});
    EXPECT_EQ(settings.configHome, qEnvironmentVariable("XDG_CONFIG_HOME"));
    // Checks that a starter is set without calling it, since a call would launch a real process.
    EXPECT_TRUE(settings.startDetached);
}
