/*
 * Decides how soon to poll next and whether a poll needs the full listing, from the last activity,
 * the last recorded listing and the lock and sleep flags the event methods set.
 */
#include "poller/poll_schedule.h"

namespace quorvel {

std::optional<std::chrono::seconds> PollSchedule::nextInterval(Instant now, bool hasPrinter,
                                                               bool paused, bool signedIn) const {
    if (paused || !signedIn || !hasPrinter) return std::nullopt;
    if (locked || asleep) return slowInterval;
    // A clock set back gives a negative difference, which keeps the quick interval.
    if (now - lastActivity > idleAfter) return slowInterval;
    return quickInterval;
}

bool PollSchedule::needsFullList(Instant now, std::int64_t unreadCount) const {
    if (!lastFullListAt || !lastUnreadCount || unreadCount != *lastUnreadCount) return true;
    const Micros age = now - *lastFullListAt;
    // A clock set back makes the age negative; list rather than trust the old listing until
    // the clock catches up, which could be hours.
    return age < Micros::zero() || age >= fullListReuse;
}

void PollSchedule::resetInbox(Instant now) {
    lastUnreadCount.reset();
    lastFullListAt.reset();
    lastActivity = now;
}

// The poller reads the count before it lists, so a fax arriving in between changes the next count
// and forces another listing.
void PollSchedule::recordFullList(Instant now, std::int64_t unreadCount) {
    lastFullListAt = now;
    lastUnreadCount = unreadCount;
}

// Clearing the time alone is enough, since needsFullList wants both values.
void PollSchedule::requestFullList() {
    lastFullListAt.reset();
}

void PollSchedule::onSleep() {
    asleep = true;
}

// Leaves `locked` alone: a computer that wakes to a locked screen stays on the slow interval until
// onUnlock.
void PollSchedule::onWake(Instant now) {
    asleep = false;
    lastActivity = now;
}

void PollSchedule::onLock() {
    locked = true;
}

void PollSchedule::onUnlock(Instant now) {
    locked = false;
    lastActivity = now;
}

} // namespace quorvel
