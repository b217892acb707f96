#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel {

// A timer that is armed; dropping it cancels it (a callback not yet run never runs).
class ArmedTimer {
public:
    virtual ~ArmedTimer() = default;
};

// Source of one-shot and periodic timers on the event loop. Passed to whatever arms timers,
// as the clock is, so tests decide when a timer fires. Event-loop thread only; callbacks run
// from the event loop, never inside the call that arms them.
class Timers {
public:
    virtual ~Timers() = default;
    // Runs `fire` once after `delay`, unless the timer is dropped first.
    virtual std::unique_ptr<ArmedTimer> once(std::chrono::milliseconds delay,
                                             std::function<void()> fire) = 0;
    // Runs `fire` every `interval`, until the timer is dropped.
    virtual std::unique_ptr<ArmedTimer> every(std::chrono::milliseconds interval,
                                              std::function<void()> fire) = 0;
};

// Timers of the Qt event loop (QTimer), precise: never fired before their time. A timer may be
// dropped from inside its own callback.
class QtTimers final : public Timers {
public:
    std::unique_ptr<ArmedTimer> once(std::chrono::milliseconds delay,
                                     std::function<void()> fire) override;
    std::unique_ptr<ArmedTimer> every(std::chrono::milliseconds interval,
                                      std::function<void()> fire) override;
};

} // namespace quorvel
