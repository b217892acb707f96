#include "single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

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
