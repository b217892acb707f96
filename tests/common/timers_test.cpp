#include "common/timers.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

using namespace quorvel;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// What Qt may round a precise timer by.
constexpr nanoseconds tolerance = 1ms;

// Delays that end at different fractions of a second, so that a timer rounded toward a
// round time shows for some of them.
const milliseconds delays[] = {1030ms, 1270ms, 1490ms, 1730ms, 2110ms, 2380ms};

} // namespace

TEST(QtTimers, AOneShotTimerNeverFiresBeforeItsDelay) {
    QtTimers timers;
    QElapsedTimer clock;
    clock.start();
    std::vector<nanoseconds> firedAt(std::size(delays), -1ns);
    std::vector<std::unique_ptr<ArmedTimer>> armed;
    for (size_t i = 0; i < std::size(delays); ++i)
        armed.push_back(
            timers.once(delays[i], [&, i] { firedAt[i] = nanoseconds(clock.nsecsElapsed()); }));

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::none_of(firedAt.begin(), firedAt.end(), [](auto t) { return t < 0ns; });
        },
        30000));
    for (size_t i = 0; i < std::size(delays); ++i)
        EXPECT_GE(firedAt[i], delays[i] - tolerance) << delays[i].count() << " ms";
}

TEST(QtTimers, APeriodicTimerNeverTicksAhead) {
    QtTimers timers;
    QElapsedTimer clock;
    clock.start();
    constexpr milliseconds interval = 730ms;
    std::vector<nanoseconds> ticks;
    const auto armed =
        timers.every(interval, [&] { ticks.push_back(nanoseconds(clock.nsecsElapsed())); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.size() >= 3; }, 30000));
    for (size_t n = 0; n < ticks.size(); ++n)
        EXPECT_GE(ticks[n], interval * int(n + 1) - tolerance) << "tick " << n + 1;
}
