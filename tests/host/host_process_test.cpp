#include "host_process.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

using namespace quorvel;

namespace {

// Quits counted; the first call installs the handlers, once for the whole process.
int& quits() {
    static int count = [] {
        quitOnSignals([] { ++quits(); });
        return 0;
    }();
    return count;
}

} // namespace

// Nothing reads the pipe while the burst runs, so it fills after a few hundred signals; a
// handler that waited for room would never return.
TEST(QuitOnSignals, ABurstOfSignalsNeverBlocksAndQuitsOnce) {
    const int before = quits();
    // Ends the test run instead of hanging it, should a handler block.
    ::alarm(120);
    for (int i = 0; i < 20000; ++i)
        ::raise(SIGHUP);
    ::alarm(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return quits() > before; }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(quits(), before + 1) << "the burst is one request to quit";
}

TEST(QuitOnSignals, EachSignalAfterABurstStillQuits) {
    const int start = quits();
    for (int i = 0; i < 5000; ++i)
        ::raise(SIGTERM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits() > start; }, 10000));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const int before = quits();
        ::raise(signal);
        EXPECT_TRUE(QTest::qWaitFor([&] { return quits() == before + 1; }, 10000));
    }
}

// The process holds the account's tokens: a crash must leave no core file with them, and the
// user's other programs may not read its memory.
TEST(HostProcess, IsKeptOutOfCoreDumps) {
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1) << "a test process starts dumpable";
    keepOutOfCoreDumps();
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}
