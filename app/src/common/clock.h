#pragma once

#include <chrono>

namespace quorvel {

// Instants are UTC with microsecond precision: the ledger and the poll schedule compare
// to the microsecond, and the ledger file keeps microseconds.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using Micros = std::chrono::microseconds;

// Source of "now". Passed to whatever needs the time so tests can set it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
};

} // namespace quorvel
