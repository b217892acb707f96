#pragma once

#include "common/clock.h"

#include <QByteArray>

#include <optional>

namespace quorvel {

// An HTTP-date (RFC 9110): the preferred IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" and
// the two obsolete forms a recipient must still accept, "Sunday, 06-Nov-94 08:49:37 GMT"
// (a two-digit year is read within 1970-2069) and asctime's "Sun Nov  6 08:49:37 1994".
// Absent for anything else.
std::optional<Instant> parseHttpDate(const QByteArray& text);

} // namespace quorvel
