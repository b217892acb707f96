#pragma once

#include "common/clock.h"
#include "poller/print_event.h"

#include <QString>

#include <optional>

namespace quorvel {

// The short English lines the window and the tray menu show for the event log. Times are the
// machine's local time on a 24-hour clock; the texts are the same in every process locale.
// "Now" is passed in so that what counts as today is decided by the caller's clock.

// "09:05  Printed 2 pages · From +1 (212) 555-0100"
QString describeEvent(const PrintEvent& event, Instant now);

// "09:05" for a time on today's local date, else "Mar 5 09:05"; the year is never shown.
QString historyTime(Instant time, Instant now);

// "09:05": local hours and minutes, seconds dropped.
QString clockTime(Instant time);

// "From +1 (212) 555-0100", or "From: unknown" when the number has no digits or is absent.
QString fromLabel(const std::optional<QString>& number);

} // namespace quorvel
