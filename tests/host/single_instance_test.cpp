#include "single_instance.h"
#include "support/files.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace quorvel;
using Claim = SingleInstance::Claim;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

const QString appId = QStringLiteral("com.quorvel.connect");

// Another launch of the program, in its own process.
class Launch {
public:
    explicit Launch(const QString& runtimeDir) {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral(QUORVEL_PROBE), {appId, runtimeDir});
    }
    ~Launch() {
        _process.kill();
        _process.waitForFinished(5000);
    }

    // The next line it prints.
    QString nextLine() {
        while (!_process.canReadLine())
            if (!_process.waitForReadyRead(10000)) return {};
        return QString::fromUtf8(_process.readLine()).trimmed();
    }
    bool exited() { return _process.waitForFinished(10000) && _process.exitCode() == 0; }
    void crash() {
        _process.kill();
        _process.waitForFinished(5000);
    }

private:
    QProcess _process;
};

// What a lock file may hold besides a running copy's own lines.
struct LockText {
    const char* name;
    QByteArray text;
    bool unreadable = false;
};

std::vector<LockText> lockTexts() {
    // A copy that has ended: its pid now names no process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return {
        {"empty", ""},
        {"garbage", "\x01\xffnot a lock file\n\n"},
        {"cut off", "12"},
        {"a copy that died", QByteArray::number(child) + "\nsingle_instance_probe\n" +
                                 QSysInfo::machineHostName().toUtf8() + "\n"},
        {"unreadable", "", true},
    };
}

} // namespace

TEST(SingleInstance, ASecondLaunchRaisesTheFirstAndExits) {
    QTemporaryDir runtime;
    SingleInstance first(appId, runtime.path());
    ASSERT_EQ(first.claim(), Claim::primary);
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        Launch second(runtime.path());
        EXPECT_EQ(second.nextLine(), text("secondary"));
        EXPECT_TRUE(second.exited());
        EXPECT_TRUE(QTest::qWaitFor([&] { return raised.size() == launch; }, 10000));
    }
    EXPECT_EQ(first.lockPath(), runtime.path() + QStringLiteral("/com.quorvel.connect.lock"));
    EXPECT_EQ(first.socketPath(), runtime.path() + QStringLiteral("/com.quorvel.connect.socket"));
}

TEST(SingleInstance, ALaunchWhileAnotherRunsIsSecondaryAndAsksItToRaise) {
    QTemporaryDir runtime;
    Launch running(runtime.path());
    ASSERT_EQ(running.nextLine(), text("primary"));

    SingleInstance later(appId, runtime.path());
    EXPECT_EQ(later.claim(), Claim::secondary);
    EXPECT_EQ(running.nextLine(), text("raise"));
}

TEST(SingleInstance, TheLockOfACopyThatDiedIsTakenOver) {
    QTemporaryDir runtime;
    {
        Launch crashed(runtime.path());
        ASSERT_EQ(crashed.nextLine(), text("primary"));
        crashed.crash();
    }
    // Its lock file and socket are still there.
    ASSERT_TRUE(QFileInfo::exists(runtime.filePath(QStringLiteral("com.quorvel.connect.lock"))));

    SingleInstance next(appId, runtime.path());
    ASSERT_EQ(next.claim(), Claim::primary);
    QSignalSpy raised(&next, &SingleInstance::raiseRequested);
    Launch later(runtime.path());
    EXPECT_EQ(later.nextLine(), text("secondary"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return raised.size() == 1; }, 10000));
}

TEST(SingleInstance, AfterTheFirstCopyEndsTheNextLaunchIsTheFirst) {
    QTemporaryDir runtime;
    {
        SingleInstance first(appId, runtime.path());
        ASSERT_EQ(first.claim(), Claim::primary);
    }
    Launch next(runtime.path());
    EXPECT_EQ(next.nextLine(), text("primary"));
}

TEST(SingleInstance, WithoutAUsableRuntimeFolderNothingIsGuaranteed) {
    QTemporaryDir dir;
    for (const QString& runtimeDir :
         {QString(), QStringLiteral("relative"), dir.filePath(QStringLiteral("missing"))}) {
        SCOPED_TRACE(runtimeDir.toStdString());
        SingleInstance instance(appId, runtimeDir);
        EXPECT_EQ(instance.claim(), Claim::unavailable);
    }
    EXPECT_EQ(SingleInstance::defaultRuntimeDir(), qEnvironmentVariable("XDG_RUNTIME_DIR"));
}

// A crash or a full disk while the lock was written leaves a file that names no copy; kept as
// taken, it would stop every later start with "already running".
TEST(SingleInstance, ALockFileThatNamesNoRunningCopyIsTakenOver) {
    for (const LockText& lock : lockTexts()) {
        SCOPED_TRACE(lock.name);
        QTemporaryDir runtime;
        const QString path = runtime.filePath(QStringLiteral("com.quorvel.connect.lock"));
        test::writePlain(path, lock.text);
        SingleInstance next(appId, runtime.path());
        if (lock.unreadable) {
            ASSERT_TRUE(QFile::setPermissions(path, {}));
            // Root reads any file: the claim is made as a user whose runtime folder it is.
            if (::geteuid() == 0) {
                for (const QString& owned : {runtime.path(), path})
                    ASSERT_EQ(::chown(QFile::encodeName(owned).constData(), test::unprivilegedId,
                                      test::unprivilegedId),
                              0);
            }
            const test::Unprivileged user;
            ASSERT_EQ(next.claim(), Claim::primary);
        } else {
            ASSERT_EQ(next.claim(), Claim::primary);
        }

        // It holds the lock as any first copy does.
        QSignalSpy raised(&next, &SingleInstance::raiseRequested);
        Launch later(runtime.path());
        EXPECT_EQ(later.nextLine(), text("secondary"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return raised.size() == 1; }, 10000));
    }
}

// The same texts in the file of a copy that runs: it keeps the lock.
TEST(SingleInstance, ARunningCopyKeepsItsLockWhateverItsFileHolds) {
    for (const LockText& lock : lockTexts()) {
        if (lock.unreadable) continue; // the running copy's own file, readable to its user
        SCOPED_TRACE(lock.name);
        QTemporaryDir runtime;
        Launch running(runtime.path());
        ASSERT_EQ(running.nextLine(), text("primary"));
        test::writePlain(runtime.filePath(QStringLiteral("com.quorvel.connect.lock")), lock.text);

        SingleInstance later(appId, runtime.path());
        EXPECT_EQ(later.claim(), Claim::secondary);
        EXPECT_EQ(running.nextLine(), text("raise"));
    }
}
