/*
 * Gives tests a clock that stands still until they set it or advance it by a duration.
 */
#pragma once

#include "common/clock.h"

namespace quorvel::test {

class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant{}) : _now(start) {}
    Instant now() const override { return _now; }
    void set(Instant t) { _now = t; }
    void advance(Micros d) { _now += d; }

private:
    Instant _now;
};

} // namespace quorvel::test
