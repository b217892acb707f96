/*
 * Passes callables to runOffLoop and drives the resulting tasks with runTask. The work has to run
 * on another thread, while its value or exception comes out in the thread that waits.
 */
#include "common/error.h"
#include "common/off_loop.h"
#include "support/run_task.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;
using quorvel::test::runTask;

TEST(RunOffLoop, ResultsComeBackOnTheLoopFromAnotherThread) {
    QThread* const loop = QThread::currentThread();
    QThread* worker = nullptr;
    const int value = runTask(runOffLoop([&worker] {
        worker = QThread::currentThread();
        return 42;
    }));
    EXPECT_EQ(value, 42);
    EXPECT_NE(worker, loop);
    EXPECT_EQ(QThread::currentThread(), loop);
}

TEST(RunOffLoop, ExceptionsKeepTheirType) {
    EXPECT_THROW(
        runTask(runOffLoop([]() -> int { throw MalformedDataError(QStringLiteral("x")); })),
        MalformedDataError);
    // This callable returns void, so there is no value to carry back, yet its exception must still
    // surface.
    EXPECT_THROW(runTask(runOffLoop([] { throw Error(QStringLiteral("void work")); })), Error);
}

TEST(RunOffLoop, MoveOnlyResultsAndOwnPools) {
    // Declared before the task is made, so the pool outlives the work queued on it.
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    const std::unique_ptr<int> result =
        runTask(runOffLoop([] { return std::make_unique<int>(7); }, &pool));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 7);
}

// Work that is done before its caller gets to wait: the caller still resumes once, later.
TEST(RunOffLoop, InstantWorkMeetsItsCallerWaiting) {
    // Whether the work finishes before the caller waits can differ from round to round, hence the
    // repetition.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(runTask(runOffLoop([i] { return i; })), i);
}
