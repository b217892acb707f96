/*
 * Checks the test helpers themselves: runTask must return a value, rethrow an exception and stop
 * at its limit, and FakeClock must stand still until advanced.
 */
#include "fake_clock.h"
#include "run_task.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> answerLater()
{
    QTimer timer;
    // The task suspends here, so runTask finds it unfinished and has to run its event loop.
    timer.setSingleShot(true);
    timer.start(1ms);
    co_await timer;
    co_return 42;
}

QCoro::Task<> failLater()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1ms);
    co_await timer;
    throw std::logic_error("boom");
}

QCoro::Task<> never()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1h);
    co_await timer;
}

} // namespace

TEST(RunTask, ReturnsValueRethrowsAndGivesUp)
{
    EXPECT_EQ(runTask(answerLater()), 42);
    EXPECT_THROW(runTask(failLater()), std::logic_error);
    // The timer needs an hour, so the 20 ms limit ends the wait.
    EXPECT_THROW(runTask(never(), 20ms), std::runtime_error);
}

TEST(FakeClock, MovesOnlyWhenTold)
{
    FakeClock clock(Instant{1000us});
    EXPECT_EQ(clock.now(), Instant{1000us});
    clock.advance(5us);
    EXPECT_EQ(clock.now(), Instant{1005us});
}
