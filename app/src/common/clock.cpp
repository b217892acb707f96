/*
 * Reads the system clock and cuts it to whole microseconds.
 */
#include "common/clock.h"

namespace quorvel {

Instant SystemClock::now() const
{
    return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

} // namespace quorvel
