#pragma once

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quorvel {

// The integer part (truncated toward zero) of a JSON number within [lo, hi]; nullopt for
// anything else, including values a conversion would overflow (1e300, NaN, infinities,
// huge integers). Numbers from files and the service are outside input.
inline std::optional<int> jsonIntegerPart(const boost::json::value& v,
                                          int lo = std::numeric_limits<int>::min(),
                                          int hi = std::numeric_limits<int>::max()) {
    if (const auto* i = v.if_int64())
        return (*i >= lo && *i <= hi) ? std::optional<int>(int(*i)) : std::nullopt;
    if (const auto* u = v.if_uint64())
        return (hi >= 0 && *u <= std::uint64_t(hi)) ? std::optional<int>(int(*u)) : std::nullopt;
    if (const auto* d = v.if_double()) {
        const double t = std::trunc(*d);
        // Compared as doubles before the cast; NaN and the infinities fail both tests.
        if (t >= double(lo) && t <= double(hi)) return int(t);
    }
    return std::nullopt;
}

} // namespace quorvel
