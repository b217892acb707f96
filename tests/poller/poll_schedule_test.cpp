/*
 * Pins down two decisions of PollSchedule: how long to wait before the next poll, and whether the
 * inbox must be listed in full again. The tests build a schedule at t0, change it through its
 * handlers or public fields, then ask about a chosen instant. Instants are passed in as offsets
 * from t0, so hours go by without waiting.
 */
#include "poller/poll_schedule.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + std::chrono::hours(24 * 20000);

TEST(PollScheduleTest, IntervalFollowsStateAndIdleness) {
    struct Case {
        const char* name;
        Micros sinceActivity;
        bool locked, asleep, hasPrinter, paused, signedIn;
        std::optional<std::chrono::seconds> expected;
    };
    // Empty means there is no next poll at all, as opposed to a slow one.
    const std::optional<std::chrono::seconds> off;
    // The idle limit is inclusive: 1'799'999'999 us, one short of 30 min, still gives 30 s, while
    // 30 min gives 120 s. A negative idle time counts as recent activity.
    const Case cases[] = {
        {"fresh", 0us, false, false, true, false, true, 30s},
        {"29 min 59 s", 29min + 59s, false, false, true, false, true, 30s},
        {"one microsecond short of idle", 1'799'999'999us, false, false, true, false, true, 30s},
        {"exactly 30 min", 30min, false, false, true, false, true, 120s},
        {"locked", 0us, true, false, true, false, true, 120s},
        {"asleep", 0us, false, true, true, false, true, 120s},
        {"paused", 0us, false, false, true, true, true, off},
        {"signed out", 0us, false, false, true, false, false, off},
        {"no printer", 0us, false, false, false, false, true, off},
        {"paused and signed out while locked", 0us, true, false, true, true, false, off},
        {"clock set back", -1h, false, false, true, false, true, 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollSchedule s(t0);
        // Setting the flags directly leaves lastActivity at t0, so sinceActivity is exactly the
        // idle time being tested.
        s.locked = c.locked;
        s.asleep = c.asleep;
        EXPECT_EQ(s.nextInterval(t0 + c.sinceActivity, c.hasPrinter, c.paused, c.signedIn),
                  c.expected);
    }
}

TEST(PollScheduleTest, FullListingIsReusedOnlyForTheSameCountWithinFiveMinutes) {
    PollSchedule s(t0);
    EXPECT_TRUE(s.needsFullList(t0, 0)); // never listed
    s.recordFullList(t0, 3);
    struct Case {
        Micros age;
        std::int64_t count;
        bool expected;
    };
    // A listing expires at five minutes sharp: 299'999'999 us is still reused, 5min is not. A
    // count of 4 or 2 against the recorded 3 forces a new listing at any age.
    const Case cases[] = {
        {0us, 3, false}, {4min + 59s, 3, false}, {299'999'999us, 3, false},
        {5min, 3, true}, {1min, 4, true},        {1min, 2, true},
        {-1s, 3, true}, // clock set back: do not trust the old listing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.age.count() << "us count " << c.count);
        EXPECT_EQ(s.needsFullList(t0 + c.age, c.count), c.expected);
    }
}

TEST(PollScheduleTest, ResetAndRequestForgetTheListing) {
    PollSchedule s(t0);
    s.recordFullList(t0, 3);
    s.requestFullList();
    // One second old with the same count would be reused, so the request alone makes this true.
    EXPECT_TRUE(s.needsFullList(t0 + 1s, 3));
    EXPECT_EQ(s.lastUnreadCount, 3); // kept

    // Recorded again because the request already dropped the listing; otherwise the reset would
    // have nothing to forget.
    s.recordFullList(t0, 3);
    s.resetInbox(t0 + 40min);
    EXPECT_TRUE(s.needsFullList(t0 + 40min, 3));
    EXPECT_FALSE(s.lastUnreadCount);
    EXPECT_FALSE(s.lastFullListAt);
    EXPECT_EQ(s.lastActivity, t0 + 40min);
    // Counted from t0 this would be 41 min idle and 120 s; 30 s shows that the reset renewed the
    // activity.
    EXPECT_EQ(s.nextInterval(t0 + 41min, true, false, true), 30s);
}

TEST(PollScheduleTest, SleepAndLockSlowPollingUntilWakeAndUnlockRenewActivity) {
    PollSchedule s(t0);
    s.onLock();
    EXPECT_EQ(s.nextInterval(t0 + 1min, true, false, true), 120s);
    s.onUnlock(t0 + 45min);
    EXPECT_FALSE(s.locked);
    EXPECT_EQ(s.lastActivity, t0 + 45min);
    // 46 min after t0 but one minute after the unlock.
    EXPECT_EQ(s.nextInterval(t0 + 46min, true, false, true), 30s);

    s.onSleep();
    EXPECT_TRUE(s.asleep);
    EXPECT_EQ(s.nextInterval(t0 + 46min, true, false, true), 120s);
    s.onWake(t0 + 3h);
    EXPECT_FALSE(s.asleep);
    EXPECT_EQ(s.nextInterval(t0 + 3h, true, false, true), 30s);

    // Sleep and lock together: waking alone keeps the slow interval while still locked.
    s.onLock();
    s.onSleep();
    s.onWake(t0 + 4h);
    // No idle time has passed since the wake, so the slow interval comes from the lock.
    EXPECT_EQ(s.nextInterval(t0 + 4h, true, false, true), 120s);
}

} // namespace
} // namespace quorvel
