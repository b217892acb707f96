#pragma once

#include "common/clock.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel {

// How often to poll, and whether the inbox needs a full listing or the unread count will do.
// Pure policy: the caller passes the time in and owns the timer.
class PollSchedule {
public:
    static constexpr std::chrono::seconds quickInterval{30};
    static constexpr std::chrono::seconds slowInterval{120};
    // Idle once more than this has passed since the last activity (30 minutes).
    static constexpr Micros idleAfter{1'799'999'999};
    // A full listing is reused while less than this has passed (5 minutes).
    static constexpr Micros fullListReuse{300'000'000};

    explicit PollSchedule(Instant createdAt)
        : lastActivity(createdAt) {}

    Instant lastActivity;
    bool locked = false;
    bool asleep = false;
    std::optional<std::int64_t> lastUnreadCount;
    std::optional<Instant> lastFullListAt;

    // Absent: do not poll at all.
    std::optional<std::chrono::seconds> nextInterval(Instant now, bool hasPrinter, bool paused,
                                                     bool signedIn) const;
    bool needsFullList(Instant now, std::int64_t unreadCount) const;

    void resetInbox(Instant now);
    void recordFullList(Instant now, std::int64_t unreadCount);
    void requestFullList();
    void onSleep();
    void onWake(Instant now);
    void onLock();
    void onUnlock(Instant now);
};

} // namespace quorvel
