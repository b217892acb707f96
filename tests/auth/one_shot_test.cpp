/*
 * Checks that a OneShot settles once and hands that first value or error to coroutines, listeners
 * and a forwarded target, and that race() ends with whichever comes first, its operation or the
 * stop signal. Waiting coroutines are started by awaitValue and later driven to their end by
 * runTask, so a test can settle the shot in between. The race tests keep only a weak_ptr to the
 * result; once it expires, no coroutine frame or listener owns the result any more.
 */
#include "auth/one_shot.h"
#include "support/run_task.h"

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace quorvel;
using quorvel::test::runTask;

namespace {

// Takes the shot by value: the copy shares its outcome with the test's own shot. A QCoro task runs
// at once up to its first suspension, so the waiter is already registered when this returns. The
// counter rises only after a value arrives, not when co_await throws.
QCoro::Task<int> awaitValue(OneShot<int> shot, int* resumed) {
    const int value = co_await shot;
    ++*resumed;
    co_return value;
}

} // namespace

TEST(OneShot, EveryWaiterGetsTheFirstOutcomeOnTheNextLoopTurn) {
    OneShot<int> shot;
    int resumed = 0;
    auto a = awaitValue(shot, &resumed);
    auto b = awaitValue(shot, &resumed);
    EXPECT_TRUE(shot.complete(7));
    EXPECT_FALSE(shot.complete(8));
    EXPECT_FALSE(shot.fail(std::make_exception_ptr(std::runtime_error("late"))));
    // Waiters do not run inside complete(): the completer finishes its step first.
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(runTask(std::move(a)), 7);
    EXPECT_EQ(runTask(std::move(b)), 7);
    // A waiter that comes after the outcome gets it at once.
    EXPECT_EQ(runTask(awaitValue(shot, &resumed)), 7);
}

TEST(OneShot, AFailureReachesEveryWaiter) {
    OneShot<int> shot;
    int resumed = 0;
    auto a = awaitValue(shot, &resumed);
    shot.fail(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_THROW(runTask(std::move(a)), std::runtime_error);
    EXPECT_THROW(runTask(awaitValue(shot, &resumed)), std::runtime_error);
}

TEST(OneShot, ListenersAndForwarding) {
    OneShot<void> signal;
    int heard = 0;
    signal.onDone([&heard] { ++heard; });
    EXPECT_EQ(heard, 0);
    signal.complete();
    EXPECT_EQ(heard, 1);
    signal.onDone([&heard] { ++heard; }); // already done: at once
    EXPECT_EQ(heard, 2);

    OneShot<int> source, target;
    source.forwardTo(target);
    source.complete(3);
    EXPECT_TRUE(target.isDone());
    int resumed = 0;
    EXPECT_EQ(runTask(awaitValue(target, &resumed)), 3);
}

namespace {

QCoro::Task<std::shared_ptr<int>> later(std::shared_ptr<int> value) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_return value;
}

} // namespace

TEST(Race, YieldsTheResultAndLeavesNothingOnTheStopSignal) {
    OneShot<void> stop;
    auto value = std::make_shared<int>(7);
    const std::weak_ptr<int> weak = value;
    {
        const auto result = runTask(race(later(std::move(value)), stop,
                                         std::make_exception_ptr(std::runtime_error("stopped"))));
        EXPECT_EQ(*result, 7);
    }
    // The stop signal lives on (a sign-in's cancel does) but holds nothing of the result.
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(stop.isDone());
}

TEST(Race, TheStopSignalWinsAndTheOperationGoesOnUnobserved) {
    OneShot<void> stop;
    auto value = std::make_shared<int>(7);
    const std::weak_ptr<int> weak = value;
    // The operation has already begun its 10 ms sleep here, so completing the signal next beats
    // it.
    auto racing =
        race(later(std::move(value)), stop, std::make_exception_ptr(std::runtime_error("stopped")));
    stop.complete();
    EXPECT_THROW(runTask(std::move(racing)), std::runtime_error);
    // Once the operation ends, its unobserved result is dropped too.
    runTask(QCoro::sleepFor(std::chrono::milliseconds(50)));
    EXPECT_TRUE(weak.expired());
}

TEST(OneShot, ARemovedListenerNeverRunsAndIsReleased) {
    OneShot<void> signal;
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> weak = held;
    int heard = 0;
    const auto id = signal.onDone([held = std::move(held), &heard] { ++heard; });
    // Adding 10 instead of 1 tells the listeners apart: 11 would mean that the removed one ran
    // too.
    signal.onDone([&heard] { heard += 10; });
    signal.removeListener(id);
    EXPECT_TRUE(weak.expired());
    signal.complete();
    EXPECT_EQ(heard, 10);
}
