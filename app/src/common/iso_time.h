#pragma once

#include "common/clock.h"

#include <QString>

#include <optional>
#include <string_view>

namespace quorvel {

// The instant in UTC as YYYY-MM-DDTHH:MM:SS.mmmZ; three more fraction digits follow the
// milliseconds only when the microseconds within the millisecond are not zero.
QString formatIso(Instant instant);

// The same text in ASCII into `out`, which holds at least isoTextCapacity bytes; returns the
// length written (no terminating zero). For writers that produce UTF-8 directly.
constexpr int isoTextCapacity = 40;
int formatIsoTo(Instant instant, char* out) noexcept;

// Reads an ISO-8601 date or date-time: a date alone, or a date, "T" (or a space) and a time
// of hours with optional minutes, seconds and a fraction of any length (kept to the
// microsecond), followed by an optional "Z" or numeric offset (+hh:mm, +hhmm, +hh). A value
// without a zone is the machine's local time. Basic forms without separators are accepted
// too. Anything else, including out-of-range fields, gives nullopt; never throws.
std::optional<Instant> parseIsoDate(std::string_view text) noexcept;

} // namespace quorvel
